#pragma once

// The families of the layer-type table, each a list of (layer-type text,
// layer type). The table takes them in order, a later family's name
// replacing an earlier one's: the layer library, the network blocks (their
// DwPwConv is the one descriptions reach), then LibTorch's module types under
// "nn." and "torch.nn.".

#include <string>
#include <utility>
#include <vector>

#include "tavixsdk/torchconf/base/layer.h"

namespace tavixsdk::torchconf::detail {

using Family = std::vector<std::pair<std::string, LayerType>>;

Family layersFamily();
Family blocksFamily();
Family nnFamily();

}  // namespace tavixsdk::torchconf::detail
