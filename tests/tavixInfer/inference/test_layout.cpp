/*
 * Checks the half-precision conversions, the moves between cv::Mat images and network tensors, and
 * the pool of reusable buffers. Expected bits for the conversions come from numpy, through pickle
 * files exchanged with a fixture script. The input tests then take floatToHalf and halfToFloat as
 * their reference, so when the conversion tests fail, look at those first. The output tests fill a
 * tensor from each element's flat index and work out the expected value from the same index, so a
 * misplaced element shows up as a wrong number.
 */
#include "tavixsdk/tavixInfer/inference/detail/layout.h"

#include <bit>
#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "tavixsdk/tavixInfer/inference/detail/bufferPool.h"
#include "tavixsdk/utils/pyrepr.h"

#include "tests/support/support.h"
#include "tests/tavixInfer/inference/pyfixtures.h"

namespace tavixsdk::tavixInfer::detail {
namespace {

using utils::DType;
using utils::NDArray;

// The sign bit is ignored and the fraction must be nonzero: 0x7c00 and 0xfc00 are infinities,
// while 0x7e00 and 0xfe00 are NaN.
bool isHalfNaN(std::uint16_t h) { return (h & 0x7c00) == 0x7c00 && (h & 0x3ff) != 0; }

// numpy's astype(float16) of every element, as bits.
std::vector<std::uint16_t> numpyHalves(const NDArray& values) {
  test::TempDir dir;
  test::savePickleFile(dir.path() / "in.pkl", utils::Value(values));
  test::runFixtures({"half", (dir.path() / "in.pkl").string(), (dir.path() / "out.pkl").string()});
  const utils::Value out = test::loadPickleFile(dir.path() / "out.pkl");
  const auto* bits = out.asArray().ptr<std::uint16_t>();
  // Copies the bits out, because the array behind the pointer belongs to the local value and ends
  // with it.
  return {bits, bits + out.asArray().size()};
}

// Values where rounding goes wrong first: ties at every scale, the edges of
// the subnormal and normal ranges, overflow, signed zeros, NaN, infinities.
std::vector<float> awkwardFloats() {
  // Ties go to the even neighbour. 65520 lies midway between 65504 and 65536 and so becomes
  // infinity, while 65519.99 still gives 65504. In units of the smallest subnormal, 2^-24, the
  // inputs 2^-25, 3 * 2^-25 and 5 * 2^-25 are 0.5, 1.5 and 2.5, and round to 0, 2 and 2.
  std::vector<float> v = {0.0f, -0.0f, 1.0f, -2.5f, 0.1f, 1.0f / 3.0f, 65504.0f, 65519.99f,
                          65520.0f, -65520.0f, 1e30f, 1e-8f, 0x1p-24f, 0x1p-25f, 3 * 0x1p-25f,
                          5 * 0x1p-25f, 0x1p-14f, 0x1p-14f - 0x1p-25f, 0x1p-14f - 0x1p-26f,
                          1 + 0x1p-11f, 1 + 3 * 0x1p-11f, 1 + 0x1p-11f + 0x1p-20f, 2049.0f,
                          2051.0f, 4097.0f, std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::denorm_min(), 110.0f / 255.0f};
  std::mt19937 gen(18);
  // Drawing the exponent evenly, not the value, gives tiny magnitudes as many samples as large
  // ones. The range runs past both ends of the format, so some samples underflow to zero and some
  // overflow.
  std::uniform_real_distribution<float> exponent(-30.0f, 17.0f);
  std::uniform_int_distribution<int> sign(0, 1);
  for (int i = 0; i < 20000; ++i) {
    v.push_back((sign(gen) ? -1.0f : 1.0f) * std::exp2(exponent(gen)));
  }
  return v;
}

// Compares bits, not values, so that -0.0 and 0.0 count as different. doubleToHalf must agree as
// well, because widening a float to double is exact.
TEST(HalfPrecision, FloatsRoundLikeNumpyInEveryPath) {
  TAVIX_REQUIRE_FIXTURES();
  const std::vector<float> values = awkwardFloats();
  NDArray array(DType::Float32, {static_cast<std::int64_t>(values.size())});
  std::copy(values.begin(), values.end(), array.ptr<float>());
  const auto want = numpyHalves(array);

  std::vector<std::uint16_t> bulk(values.size());
  floatsToHalves(values.data(), bulk.data(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "value " << values[i] << " (#" << i << ")");
    // NaN payloads and signs may differ between implementations, so only being NaN is required,
    // not equal bits.
    if (isHalfNaN(want[i])) {
      EXPECT_TRUE(isHalfNaN(floatToHalf(values[i])));
      EXPECT_TRUE(isHalfNaN(bulk[i]));
      EXPECT_TRUE(isHalfNaN(doubleToHalf(values[i])));
      continue;
    }
    ASSERT_EQ(floatToHalf(values[i]), want[i]);
    ASSERT_EQ(bulk[i], want[i]) << (hasHardwareHalf() ? "hardware" : "portable");
    ASSERT_EQ(doubleToHalf(values[i]), want[i]);
    // Every half is a float: the way back is exact.
    if ((want[i] & 0x7c00) != 0x7c00) {
      ASSERT_EQ(floatToHalf(halfToFloat(want[i])), want[i]);
    }
  }
}

// The hardware path is taken exactly where the kernel reports the three
// instruction sets it uses.
TEST(HalfPrecision, HardwarePathFollowsTheProcessorsFlags) {
#if defined(__linux__) && (defined(__x86_64__) || defined(__i386__))
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  std::set<std::string> flags;
  while (std::getline(cpuinfo, line)) {
    // A prefix test: rfind with position 0 can match only at the start of the line. The first such
    // line is enough, hence the break below.
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    for (std::string w; words >> w;) flags.insert(w);
    break;
  }
  // Without this check an empty set would look like a processor with none of the three features.
  ASSERT_FALSE(flags.empty()) << "no flags line in /proc/cpuinfo";
  EXPECT_EQ(hasHardwareHalf(), flags.count("f16c") && flags.count("avx") && flags.count("ssse3"));
#else
  GTEST_SKIP() << "x86 Linux only";
#endif
}

// Going through float would round twice. 1 + 2^-11 + 2^-40 lies just above the midpoint of 1 and 1
// + 2^-10, so it must round up to 0x3c01; as a float it loses the 2^-40, becomes an exact tie and
// falls to 1.0. Likewise 65519.999999 must give 65504, but as a float it is 65520, which
// overflows.
TEST(HalfPrecision, DoublesRoundOnceNotTwice) {
  TAVIX_REQUIRE_FIXTURES();
  // Just above a tie of the half grid, but a tie again once rounded to float.
  std::vector<double> values = {1 + 0x1p-11 + 0x1p-40, 1 + 0x1p-11 - 0x1p-40, 0x1p-25 + 0x1p-60,
                                0x1p-25, 65519.999999, 65520.0, 1e-300, -1e300, 0.1, 2.0 / 3.0};
  std::mt19937 gen(7);
  // Reaches beyond 65520 on both sides, so overflow to either infinity is sampled too.
  std::uniform_real_distribution<double> u(-70000.0, 70000.0);
  for (int i = 0; i < 5000; ++i) values.push_back(u(gen));
  NDArray array(DType::Float64, {static_cast<std::int64_t>(values.size())});
  std::copy(values.begin(), values.end(), array.ptr<double>());
  const auto want = numpyHalves(array);
  for (std::size_t i = 0; i < values.size(); ++i) {
    ASSERT_EQ(doubleToHalf(values[i]), want[i]) << values[i];
  }
  EXPECT_EQ(doubleToHalf(1 + 0x1p-11 + 0x1p-40), 0x3c01);  // not 1.0
}

TEST(NetworkInput, ChannelsFirstHalvesByValueFromAnyLayout) {
  // Odd-sized views into a larger frame (rows not contiguous), narrower and
  // wider than the vector loops' 8 pixels, with 1 to 4 channels.
  for (int channels = 1; channels <= 4; ++channels) {
    // 5 never fills a group of 8 pixels; 21 fills two and leaves 5 over.
    for (int width : {5, 21}) {
      SCOPED_TRACE(testing::Message() << channels << " channels, " << width << " wide");
      cv::Mat big(9, 30, CV_32FC(channels));
      cv::randu(big, cv::Scalar::all(-2.0), cv::Scalar::all(300.0));
      // The column index of at<float> counts floats, not pixels. With 3 channels, index 5 is pixel
      // 1, channel 2 of the frame, which is pixel 0, channel 2 in row 1 of the view.
      big.at<float>(3, 5) = 0x1p-25f;  // a tie and a subnormal among them
      // With one channel and width 5 this value lies outside the view, which covers columns 1 to
      // 5; the other combinations include it.
      big.at<float>(4, 9) = 1 + 0x1p-11f;
      const cv::Mat view = big(cv::Rect(1, 2, width, 7));
      // A contiguous view would let code that ignores the row step pass.
      ASSERT_FALSE(view.isContinuous());
      const NDArray t = toNchwHalf(view, "image");
      ASSERT_EQ(t.dtype(), DType::Float16);
      ASSERT_EQ(t.shape(), (std::vector<std::int64_t>{1, channels, 7, width}));
      const auto* h = t.ptr<std::uint16_t>();
      for (int c = 0; c < channels; ++c) {
        for (int r = 0; r < 7; ++r) {
          for (int x = 0; x < width; ++x) {
            // The tensor holds whole channel planes, the Mat interleaved pixels. For 3 channels,
            // width 5, c = 1, r = 2, x = 3, element (7 + 2) * 5 + 3 = 48 must come from float 3 *
            // 3 + 1 = 10 of row 2.
            ASSERT_EQ(h[(c * 7 + r) * width + x],
                      floatToHalf(view.ptr<float>(r)[x * channels + c]));
          }
        }
      }
    }
  }
  // The view shares ownership of the pixels, so they outlive the temporary frame.
  const cv::Mat view = cv::Mat(9, 30, CV_32FC3, cv::Scalar(0.1, 0.2, 0.3))(cv::Rect(1, 2, 21, 7));

  // 8-bit and 64-bit inputs go in by value, not rescaled; one channel too.
  cv::Mat bytes(3, 5, CV_8UC1);
  // The largest value is 14 * 17 = 238, which fits a byte, and whole numbers this small are exact
  // in half precision, so the comparison below can be exact.
  for (int i = 0; i < 15; ++i) bytes.data[i] = static_cast<std::uint8_t>(i * 17);
  const NDArray b = toNchwHalf(bytes, "mask");
  EXPECT_EQ(b.shape(), (std::vector<std::int64_t>{1, 1, 3, 5}));
  for (int i = 0; i < 15; ++i) EXPECT_EQ(halfToFloat(b.ptr<std::uint16_t>()[i]), i * 17.0f);
  cv::Mat doubles(2, 3, CV_64FC2, cv::Scalar(1 + 0x1p-11 + 0x1p-40, -0.5));
  const NDArray d = toNchwHalf(doubles, "x");
  EXPECT_EQ(d.ptr<std::uint16_t>()[0], 0x3c01);
  // Each plane has 2 * 3 = 6 elements, so index 6 is the first one of the second channel.
  EXPECT_EQ(halfToFloat(d.ptr<std::uint16_t>()[6]), -0.5f);

  // Needs a deep copy: a plain Mat copy would share the pixels and change along with them.
  cv::Mat original = view.clone();
  (void)toNchwHalf(view, "image");
  EXPECT_EQ(cv::norm(original, view, cv::NORM_INF), 0.0);  // input unchanged
}

TEST(NetworkInput, RefusesWhatIsNoImage) {
  EXPECT_THROW_MSG(toNchwHalf(cv::Mat(), "image"), std::invalid_argument, "image is an empty array");
  const int sizes[] = {2, 3, 4};
  EXPECT_THROW_MSG(toNchwHalf(cv::Mat(3, sizes, CV_32FC1), "img_ref_binary"),
                   std::invalid_argument,
                   "img_ref_binary must be a height x width x channels array, not of shape (2, 3, 4)");
}

// Unlike toNchwHalf, this leaves the channels last and copies nothing, so the tensor's data
// pointer is the Mat's own.
TEST(NetworkInput, BatchAxisSharesTheElements) {
  cv::Mat m(5, 3, CV_16FC1, cv::Scalar(0));
  const NDArray t = withBatchAxis(m, "mask");
  EXPECT_EQ(t.shape(), (std::vector<std::int64_t>{1, 5, 3, 1}));
  EXPECT_EQ(t.dtype(), DType::Float16);
  EXPECT_EQ(t.data(), m.data);
}

// Gives each element a value that follows from its flat index. expectedAt repeats these formulas,
// so change both together. The values used here are small multiples of one half, exact in Float16
// too.
NDArray tensorOf(DType dtype, std::vector<std::int64_t> shape) {
  NDArray t(dtype, std::move(shape));
  for (std::size_t i = 0; i < t.size(); ++i) {
    switch (dtype) {
      case DType::Float32:
        t.ptr<float>()[i] = static_cast<float>(i) - 3.5f;
        break;
      case DType::Float16:
        t.ptr<std::uint16_t>()[i] = floatToHalf(static_cast<float>(i) - 3.5f);
        break;
      case DType::Float64:
        t.ptr<double>()[i] = static_cast<double>(i) - 3.5;
        break;
      case DType::Int32:
        t.ptr<std::int32_t>()[i] = static_cast<std::int32_t>(i) - 3;
        break;
      case DType::Bool:
      case DType::UInt8:
        t.ptr<std::uint8_t>()[i] = static_cast<std::uint8_t>(i % 2);
        break;
      default:
        break;
    }
  }
  return t;
}

float expectedAt(DType dtype, std::size_t i) {
  switch (dtype) {
    case DType::Int32:
      return static_cast<float>(i) - 3.0f;
    case DType::Bool:
    case DType::UInt8:
      return static_cast<float>(i % 2);
    default:
      return static_cast<float>(i) - 3.5f;
  }
}

TEST(NetworkOutput, SqueezedReorderedAndFloat) {
  struct Case {
    DType dtype;
    std::vector<std::int64_t> shape;
    bool channels_last;
    int rows, cols, channels;
  };
  const Case cases[] = {
      {DType::Float32, {1, 3, 4, 5}, true, 4, 5, 3},
      {DType::Float16, {1, 3, 4, 5}, true, 4, 5, 3},
      {DType::Float64, {1, 1, 7, 3}, false, 7, 3, 1},
      {DType::Int32, {1, 1, 7, 3}, false, 7, 3, 1},
      {DType::Bool, {1, 1, 2, 9}, false, 2, 9, 1},
      {DType::Float32, {1, 5, 9, 11}, true, 9, 11, 5},  // a flow map with extra channels
      {DType::Float32, {7, 3}, false, 7, 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << utils::dtypeName(c.dtype) << " " << utils::shapeRepr(c.shape));
    const cv::Mat m = fromNchw(tensorOf(c.dtype, c.shape), "out", c.channels_last);
    ASSERT_EQ(m.depth(), CV_32F);
    ASSERT_EQ(m.dims, 2);
    ASSERT_EQ(m.rows, c.rows);
    ASSERT_EQ(m.cols, c.cols);
    ASSERT_EQ(m.channels(), c.channels);
    ASSERT_TRUE(m.isContinuous());
    for (int ch = 0; ch < c.channels; ++ch) {
      for (int r = 0; r < c.rows; ++r) {
        for (int x = 0; x < c.cols; ++x) {
          // Flat index in the channels-first source. For shape (1, 3, 4, 5) with ch = 2, r = 1, x
          // = 3 it is (2 * 4 + 1) * 5 + 3 = 48, so 44.5 is expected at float 3 * 3 + 2 = 11 of row
          // 1.
          const std::size_t i = (static_cast<std::size_t>(ch) * c.rows + r) * c.cols + x;
          ASSERT_EQ(m.ptr<float>(r)[x * c.channels + ch], expectedAt(c.dtype, i));
        }
      }
    }
  }
  // Without conversion the element type stays (the NPU engine's outputs).
  const cv::Mat kept = fromNchw(tensorOf(DType::Float16, {1, 3, 2, 2}), "o", true, false);
  EXPECT_EQ(kept.type(), CV_16FC3);
}

TEST(NetworkOutput, WrongRankNamesTheOutputAndItsShape) {
  struct Case {
    std::vector<std::int64_t> shape;
    bool channels_last;
    const char* message;
  };
  // What counts is the number of axes longer than one, not the rank: (1, 3, 1, 5) has four axes
  // but only two such, so a map one row high is refused.
  const Case cases[] = {
      {{1, 1, 4, 5}, true,
       "network output \"flow\" of shape (1, 1, 4, 5) does not have 3 axes longer than one"},
      {{1, 3, 1, 5}, true,
       "network output \"flow\" of shape (1, 3, 1, 5) does not have 3 axes longer than one"},
      {{1, 2, 4, 5}, false,
       "network output \"flow\" of shape (1, 2, 4, 5) does not have 2 axes longer than one"},
      {{1, 1, 1, 5}, false,
       "network output \"flow\" of shape (1, 1, 1, 5) does not have 2 axes longer than one"},
  };
  for (const auto& c : cases) {
    EXPECT_THROW_MSG(fromNchw(tensorOf(DType::Float32, c.shape), "flow", c.channels_last),
                     std::runtime_error, c.message);
  }
}

}  // namespace
}  // namespace tavixsdk::tavixInfer::detail

namespace tavixsdk::tavixInfer::detail {
namespace {

TEST(BufferPool, ReleasedBuffersServeTheNextRequestOfTheirSize) {
  auto a = pooledBuffer(123457);
  // Kept only to compare addresses, since ownership moves into the thread below.
  std::uint8_t* first = a.get();
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % 64, 0u);
  // Read while the buffer is in use, so later checks measure the change and do not depend on what
  // the pool already held.
  const std::size_t kept = pooledBytes();
  // Released on another thread, as a recorder thread may drop a result.
  std::thread([buffer = std::move(a)]() mutable { buffer.reset(); }).join();
  // The join above guarantees that the release has finished before the count is read.
  EXPECT_EQ(pooledBytes(), kept + 123457);
  auto other = pooledBuffer(123458);  // another size: not that one
  EXPECT_NE(other.get(), first);
  auto again = pooledBuffer(123457);
  EXPECT_EQ(again.get(), first);
  EXPECT_EQ(pooledBytes(), kept);
}

}  // namespace
}  // namespace tavixsdk::tavixInfer::detail
