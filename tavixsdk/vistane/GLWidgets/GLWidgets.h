#pragma once

// The ready-made tactile views, all six: DefaultViewWidget, QSurfaceWidget,
// QPointCloudWidget, QQuiverWidget, QSurfaceQuiverWidget, QGelSlimWidget.
// The colour lookup get_color is in colors.h (no Qt).

#include "tavixsdk/vistane/GLWidgets/DefaultViewWidget.h"
#include "tavixsdk/vistane/GLWidgets/QGelSlimWidget.h"
#include "tavixsdk/vistane/GLWidgets/QPointCloudWidget.h"
#include "tavixsdk/vistane/GLWidgets/QQuiverWidget.h"
#include "tavixsdk/vistane/GLWidgets/QSurfaceQuiverWidget.h"
#include "tavixsdk/vistane/GLWidgets/QSurfaceWidget.h"
