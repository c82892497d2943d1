/*
 * Colours arrays of normalised values by table lookup. Byte tables, or a formula in one case, are
 * turned once into 128 x 3 floating-point matrices that live in function-local statics. Each cm
 * function hands its matrix to lookup(), which works in three steps: rowsOf() turns every channel
 * value into a row index, resultFor() allocates the output, and gather() copies three components
 * per index. The choice of row depends only on the input's element type, and the output's element
 * type only on the table's. Scalars take the same path as 1 x 1 matrices.
 */
#include "tavixsdk/vistane/utils/colormap.h"

#include <opencv2/core.hpp>

#include <cmath>
#include <cstdint>
#include <vector>

namespace tavixsdk::vistane::utils {
namespace {

// Red, green and blue of each row, eight rows a line.
constexpr std::uint8_t kViridis[384] = {
    68, 1, 84, 68, 3, 87, 69, 6, 90, 70, 9, 92, 70, 12, 95, 71, 15, 98, 71, 18, 101, 71, 21, 103,
    71, 24, 106, 72, 26, 108, 72, 29, 111, 72, 32, 113, 72, 34, 115, 71, 37, 117, 71, 39, 119, 71, 42, 121,
    71, 44, 123, 70, 47, 124, 70, 49, 126, 69, 52, 127, 69, 54, 129, 68, 57, 130, 67, 59, 131, 66, 61, 132,
    66, 64, 133, 65, 66, 134, 64, 68, 135, 63, 71, 136, 62, 73, 137, 61, 75, 137, 60, 77, 138, 59, 80, 138,
    58, 82, 139, 57, 84, 139, 56, 86, 139, 55, 88, 140, 54, 90, 140, 53, 92, 140, 52, 94, 141, 51, 96, 141,
    50, 98, 141, 49, 100, 141, 49, 102, 141, 48, 104, 141, 47, 106, 141, 46, 108, 142, 45, 110, 142, 44, 112, 142,
    44, 114, 142, 43, 116, 142, 42, 118, 142, 41, 120, 142, 40, 122, 142, 40, 123, 142, 39, 125, 142, 38, 127, 142,
    38, 129, 142, 37, 131, 141, 36, 133, 141, 35, 135, 141, 35, 137, 141, 34, 138, 141, 33, 140, 141, 33, 142, 140,
    32, 145, 140, 31, 147, 139, 31, 149, 139, 30, 151, 138, 30, 153, 138, 30, 154, 137, 30, 156, 137, 30, 158, 136,
    30, 160, 135, 31, 162, 134, 32, 164, 133, 33, 166, 133, 34, 167, 132, 35, 169, 130, 37, 171, 129, 39, 173, 128,
    41, 175, 127, 43, 177, 125, 46, 178, 124, 48, 180, 122, 51, 182, 121, 54, 184, 119, 57, 185, 118, 61, 187, 116,
    64, 189, 114, 68, 190, 112, 71, 192, 110, 75, 194, 108, 79, 195, 105, 83, 197, 103, 87, 198, 101, 91, 200, 98,
    96, 201, 96, 100, 203, 93, 105, 204, 91, 109, 206, 88, 114, 207, 85, 119, 208, 82, 124, 210, 79, 129, 211, 76,
    134, 212, 73, 139, 213, 70, 144, 214, 67, 149, 215, 63, 154, 216, 60, 159, 217, 56, 165, 218, 53, 170, 219, 50,
    175, 220, 46, 181, 221, 43, 186, 222, 39, 191, 223, 36, 197, 223, 33, 202, 224, 30, 207, 225, 28, 212, 225, 26,
    218, 226, 24, 223, 227, 24, 228, 227, 24, 233, 228, 25, 238, 229, 27, 243, 229, 30, 248, 230, 33, 253, 231, 36,
};

// Runs from blue (58, 76, 192) through light grey at rows 63 and 64 to red (179, 3, 38). The
// declared size is 128 rows of 3: one number too many does not compile, but one too few compiles
// and leaves zeros at the end, so count the entries after an edit.
constexpr std::uint8_t kCoolwarm[384] = {
    58, 76, 192, 60, 79, 195, 63, 83, 198, 65, 86, 201, 67, 90, 204, 70, 93, 207, 72, 96, 209, 75, 100, 212,
    77, 103, 215, 80, 107, 218, 82, 110, 220, 85, 113, 222, 87, 117, 225, 90, 120, 227, 92, 123, 229, 95, 126, 231,
    97, 130, 234, 100, 133, 235, 103, 136, 237, 105, 139, 239, 108, 142, 241, 111, 145, 242, 113, 148, 244, 116, 151, 245,
    119, 154, 246, 122, 157, 248, 124, 160, 249, 127, 162, 250, 130, 165, 251, 133, 168, 251, 135, 170, 252, 138, 173, 253,
    141, 175, 253, 144, 178, 254, 146, 180, 254, 149, 183, 254, 152, 185, 254, 155, 187, 254, 157, 189, 254, 160, 191, 254,
    163, 193, 254, 166, 195, 253, 168, 197, 253, 171, 199, 252, 174, 201, 252, 176, 203, 251, 179, 204, 250, 182, 206, 249,
    184, 207, 248, 187, 209, 247, 189, 210, 246, 192, 211, 245, 194, 212, 243, 197, 213, 242, 199, 214, 240, 201, 215, 238,
    204, 216, 237, 206, 217, 235, 208, 218, 233, 210, 218, 231, 213, 219, 229, 215, 219, 226, 217, 220, 224, 219, 220, 222,
    222, 219, 218, 224, 218, 215, 226, 217, 212, 228, 216, 209, 230, 215, 207, 231, 214, 204, 233, 212, 201, 235, 211, 198,
    236, 209, 195, 237, 207, 192, 239, 206, 188, 240, 204, 185, 241, 202, 182, 242, 200, 179, 243, 198, 176, 244, 196, 173,
    244, 194, 170, 245, 192, 167, 246, 189, 164, 246, 187, 160, 246, 185, 157, 246, 182, 154, 247, 179, 151, 247, 177, 148,
    247, 174, 145, 246, 171, 141, 246, 169, 138, 246, 166, 135, 246, 163, 132, 245, 160, 129, 244, 157, 126, 244, 154, 123,
    243, 150, 120, 242, 147, 117, 241, 144, 114, 240, 141, 111, 239, 137, 108, 238, 134, 105, 236, 130, 102, 235, 127, 99,
    234, 123, 96, 232, 119, 93, 230, 116, 90, 229, 112, 87, 227, 108, 84, 225, 104, 82, 223, 100, 79, 221, 96, 76,
    219, 92, 74, 217, 88, 71, 215, 84, 68, 212, 79, 66, 210, 75, 63, 207, 70, 61, 205, 66, 58, 202, 61, 56,
    200, 56, 53, 197, 50, 51, 194, 45, 49, 191, 40, 46, 188, 31, 44, 185, 22, 42, 182, 13, 40, 179, 3, 38,
};

// Goes from dark blue (0, 0, 127) in row 0 to dark red (127, 0, 0) in row 127. Neighbouring rows
// may be equal where a channel saturates, as rows 15 and 16 are, so a colour does not always
// identify its row.
constexpr std::uint8_t kJet[384] = {
    0, 0, 127, 0, 0, 136, 0, 0, 145, 0, 0, 154, 0, 0, 163, 0, 0, 172, 0, 0, 182, 0, 0, 191,
    0, 0, 200, 0, 0, 209, 0, 0, 218, 0, 0, 227, 0, 0, 236, 0, 0, 245, 0, 0, 254, 0, 0, 255,
    0, 0, 255, 0, 8, 255, 0, 16, 255, 0, 24, 255, 0, 32, 255, 0, 40, 255, 0, 48, 255, 0, 56, 255,
    0, 64, 255, 0, 72, 255, 0, 80, 255, 0, 88, 255, 0, 96, 255, 0, 104, 255, 0, 112, 255, 0, 120, 255,
    0, 128, 255, 0, 136, 255, 0, 144, 255, 0, 152, 255, 0, 160, 255, 0, 168, 255, 0, 176, 255, 0, 184, 255,
    0, 192, 255, 0, 200, 255, 0, 208, 255, 0, 216, 255, 0, 224, 250, 2, 232, 244, 8, 240, 237, 15, 248, 231,
    21, 255, 225, 28, 255, 218, 34, 255, 212, 41, 255, 205, 47, 255, 199, 54, 255, 192, 60, 255, 186, 66, 255, 179,
    73, 255, 173, 79, 255, 166, 86, 255, 160, 92, 255, 154, 99, 255, 147, 105, 255, 141, 112, 255, 134, 118, 255, 128,
    128, 255, 118, 134, 255, 112, 141, 255, 105, 147, 255, 99, 154, 255, 92, 160, 255, 86, 166, 255, 79, 173, 255, 73,
    179, 255, 66, 186, 255, 60, 192, 255, 54, 199, 255, 47, 205, 255, 41, 212, 255, 34, 218, 255, 28, 224, 255, 21,
    231, 255, 15, 237, 255, 8, 244, 248, 2, 250, 240, 0, 255, 233, 0, 255, 226, 0, 255, 218, 0, 255, 211, 0,
    255, 203, 0, 255, 196, 0, 255, 189, 0, 255, 181, 0, 255, 174, 0, 255, 166, 0, 255, 159, 0, 255, 152, 0,
    255, 144, 0, 255, 137, 0, 255, 129, 0, 255, 122, 0, 255, 115, 0, 255, 107, 0, 255, 100, 0, 255, 92, 0,
    255, 85, 0, 255, 77, 0, 255, 70, 0, 255, 63, 0, 255, 55, 0, 255, 48, 0, 255, 40, 0, 255, 33, 0,
    255, 26, 0, 254, 18, 0, 245, 11, 0, 236, 3, 0, 227, 0, 0, 218, 0, 0, 209, 0, 0, 200, 0, 0,
    191, 0, 0, 182, 0, 0, 172, 0, 0, 163, 0, 0, 154, 0, 0, 145, 0, 0, 136, 0, 0, 127, 0, 0,
};

// Green only: red is 255 and blue 0 in every row.
constexpr std::uint8_t kAutumnGreen[128] = {
    0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30,
    32, 34, 36, 38, 40, 42, 44, 46, 48, 50, 52, 54, 56, 58, 60, 62,
    64, 65, 68, 70, 72, 73, 76, 78, 80, 81, 84, 86, 88, 89, 92, 94,
    96, 97, 100, 102, 104, 105, 108, 110, 112, 113, 116, 118, 120, 121, 124, 126,
    129, 131, 133, 135, 137, 139, 141, 143, 145, 147, 149, 151, 153, 155, 157, 159,
    161, 163, 165, 167, 169, 171, 173, 175, 177, 179, 181, 183, 185, 187, 189, 191,
    193, 195, 197, 199, 201, 203, 205, 207, 209, 211, 213, 215, 217, 219, 221, 223,
    225, 227, 229, 231, 233, 235, 237, 239, 241, 243, 245, 247, 249, 251, 253, 255,
};

// Expects exactly 384 bytes, row after row. The division is done in single precision, so the
// entries are the float quotients themselves and not rounded doubles: 68 becomes 68 / 255 =
// 0.26667.
cv::Mat sampledTable(const std::uint8_t* rgb) {
  cv::Mat table(128, 3, CV_32F);
  // A matrix allocated this way has no gaps between its rows, so the pointer to row 0 can run over
  // all 384 elements.
  for (int i = 0; i < 128 * 3; ++i) table.ptr<float>()[i] = static_cast<float>(rgb[i]) / 255.0f;
  return table;
}

// Expands the one stored channel to full triples, so that the division by 255 stays in
// sampledTable() alone. Row 0 is (255, 0, 0), red, and row 127 is (255, 255, 0), yellow.
cv::Mat autumnTable() {
  std::uint8_t rgb[128 * 3];
  for (int k = 0; k < 128; ++k) {
    rgb[3 * k] = 255;
    rgb[3 * k + 1] = kAutumnGreen[k];
    rgb[3 * k + 2] = 0;
  }
  return sampledTable(rgb);
}

// Goes from yellow (1, 1, 0) at k = 0 to red (1, 0, 0) at k = 127. The divisor is 127 and not 128
// so that the last row reaches exactly 0. This is the one CV_64F table, and it makes lookup()
// return double results.
cv::Mat yellowRedTable() {
  cv::Mat table(128, 3, CV_64F);
  for (int k = 0; k < 128; ++k) {
    table.at<double>(k, 0) = 1.0;
    table.at<double>(k, 1) = 1.0 - k / 127.0;
    table.at<double>(k, 2) = 0.0;
  }
  return table;
}

// Both the index of the last row and the factor that scales a value to an index. It has to stay
// one less than the row count of every table, or gather() would read past a table's end or never
// reach its last rows.
constexpr int kLastRow = 127;

// The row of one value, in the value's own arithmetic. NaN has no row of its
// own (its conversion to an index is undefined); it takes row 0.
template <typename T>
int rowOf(T v) {
  // Written as a negation because every comparison with NaN is false: a test for v <= 0 would let
  // NaN through to the conversion below.
  if (!(v > T(0))) return 0;
  // Large values and infinity stop here, before the conversion to int, which is undefined for a
  // result that does not fit.
  if (v >= T(1)) return kLastRow;
  // The product is formed in T, so float input is not widened. For example 0.5 * 127 = 63.5
  // truncates to row 63, and 0.999 * 127 = 126.87 to row 126.
  return static_cast<int>(v * T(kLastRow));
}

// Needs its own version because the product must be rounded to half precision before it is
// truncated, and that can change the row. For v = 129 / 2048 the single-precision product is
// 7.9995; the nearest half is 8, so the row is 8 and not 7. The range tests match those of
// rowOf(), NaN included.
int rowOfHalf(cv::float16_t h) {
  const float v = static_cast<float>(h);
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return kLastRow;
  // Half times an integer: formed in single precision, rounded to half.
  return static_cast<int>(static_cast<float>(cv::float16_t(v * kLastRow)));
}

// An integer clipped to 0..1 can only be 0 or 1, so only the first and the last row are possible.
// An 8-bit image is not rescaled: a pixel of 200 gives row 127, just as a pixel of 1 does. Divide
// by 255 in floating point first to get a gradient.
template <typename T>
int rowOfInteger(T v) {
  return v <= T(0) ? 0 : kLastRow;
}

// Returns one index per channel value in memory order, channels interleaved. lookup() relies on
// this order matching that of the output's elements.
std::vector<int> rowsOf(const cv::Mat& data) {
  // A view into a larger image has gaps between its rows; the copy closes them so that one index
  // can run over all the values. Continuous input is read in place.
  const cv::Mat flat = data.isContinuous() ? data : data.clone();
  // total() counts elements, not channels: a 2 x 3 matrix with 4 channels has 6 elements and gives
  // 24 indices.
  const std::size_t n = flat.total() * static_cast<std::size_t>(flat.channels());
  std::vector<int> rows(n);
  auto fill = [&](auto* values, auto rowFn) {
    for (std::size_t i = 0; i < n; ++i) rows[i] = rowFn(values[i]);
  };
  switch (flat.depth()) {
    case CV_8U:
      fill(flat.ptr<std::uint8_t>(), rowOfInteger<std::uint8_t>);
      break;
    case CV_8S:
      fill(flat.ptr<std::int8_t>(), rowOfInteger<std::int8_t>);
      break;
    case CV_16U:
      fill(flat.ptr<std::uint16_t>(), rowOfInteger<std::uint16_t>);
      break;
    case CV_16S:
      fill(flat.ptr<std::int16_t>(), rowOfInteger<std::int16_t>);
      break;
    case CV_32S:
      fill(flat.ptr<std::int32_t>(), rowOfInteger<std::int32_t>);
      break;
    case CV_16F:
      fill(flat.ptr<cv::float16_t>(), rowOfHalf);
      break;
    case CV_32F:
      fill(flat.ptr<float>(), rowOf<float>);
      break;
    // Takes CV_64F. A depth added to the switch needs its own case, since whatever lands here is
    // read as eight-byte doubles.
    default:
      fill(flat.ptr<double>(), rowOf<double>);
      break;
  }
  return rows;
}

// The input's shape followed by the three components.
cv::Mat resultFor(const cv::Mat& data, int depth) {
  // Channels become an extra dimension because the output's channels are taken by the colour: 4 x
  // 5 with 2 channels gives 4 x 5 x 2 with 3 channels, that is 40 colours for 40 indices. The
  // pixels are left unset for gather() to fill.
  std::vector<int> sizes(data.size.p, data.size.p + data.dims);
  if (data.channels() > 1) sizes.push_back(data.channels());
  return cv::Mat(static_cast<int>(sizes.size()), sizes.data(), CV_MAKETYPE(depth, 3));
}

// T must be the element type of both the table and the output. The output must be continuous with
// room for three values per index, which a matrix fresh from resultFor() satisfies. With no
// indices nothing is written.
template <typename T>
void gather(const cv::Mat& table, const std::vector<int>& rows, T* out) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const T* colour = table.ptr<T>(rows[i]);
    out[3 * i] = colour[0];
    out[3 * i + 1] = colour[1];
    out[3 * i + 2] = colour[2];
  }
}

cv::Mat lookup(const cv::Mat& table, const cv::Mat& data) {
  // A default Mat has no shape to extend, so it is answered before resultFor() is asked for one.
  if (data.dims == 0) return cv::Mat(0, 3, table.depth());
  const std::vector<int> rows = rowsOf(data);
  cv::Mat out = resultFor(data, table.depth());
  // Only two table types are told apart: anything other than CV_64F is read as float, so a new
  // table has to be CV_32F or CV_64F.
  if (table.depth() == CV_64F) {
    gather(table, rows, reinterpret_cast<double*>(out.data));
  } else {
    gather(table, rows, reinterpret_cast<float*>(out.data));
  }
  return out;
}

}  // namespace

// The language guarantees that a local static is initialised once even when threads race for the
// first call. Copying the returned Mat copies only its header, so a copy still refers to the
// shared pixels; use clone() for a private table.
const cv::Mat& viridis_data() {
  static const cv::Mat table = sampledTable(kViridis);
  return table;
}

const cv::Mat& coolwarm_data() {
  static const cv::Mat table = sampledTable(kCoolwarm);
  return table;
}

const cv::Mat& jet_data() {
  static const cv::Mat table = sampledTable(kJet);
  return table;
}

const cv::Mat& autumn_data() {
  static const cv::Mat table = autumnTable();
  return table;
}

const cv::Mat& yellow_red_data() {
  static const cv::Mat table = yellowRedTable();
  return table;
}

cv::Mat cm::viridis(const cv::Mat& data) { return lookup(viridis_data(), data); }
cv::Mat cm::coolwarm(const cv::Mat& data) { return lookup(coolwarm_data(), data); }
cv::Mat cm::jet(const cv::Mat& data) { return lookup(jet_data(), data); }
cv::Mat cm::autumn(const cv::Mat& data) { return lookup(autumn_data(), data); }
cv::Mat cm::yellow_red(const cv::Mat& data) { return lookup(yellow_red_data(), data); }

// The lookup gives a 1 x 1 matrix with 3 channels, and reshape(1, 1) views the same three numbers
// as one row of three columns. A float argument arrives widened to double, so its row is computed
// in double precision, unlike that of a float array.
cv::Mat cm::lookupNumber(const cv::Mat& table, double value) {
  return lookup(table, cv::Mat(1, 1, CV_64F, cv::Scalar(value))).reshape(1, 1);
}

cv::Mat cm::lookupInteger(const cv::Mat& table, long long value) {
  // Reduced to 0 or 1 before it is stored in a 32-bit matrix, so that a value such as 5000000000
  // needs no narrowing. The row is the same, since rowOfInteger() only asks whether the value is
  // above 0.
  const int clipped = value <= 0 ? 0 : 1;
  return lookup(table, cv::Mat(1, 1, CV_32S, cv::Scalar(clipped))).reshape(1, 1);
}

}  // namespace tavixsdk::vistane::utils
