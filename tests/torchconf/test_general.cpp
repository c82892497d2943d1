/*
 * Checks the conversions between host images and network tensors, the clock reading and the order
 * in which a module's entries are listed. counting fills arrays with values derived from the flat
 * index, so a test can work out by arithmetic what a given tensor position must hold. The image
 * tests compare shape, element type, memory sharing and a far-corner element, then cover inputs
 * that must be refused.
 */
#include "tavixsdk/torchconf/general.h"

#include <chrono>
#include <string>
#include <vector>

#include "tavixsdk/torchconf/errors.h"
#include "tests/support/support.h"
#include "tests/torchconf/torch_support.h"

namespace tavixsdk::torchconf {
namespace {

using utils::DType;
using utils::NDArray;
using utils::Value;

std::vector<std::int64_t> sizes(const torch::Tensor& t) { return {t.sizes().begin(), t.sizes().end()}; }

// Each element holds its flat row-major index, wrapped at 256 for 8-bit and divided by 3 for
// double. Types without a case stay as the constructor left them.
NDArray counting(DType dtype, std::vector<std::int64_t> shape) {
  NDArray a(dtype, std::move(shape));
  for (std::size_t i = 0; i < a.size(); ++i) {
    switch (dtype) {
      case DType::UInt8: a.ptr<std::uint8_t>()[i] = static_cast<std::uint8_t>(i % 256); break;
      case DType::Float32: a.ptr<float>()[i] = static_cast<float>(i); break;
      case DType::Float64: a.ptr<double>()[i] = static_cast<double>(i) / 3; break;
      default: break;
    }
  }
  return a;
}

struct ImageCase {
  std::string name;
  DType dtype;
  std::vector<std::int64_t> shape;
  std::vector<std::int64_t> want;
  torch::ScalarType type;
  bool shares;  // no copy needed
};

TEST(ImgToTensor, LayoutTypeAndSharingFollowTheAxisRule) {
  // A 3-D shape counts as channels-last when its last extent is smaller than its first: {240, 144,
  // 2} moves its 2 to the front, while {2, 5, 3} stays because 3 < 2 fails. Sharing is expected
  // where neither reordering nor 8-bit scaling is needed.
  const std::vector<ImageCase> cases = {
      {"8-bit channels-last", DType::UInt8, {480, 640, 3}, {1, 3, 480, 640}, torch::kFloat, false},
      {"8-bit single channel", DType::UInt8, {240, 144}, {1, 1, 240, 144}, torch::kFloat, false},
      {"float channels-first", DType::Float32, {3, 240, 144}, {1, 3, 240, 144}, torch::kFloat, true},
      {"float channels-last", DType::Float32, {240, 144, 2}, {1, 2, 240, 144}, torch::kFloat, false},
      {"last extent not smaller than the first", DType::Float32, {2, 5, 3}, {1, 2, 5, 3}, torch::kFloat, true},
      {"double keeps its type", DType::Float64, {7, 9, 3}, {1, 3, 7, 9}, torch::kDouble, false},
      {"odd width", DType::Float64, {13, 7}, {1, 1, 13, 7}, torch::kDouble, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const NDArray a = counting(c.dtype, c.shape);
    const torch::Tensor t = img_to_tensor(a);
    EXPECT_EQ(sizes(t), c.want);
    EXPECT_EQ(t.scalar_type(), c.type);
    EXPECT_TRUE(t.is_contiguous());
    EXPECT_EQ(t.data_ptr() == static_cast<const void*>(a.data()), c.shares);
    // Element (c, y, x) of the tensor is the array's value at the same place.
    const bool last = c.shape.size() == 3 && c.shape[2] < c.shape[0];
    const std::int64_t ch = t.size(1) - 1, y = t.size(2) - 1, x = t.size(3) - 1;
    // For {480, 640, 3} the far corner is (479 * 640 + 639) * 3 + 2 = 921599, whose remainder by
    // 256 is 255, so the tensor must hold 1.0 there.
    std::int64_t flat = c.shape.size() == 2 ? y * c.shape[1] + x
                        : last              ? (y * c.shape[1] + x) * c.shape[2] + ch
                                            : (ch * c.shape[1] + y) * c.shape[2] + x;
    const double want = c.dtype == DType::UInt8   ? static_cast<double>(flat % 256) / 255.0
                        : c.dtype == DType::Float64 ? static_cast<double>(flat) / 3
                                                    : static_cast<double>(flat);
    EXPECT_NEAR(t[0][ch][y][x].item<double>(), want, 1e-6);
  }
  NDArray extremes(DType::UInt8, {2, 2, 1});
  extremes.ptr<std::uint8_t>()[0] = 255;
  const torch::Tensor e = img_to_tensor(extremes);
  // Compared exactly, unlike the cases above: 255 must map to 1.0 itself.
  EXPECT_EQ(e[0][0][0][0].item<float>(), 1.0f);
  EXPECT_EQ(e[0][0][0][1].item<float>(), 0.0f);
}

TEST(ImgToTensor, HostTensorsMatsAndRefusals) {
  const NDArray a = counting(DType::UInt8, {240, 144, 3});
  const torch::Tensor from_tensor = img_to_tensor(torch::from_blob(const_cast<std::uint8_t*>(a.data()), {240, 144, 3}, torch::kByte));
  EXPECT_TRUE(torch::equal(from_tensor, img_to_tensor(a)));
  cv::Mat big(9, 11, CV_8UC3, cv::Scalar(1, 2, 3));
  // Four rows of five pixels: they start 33 bytes apart but hold 15 bytes each, so they are not
  // one packed block.
  const torch::Tensor roi = img_to_tensor(big(cv::Rect(1, 2, 5, 4)));  // not continuous
  EXPECT_EQ(sizes(roi), (std::vector<std::int64_t>{1, 3, 4, 5}));
  EXPECT_FLOAT_EQ(roi[0][2][3][4].item<float>(), 3.0f / 255);

  // The shared view keeps the array's memory alive after the array is gone.
  torch::Tensor kept;
  {
    // Channels-first float is a layout that shares memory, so this exercises ownership. The last
    // value is (2 * 4 + 3) * 5 + 4 = 59.
    NDArray gone = counting(DType::Float32, {3, 4, 5});
    kept = img_to_tensor(gone);
  }
  EXPECT_EQ(kept[0][2][3][4].item<float>(), 59.0f);

  EXPECT_THROW_MSG(img_to_tensor(counting(DType::Float32, {7})), IndexError, "tuple index out of range");
  EXPECT_THROW(img_to_tensor(NDArray(DType::UInt16, {4, 4})), TypeError);
  EXPECT_THROW_MSG(img_to_tensor(torch::zeros({3, 4, 4}, torch::requires_grad())), std::runtime_error,
                   "Can't call numpy() on Tensor that requires grad. Use tensor.detach().numpy() instead.");
}

TEST(TensorToNumpy, ChannelsLastOnTheHost) {
  const torch::Tensor t = torch::arange(2 * 5 * 3, torch::kFloat).reshape({1, 2, 5, 3});
  for (const torch::Tensor& in : {t, t[0]}) {
    const NDArray a = tensor_to_numpy(in);
    EXPECT_EQ(a.shape(), (std::vector<std::int64_t>{5, 3, 2}));
    // Position (4, 1, 1) is flat index 27 in the array but 15 + 4 * 3 + 1 = 28 in the tensor, so
    // data left in channels-first order would give 27 and fail.
    EXPECT_EQ(a.ptr<float>()[(4 * 3 + 1) * 2 + 1], t[0][1][4][1].item<float>());
  }
  const Value both = tensor_to_numpy(LayerValue::list({t, t.to(torch::kHalf)}));
  ASSERT_TRUE(both.isList());
  ASSERT_EQ(both.items().size(), 2u);
  EXPECT_EQ(both.items()[1].asArray().dtype(), DType::Float16);
  EXPECT_EQ(both.items()[1].asArray().shape(), (std::vector<std::int64_t>{5, 3, 2}));
  EXPECT_THROW_MSG(tensor_to_numpy(torch::zeros({4, 4})), ValueError, "axes don't match array");
  // A leading extent of 1 is dropped; a batch of two has no single image to give.
  EXPECT_THROW_MSG(tensor_to_numpy(torch::zeros({2, 3, 4, 4})), ValueError, "axes don't match array");
  EXPECT_THROW(tensor_to_numpy(torch::zeros({1, 3, 4, 4}, torch::requires_grad())), std::runtime_error);
  EXPECT_THROW(tensor_to_numpy(torch::zeros({1, 3, 4, 4}, torch::kBFloat16)), TypeError);
}

TEST(TimeSync, ReadsTheWallClock) {
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A minute of slack tolerates a slow machine yet still rejects a result in milliseconds.
  EXPECT_NEAR(time_sync(), now, 60.0);
}

// A module with its own parameter and buffer besides a child.
class Mixed : public torch::nn::Module {
 public:
  // Registers in the reverse of the expected listing, so the order cannot simply come from these
  // calls.
  Mixed() {
    child = register_module("child", torch::nn::Conv2d(torch::nn::Conv2dOptions(1, 1, 1)));
    register_buffer("b", torch::zeros({2}));
    register_parameter("p", torch::ones({3}));
  }
  torch::nn::Conv2d child{nullptr};
};

TEST(StateDict, ParametersThenBuffersThenChildren) {
  Mixed m;
  // LibTorch's own listings put every parameter first.
  EXPECT_EQ(test::keysOf(state_dict(m)), (std::vector<std::string>{"p", "b", "child.weight", "child.bias"}));
}

}  // namespace
}  // namespace tavixsdk::torchconf
