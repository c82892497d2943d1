/*
 * Converts between OpenCV images and network arrays, taking most new result memory from the shared
 * buffer pool. toNchwHalf checks an image, converts its elements to half precision and deals the
 * channels out to planes, with a vector path for three-channel float rows; withBatchAxis adds a
 * batch axis without changing type or channel order. fromNchw drops axes of length one and returns
 * an image that shares the tensor's memory when one plane already has the wanted type, or else a
 * filled pool buffer. The processor is probed once, and that answer guards the vector code; scalar
 * code handles leftovers and other processors.
 */
#include "tavixsdk/tavixInfer/inference/detail/layout.h"

#include <bit>
#include <cstring>
#include <stdexcept>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define TAVIX_X86_HALF 1
#endif

#include "tavixsdk/tavixInfer/inference/detail/bufferPool.h"
#include "tavixsdk/utils/dtype_dispatch.h"
#include "tavixsdk/utils/pyrepr.h"

namespace tavixsdk::tavixInfer::detail {

using utils::DType;
using utils::NDArray;

// The magnitude is converted without its sign, which is put back at the end, so negative values
// round symmetrically and -0.0 gives 0x8000.
std::uint16_t floatToHalf(float value) {
  // Rounding is done by one float addition (subnormal results) or by adding
  // a bias that carries into the kept bits exactly when the discarded bits
  // are above half, or at half with an odd kept mantissa.
  std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t sign = (bits >> 16) & 0x8000u;
  bits &= 0x7fffffffu;
  std::uint16_t out;
  if (bits >= 0x47800000u) {  // |value| >= 65536, infinity or NaN
    // NaN payloads are not kept: the result is the quiet NaN 0x7e00 with the input's sign. Finite
    // values from 65536 up become infinity, not the largest half.
    out = bits > 0x7f800000u ? 0x7e00 : 0x7c00;
  } else if (bits < 0x38800000u) {  // below the smallest normal half, 2^-14
    // Adding 0.5 aligns the half's subnormal units (2^-24) with the float's
    // last mantissa bit; the float addition rounds ties to even.
    const float magic = std::bit_cast<float>(0x3f000000u);
    // The addition must run in the default round-to-nearest mode. 3 * 2^-25 lies midway between 1
    // and 2 units and goes to the even 2, so the subtraction below yields 0x0002.
    const float sum = std::bit_cast<float>(bits) + magic;
    out = static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(sum) - 0x3f000000u);
  } else {
    const std::uint32_t odd = (bits >> 13) & 1u;
    // The sum is meant modulo 2^32. For 1 + 2^-11 (0x3f801000) the kept mantissa is even, so the
    // tie sums to 0x07801fff and shifts down to 0x3c00, that is 1.0; one float step higher gives
    // 0x3c01.
    bits += 0xc8000fffu + odd;  // rebias the exponent (-112 << 23) and round
    out = static_cast<std::uint16_t>(bits >> 13);
  }
  return static_cast<std::uint16_t>(out | sign);
}

std::uint16_t doubleToHalf(double value) {
  // Directly from the double: going through float would round twice.
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
  const auto sign = static_cast<std::uint16_t>((bits >> 48) & 0x8000u);
  const std::uint64_t magnitude = bits & 0x7fffffffffffffffull;
  if (magnitude >= 0x7ff0000000000000ull) {
    return sign | (magnitude > 0x7ff0000000000000ull ? 0x7e00 : 0x7c00);
  }
  const int exponent = static_cast<int>(magnitude >> 52) - 1023;
  const std::uint64_t mantissa = magnitude & ((std::uint64_t{1} << 52) - 1);
  // Values from 2^16 up, far enough past the largest half (65504) to need no rounding. Those from
  // 65520 to 65536 reach infinity through the carry at the end.
  if (exponent > 15) return sign | 0x7c00;
  // Less than half of the smallest subnormal step, so the result is zero with the sign kept.
  // Doubles that are zero or subnormal have exponent -1023 here and leave as well.
  if (exponent < -25) return sign;
  std::uint64_t kept;
  std::uint64_t rest;
  int dropped;
  std::uint32_t half;
  if (exponent >= -14) {
    // A double keeps 52 mantissa bits and a half 10, so 42 are dropped.
    dropped = 42;
    kept = mantissa >> dropped;
    rest = mantissa & ((std::uint64_t{1} << dropped) - 1);
    half = static_cast<std::uint32_t>(((exponent + 15) << 10) | kept);
  } else {
    // In units of 2^-24, the half's subnormal step.
    dropped = 28 - exponent;
    // The hidden leading one becomes an ordinary bit of a subnormal half. For 2^-24, dropped is
    // 52, so kept is 1 and rest 0, giving 0x0001.
    const std::uint64_t full = mantissa | (std::uint64_t{1} << 52);
    kept = full >> dropped;
    rest = full & ((std::uint64_t{1} << dropped) - 1);
    half = static_cast<std::uint32_t>(kept);
  }
  const std::uint64_t halfway = std::uint64_t{1} << (dropped - 1);
  // Ties go to the even neighbour. Adding one to the packed value lets a full mantissa carry into
  // the exponent: 65520 has kept 1023 and a tie, so 0x7bff becomes 0x7c00.
  if (rest > halfway || (rest == halfway && (kept & 1))) ++half;  // may carry into infinity
  return static_cast<std::uint16_t>(sign | half);
}

float halfToFloat(std::uint16_t half) {
  const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
  const std::uint32_t exponent = (half >> 10) & 0x1fu;
  const std::uint32_t mantissa = half & 0x3ffu;
  // Infinity has a zero mantissa and stays infinity; a NaN keeps its payload in the float's upper
  // mantissa bits.
  if (exponent == 0x1f) return std::bit_cast<float>(sign | 0x7f800000u | (mantissa << 13));
  if (exponent == 0) {
    const float magnitude = static_cast<float>(mantissa) * 0x1p-24f;  // exact
    // Negating the float rather than testing its value keeps negative zero: 0x8000 gives -0.0f.
    return sign ? -magnitude : magnitude;
  }
  return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

#ifdef TAVIX_X86_HALF
namespace {
// Requires hasHardwareHalf() to be true, as the processor otherwise faults on these instructions.
// Eight floats become eight halves per step, with unaligned loads and stores, and the scalar
// converter takes the last count % 8.
__attribute__((target("f16c"))) void floatsToHalvesF16C(const float* in, std::uint16_t* out,
                                                        std::size_t count) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256 v = _mm256_loadu_ps(in + i);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  }
  for (; i < count; ++i) out[i] = floatToHalf(in[i]);
}

// Byte shuffles that deal 24 interleaved halves (8 pixels of 3 channels, in
// three registers) out to the channel planes: masks[plane][register].
struct DealMasks {
  // The alignment is required by the aligned load in threePlanesF16C.
  alignas(16) std::uint8_t m[3][3][16];
};
const DealMasks& dealMasks() {
  static const DealMasks masks = [] {
    DealMasks t{};
    for (int ch = 0; ch < 3; ++ch) {
      for (int reg = 0; reg < 3; ++reg) {
        for (int p = 0; p < 8; ++p) {
          // k is the position of pixel p's channel ch among the 24 halves. For ch 1 and p 3, k is
          // 10: register 1, half 2, so bytes 4 and 5 go to bytes 6 and 7 of the plane.
          const int k = 3 * p + ch;
          const bool here = k / 8 == reg;
          // 0x80 makes the shuffle write a zero byte. For each output byte one register supplies
          // the value and the other two zeros, so the three shuffles can be joined with OR.
          t.m[ch][reg][2 * p] = here ? static_cast<std::uint8_t>(2 * (k % 8)) : 0x80;
          t.m[ch][reg][2 * p + 1] = here ? static_cast<std::uint8_t>(2 * (k % 8) + 1) : 0x80;
        }
      }
    }
    return t;
  }();
  return masks;
}

// Converts and deals whole groups of eight pixels and returns how many pixels it did, a multiple
// of 8. Needs F16C, AVX and SSSE3, so hasHardwareHalf() must be asked first; SSSE3 is for the byte
// shuffle.
__attribute__((target("f16c,avx,ssse3"))) std::size_t threePlanesF16C(const float* src,
                                                                       std::size_t pixels,
                                                                       std::uint16_t* const* planes) {
  const DealMasks& dm = dealMasks();
  __m128i masks[3][3];
  for (int ch = 0; ch < 3; ++ch) {
    for (int reg = 0; reg < 3; ++reg) {
      masks[ch][reg] = _mm_load_si128(reinterpret_cast<const __m128i*>(dm.m[ch][reg]));
    }
  }
  constexpr int kRound = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
  std::size_t x = 0;
  for (; x + 8 <= pixels; x += 8, src += 24) {
    // Three loads cover 24 floats, exactly the eight pixels the loop condition has checked, so no
    // read passes the end of the row.
    const __m128i h[3] = {_mm256_cvtps_ph(_mm256_loadu_ps(src), kRound),
                          _mm256_cvtps_ph(_mm256_loadu_ps(src + 8), kRound),
                          _mm256_cvtps_ph(_mm256_loadu_ps(src + 16), kRound)};
    for (int ch = 0; ch < 3; ++ch) {
      const __m128i v = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(h[0], masks[ch][0]),
                                                   _mm_shuffle_epi8(h[1], masks[ch][1])),
                                      _mm_shuffle_epi8(h[2], masks[ch][2]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(planes[ch] + x), v);
    }
  }
  return x;  // pixels done; the caller finishes the rest
}
}  // namespace

namespace {
// F16C from the processor's own feature bits: clang (16) does not know the
// name "f16c" in __builtin_cpu_supports. The OS's keeping of the AVX state,
// which F16C's wide forms need, comes with "avx".
bool cpuHasF16C() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // __get_cpuid returns 0 when the processor lacks the requested leaf; the registers then say
  // nothing, so the answer is false.
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
}
}  // namespace

bool hasHardwareHalf() {
  // One answer serves both vector functions, so it asks for all they need together, SSSE3
  // included. Initialisation of the static is thread-safe, so concurrent first calls are allowed.
  static const bool has =
      cpuHasF16C() && __builtin_cpu_supports("avx") && __builtin_cpu_supports("ssse3");
  return has;
}

namespace {
// Three interleaved channels of one row into three planes, converted on the
// way; pixels the vector loop leaves are done one by one.
void threePlanes(const float* src, std::size_t pixels, std::uint16_t* const* planes) {
  // src is advanced only inside the vector function, on its own copy, so indexing below still
  // counts from the row's start. Of 21 pixels, 16 are done there and x goes on from 16.
  std::size_t x = hasHardwareHalf() ? threePlanesF16C(src, pixels, planes) : 0;
  for (; x < pixels; ++x) {
    for (int ch = 0; ch < 3; ++ch) planes[ch][x] = floatToHalf(src[3 * x + ch]);
  }
}
}  // namespace

void floatsToHalves(const float* in, std::uint16_t* out, std::size_t count) {
  if (hasHardwareHalf()) {
    floatsToHalvesF16C(in, out, count);
    return;
  }
  for (std::size_t i = 0; i < count; ++i) out[i] = floatToHalf(in[i]);
}
#else
// Without x86 there is no vector path: the answer is fixed and the two functions below convert
// element by element.
bool hasHardwareHalf() { return false; }

namespace {
void threePlanes(const float* src, std::size_t pixels, std::uint16_t* const* planes) {
  for (std::size_t x = 0; x < pixels; ++x) {
    for (int ch = 0; ch < 3; ++ch) planes[ch][x] = floatToHalf(src[3 * x + ch]);
  }
}
}  // namespace

void floatsToHalves(const float* in, std::uint16_t* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = floatToHalf(in[i]);
}
#endif

namespace {

// The channel count is added only when above one, so a grey 480 x 640 image reads as (480, 640) in
// error messages.
std::vector<std::int64_t> matShape(const cv::Mat& m) {
  std::vector<std::int64_t> shape(m.size.p, m.size.p + m.dims);
  if (m.channels() > 1) shape.push_back(m.channels());
  return shape;
}

void checkHwc(const cv::Mat& hwc, std::string_view name) {
  if (hwc.empty()) throw std::invalid_argument(std::string(name) + " is an empty array");
  // rows and cols are valid only for two-dimensional Mats; OpenCV sets both to -1 beyond that,
  // which would spoil the size computations that follow this check.
  if (hwc.dims != 2) {
    throw std::invalid_argument(std::string(name) +
                                " must be a height x width x channels array, not of shape " +
                                utils::shapeRepr(matShape(hwc)));
  }
}

template <typename T>
std::uint16_t toHalf(T v) {
  if constexpr (std::is_same_v<T, cv::float16_t>) {
    return v.bits();
  } else {
    // Going through double is exact for the integer types, leaving a single rounding to half.
    // Integers of 65520 and more become infinity.
    return doubleToHalf(static_cast<double>(v));
  }
}

}  // namespace

// The returned array is handed the shared storage as its owner, so the pool gets the buffer back
// once the last holder lets go, also when an unsupported depth throws below.
NDArray toNchwHalf(const cv::Mat& hwc, std::string_view name) {
  checkHwc(hwc, name);
  const int rows = hwc.rows;
  const int cols = hwc.cols;
  const int channels = hwc.channels();
  // Every element is written below: the buffer is not cleared first.
  const std::size_t count =
      static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) * channels;
  auto storage = pooledBuffer(count * sizeof(std::uint16_t));
  NDArray out(DType::Float16, {1, channels, rows, cols}, storage, storage.get());
  auto* dst = reinterpret_cast<std::uint16_t*>(storage.get());
  const std::size_t plane = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
  const std::size_t row_elems = static_cast<std::size_t>(cols) * static_cast<std::size_t>(channels);
  if (hwc.depth() == CV_32F) {
    // The scratch row serves only the general case; one and three channels write straight to their
    // planes and need none.
    std::vector<std::uint16_t> row_halves(channels == 1 || channels == 3 ? 0 : row_elems);
    for (int r = 0; r < rows; ++r) {
      const float* src = hwc.ptr<float>(r);
      std::uint16_t* plane_row = dst + static_cast<std::size_t>(r) * cols;
      if (channels == 1) {
        floatsToHalves(src, plane_row, row_elems);
        continue;
      }
      if (channels == 3) {
        // The three pointers are the same row in each plane. For a 2 x 4 image, plane is 8, so row
        // 1 starts at elements 4, 12 and 20.
        std::uint16_t* const planes[3] = {plane_row, plane_row + plane, plane_row + 2 * plane};
        threePlanes(src, static_cast<std::size_t>(cols), planes);
        continue;
      }
      // Convert the row (still interleaved, in cache), then deal it out to
      // the channel planes.
      floatsToHalves(src, row_halves.data(), row_elems);
      const std::uint16_t* h = row_halves.data();
      for (int x = 0; x < cols; ++x) {
        for (int c = 0; c < channels; ++c) plane_row[c * plane + x] = *h++;
      }
    }
    return out;
  }
  auto convert = [&](auto tag) {
    using T = decltype(tag);
    for (int r = 0; r < rows; ++r) {
      const T* src = hwc.ptr<T>(r);
      std::uint16_t* plane_row = dst + static_cast<std::size_t>(r) * cols;
      for (int x = 0; x < cols; ++x) {
        for (int c = 0; c < channels; ++c) plane_row[c * plane + x] = toHalf(*src++);
      }
    }
  };
  // CV_32F is missing here because it has returned above.
  switch (hwc.depth()) {
    case CV_8U:
      convert(std::uint8_t{});
      break;
    case CV_8S:
      convert(std::int8_t{});
      break;
    case CV_16U:
      convert(std::uint16_t{});
      break;
    case CV_16S:
      convert(std::int16_t{});
      break;
    case CV_32S:
      convert(std::int32_t{});
      break;
    case CV_64F:
      convert(double{});
      break;
    case CV_16F:
      convert(cv::float16_t{});
      break;
    default:
      throw std::invalid_argument(std::string(name) + " has an element type without a value");
  }
  return out;
}

NDArray withBatchAxis(const cv::Mat& hwc, std::string_view name) {
  checkHwc(hwc, name);
  // NDArray gets a shape but no row step, so padded rows, such as those of a cropped view, must be
  // packed by a copy first.
  const cv::Mat dense = hwc.isContinuous() ? hwc : hwc.clone();
  NDArray plain = NDArray::fromMat(dense);
  // The channel axis is written even for one channel: a grey 480 x 640 image becomes {1, 480, 640,
  // 1}.
  std::vector<std::int64_t> shape{1, dense.rows, dense.cols, dense.channels()};
  return NDArray(plain.dtype(), std::move(shape), plain.owner(), plain.data());
}

namespace {

// Planes C x (rows x cols) of T into an interleaved rows x cols x C Mat of
// float, one channel count at a time so the inner loop stays simple.
template <typename T, typename Convert>
void interleave(const std::uint8_t* src, cv::Mat& out, int channels, Convert convert) {
  // Needs out to be continuous, with `channels` floats per pixel: one running pointer crosses all
  // rows without looking at the row step.
  const std::size_t plane = out.total();
  float* dst = out.ptr<float>();
  T v;
  for (int c = 0; c < channels; ++c) {
    const std::uint8_t* p = src + c * plane * sizeof(T);
    float* d = dst + c;
    for (std::size_t i = 0; i < plane; ++i, d += channels) {
      // Copying the bytes into v avoids assuming that src is aligned for T.
      std::memcpy(&v, p + i * sizeof(T), sizeof(T));
      *d = convert(v);
    }
  }
}

}  // namespace

// channels_last chooses an interleaved result, not the layout of the tensor, which is read as
// planes first. (1, 3, 480, 640) then yields a three-channel 480 x 640 image; without it, exactly
// two axes longer than one must remain.
cv::Mat fromNchw(const NDArray& tensor, std::string_view name, bool channels_last,
                 bool to_float32) {
  std::vector<std::int64_t> kept;
  for (auto d : tensor.shape()) {
    // Length-one axes go whatever they mean, so (1, 3, 1, 640) leaves two axes and is refused with
    // channels_last.
    if (d != 1) kept.push_back(d);
  }
  const std::size_t want = channels_last ? 3 : 2;
  if (kept.size() != want) {
    throw std::runtime_error("network output \"" + std::string(name) + "\" of shape " +
                             utils::shapeRepr(tensor.shape()) + " does not have " +
                             std::to_string(want) + " axes longer than one");
  }
  const int channels = channels_last ? static_cast<int>(kept[0]) : 1;
  const int rows = static_cast<int>(kept[want - 2]);
  const int cols = static_cast<int>(kept[want - 1]);
  if (channels > CV_CN_MAX) {
    throw std::runtime_error("network output \"" + std::string(name) + "\" of shape " +
                             utils::shapeRepr(tensor.shape()) + " has more channels than an image holds");
  }
  const int depth = to_float32 ? CV_32F : utils::dtypeCvDepth(tensor.dtype());
  if (depth < 0) {
    throw std::runtime_error("network output \"" + std::string(name) + "\" of type " +
                             utils::dtypeName(tensor.dtype()) + " has no image element type");
  }
  // One plane already in the wanted type is the array itself: the Mat shares
  // the network's buffer and keeps it alive.
  if (channels == 1 && (!to_float32 || tensor.dtype() == DType::Float32)) {
    // Because memory is shared, writing to the returned Mat changes the tensor too. The const_cast
    // is needed to build an array over the tensor's read-only pointer.
    return NDArray(tensor.dtype(), {rows, cols}, tensor.owner(),
                   const_cast<std::uint8_t*>(tensor.data()))
        .toMat();
  }
  const std::size_t item = to_float32 ? sizeof(float) : tensor.itemsize();
  // The buffer arrives uninitialised, and may hold an earlier result, so the branches below must
  // fill all of it.
  auto storage = pooledBuffer(static_cast<std::size_t>(rows) * cols * channels * item);
  cv::Mat out = NDArray(to_float32 ? DType::Float32 : tensor.dtype(), {rows, cols, channels},
                        storage, storage.get())
                    .toMat();
  const std::uint8_t* src = tensor.data();
  if (!to_float32) {
    // The element type is kept: only the axes move.
    const std::size_t plane = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    std::uint8_t* dst = out.data;
    for (int c = 0; c < channels; ++c) {
      for (std::size_t i = 0; i < plane; ++i) {
        // Elements move as raw bytes, so halves stay halves. With plane 6 and 3 channels, pixel 4
        // of channel 2 goes from element 16 to element 14.
        std::memcpy(dst + (i * channels + c) * item, src + (c * plane + i) * item, item);
      }
    }
    return out;
  }
  if (tensor.dtype() == DType::Float32) {
    std::vector<cv::Mat> planes;
    const std::size_t plane_bytes = static_cast<std::size_t>(rows) * cols * sizeof(float);
    for (int c = 0; c < channels; ++c) {
      // These Mats are headers over the tensor's memory, without a copy. The const_cast holds
      // because the merge only reads them.
      planes.emplace_back(rows, cols, CV_32F, const_cast<std::uint8_t*>(src) + c * plane_bytes);
    }
    cv::merge(planes, out);  // writes into out: same size and type
    return out;
  }
  utils::withElementType(tensor.dtype(), [&](auto tag) {
    using T = decltype(tag);
    if constexpr (std::is_same_v<T, cv::float16_t>) {
      // Halves are read as plain 16-bit integers, so halfToFloat receives their bits, not a
      // converted number.
      interleave<std::uint16_t>(src, out, channels, [](std::uint16_t h) { return halfToFloat(h); });
    } else {
      interleave<T>(src, out, channels, [](T x) { return static_cast<float>(x); });
    }
  });
  return out;
}

}  // namespace tavixsdk::tavixInfer::detail
