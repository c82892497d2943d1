#pragma once

// The panel module: item bases, the row layout function, numbers and their
// display patterns, and every value item and number editor.

#include "tavixsdk/vistane/utils/toolbox/array_item.h"
#include "tavixsdk/vistane/utils/toolbox/base.h"
#include "tavixsdk/vistane/utils/toolbox/drag.h"
#include "tavixsdk/vistane/utils/toolbox/items.h"
#include "tavixsdk/vistane/utils/toolbox/number.h"
#include "tavixsdk/vistane/utils/toolbox/selectors.h"
