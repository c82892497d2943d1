/*
 * Checks the array helpers on small matrices whose results can be worked out by hand: clipping to
 * bounds, drawing a table of numbers or texts as an image, and converting to 8-bit values.
 * Clipping is compared through one flattening helper, and both its one-step and two-step forms are
 * tried. The 8-bit conversion is tested first against a readable table, then on unusual memory
 * layouts, and last against numpy, which gets the same raw bytes and must return the same result.
 */
#include "tavixsdk/vistane/functions/arrays.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>

#include "tests/support/support.h"
#include "tests/utils/pyoracle.h"

namespace tavixsdk::vistane {
namespace {

// Every call builds a new matrix, so a test that clips in place cannot disturb another.
cv::Mat values() { return (cv::Mat_<double>(2, 3) << -5, 0, 2, 4, 7, 12); }

// Gives the values row by row as doubles, with channels interleaved, so that results of any
// element type compare with one kind of list. The conversion also packs the data, which the
// reshape to a single row needs.
std::vector<double> flat(const cv::Mat& m) {
  cv::Mat d;
  m.convertTo(d, CV_64F);
  d = d.reshape(1, 1).clone();
  return std::vector<double>(d.begin<double>(), d.end<double>());
}

TEST(ClipArray, BoundsMayBeAbsent) {
  using V = std::vector<double>;
  EXPECT_EQ(flat(clip_array(values(), 0.0, 5.0)), (V{0, 0, 2, 4, 5, 5}));
  EXPECT_EQ(flat(clip_array(values(), std::nullopt, 5.0)), (V{-5, 0, 2, 4, 5, 5}));
  EXPECT_EQ(flat(clip_array(values(), 0.0, std::nullopt)), (V{0, 0, 2, 4, 7, 12}));
  EXPECT_EQ(flat(clip_array(values(), std::nullopt, std::nullopt)), flat(values()));
  // With the bounds crossed the upper one wins in one-step clipping, the
  // lower one when clipping in two steps.
  EXPECT_EQ(flat(clip_array(values(), 5.0, 1.0)), (V(6, 1.0)));
  // The last argument selects two steps: the upper bound first brings everything down to 1 at
  // most, then the lower bound lifts it all to 5.
  EXPECT_EQ(flat(detail::clipArray(values(), 5.0, 1.0, std::nullopt, true)), (V(6, 5.0)));
  EXPECT_FALSE(_win32_clip_workaround_needed);
}

TEST(ClipArray, OutIsTheResultAndMayBeTheInput) {
  cv::Mat arr = values();
  const cv::Mat original = arr.clone();
  cv::Mat out(2, 3, CV_64F);
  const cv::Mat result = clip_array(arr, 0.0, 5.0, out);
  // The result is a header on the same memory as out, not a second copy.
  EXPECT_EQ(result.data, out.data);
  EXPECT_EQ(flat(arr), flat(original));

  const cv::Mat in_place = clip_array(arr, 0.0, 5.0, arr);
  EXPECT_EQ(in_place.data, arr.data);
  EXPECT_EQ(flat(arr), (std::vector<double>{0, 0, 2, 4, 5, 5}));

  // An output of 3 by 2 does not fit an input of 2 by 3 and is refused, although both hold six
  // values.
  EXPECT_THROW(clip_array(arr, 0.0, 1.0, cv::Mat(3, 2, CV_64F)), std::invalid_argument);
}

TEST(ClipArray, ElementTypes) {
  const cv::Mat bytes(2, 2, CV_8U, cv::Scalar(200));
  EXPECT_EQ(clip_array(bytes, 0.0, 100.0).type(), CV_8U);
  // Neither 2.5 nor the -1 below can be held by a byte, so the result becomes double. Bounds of 0
  // and 100 fit and keep the type.
  EXPECT_EQ(clip_array(bytes, 0.0, 2.5).type(), CV_64F);
  EXPECT_EQ(clip_array(bytes, -1.0, 100.0).type(), CV_64F);
  EXPECT_EQ(clip_array(cv::Mat(2, 2, CV_32F, cv::Scalar(1)), 0.0, 0.5).type(), CV_32F);
  // Two-step clipping chooses the type from the upper bound only.
  EXPECT_EQ(detail::clipArray(bytes, -1.0, 100.0, std::nullopt, true).type(), CV_8U);
  // The 0.5 would force a double if the lower bound were looked at.
  EXPECT_EQ(detail::clipArray(bytes, 0.5, 100.0, std::nullopt, true).type(), CV_8U);
  // Several channels clip value by value.
  const cv::Mat rgb(1, 1, CV_64FC3, cv::Scalar(-1, 0.5, 9));
  EXPECT_EQ(flat(clip_array(rgb, 0.0, 1.0)), (std::vector<double>{0, 0.5, 1}));
}

TEST(DrawArrayOnImage, TableOfCells) {
  int baseline = 0;
  // The row height depends on the font, so it is measured here as the text height plus 10 instead
  // of being written as a fixed number.
  const int h = cv::getTextSize(" ", cv::FONT_HERSHEY_SIMPLEX, 0.5, 1, &baseline).height;
  const cv::Mat numbers = (cv::Mat_<int>(2, 3) << 1, 22, 333, 4, 5, 6);
  const cv::Mat image = draw_array_on_image(numbers);
  ASSERT_EQ(image.type(), CV_8UC1);
  ASSERT_EQ(image.rows, 2 * (h + 10));
  // Three columns at the default width of 50.
  ASSERT_EQ(image.cols, 150);

  // Borders along the top and left edges and between cells; the last right
  // and bottom borders fall outside the image.
  EXPECT_EQ(image.at<uchar>(0, 25), 0);
  EXPECT_EQ(image.at<uchar>(3, 0), 0);
  EXPECT_EQ(image.at<uchar>(3, 50), 0);
  EXPECT_EQ(image.at<uchar>(h + 10, 25), 0);
  // The right border of the last column would be at x = 150, one past the last pixel at 149, so
  // this corner stays white.
  EXPECT_EQ(image.at<uchar>(image.rows - 1, 149), 255);
  // Each cell shows text: some black inside, clear of its borders.
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 3; ++j) {
      // The rectangle keeps 2 pixels away from each side of the cell: 50 - 4 = 46 wide and h + 10
      // - 4 = h + 6 high.
      const cv::Rect inside(j * 50 + 2, i * (h + 10) + 2, 46, h + 6);
      // Fewer non-zero pixels than the area means that at least one is black.
      EXPECT_LT(cv::countNonZero(image(inside)), inside.area()) << i << "," << j;
    }
  }
}

TEST(DrawArrayOnImage, TextsEmptyAndErrors) {
  const cv::Mat one_row =
      draw_array_on_image(std::vector<std::vector<std::string>>{{"a", "bb"}}, 40);
  int baseline = 0;
  const int h = cv::getTextSize(" ", cv::FONT_HERSHEY_SIMPLEX, 0.5, 1, &baseline).height;
  EXPECT_EQ(one_row.size(), cv::Size(80, h + 10));

  // No rows still leaves three columns: the width is 150 and the height 0.
  EXPECT_EQ(draw_array_on_image(cv::Mat(0, 3, CV_64F)).size(), cv::Size(150, 0));
  // A second channel counts as a third dimension. Rows of unequal length, as below, are refused
  // with the same message.
  EXPECT_THROW_MSG(draw_array_on_image(cv::Mat(2, 2, CV_64FC2)), std::invalid_argument,
                   "array must be two-dimensional");
  EXPECT_THROW_MSG(draw_array_on_image(std::vector<std::vector<std::string>>{{"a"}, {"b", "c"}}),
                   std::invalid_argument, "array must be two-dimensional");
}

// ---------------------------------------------------------------------------
// astypeUint8

TEST(AstypeUint8, ReadableCases) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double in;
    int out;
  };
  // The fraction is cut off towards zero and the low 8 bits are kept: 300.7 becomes 300 and 300 -
  // 256 = 44, while -129 + 256 = 127. NaN, infinities and values beyond the 32-bit integer range
  // give 0, so -2147483649 is 0 although its low byte would be 255.
  const Case cases[] = {{300.7, 44},        {-1.5, 255},        {1e10, 0},          {255.9, 255},
                        {0.7, 0},           {-0.7, 0},          {256.0, 0},         {2147483647.9, 255},
                        {-2147483648.5, 0}, {-2147483649.0, 0}, {4294967296.0, 0},  {nan, 0},
                        {inf, 0},           {-inf, 0},          {-129.0, 127},      {5e-324, 0}};
  for (const Case& c : cases) {
    const cv::Mat out = astypeUint8(cv::Mat(1, 1, CV_64F, cv::Scalar(c.in)));
    EXPECT_EQ(out.type(), CV_8UC1);
    EXPECT_EQ(out.at<std::uint8_t>(0), c.out) << c.in;
  }
  // Integers keep their low 8 bits.
  EXPECT_EQ(astypeUint8(cv::Mat(1, 1, CV_32S, cv::Scalar(-1))).at<std::uint8_t>(0), 255);
  EXPECT_EQ(astypeUint8(cv::Mat(1, 1, CV_32S, cv::Scalar(300))).at<std::uint8_t>(0), 44);
  EXPECT_EQ(astypeUint8(cv::Mat(1, 1, CV_16U, cv::Scalar(65535))).at<std::uint8_t>(0), 255);
}

// A copy made continuous, of the same shape, whatever the layout of the
// source: a view into a wider array, several channels, three dimensions.
TEST(AstypeUint8, ShapesAndViews) {
  cv::Mat wide(9, 23, CV_32FC3);
  // The range goes below 0 and above 255, so values wrap in both directions.
  cv::randu(wide, -300.0, 600.0);
  const cv::Mat view = wide(cv::Rect(3, 2, 13, 5));  // 13 wide: no multiple of 4
  // If the view were continuous, the test would no longer cover rows with gaps between them.
  ASSERT_FALSE(view.isContinuous());
  const cv::Mat out = astypeUint8(view);
  EXPECT_TRUE(out.isContinuous());
  EXPECT_EQ(out.size(), view.size());
  EXPECT_EQ(out.type(), CV_8UC3);
  for (int y = 0; y < view.rows; ++y) {
    for (int x = 0; x < view.cols; ++x) {
      for (int c = 0; c < 3; ++c) {
        const double v = std::trunc(view.at<cv::Vec3f>(y, x)[c]);
        // The values fit an int, so the first cast is well defined, and the second one wraps
        // modulo 256.
        EXPECT_EQ(out.at<cv::Vec3b>(y, x)[c], static_cast<std::uint8_t>(static_cast<int>(v)));
      }
    }
  }

  const int sizes[] = {2, 3, 4};
  const cv::Mat cube(3, sizes, CV_16S, cv::Scalar(-2));
  const cv::Mat cube8 = astypeUint8(cube);
  EXPECT_EQ(cube8.dims, 3);
  EXPECT_EQ(cube8.size[2], 4);
  // The cube has 2 * 3 * 4 = 24 elements, so index 23 is the last; -2 + 256 = 254.
  EXPECT_EQ(cube8.ptr<std::uint8_t>()[23], 254);

  // An 8-bit source is copied, never shared.
  cv::Mat bytes(3, 5, CV_8UC1, cv::Scalar(7));
  cv::Mat copy = astypeUint8(bytes);
  bytes.setTo(9);
  EXPECT_EQ(copy.at<std::uint8_t>(2, 4), 7);
  EXPECT_TRUE(astypeUint8(cv::Mat()).empty());
}

// numpy itself is the reference, element type by element type.
TEST(AstypeUint8, MatchesNumpy) {
  TAVIX_REQUIRE_PYTHON();
  const double specials[] = {0.0,         -0.0,           0.5,          -0.5,         1.0,         -1.0,
                             127.9,       128.0,          255.0,        255.999,      256.0,       -255.5,
                             300.7,       -1.5,           65535.0,      65536.5,      1e6 + 0.25,  -1e6,
                             2147483647.0, 2147483647.75, 2147483648.0, -2147483648.0, -2147483648.9,
                             -2147483649.0, 1e10,         -1e10,        1e300,        5e-324,
                             std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()};
  // This only wraps the array without copying it. The const_cast is there because the constructor
  // takes a non-const pointer; the matrix is just read.
  const cv::Mat doubles(1, static_cast<int>(std::size(specials)), CV_64F, const_cast<double*>(specials));
  struct Kind {
    int depth;
    const char* dtype;
  };
  const Kind kinds[] = {{CV_64F, "<f8"}, {CV_32F, "<f4"}, {CV_16F, "<f2"}, {CV_32S, "<i4"},
                        {CV_16S, "<i2"}, {CV_16U, "<u2"}, {CV_8S, "i1"}};
  test::PyOracle oracle;
  std::vector<cv::Mat> inputs;
  for (const Kind& k : kinds) {
    cv::Mat in;
    if (k.depth == CV_64F || k.depth == CV_32F || k.depth == CV_16F) {
      // Narrower floats cannot hold all of these: 1e300 turns into infinity, which makes one more
      // input to compare.
      doubles.convertTo(in, k.depth);
    } else {
      // Integer sources: a spread of values across the type's range (the
      // conversion saturates, which is fine for inputs).
      cv::Mat ints(1, 40, CV_64F);
      for (int i = 0; i < 40; ++i) ints.at<double>(i) = (i - 20) * 1234567.0 + i;
      ints.convertTo(in, k.depth);
    }
    inputs.push_back(in);
    // Each input is a single continuous row, so its bytes can be sent as one block with the type
    // name that tells numpy how to read them.
    oracle.add("astype_u8", {k.dtype, std::string(reinterpret_cast<const char*>(in.data), in.total() * in.elemSize())});
  }
  const auto answers = oracle.run();
  // Inputs, answers and kinds share one index, because the loop above adds exactly one input and
  // one question per kind.
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    ASSERT_TRUE(answers[i].ok) << answers[i].error;
    const cv::Mat out = astypeUint8(inputs[i]);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data), out.total()), answers[i].bytes)
        << kinds[i].dtype;
  }
}

}  // namespace
}  // namespace tavixsdk::vistane
