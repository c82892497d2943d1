/*
 * Checks the rectifier's point arithmetic and the record that holds its settings. The first tests
 * turn and scale points about a centre. Later ones build a RectifyConfig, whose get_grid exchanges
 * the first two axes of base_grid and then applies shift, rotation and scale. The mapping tests
 * take the same record to and from dict form, where fromDict is strict about value types and
 * read_config converts numbers and text and overwrites an existing record field by field.
 */
#include "tavixsdk/orvo/rectifyConfig.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

#include "tavixsdk/utils/pyjson.h"
#include "tests/support/support.h"

namespace tavixsdk::orvo {
namespace {

// Reads one (x, y) point by row and column. The matrix must be CV_64FC2, because cv::Mat::at does
// not convert the element type.
cv::Vec2d at(const cv::Mat& m, int i, int j) { return m.at<cv::Vec2d>(i, j); }

TEST(PointTransforms, RotationMatrix) {
  const cv::Matx33d id = rotate_matrix_around_point(37.5, -12, 0);
  EXPECT_EQ(cv::norm(cv::Mat(id), cv::Mat(cv::Matx33d::eye()), cv::NORM_INF), 0);
  cv::Mat p(1, 2, CV_64FC2);
  p.at<cv::Vec2d>(0, 0) = {1, 0};
  p.at<cv::Vec2d>(0, 1) = {0, 1};
  // A positive angle takes the x axis onto the y axis: (1, 0) goes to (0, 1) and (0, 1) to (-1,
  // 0). With the opposite sign convention both results would change sign.
  const cv::Mat q = rotate_around_point(p, 0, 0, 90);
  EXPECT_NEAR(at(q, 0, 0)[0], 0, 1e-12);
  EXPECT_NEAR(at(q, 0, 0)[1], 1, 1e-12);
  EXPECT_NEAR(at(q, 0, 1)[0], -1, 1e-12);
  EXPECT_NEAR(at(q, 0, 1)[1], 0, 1e-12);
  // The centre must stay put for negative angles and for angles beyond half a turn too. The
  // tolerance is looser than above because coordinates in the hundreds carry larger rounding
  // errors.
  for (const double angle : {13.0, -90.0, 271.5}) {
    cv::Mat c(1, 1, CV_64FC2, cv::Scalar(200, 350));
    const cv::Mat r = rotate_around_point(c, 200, 350, angle);
    EXPECT_NEAR(at(r, 0, 0)[0], 200, 1e-9) << angle;
    EXPECT_NEAR(at(r, 0, 0)[1], 350, 1e-9) << angle;
  }
}

TEST(PointTransforms, ShapesTypesAndHomogeneousRows) {
  // A one-channel row holds one point; a 7 x 12 two-channel grid keeps its shape.
  const cv::Mat single = (cv::Mat_<int>(1, 2) << 3, 4);
  // The input is CV_32S, so a result kept in the input's type would cut off the fractions of a 30
  // degree turn. The result is a new 64-bit matrix instead.
  const cv::Mat r1 = rotate_around_point(single, 1, 1, 30);
  EXPECT_EQ(r1.size(), cv::Size(2, 1));
  EXPECT_EQ(r1.type(), CV_64F);
  EXPECT_EQ(single.at<int>(0, 1), 4);  // integer input left as it was
  const cv::Mat grid(7, 12, CV_32SC2, cv::Scalar(5, 6));
  EXPECT_EQ(rotate_around_point(grid, 0, 0, 10).size(), grid.size());

  // (x, y, 1) turns like (x, y); (x, y, 0) turns about the origin; w stays.
  const cv::Mat plain = (cv::Mat_<double>(1, 2) << 7, 2);
  // The two rows differ only in w. With w = 1 the centre's offset takes part; with w = 0 it drops
  // out, which is why the second row is compared with a turn about (0, 0).
  const cv::Mat homog = (cv::Mat_<double>(2, 3) << 7, 2, 1, 7, 2, 0);
  const cv::Mat a = rotate_around_point(plain, 3, 4, 40);
  const cv::Mat b = rotate_around_point(homog, 3, 4, 40);
  const cv::Mat o = rotate_around_point(plain, 0, 0, 40);
  EXPECT_NEAR(b.at<double>(0, 0), a.at<double>(0, 0), 1e-12);
  EXPECT_NEAR(b.at<double>(0, 1), a.at<double>(0, 1), 1e-12);
  EXPECT_EQ(b.at<double>(0, 2), 1.0);
  EXPECT_NEAR(b.at<double>(1, 0), o.at<double>(0, 0), 1e-12);
  EXPECT_EQ(b.at<double>(1, 2), 0.0);

  // One and four columns lie just outside the accepted two and three, and both functions must
  // refuse them with the same message.
  for (const int arity : {1, 4}) {
    EXPECT_THROW_MSG(rotate_around_point(cv::Mat::zeros(2, arity, CV_64F), 0, 0, 1),
                     std::invalid_argument,
                     "Invalid shape of points, should be (..., 3) or (..., 2)");
    EXPECT_THROW_MSG(scale_around_point(cv::Mat::zeros(2, arity, CV_64F), 0, 0, 1),
                     std::invalid_argument,
                     "Invalid shape of points, should be (..., 3) or (..., 2)");
  }
}

TEST(PointTransforms, Scaling) {
  const cv::Mat pts = (cv::Mat_<float>(2, 2) << 1.5f, -2, 10, 20);
  struct Case {
    double scale;
    double x0, y0, x1, y1;
  };
  // About (4, 6): 1 keeps, 0 collapses onto the centre, -1 reflects.
  const Case cases[] = {{1, 1.5, -2, 10, 20}, {0, 4, 6, 4, 6}, {-1, 6.5, 14, -2, -8}};
  // Each coordinate becomes centre + scale * (value - centre). For -1 about (4, 6), x = 1.5 gives
  // 4 + 2.5 = 6.5 and y = -2 gives 6 + 8 = 14.
  for (const auto& c : cases) {
    const cv::Mat s = scale_around_point(pts, 4, 6, c.scale);
    EXPECT_EQ(s.type(), CV_64F);
    EXPECT_DOUBLE_EQ(s.at<double>(0, 0), c.x0) << c.scale;
    EXPECT_DOUBLE_EQ(s.at<double>(0, 1), c.y0) << c.scale;
    EXPECT_DOUBLE_EQ(s.at<double>(1, 0), c.x1) << c.scale;
    EXPECT_DOUBLE_EQ(s.at<double>(1, 1), c.y1) << c.scale;
  }
  // Only x and y are scaled. If the factor reached the third column, w would become 3 and the row
  // would stand for the unscaled point again.
  const cv::Mat h = (cv::Mat_<double>(1, 3) << 1, 1, 1);
  EXPECT_EQ(scale_around_point(h, 0, 0, 3).at<double>(0, 2), 1.0);
}

TEST(PointTransforms, RotTransGrid) {
  cv::Mat grid(4, 7, CV_64FC2);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 7; ++j) grid.at<cv::Vec2d>(i, j) = {10.0 * j + 0.3, 7.0 * i - 0.1 * j};
  // With angle 0 the last two arguments leave the points where they are, so they are not a plain
  // shift of the result. The tolerance covers the step down to float32.
  const cv::Mat same = rot_trans_grid(grid, 0, 55, -8);
  EXPECT_EQ(same.type(), CV_32FC2);
  cv::Mat as_float;
  grid.convertTo(as_float, CV_32FC2);
  EXPECT_LE(cv::norm(same, as_float, cv::NORM_INF), 1e-5);
  // 180 degrees about the midpoint of [3, 5] and [3, 6] reflects through it.
  const cv::Vec2d mid = (grid.at<cv::Vec2d>(3, 5) + grid.at<cv::Vec2d>(3, 6)) / 2;
  // The pivot is taken from fixed elements of the grid, not from its middle. Here they are (50.3,
  // 20.5) and (60.3, 20.4), so the midpoint is (55.3, 20.45) and the point (0.3, 0) lands on
  // (110.3, 40.9).
  const cv::Mat turned = rot_trans_grid(grid, 180, 0, 0);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 7; ++j) {
      const cv::Vec2d expected = 2 * mid - grid.at<cv::Vec2d>(i, j);
      EXPECT_NEAR(turned.at<cv::Vec2f>(i, j)[0], expected[0], 1e-4);
      EXPECT_NEAR(turned.at<cv::Vec2f>(i, j)[1], expected[1], 1e-4);
    }
  // Three rows lack row 3 and six columns lack column 6, so the pivot cannot be read. A grid
  // therefore needs at least 4 rows and 7 columns.
  EXPECT_THROW(rot_trans_grid(grid.rowRange(0, 3), 10, 0, 0), std::out_of_range);
  EXPECT_THROW(rot_trans_grid(grid.colRange(0, 6), 10, 0, 0), std::out_of_range);
}

TEST(RectifyConfigRecord, DefaultsAndBuiltInGrid) {
  const RectifyConfig cfg;
  EXPECT_EQ(cfg.width, 400);
  EXPECT_EQ(cfg.height, 700);
  EXPECT_EQ(cfg.rot, 0.0);
  EXPECT_EQ(cfg.trans_x, 0);
  EXPECT_EQ(cfg.trans_y, 0);
  EXPECT_EQ(cfg.scale, 1.0);
  EXPECT_EQ(cfg.padding, (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(cfg.base_grid.mat().size(), cv::Size(12, 7));
  const cv::Mat g = cfg.get_grid();
  ASSERT_EQ(g.type(), CV_64FC2);
  // cv::Size is width by height: the stored grid has 7 rows of 12 points, and the returned one has
  // 12 rows of 7.
  ASSERT_EQ(g.size(), cv::Size(7, 12));
  // Exactly the built-in points, first two axes exchanged.
  cv::Mat transposed;
  cv::transpose(cfg.base_grid.mat(), transposed);
  // The difference must be exactly 0, so the default rotation, shift and scale may not add even a
  // rounding error to the points.
  EXPECT_EQ(cv::norm(g, transposed, cv::NORM_INF), 0);
  EXPECT_EQ(at(g, 0, 0), cv::Vec2d(126.298, 146.471));
  // Row 11, column 0 here is row 0, column 11 of base_grid. The corners off the diagonal would
  // show a missing exchange of axes.
  EXPECT_EQ(at(g, 11, 0), cv::Vec2d(617.078, 23.406));
  EXPECT_EQ(at(g, 0, 6), cv::Vec2d(120.174, 291.396));
  EXPECT_EQ(at(g, 11, 6), cv::Vec2d(609.587, 445.913));
}

// Copying a cv::Mat shares its pixels, so a record that merely copied the header would let a
// change in one record show up in another. Default construction, copying a record and assigning a
// matrix each have to give separate data.
TEST(RectifyConfigRecord, RecordsNeverShareGridOrPadding) {
  RectifyConfig a, b;
  a.base_grid.mat().at<cv::Vec2d>(0, 0) = {1, 2};
  a.padding[0] = 9;
  EXPECT_EQ(b.base_grid.mat().at<cv::Vec2d>(0, 0), cv::Vec2d(126.298, 146.471));
  EXPECT_EQ(b.padding[0], 0);
  RectifyConfig c = a;
  c.base_grid.mat().at<cv::Vec2d>(0, 0) = {5, 5};
  EXPECT_EQ(a.base_grid.mat().at<cv::Vec2d>(0, 0), cv::Vec2d(1, 2));
  cv::Mat mine(1, 1, CV_64FC2, cv::Scalar(3, 4));
  // Assigning a matrix must take its own copy: the caller's later write to mine may not reach the
  // record.
  c.base_grid = mine;
  mine.at<cv::Vec2d>(0, 0) = {0, 0};
  EXPECT_EQ(c.base_grid.mat().at<cv::Vec2d>(0, 0), cv::Vec2d(3, 4));
  // Odd values are not checked: a width of 0 is kept as it is.
  const RectifyConfig odd{.width = 0};
  EXPECT_EQ(odd.width, 0);
}

TEST(RectifyConfigRecord, GridCorrections) {
  struct Case {
    const char* what;
    double rot;
    int trans_x, trans_y;
    double scale;
    cv::Vec2d expected;
  };
  // A single point at (300, 350); the fixed point is (200, 350).
  const Case cases[] = {
      {"defaults", 0, 0, 0, 1, {300, 350}},         {"rot 90", 90, 0, 0, 1, {200, 450}},
      {"trans_x moves y", 0, 10, 0, 1, {300, 360}}, {"trans_y moves x", 0, 0, 10, 1, {310, 350}},
      {"shift is scaled", 0, 0, 10, 2, {420, 350}},
  };
  // The shift comes before the scale: trans_y = 10 takes x from 300 to 310, which is 110 from the
  // fixed point, and doubling that gives 200 + 220 = 420. Scaling first would give 410. The
  // quarter turn takes the offset (100, 0) to (0, 100), hence (200, 450).
  for (const auto& c : cases) {
    RectifyConfig cfg;
    cfg.base_grid = cv::Mat(1, 1, CV_64FC2, cv::Scalar(300, 350));
    cfg.rot = c.rot;
    cfg.trans_x = c.trans_x;
    cfg.trans_y = c.trans_y;
    cfg.scale = c.scale;
    const cv::Mat g = cfg.get_grid();
    ASSERT_EQ(g.size(), cv::Size(1, 1)) << c.what;
    EXPECT_NEAR(at(g, 0, 0)[0], c.expected[0], 1e-9) << c.what;
    EXPECT_NEAR(at(g, 0, 0)[1], c.expected[1], 1e-9) << c.what;
  }
  // An integer grid gives 64-bit floats of the same values.
  RectifyConfig ints;
  ints.base_grid = cv::Mat(2, 3, CV_32SC2, cv::Scalar(126, 146));
  const cv::Mat g = ints.get_grid();
  EXPECT_EQ(g.type(), CV_64FC2);
  // Two rows of three points come back as three rows of two, so element (2, 1) read below exists
  // only after the exchange of axes.
  EXPECT_EQ(g.size(), cv::Size(2, 3));
  EXPECT_EQ(at(g, 2, 1), cv::Vec2d(126, 146));
  // Points that are not (x, y) pairs.
  RectifyConfig bad;
  // The channel count stands for the last axis of the array, so three channels appear as the shape
  // (2,3,3) in a message worded like numpy's broadcasting error.
  bad.base_grid = cv::Mat(2, 3, CV_64FC3, cv::Scalar(1, 2, 3));
  EXPECT_THROW_MSG(bad.get_grid(), std::invalid_argument,
                   "operands could not be broadcast together with shapes (2,3,3) (2,) ");
  bad.base_grid = cv::Mat(2, 3, CV_64FC4);
  EXPECT_THROW(bad.get_grid(), std::invalid_argument);
}

// --- mapping form ----------------------------------------------------------------

using utils::Value;

// Nests row, column and point, giving a 1 x 1 grid. Lists are needed here because a tuple is
// refused as base_grid.
Value grid1x1(double x, double y) { return Value::list({Value::list({Value::list({x, y})})}); }

TEST(RectifyConfigMapping, ConstructionChecksAndTheirMessages) {
  struct Case {
    const char* what;
    Value fields;
    const char* message;
  };
  // The types are matched strictly, with no widening: the int 1 is refused for scale and 0.0 for
  // trans_x. When rot and scale are both wrong, scale is the one reported, so the order of the
  // checks is part of the behaviour.
  const Case cases[] = {
      {"scale int", Value::dict({{"scale", 1}}), "Expected scale to be an float, got int"},
      {"rot int", Value::dict({{"rot", 0}}), "Expected rot to be an float, got int"},
      {"trans_x float", Value::dict({{"trans_x", 0.0}}),
       "Expected trans_x to be an int, got float"},
      {"trans_y text", Value::dict({{"trans_y", "3"}}), "Expected trans_y to be an int, got str"},
      {"trans_x none", Value::dict({{"trans_x", Value()}}),
       "Expected trans_x to be an int, got NoneType"},
      {"padding tuple", Value::dict({{"padding", Value::tuple({0, 0, 0, 0})}}),
       "Expected padding to be a list, got tuple"},
      {"base_grid tuple", Value::dict({{"base_grid", Value::tuple({})}}),
       "Expected base_grid to be an list, got tuple"},
      {"scale before rot", Value::dict({{"rot", 5}, {"scale", 2}}),
       "Expected scale to be an float, got int"},
      {"unknown name", Value::dict({{"size", 3}}),
       "RectifyConfig.__init__() got an unexpected keyword argument 'size'"},
  };
  for (const auto& c : cases) {
    EXPECT_THROW_MSG(RectifyConfig::fromDict(c.fields), std::invalid_argument, c.message);
  }
  // A bool is an int; width and height are not type-checked.
  const RectifyConfig ok = RectifyConfig::fromDict(
      Value::dict({{"trans_x", true}, {"width", 640.0}, {"height", 480}, {"rot", 1.5}}));
  EXPECT_EQ(ok.trans_x, 1);
  // The float 640.0 passes because it is a whole number that the int field can hold; 0.5, tried
  // below, is not.
  EXPECT_EQ(ok.width, 640);
  EXPECT_EQ(ok.rot, 1.5);
  // A fractional width cannot be held by the record.
  EXPECT_THROW(RectifyConfig::fromDict(Value::dict({{"width", 0.5}})), std::invalid_argument);
}

TEST(RectifyConfigMapping, DictFormRoundTripsAndMatchesPythonsJson) {
  const RectifyConfig cfg;
  const Value d = cfg.toDict();
  std::vector<std::string> keys;
  // The order of the keys matters as well as their names, since the JSON text compared below is
  // written in that order.
  for (const auto& [k, v] : d.asDict()) keys.push_back(k.asStr());
  EXPECT_EQ(keys, (std::vector<std::string>{"width", "height", "rot", "trans_x", "trans_y",
                                            "base_grid", "scale", "padding"}));
  const RectifyConfig back = RectifyConfig::fromDict(d);
  EXPECT_EQ(cv::norm(back.base_grid.mat(), cfg.base_grid.mat(), cv::NORM_INF), 0);
  EXPECT_EQ(back.padding, cfg.padding);
  // The JSON text Python writes for the default record (its grid as nested
  // lists of floats).
  ::tavixsdk::test::TempDir dir;
  // The grid text comes from our own writer and is pasted into the script, so Python parses it and
  // prints it again. For the grid, this tests the number format and separators; the values
  // themselves are checked at the end and in the record tests.
  const std::string script = std::string(R"(import json, sys
grid = )" + utils::pyjson::dumps(d.asDict().at("base_grid")) +
                                               R"(
rec = {"width": 400, "height": 700, "rot": 0.0, "trans_x": 0, "trans_y": 0,
       "base_grid": grid, "scale": 1.0, "padding": [0, 0, 0, 0]}
open(sys.argv[1], "w").write(json.dumps(rec))
)");
  const auto out = dir.path() / "rec.json";
  ::tavixsdk::test::runPython(script, {out.string()});
  std::ifstream f(out);
  const std::string python((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The whole text has to match, so a float written as 0 instead of 0.0 or a missing space after a
  // comma would fail.
  EXPECT_EQ(utils::pyjson::dumps(d), python);
  EXPECT_NE(python.find("[126.298, 146.471]"), std::string::npos);

  // An integer grid (as read from the flash) is written as ints.
  RectifyConfig ints;
  // The element type survives into the dict form: converting the grid to doubles on the way would
  // write 7.0 and 8.0.
  ints.base_grid = cv::Mat(1, 1, CV_32SC2, cv::Scalar(7, 8));
  EXPECT_EQ(utils::pyjson::dumps(ints.toDict().asDict().at("base_grid")), "[[[7, 8]]]");
}

TEST(RectifyConfigMapping, ReadConfigReplacesInOrder) {
  RectifyConfig cfg;
  cfg.read_config(Value::dict({{"rot", 2.5},
                               {"trans_x", 2.9},
                               {"trans_y", -2.9},
                               {"scale", 1.25},
                               {"padding", Value::list({1, 2, 3, 4})},
                               {"base_grid", grid1x1(300, 350)},
                               {"width", 1},
                               {"height", 2}}));
  EXPECT_EQ(cfg.rot, 2.5);
  // Unlike fromDict, read_config converts floats, cutting them toward zero: 2.9 gives 2 and -2.9
  // gives -2, where rounding down would give -3.
  EXPECT_EQ(cfg.trans_x, 2);
  EXPECT_EQ(cfg.trans_y, -2);
  EXPECT_EQ(cfg.scale, 1.25);
  EXPECT_EQ(cfg.padding, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(cfg.width, 400);  // ignored
  EXPECT_EQ(cfg.height, 700);
  EXPECT_EQ(cfg.base_grid.mat().at<cv::Vec2d>(0, 0), cv::Vec2d(300, 350));
  // Integer text goes through int() as well.
  cfg.read_config(Value::dict({{"rot", 0.0},
                               {"trans_x", " -7 "},
                               {"trans_y", "1_000"},
                               {"scale", 1.0},
                               {"padding", Value::list({0, 0, 0, 0})},
                               {"base_grid", grid1x1(1, 2)}}));
  // As with Python's int(), surrounding spaces are dropped and an underscore between digits is
  // allowed.
  EXPECT_EQ(cfg.trans_x, -7);
  EXPECT_EQ(cfg.trans_y, 1000);

  // A missing "scale": rot, trans_x and trans_y are already replaced.
  RectifyConfig partial;
  EXPECT_THROW_MSG(partial.read_config(Value::dict({{"rot", 9.0}, {"trans_x", 4}, {"trans_y", 5}})),
                   std::out_of_range, "'scale'");
  // Fields are stored one at a time with no rollback. After a failure the record holds the new rot
  // and shifts beside the old scale and grid, so a caller that needs all or nothing must read into
  // a copy.
  EXPECT_EQ(partial.rot, 9.0);
  EXPECT_EQ(partial.trans_y, 5);
  EXPECT_EQ(partial.scale, 1.0);
  EXPECT_EQ(partial.base_grid.mat().size(), cv::Size(12, 7));
  // Text has to be a whole number, so "2.5" fails although the number 2.9 was cut to 2 above. rot
  // is stored before the failure and goes from 9 to 1.
  EXPECT_THROW_MSG(partial.read_config(Value::dict({{"rot", 1.0}, {"trans_x", "2.5"}})),
                   std::invalid_argument, "invalid literal for int() with base 10: '2.5'");
  EXPECT_EQ(partial.rot, 1.0);
  // A list is refused before a field is touched, so rot keeps the 1.0 left by the previous call.
  EXPECT_THROW(partial.read_config(Value::list({})), std::invalid_argument);
  EXPECT_EQ(partial.rot, 1.0);
}

}  // namespace
}  // namespace tavixsdk::orvo
