#pragma once

// The parameter tuner's public names: the input source and the video
// control bar.

#include "tavixsdk/vistane/utils/parameter_tuner/InputSource.h"
#include "tavixsdk/vistane/utils/parameter_tuner/VideoControlWidget.h"
