// The tactile views' colour lookup, their reading of the colour-map panel's
// settings and of their inputs' shapes: all without Qt, GL or a display.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <opencv2/core.hpp>

#include "tavixsdk/vistane/GLWidgets/colors.h"
#include "tavixsdk/vistane/GLWidgets/detail/arrays.h"
#include "tavixsdk/vistane/utils/colormap.h"
#include "tests/support/support.h"

namespace tavixsdk::vistane::GLWidgets {
namespace {

using tavixsdk::utils::Value;
using tavixsdk::utils::ValueDict;
using vistane::utils::cm;

// Widens row i to doubles so that float32 and float64 tables compare through one type. Widening is
// exact, so equality of the results means equality of the stored colours.
cv::Vec3d rowOf(const cv::Mat& rows, int i) {
  cv::Mat r;
  rows.row(i).convertTo(r, CV_64F);
  return {r.at<double>(0), r.at<double>(1), r.at<double>(2)};
}

cv::Vec3d tableRow(const cv::Mat& table, int i) { return rowOf(table, i); }

TEST(GetColor, EachNameGivesItsTableRowsInRowMajorOrderAndType) {
  struct Case {
    const char* name;
    const cv::Mat& table;
    int depth;
  };
  // The output depth follows the table: yellow_red gives float64 rows and the other four give
  // float32, although the input is float64 in each case.
  const Case cases[] = {
      {"viridis", vistane::utils::viridis_data(), CV_32F},
      {"coolwarm", vistane::utils::coolwarm_data(), CV_32F},
      {"jet", vistane::utils::jet_data(), CV_32F},
      {"autumn", vistane::utils::autumn_data(), CV_32F},
      {"yellow_red", vistane::utils::yellow_red_data(), CV_64F},
  };
  // 2 x 3, with values under 0 and over 1 and one on a row boundary.
  const cv::Mat values = (cv::Mat_<double>(2, 3) << -0.5, 0.0, 0.25, 0.5, 1.0, 7.0);
  // A value is clipped to 0..1, multiplied by 127 and truncated: 0.25 gives 31.75, so row 31, and
  // 0.5 gives 63.5, so row 63. Clipping sends -0.5 to row 0 and 7.0 to row 127.
  const int rows[6] = {0, 0, 31, 63, 127, 127};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cv::Mat got = get_color(values, c.name);
    ASSERT_EQ(got.rows, 6);
    ASSERT_EQ(got.cols, 3);
    EXPECT_EQ(got.channels(), 1);
    EXPECT_EQ(got.depth(), c.depth);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(rowOf(got, i), tableRow(c.table, rows[i])) << i;
  }
}

// Whatever the input's shape, the result has one row of three columns for each number in it.
TEST(GetColor, DefaultsToCoolwarmAndTakesEveryShape) {
  const cv::Mat values = (cv::Mat_<float>(1, 4) << 0.1f, 0.2f, 0.9f, 1.0f);
  const cv::Mat expected = cm::coolwarm(values).reshape(1, 4);
  EXPECT_EQ(cv::norm(get_color(values), expected, cv::NORM_INF), 0);
  // Channels count as the innermost axis: 2 x 2 x 3 gives 12 rows.
  cv::Mat image(2, 2, CV_32FC3, cv::Scalar(0.1, 0.5, 1.0));
  const cv::Mat rows = get_color(image);
  ASSERT_EQ(rows.size(), cv::Size(3, 12));
  // Row 1 is the second channel of the first pixel: 0.5 * 127 = 63.5, truncated to 63.
  EXPECT_EQ(rowOf(rows, 1), tableRow(vistane::utils::coolwarm_data(), 63));
  // cv::Size is width then height, so this is no rows of three columns. Empty input keeps its
  // column count and does not fail.
  EXPECT_EQ(get_color(cv::Mat(0, 5, CV_32F)).size(), cv::Size(3, 0));
  // NaN takes the first colour, infinities clip.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const cv::Mat odd = (cv::Mat_<double>(1, 3) << nan, inf, -inf);
  const cv::Mat got = get_color(odd, "jet");
  EXPECT_EQ(rowOf(got, 0), tableRow(vistane::utils::jet_data(), 0));
  EXPECT_EQ(rowOf(got, 1), tableRow(vistane::utils::jet_data(), 127));
  EXPECT_EQ(rowOf(got, 2), tableRow(vistane::utils::jet_data(), 0));
}

// Names match exactly: a capital letter or a trailing space is enough to miss, and an empty name
// does not fall back to the default map.
TEST(GetColor, AnUnknownNameFailsNamingIt) {
  const cv::Mat values = cv::Mat::zeros(2, 2, CV_32F);
  for (const char* name : {"Coolwarm", "magma", "", "jet "}) {
    EXPECT_THROW_MSG(get_color(values, name), std::invalid_argument,
                     "no colour map named '" + std::string(name) +
                         "' (one of viridis, coolwarm, jet, autumn, yellow_red)");
  }
}

TEST(ColorSettings, ThePanelTableIsReadAndWrongKindsAreRefused) {
  const ValueDict panel{{"channel", 0}, {"colormap", "coolwarm"}, {"cm_scale", 130},
                        {"cm_bias", 0.2}};
  const ColorSettings s = colorSettingsOf(panel, OtherSettings::Refuse);
  EXPECT_EQ(s.channel, 0);
  EXPECT_EQ(s.colormap, "coolwarm");
  // The panel may hand over an int such as 130 for a scale; it is accepted as a number and stored
  // as a double.
  EXPECT_EQ(s.cm_scale, 130.0);
  EXPECT_EQ(s.cm_bias, 0.2);
  const ColorSettings defaults = colorSettingsOf({}, OtherSettings::Refuse);
  EXPECT_EQ(defaults.channel, 0);
  EXPECT_EQ(defaults.colormap, "coolwarm");
  EXPECT_EQ(defaults.cm_scale, 1.0);
  EXPECT_EQ(defaults.cm_bias, 0.0);
  // A bool passes as an int, as in Python, so true selects channel 1.
  EXPECT_EQ(colorSettingsOf({{"channel", true}, {"cm_scale", 2.5}}, OtherSettings::Refuse).channel, 1);

  struct Bad {
    ValueDict settings;
    const char* message;
  };
  const Bad bad[] = {
      {{{"colormap", Value()}}, "colormap must be a str, got NoneType"},
      {{{"colormap", 3}}, "colormap must be a str, got int"},
      {{{"channel", 1.5}}, "channel must be an int, got float"},
      {{{"channel", "R"}}, "channel must be an int, got str"},
      {{{"cm_scale", "2"}}, "cm_scale must be a number, got str"},
      {{{"cm_bias", Value()}}, "cm_bias must be a number, got NoneType"},
  };
  // Ignore passes over unknown keys only. A known key with a wrong kind of value is refused in
  // both modes.
  for (OtherSettings others : {OtherSettings::Refuse, OtherSettings::Ignore}) {
    for (const Bad& b : bad) {
      EXPECT_THROW_MSG(colorSettingsOf(b.settings, others), std::invalid_argument, b.message);
    }
  }
  const ValueDict extra{{"colormap", "jet"}, {"grid1", 1}};
  EXPECT_THROW_MSG(colorSettingsOf(extra, OtherSettings::Refuse), std::invalid_argument,
                   "setData() got an unexpected keyword argument 'grid1'");
  EXPECT_EQ(colorSettingsOf(extra, OtherSettings::Ignore).colormap, "jet");
}

TEST(ImagePlanes, TheLastAxisOfThreeIsAPlaneWhateverItsForm) {
  cv::Mat bgr(5, 7, CV_8UC3);
  cv::randu(bgr, 0, 256);
  std::vector<cv::Mat> planes;
  cv::split(bgr, planes);
  const struct {
    int channel;
    int plane;
  } picks[] = {{0, 0}, {1, 1}, {2, 2}, {-1, 2}, {-2, 1}, {-3, 0}};
  // A negative channel counts from the end as in Python, so -1 is 3 - 1 = plane 2 and -3 is plane
  // 0.
  for (const auto& p : picks) {
    SCOPED_TRACE(p.channel);
    const detail::Plane got = detail::takePlane(bgr, p.channel);
    EXPECT_EQ(got.ndim, 2);
    EXPECT_EQ(cv::norm(got.values, planes[p.plane], cv::NORM_INF), 0);
    // The same image as a 3-D array of one channel.
    const int sizes[3] = {5, 7, 3};
    // This header borrows bgr's pixels without copying, so bgr must outlive it. Interleaved
    // channels in a continuous image already lie in the row-major order of a 5 x 7 x 3 array.
    const cv::Mat cube(3, sizes, CV_8U, bgr.data);
    const detail::Plane from_cube = detail::takePlane(cube, p.channel);
    EXPECT_EQ(from_cube.ndim, 2);
    EXPECT_EQ(cv::norm(from_cube.values, planes[p.plane], cv::NORM_INF), 0);
  }
  // A map exactly three columns wide is taken as three planes: one column
  // of one axis, which no view takes as a map.
  const cv::Mat narrow = (cv::Mat_<float>(2, 3) << 1, 2, 3, 4, 5, 6);
  // Column 1 of the rows (1, 2, 3) and (4, 5, 6) is (2, 5), one axis of length 2, which requireMap
  // then refuses.
  const detail::Plane column = detail::takePlane(narrow, 1);
  EXPECT_EQ(column.ndim, 1);
  EXPECT_EQ(column.values.at<float>(1), 5.0f);
  EXPECT_THROW_MSG(detail::requireMap(column, "img"), std::invalid_argument,
                   "img must be two-dimensional (rows x columns), got shape (2,)");
  // Other shapes pass through unchanged.
  const cv::Mat wide = cv::Mat::zeros(2, 4, CV_32F);
  // The last axis is 4, not 3, so channel 9 is not looked at. The equal data pointer shows that
  // the pixels were not copied either.
  EXPECT_EQ(detail::takePlane(wide, 9).values.data, wide.data);
  const cv::Mat bgra(2, 2, CV_8UC4);
  // Four channels are not taken apart; the array keeps its three axes and it is requireMap that
  // turns it down.
  EXPECT_EQ(detail::takePlane(bgra, 0).ndim, 3);
  EXPECT_THROW_MSG(detail::requireMap(detail::takePlane(bgra, 0), "img"), std::invalid_argument,
                   "img must be two-dimensional (rows x columns), got shape (2, 2, 4)");
  // Channels outside -3..2 fail as numpy's indexing does.
  EXPECT_THROW_MSG(detail::takePlane(bgr, 3), std::out_of_range,
                   "index 3 is out of bounds for axis 2 with size 3");
  EXPECT_THROW_MSG(detail::takePlane(bgr, -4), std::out_of_range,
                   "index -4 is out of bounds for axis 2 with size 3");
  // The axis in the message is the last one of the input: 1 for a matrix of three columns, 2 for a
  // colour image.
  EXPECT_THROW_MSG(detail::takePlane(narrow, 3), std::out_of_range,
                   "index 3 is out of bounds for axis 1 with size 3");
}

// Values become value / scale + bias, and the depth of the input decides the precision in which
// this is worked out.
TEST(ScaledValues, NumpysArithmeticPerTypeAndAZeroScale) {
  // float32 stays float32 (numpy divides by the scale cast to float32).
  const cv::Mat f = (cv::Mat_<float>(1, 3) << 1.0f, 0.1f, -3.0f);
  const cv::Mat sf = detail::scaledValues(f, 3.0, 0.25);
  ASSERT_EQ(sf.depth(), CV_32F);
  // The f suffixes matter: the comparison is exact, and double arithmetic could round to a
  // different last bit.
  EXPECT_EQ(sf.at<float>(1), 0.1f / 3.0f + 0.25f);
  // Integers go to float64.
  const cv::Mat u = (cv::Mat_<uchar>(1, 2) << 255, 3);
  const cv::Mat su = detail::scaledValues(u, 130.0, 0.2);
  ASSERT_EQ(su.depth(), CV_64F);
  EXPECT_EQ(su.at<double>(0), 255.0 / 130.0 + 0.2);
  // A scale of 0: +inf, -inf and NaN, which the maps clip or send to row 0.
  const cv::Mat z = (cv::Mat_<double>(1, 3) << 2.0, -2.0, 0.0);
  // The bias of 0.5 changes none of the three: 2 / 0 stays +inf and clips to row 127, -2 / 0 stays
  // -inf and clips to row 0, and 0 / 0 stays NaN, which takes row 0.
  const cv::Mat colours = get_color(detail::scaledValues(z, 0.0, 0.5), "coolwarm");
  EXPECT_EQ(rowOf(colours, 0), tableRow(vistane::utils::coolwarm_data(), 127));
  EXPECT_EQ(rowOf(colours, 1), tableRow(vistane::utils::coolwarm_data(), 0));
  EXPECT_EQ(rowOf(colours, 2), tableRow(vistane::utils::coolwarm_data(), 0));
}

TEST(PointRows, RowsOfThreeInEitherFormAndTheirColours) {
  const cv::Mat rows = (cv::Mat_<float>(2, 3) << 1, 2, 3, 4, 5, 6);
  const cv::Mat as_channels = rows.reshape(3, 2);  // 2 x 1, three channels
  // Covers 2 x 3 with one channel, then 2 x 1 and 1 x 2 with three channels. All three hold the
  // same two points and must come out as 2 x 3 float64.
  for (const cv::Mat& m : {rows, as_channels, cv::Mat(as_channels.t())}) {
    const cv::Mat got = detail::pointRows(m, "start_pts");
    ASSERT_EQ(got.size(), cv::Size(3, 2));
    EXPECT_EQ(got.depth(), CV_64F);
    EXPECT_EQ(got.at<double>(1, 2), 6.0);
  }
  // No points is valid as long as the three columns are there. A default cv::Mat has no shape at
  // all and is refused further down.
  EXPECT_EQ(detail::pointRows(cv::Mat(0, 3, CV_32F), "end_pts").rows, 0);
  EXPECT_THROW_MSG(detail::pointRows(cv::Mat::zeros(4, 2, CV_32F), "end_pts"),
                   std::invalid_argument, "end_pts must be n x 3 points, got shape (4, 2)");
  EXPECT_THROW_MSG(detail::pointRows(cv::Mat(), "start_pts"), std::invalid_argument,
                   "start_pts must be n x 3 points, got shape ()");
  // Arrows pair start i with end i, so four starts cannot go with three ends.
  EXPECT_THROW_MSG(detail::pointPairs(cv::Mat::zeros(4, 3, CV_32F), cv::Mat::zeros(3, 3, CV_32F)),
                   std::invalid_argument, "start_pos and end_pos must have the same size");

  // Colour by length: 0.8 - length / 50 on autumn, clipped.
  const cv::Mat start = cv::Mat::zeros(5, 3, CV_64F);
  // The starts are all zero, so each length is the norm of its end row: 0, 5, 25, 45 and 60.
  const cv::Mat end = (cv::Mat_<double>(5, 3) << 0, 0, 0, 3, 4, 0, 0, 25, 0, 0, 0, 45, 60, 0, 0);
  const cv::Mat colours = detail::arrowColors(start, end);
  ASSERT_EQ(colours.size(), cv::Size(3, 5));
  // Length 5 gives 0.8 - 5 / 50 = 0.7 and length 25 gives 0.3. Lengths 45 and 60 give -0.1 and
  // -0.4, both clipped to 0, so arrows longer than 40 share one colour.
  const double at[5] = {0.8, 0.7, 0.3, 0.0, 0.0};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(rowOf(colours, i), rowOf(cm::autumn(at[i]), 0)) << i;
  }
  // No arrows give an empty table that still has three columns.
  EXPECT_EQ(detail::arrowColors(cv::Mat(0, 3, CV_64F), cv::Mat(0, 3, CV_64F)).size(),
            cv::Size(3, 0));
}

}  // namespace
}  // namespace tavixsdk::vistane::GLWidgets
