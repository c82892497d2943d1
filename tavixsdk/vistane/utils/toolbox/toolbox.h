#pragma once

// The panel module: the panel builder ToolBox and its containers, item
// bases, the row layout function, numbers and their display patterns, every
// value item and number editor, the image view and the line plot.

#include "tavixsdk/vistane/utils/toolbox/array_item.h"
#include "tavixsdk/vistane/utils/toolbox/base.h"
#include "tavixsdk/vistane/utils/toolbox/builder.h"
#include "tavixsdk/vistane/utils/toolbox/containers.h"
#include "tavixsdk/vistane/utils/toolbox/drag.h"
#include "tavixsdk/vistane/utils/toolbox/items.h"
#include "tavixsdk/vistane/utils/toolbox/number.h"
#include "tavixsdk/vistane/utils/toolbox/selectors.h"
#include "tavixsdk/vistane/utils/toolbox/views.h"
