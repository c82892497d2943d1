#pragma once

// The precompiled header of the LibTorch units (see CMakeLists.txt).
#include <torch/torch.h>
