#pragma once

// The sensor viewer widgets: the example viewer with its 2D output views.

#include "tavixsdk/orvo/widgets/ExampleView.h"
