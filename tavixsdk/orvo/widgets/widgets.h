#pragma once

// The sensor viewer widgets: the example viewer with its 2D output views,
// and the preset dome and fingertip views.

#include "tavixsdk/orvo/widgets/ExampleView.h"
#include "tavixsdk/orvo/widgets/GLFingerTipWidget.h"
#include "tavixsdk/orvo/widgets/GLOrvoWidget.h"
