/*
 * Sets a network's starting weights, turns images into network inputs and outputs back into
 * arrays, and saves and loads weights files. Arrays and Mats funnel into the tensor overload of
 * img_to_tensor, which holds the layout and scaling rules. tensor_to_numpy reverses the layout but
 * not the division by 255. File access goes through utils::weights, with the detail helpers
 * converting to and from LibTorch tensors.
 */
#include "tavixsdk/torchconf/general.h"

#include <chrono>
#include <set>

#include "tavixsdk/torchconf/base/conv.h"
#include "tavixsdk/torchconf/detail/tensor_convert.h"
#include "tavixsdk/torchconf/errors.h"
#include "tavixsdk/utils/pyrepr.h"
#include "tavixsdk/utils/weightsFile.h"

namespace tavixsdk::torchconf {

namespace nn = torch::nn;

void initialize_weights(nn::Module& module) {
  // The fills below write in place to parameters that require gradients, which autograd refuses
  // while it is recording.
  torch::NoGradGuard no_grad;
  std::set<const nn::Module*> seen;
  detail::walkModules(module, [&seen](nn::Module& m) {
    // A module registered in two places is handled once, so a shared Linear does not draw its
    // random weights twice.
    if (!seen.insert(&m).second) return;
    if (auto* conv = dynamic_cast<nn::Conv2dImpl*>(&m)) {
      if (conv->bias.defined()) conv->bias.zero_();
    } else if (auto* bn = dynamic_cast<nn::BatchNorm2dImpl*>(&m)) {
      // A BatchNorm built without affine parameters has neither tensor, and writing to an
      // undefined tensor throws.
      if (bn->weight.defined()) bn->weight.fill_(1);
      if (bn->bias.defined()) bn->bias.zero_();
    } else if (auto* linear = dynamic_cast<nn::LinearImpl*>(&m)) {
      nn::init::xavier_uniform_(linear->weight, 1.0);
      if (linear->bias.defined()) linear->bias.zero_();
    } else if (auto* lrelu = dynamic_cast<nn::LeakyReLUImpl*>(&m)) {
      lrelu->options.inplace(true);
    } else if (auto* relu = dynamic_cast<nn::ReLUImpl*>(&m)) {
      relu->options.inplace(true);
    } else if (auto* relu6 = dynamic_cast<nn::ReLU6Impl*>(&m)) {
      relu6->options.inplace(true);
    } else if (auto* silu = dynamic_cast<SiLU*>(&m)) {
      // LibTorch's own SiLU has no in-place switch and stays as it is.
      silu->inplace = true;
    }
  });
}

torch::Tensor img_to_tensor(const torch::Tensor& img) {
  if (!img.device().is_cpu()) {
    throw TypeError("can't convert " + img.device().str() +
                    " device type tensor to numpy. Use Tensor.cpu() to copy the tensor to host memory first.");
  }
  if (img.requires_grad()) {
    throw std::runtime_error("Can't call numpy() on Tensor that requires grad. Use tensor.detach().numpy() instead.");
  }
  torch::Tensor t = img;
  if (t.dim() == 2) {
    t = t.unsqueeze(0);
  } else {
    // 480 × 640 × 3 has 3 < 480 and becomes 3 × 480 × 640; 3 × 480 × 640 stays as it is, and so
    // does an image whose first and last extents are equal.
    if (t.dim() < 3) throw IndexError("tuple index out of range");
    // Channels-last when the last extent is smaller than the first.
    if (t.size(2) < t.size(0)) t = t.permute({2, 0, 1});
  }
  // The change of type allocates a new tensor, so the in-place division does not reach the
  // caller's pixels.
  if (t.scalar_type() == torch::kByte) t = t.to(torch::kFloat).div_(255.0);
  return t.contiguous().unsqueeze(0);
}

torch::Tensor img_to_tensor(const utils::NDArray& img) { return img_to_tensor(detail::fromArray(img)); }

torch::Tensor img_to_tensor(const cv::Mat& img) { return img_to_tensor(utils::NDArray::fromMat(img)); }

utils::NDArray tensor_to_numpy(const torch::Tensor& tensor) {
  if (tensor.requires_grad()) {
    throw std::runtime_error("Can't call numpy() on Tensor that requires grad. Use tensor.detach().numpy() instead.");
  }
  torch::Tensor t = tensor;
  if (t.dim() == 4 && t.size(0) == 1) t = t.squeeze(0);
  if (t.dim() != 3) throw ValueError("axes don't match array");
  // permute only makes a view; toArray then lays the elements out in H × W × C order.
  return detail::toArray(t.permute({1, 2, 0}));
}

utils::Value tensor_to_numpy(const LayerValue& value) {
  if (value.isTensor()) return utils::Value(tensor_to_numpy(value.tensor()));
  std::vector<utils::Value> out;
  for (const auto& item : value.items()) out.push_back(tensor_to_numpy(item));
  return utils::Value::list(std::move(out));
}

void half(nn::Module& module) {
  torch::NoGradGuard no_grad;
  for (auto& p : module.parameters()) {
    // set_data swaps the contents beneath the same tensor object, so the module's own members see
    // the half values; assigning to p would only rebind the loop's handle.
    if (p.is_floating_point()) p.set_data(p.to(torch::kHalf));
  }
  for (auto& b : module.buffers()) {
    if (b.is_floating_point()) b.set_data(b.to(torch::kHalf));
  }
}

double time_sync() {
  // GPU work is queued asynchronously; without the wait, a timed span would cover little more than
  // the queuing.
  if (torch::cuda::is_available()) torch::cuda::synchronize();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

namespace {

// Recursion builds the dotted names, such as "0.conv.weight", so each level asks for its own
// entries only; recurse=true would list the children's twice. The entries are handles to the live
// tensors, not copies.
void collectState(const nn::Module& m, const std::string& prefix,
                  std::vector<std::pair<std::string, torch::Tensor>>& out) {
  for (const auto& p : m.named_parameters(/*recurse=*/false)) out.emplace_back(prefix + p.key(), p.value());
  for (const auto& b : m.named_buffers(/*recurse=*/false)) out.emplace_back(prefix + b.key(), b.value());
  for (const auto& c : m.named_children()) collectState(*c.value(), prefix + c.key() + ".", out);
}

}  // namespace

std::vector<std::pair<std::string, torch::Tensor>> state_dict(const nn::Module& module) {
  std::vector<std::pair<std::string, torch::Tensor>> out;
  collectState(module, "", out);
  return out;
}

void save_model(const std::filesystem::path& log_dir, const nn::Module& model, const utils::Value& file_name) {
  std::filesystem::create_directories(log_dir);
  // weightsOf is used rather than state_dict because it also carries the modules' versions.
  utils::weights::saveStateDict(log_dir / ("checkpoint_" + utils::pyStr(file_name) + ".pth"),
                                detail::weightsOf(model));
}

std::vector<std::pair<std::string, torch::Tensor>> load_weights(const std::filesystem::path& path) {
  return detail::tensorsOf(utils::weights::loadStateDict(path));
}

}  // namespace tavixsdk::torchconf
