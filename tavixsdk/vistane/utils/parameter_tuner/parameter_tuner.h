#pragma once

// The parameter tuner's public names: the input source, the video
// control bar and the tuner window.

#include "tavixsdk/vistane/utils/parameter_tuner/InputSource.h"
#include "tavixsdk/vistane/utils/parameter_tuner/ParameterTuner.h"
#include "tavixsdk/vistane/utils/parameter_tuner/VideoControlWidget.h"
