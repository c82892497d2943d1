#pragma once

// Between the kit's arrays and weights files (utils, free of LibTorch) and
// LibTorch's tensors and modules.

#include <torch/torch.h>

#include <string>
#include <utility>
#include <vector>

#include "tavixsdk/utils/value.h"
#include "tavixsdk/utils/weightsFile.h"

namespace tavixsdk::torchconf::detail {

using NamedTensors = std::vector<std::pair<std::string, torch::Tensor>>;

/// \throws TypeError for uint16, uint32 and uint64.
c10::ScalarType scalarType(utils::DType dtype);
/// \throws TypeError for element types the kit's arrays do not have.
utils::DType dtypeOf(c10::ScalarType type);

/// A tensor over the array's elements (no copy), keeping the array alive.
torch::Tensor fromArray(const utils::NDArray& array);
/// A C-ordered host copy of the tensor's elements.
utils::NDArray toArray(const torch::Tensor& tensor);

/// The file's tensors as views of shared CPU storages.
NamedTensors tensorsOf(const utils::weights::StateDict& dict);

/// The state dict of a module with its modules' versions ("_metadata"),
/// ready for a weights file; tensors on one storage share it in the file.
utils::weights::StateDict weightsOf(const torch::nn::Module& module);

/// Copies `entries` into the module's parameters and buffers of the same
/// names, as the tensor library's strict load does, after checking them all:
/// nothing is copied when any name is missing, unexpected or mis-shaped.
/// `metadata` supplies the versions (a BatchNorm saved before version 2 may
/// lack num_batches_tracked).
/// \throws std::runtime_error "Error(s) in loading state_dict for
/// <class_name>:\n\t…" listing every fault.
void loadStrict(torch::nn::Module& module, const NamedTensors& entries, const utils::Value& metadata,
                const std::string& class_name);

/// The module and everything below it, parents first, children looked up
/// only after `visit` has handled their parent.
void walkModules(torch::nn::Module& module, const std::function<void(torch::nn::Module&)>& visit);

}  // namespace tavixsdk::torchconf::detail
