// Colour tables and lookups: the tables' rows as stored, the lookup's row
// choice in each element type checked against numpy, and the shapes.

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/vistane/utils/colormap.h"
#include "tests/support/numpy_script.h"
#include "tests/support/support.h"

namespace tavixsdk::vistane::utils {
namespace {

// Joins a table's accessor to its lookup so that one loop can test both. The type of the lookup
// pointer picks the form that takes a cv::Mat, since the cm functions are also called with plain
// numbers further down.
struct NamedMap {
  const char* name;
  const cv::Mat& (*table)();
  cv::Mat (*lookup)(const cv::Mat&);
};

// The names become file names for numpy and are spelled out again in the Python script, so a new
// map has to be added in both places.
const NamedMap kMaps[] = {
    {"viridis", viridis_data, cm::viridis},
    {"coolwarm", coolwarm_data, cm::coolwarm},
    {"jet", jet_data, cm::jet},
    {"autumn", autumn_data, cm::autumn},
    {"yellow_red", yellow_red_data, cm::yellow_red},
};

// Divides in single precision, so the result can be compared with a stored float row exactly,
// without a tolerance.
cv::Vec3f rgb255(int r, int g, int b) {
  return {static_cast<float>(r) / 255.0f, static_cast<float>(g) / 255.0f,
          static_cast<float>(b) / 255.0f};
}

// Reads three packed floats as one vector, so index k is row k. This fits the single-precision
// tables only; yellow_red holds doubles and is read through cv::Vec3d instead.
cv::Vec3f rowOf(const cv::Mat& table, int row) { return table.at<cv::Vec3f>(row); }

TEST(ColourTables, ShapesTypesAndStoredRows) {
  for (const auto& map : kMaps) {
    SCOPED_TRACE(map.name);
    // cv::Size puts the width first: 3 columns and 128 rows.
    EXPECT_EQ(map.table().size(), cv::Size(3, 128));
  }
  EXPECT_EQ(yellow_red_data().type(), CV_64F);
  struct Row {
    const cv::Mat& table;
    int row;
    cv::Vec3f rgb;
  };
  // Autumn's green goes 64, 65, 68 in rows 32 to 34, a step of 1 and then one of 3, so an evenly
  // spaced ramp rounded to integers would not reproduce the table.
  const Row rows[] = {
      {viridis_data(), 0, rgb255(68, 1, 84)},      {viridis_data(), 127, rgb255(253, 231, 36)},
      {viridis_data(), 64, rgb255(32, 145, 140)},  {coolwarm_data(), 0, rgb255(58, 76, 192)},
      {coolwarm_data(), 127, rgb255(179, 3, 38)},  {coolwarm_data(), 63, rgb255(219, 220, 222)},
      {jet_data(), 0, rgb255(0, 0, 127)},          {jet_data(), 15, rgb255(0, 0, 255)},
      {jet_data(), 16, rgb255(0, 0, 255)},         {jet_data(), 127, rgb255(127, 0, 0)},
      {autumn_data(), 0, rgb255(255, 0, 0)},       {autumn_data(), 32, rgb255(255, 64, 0)},
      {autumn_data(), 33, rgb255(255, 65, 0)},     {autumn_data(), 34, rgb255(255, 68, 0)},
      {autumn_data(), 63, rgb255(255, 126, 0)},    {autumn_data(), 64, rgb255(255, 129, 0)},
      {autumn_data(), 127, rgb255(255, 255, 0)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.row);
    EXPECT_EQ(rowOf(r.table, r.row), r.rgb);
  }
  // The single-precision quotient of an integer by 255, in every entry.
  for (const auto& map : kMaps) {
    // Skips yellow_red, whose entries are doubles in steps of 1/127 and do not follow the rule of
    // 255ths.
    if (map.table().depth() != CV_32F) continue;
    SCOPED_TRACE(map.name);
    for (int i = 0; i < 128 * 3; ++i) {
      const float v = map.table().ptr<float>()[i];
      // Recovers the integer and divides again: 0.26666668f times 255 rounds to 68, and 68 / 255
      // in float must give the same value back.
      EXPECT_EQ(v, static_cast<float>(std::lround(v * 255.0)) / 255.0f);
    }
  }
  // Long stretches the jet table holds at full intensity.
  const auto constantOver = [](int channel, int first, int last) {
    for (int k = first; k <= last; ++k) {
      if (rowOf(jet_data(), k)[channel] != 1.0f) return false;
    }
    // The neighbours must differ from 1, which proves that the stretch starts and ends exactly
    // here. Because rows first - 1 and last + 1 are read, a stretch passed in may not touch row 0
    // or row 127.
    return rowOf(jet_data(), first - 1)[channel] != 1.0f &&
           rowOf(jet_data(), last + 1)[channel] != 1.0f;
  };
  // The tables hold RGB, not OpenCV's usual BGR, so channel 2 is blue.
  EXPECT_TRUE(constantOver(2, 15, 43));
  EXPECT_TRUE(constantOver(1, 48, 81));
  EXPECT_TRUE(constantOver(0, 84, 112));
  // The linear ramp: 1 - k / 127 exactly.
  for (int k = 0; k < 128; ++k) {
    EXPECT_EQ(yellow_red_data().at<cv::Vec3d>(k), cv::Vec3d(1.0, 1.0 - k / 127.0, 0.0));
  }
  EXPECT_EQ(yellow_red_data().at<double>(63, 1), 64 / 127.0);
}

// Each element type multiplies by 127 in its own arithmetic and truncates;
// numpy does the same from the same inputs and the same tables.
TEST(ColourLookups, RowChoiceMatchesNumpyInEveryElementType) {
  TAVIX_REQUIRE_NUMPY();
  // The count must stay at 35 to fill the 5 x 7 matrix below. Many values lie outside 0 to 1 or
  // close to a change of row, where the element type matters: 1 - 1e-12 times 127 truncates to 126
  // in float64, but in float32 the value itself rounds to 1 and selects row 127.
  const std::vector<double> values = {-5,        -1e-9,          0,       1e-9,     1.0 / 127,
                                      2.0 / 127, 0.5,            63.0 / 127, 64.0 / 127, 0.999,
                                      126.0 / 127 + 1e-7, 1 - 1e-12, 1,       1.0000001, 3,
                                      std::numeric_limits<double>::infinity(),
                                      -std::numeric_limits<double>::infinity(), 0.25, 0.75,
                                      0.1234,     0.987654,       0.0078740157, 0.5039, 7e-3,
                                      0.66,       0.33,           0.013,   0.9,      0.42,
                                      0.05,       0.95,           0.111,   0.222,    0.444, 0.555};
  const cv::Mat base = cv::Mat(values, true).reshape(1, 5);  // 5 x 7, not square
  struct Case {
    const char* dtype;
    int depth;
  };
  const Case cases[] = {{"float64", CV_64F}, {"float32", CV_32F}, {"float16", CV_16F},
                        {"int32", CV_32S},   {"uint8", CV_8U},    {"int16", CV_16S}};
  const auto inputOf = [&](int depth) {
    cv::Mat in;
    cv::Mat source = base;
    // Infinity has no integer counterpart, so the values are limited before the conversion.
    // convertTo then rounds and saturates: 0.999 becomes 1, and 300 becomes 255 in uint8. After
    // the lookup's clipping, integer input can select only row 0 or row 127.
    if (depth == CV_32S || depth == CV_16S || depth == CV_8U) {
      cv::max(cv::min(base, 300.0), -300.0, source);  // finite integers
    }
    source.convertTo(in, depth);
    return in;
  };
  test::NumpyScript py;
  for (const auto& c : cases) py.put(std::string("in_") + c.dtype, inputOf(c.depth));
  for (const auto& map : kMaps) py.put(std::string("table_") + map.name, map.table());
  // np.clip keeps the dtype, so the product is formed in float16 for float16 input, and astype
  // truncates it. Indexing a 128 x 3 table with a 5 x 7 array gives 5 x 7 x 3.
  std::string script = "for dt in ['float64','float32','float16','int32','uint8','int16']:\n"
                       "    d = np.load('in_' + dt + '.npy')\n"
                       "    idx = (np.clip(d, 0, 1) * 127).astype(np.int64)\n"
                       "    for m in ['viridis','coolwarm','jet','autumn','yellow_red']:\n"
                       "        t = np.load('table_' + m + '.npy')\n"
                       "        np.save('out_' + m + '_' + dt + '.npy', np.ascontiguousarray(t[idx]))\n";
  py.run(script);
  for (const auto& c : cases) {
    const cv::Mat data = inputOf(c.depth);
    for (const auto& map : kMaps) {
      SCOPED_TRACE(std::string(map.name) + " " + c.dtype);
      const cv::Mat got = map.lookup(data);
      ASSERT_EQ(got.size(), cv::Size(7, 5));
      ASSERT_EQ(got.channels(), 3);
      EXPECT_EQ(got.depth(), map.table().depth());
      const cv::Mat expected = py.get(std::string("out_") + map.name + "_" + c.dtype);
      // numpy's result counts 105 separate numbers, the lookup's 35 pixels of three channels.
      ASSERT_EQ(expected.total(), got.total() * 3);
      EXPECT_EQ(cv::norm(got.reshape(1, 1), expected.reshape(1, 1), cv::NORM_INF), 0.0);
    }
  }
}

TEST(ColourLookups, EdgeValues) {
  // row of the value v: compare with the table's row directly
  const auto rowSelected = [](const cv::Mat& colour, const cv::Mat& table) {
    // Returns the first equal row, which identifies the choice only in a table without repeated
    // rows. Reshaping to one row accepts a three-channel pixel as well as a 1 x 3 matrix.
    for (int k = 0; k < 128; ++k) {
      if (cv::norm(colour.reshape(1, 1), table.row(k), cv::NORM_INF) == 0) return k;
    }
    return -1;
  };
  struct Case {
    const char* what;
    cv::Mat value;
    int row;  // in the yellow_red table, whose rows are all distinct
  };
  // The nearest float lies slightly below 1/127. Its product with 127 rounds up to 1 in float32,
  // but stays below 1 in float64 and truncates to 0.
  const float f127 = 1.0f / 127.0f;
  const Case cases[] = {
      {"0.5 is row 63", cv::Mat(1, 1, CV_64F, cv::Scalar(0.5)), 63},
      {"0.999 is row 126", cv::Mat(1, 1, CV_64F, cv::Scalar(0.999)), 126},
      {"float32 1/127 is row 1", cv::Mat(1, 1, CV_32F, cv::Scalar(f127)), 1},
      {"float64 of the same number is row 0", cv::Mat(1, 1, CV_64F, cv::Scalar(double(f127))), 0},
      {"NaN is row 0", cv::Mat(1, 1, CV_64F, cv::Scalar(std::nan(""))), 0},
      {"float32 NaN is row 0", cv::Mat(1, 1, CV_32F, cv::Scalar(std::nanf(""))), 0},
      {"+inf is row 127",
       cv::Mat(1, 1, CV_32F, cv::Scalar(std::numeric_limits<float>::infinity())), 127},
      {"integer 1 is row 127", cv::Mat(1, 1, CV_32S, cv::Scalar(1)), 127},
      {"integer 0 is row 0", cv::Mat(1, 1, CV_32S, cv::Scalar(0)), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(rowSelected(cm::yellow_red(c.value), yellow_red_data()), c.row);
  }
  // Single numbers: floating numbers count as doubles, integers as integers.
  EXPECT_EQ(cm::yellow_red(0.5).size(), cv::Size(3, 1));
  // 0.5 * 127 = 63.5 truncates to row 63, whose green is 1 - 63/127 = 64/127.
  EXPECT_EQ(cm::yellow_red(0.5).at<double>(0, 1), 0.5039370078740157);
  // A bare float is widened to double first, so it selects row 0 where the float32 matrix above
  // selects row 1.
  EXPECT_EQ(rowSelected(cm::yellow_red(1.0f / 127.0f), yellow_red_data()), 0);
  EXPECT_EQ(rowSelected(cm::yellow_red(1), yellow_red_data()), 127);
  EXPECT_EQ(rowSelected(cm::yellow_red(-3), yellow_red_data()), 0);
  // The largest unsigned 64-bit number; taken as signed it would be -1 and select row 0.
  EXPECT_EQ(rowSelected(cm::yellow_red(~0ull), yellow_red_data()), 127);
  EXPECT_EQ(rowSelected(cm::yellow_red(true), yellow_red_data()), 127);
  EXPECT_EQ(cm::viridis(0.0).at<float>(0, 0), 0.26666668f);
  EXPECT_EQ(cm::viridis(0.0).at<float>(0, 1), 0.003921569f);
  EXPECT_EQ(cm::viridis(0.0).at<float>(0, 2), 0.32941177f);
  // Autumn runs from red to yellow, yellow_red the other way.
  EXPECT_EQ(cm::autumn(0.0).at<float>(0, 1), 0.0f);
  EXPECT_EQ(cm::autumn(1.0).at<float>(0, 1), 1.0f);
  EXPECT_EQ(cm::yellow_red(0.0).at<double>(0, 1), 1.0);
  EXPECT_EQ(cm::yellow_red(1.0).at<double>(0, 1), 0.0);
}

TEST(ColourLookups, ShapesFollowTheInput) {
  const cv::Mat hw(4, 7, CV_32F, cv::Scalar(0.5));
  const cv::Mat c = cm::jet(hw);
  EXPECT_EQ(c.size(), cv::Size(7, 4));
  EXPECT_EQ(c.type(), CV_32FC3);
  // Channels become an axis before the colour.
  const cv::Mat twoChannels(3, 5, CV_64FC2, cv::Scalar(0, 1));
  const cv::Mat c2 = cm::coolwarm(twoChannels);
  ASSERT_EQ(c2.dims, 3);
  EXPECT_EQ(c2.size[0], 3);
  EXPECT_EQ(c2.size[1], 5);
  EXPECT_EQ(c2.size[2], 2);
  EXPECT_EQ(c2.type(), CV_32FC3);
  // Index 1 on the last axis is the channel filled with 1, hence the last row; the other channel
  // holds 0.
  EXPECT_EQ(c2.at<cv::Vec3f>(2, 4, 1), coolwarm_data().at<cv::Vec3f>(127));
  const int sizes[] = {2, 3, 4};
  const cv::Mat cube(3, sizes, CV_64F, cv::Scalar(1));
  const cv::Mat c3 = cm::yellow_red(cube);
  ASSERT_EQ(c3.dims, 3);
  EXPECT_EQ(c3.type(), CV_64FC3);
  EXPECT_EQ(c3.total(), 24u);
  // Empty input gives zero rows of three columns instead of an error.
  const cv::Mat none = cm::viridis(cv::Mat());
  EXPECT_EQ(none.size(), cv::Size(3, 0));
  EXPECT_EQ(cm::viridis(cv::Mat(0, 5, CV_32F)).total(), 0u);
  // A non-continuous view is read through its own strides.
  const cv::Mat big(6, 6, CV_64F, cv::Scalar(0));
  // Column 2 here is column 1 of the view. The view's rows are three values wide but six apart, so
  // reading them as packed would miss the 1 in row 5.
  big.col(2).setTo(1.0);
  const cv::Mat view = big.colRange(1, 4);
  const cv::Mat cv3 = cm::yellow_red(view);
  EXPECT_EQ(cv3.at<cv::Vec3d>(5, 1), cv::Vec3d(1, 0, 0));
  EXPECT_EQ(cv3.at<cv::Vec3d>(5, 0), cv::Vec3d(1, 1, 0));
}

// The accessors return references to stored tables, so a result that shared their memory would let
// this write change later lookups.
TEST(ColourLookups, ResultsAreFreshArrays) {
  cv::Mat c = cm::viridis(cv::Mat(2, 2, CV_32F, cv::Scalar(0)));
  c.setTo(cv::Scalar(9, 9, 9));
  EXPECT_EQ(cm::viridis(0.0).at<float>(0, 0), 0.26666668f);
  EXPECT_EQ(viridis_data().at<float>(0, 0), 0.26666668f);
}

}  // namespace
}  // namespace tavixsdk::vistane::utils
