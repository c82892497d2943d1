#include "tavixsdk/orvo/transforms.h"

#include <opencv2/imgproc.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>

#include "tavixsdk/orvo/rectifyConfig.h"
#include "tavixsdk/vistane/experimental/np_compat.h"
#include "tavixsdk/vistane/experimental/np_kernel.h"
#include "tests/support/support.h"

namespace tavixsdk::orvo {
namespace {

// The dome sensor's grid as the rectifier takes it: 12 rows x 7 columns.
cv::Mat domeGrid() {
  cv::Mat g;
  RectifyConfig().get_grid().convertTo(g, CV_32FC2);
  return g;
}

cv::Mat identityGrid(const std::vector<float>& xs, const std::vector<float>& ys) {
  cv::Mat g(static_cast<int>(ys.size()), static_cast<int>(xs.size()), CV_32FC2);
  for (int r = 0; r < g.rows; ++r)
    for (int c = 0; c < g.cols; ++c) g.at<cv::Vec2f>(r, c) = {xs[c], ys[r]};
  return g;
}

cv::Mat gradientFrame(cv::Size size) {
  cv::Mat f(size, CV_8UC3);
  for (int i = 0; i < f.rows; ++i)
    for (int j = 0; j < f.cols; ++j)
      f.at<cv::Vec3b>(i, j) = {static_cast<uchar>(j % 256), static_cast<uchar>(i % 256),
                               static_cast<uchar>((i + j) % 256)};
  return f;
}

TEST(RemapBuilders, DomeGridLayouts) {
  struct Case {
    const char* what;
    double k;
    Pad pad;
    cv::Size maps;
    double x_first, x_last, y_first, y_last;
  };
  const Case cases[] = {
      {"plain", 1, {0, 0, 0, 0}, {400, 700}, 0, 399, 0, 699},
      // ratio (7 - 1) / (12 - 1): only top and bottom are divided by it.
      {"padded", 1, {10, 10, 10, 10}, {400, 700}, -10, 409, -55.0 / 3, 699 + 55.0 / 3},
      {"halved",
       2,
       {4, 4, 6, 8},
       {200, 350},
       -3,
       203,
       -4.0 / (6.0 / 11) / 2,
       349 + 4.0 / (6.0 / 11) / 2},
      {"thirds", 3, {0, 0, 0, 0}, {133, 233}, 0, 397.0 / 3, 0, 697.0 / 3},
  };
  for (const auto& c : cases) {
    const MarkerRemap r = init_marker_based_rectify_ti(domeGrid(), 400, 700, c.k, c.pad);
    EXPECT_EQ(r.mapx.size(), c.maps) << c.what;
    EXPECT_EQ(r.mapy.size(), c.maps) << c.what;
    EXPECT_EQ(r.mapx.type(), CV_32F) << c.what;
    ASSERT_EQ(r.x_list.size(), 7u) << c.what;
    ASSERT_EQ(r.y_list.size(), 12u) << c.what;
    EXPECT_EQ(r.x_list.front(), static_cast<float>(c.x_first)) << c.what;
    EXPECT_EQ(r.x_list.back(), static_cast<float>(c.x_last)) << c.what;
    EXPECT_EQ(r.y_list.front(), static_cast<float>(c.y_first)) << c.what;
    EXPECT_EQ(r.y_list.back(), static_cast<float>(c.y_last)) << c.what;
  }
  const MarkerRemap plain = init_marker_based_rectify_ti(domeGrid(), 400, 700, 1, {0, 0, 0, 0});
  EXPECT_EQ(plain.x_list, (std::vector<float>{0, 66.5f, 133, 199.5f, 266, 332.5f, 399}));
  EXPECT_EQ(plain.y_list, vistane::experimental::linspace_f32(0, 699, 12));
  // With k = 2 the maps still hold full-resolution source positions: the
  // first node samples the grid's first point.
  const MarkerRemap half = init_marker_based_rectify_ti(domeGrid(), 400, 700, 2, {0, 0, 0, 0});
  EXPECT_NEAR(half.mapx.at<float>(0, 0), domeGrid().at<cv::Vec2f>(0, 0)[0], 1e-3);
  EXPECT_NEAR(half.mapy.at<float>(0, 0), domeGrid().at<cv::Vec2f>(0, 0)[1], 1e-3);
}

TEST(RemapBuilders, RegularGridMapsOntoItselfInsideAndOutside) {
  // A grid equal to the regular grid it is carried onto gives the identity
  // field, also where negative margins leave pixels outside the grid.
  const Pad pad{-30, -20, -25, -15};
  const MarkerRemap first =
      init_marker_based_rectify_ti(get_regular_grid(5, 4, {300, 200}), 300, 200, 1, pad);
  const cv::Mat grid = identityGrid(first.x_list, first.y_list);
  const MarkerRemap r = init_marker_based_rectify_ti(grid, 300, 200, 1, pad);
  ASSERT_GT(r.x_list.front(), 0.0f);
  for (int y = 0; y < r.mapx.rows; ++y)
    for (int x = 0; x < r.mapx.cols; ++x) {
      ASSERT_NEAR(r.mapx.at<float>(y, x), x, 1e-3) << y << "," << x;
      ASSERT_NEAR(r.mapy.at<float>(y, x), y, 1e-3) << y << "," << x;
    }
}

TEST(RemapBuilders, DomeFieldMatchesAnIndependentNumpyEvaluation) {
  // numpy evaluates the field of the dome grid (400 x 700, k = 1, margins
  // (8, 12, -5, 6)) whole-array in float64 and stores float32, as the host
  // kernel promises; the two must agree bit for bit.
  const cv::Mat grid = domeGrid();
  const Pad pad{8, 12, -5, 6};
  const MarkerRemap r = init_marker_based_rectify_ti(grid, 400, 700, 1, pad);
  ::tavixsdk::test::TempDir dir;
  {
    std::ofstream in(dir.path() / "grid.bin", std::ios::binary);
    in.write(reinterpret_cast<const char*>(grid.data), grid.total() * grid.elemSize());
  }
  const std::string script = std::string(R"(import sys
import numpy as np
d = sys.argv[1]
g = np.fromfile(d + '/grid.bin', dtype=np.float32).reshape(12, 7, 2).astype(np.float64)
w, h, k = 400, 700, 1
pad = [8, 12, -5, 6]
nrow, ncol = g.shape[:2]
ratio = (ncol - 1) / (nrow - 1)
x_min, x_max = -pad[2] / k, w / k - 1 + pad[3] / k
y_min, y_max = -pad[0] / ratio / k, h / k - 1 + pad[1] / ratio / k
xl = np.linspace(x_min, x_max, ncol).astype(np.float32)
yl = np.linspace(y_min, y_max, nrow).astype(np.float32)
xi, yi = (x_max - x_min) / (ncol - 1), (y_max - y_min) / (nrow - 1)
y, x = np.meshgrid(np.arange(int(h / k)), np.arange(int(w / k)), indexing='ij')
x = x.astype(np.float64)
y = y.astype(np.float64)
cx = np.clip(((x - np.float64(xl[0])) * (1 / xi)).astype(np.int32), 0, ncol - 2)
cy = np.clip(((y - np.float64(yl[0])) * (1 / yi)).astype(np.int32), 0, nrow - 2)
x1, x2 = xl[cx].astype(np.float64), xl[cx + 1].astype(np.float64)
y1, y2 = yl[cy].astype(np.float64), yl[cy + 1].astype(np.float64)
u1, u2, v1, v2 = (x - x1)[..., None], (x2 - x)[..., None], (y - y1)[..., None], (y2 - y)[..., None]
val = (g[cy, cx] * u2 * v2 + g[cy, cx + 1] * u1 * v2 + g[cy + 1, cx] * u2 * v1
       + g[cy + 1, cx + 1] * u1 * v1) / ((x2 - x1) * (y2 - y1))[..., None]
val.astype(np.float32).tofile(d + '/field.bin')
xl.tofile(d + '/x.bin')
yl.tofile(d + '/y.bin')
)");
  ::tavixsdk::test::runPython(script, {dir.path().string()});
  const auto load = [&](const char* name, cv::Mat& into) {
    std::ifstream f(dir.path() / name, std::ios::binary);
    f.read(reinterpret_cast<char*>(into.data), into.total() * into.elemSize());
    ASSERT_TRUE(f.good()) << name;
  };
  cv::Mat field(700, 400, CV_32FC2), xs(1, 7, CV_32F), ys(1, 12, CV_32F);
  load("field.bin", field);
  load("x.bin", xs);
  load("y.bin", ys);
  EXPECT_EQ(std::vector<float>(xs.begin<float>(), xs.end<float>()), r.x_list);
  EXPECT_EQ(std::vector<float>(ys.begin<float>(), ys.end<float>()), r.y_list);
  cv::Mat maps[2];
  cv::split(field, maps);
  EXPECT_EQ(cv::norm(maps[0], r.mapx, cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(maps[1], r.mapy, cv::NORM_INF), 0);
}

TEST(RemapBuilders, OtherGridFormsAndFailures) {
  const cv::Mat grid = domeGrid();
  const int sizes[] = {12, 7, 2};
  const cv::Mat three(3, sizes, CV_32F, const_cast<uchar*>(grid.data));
  const MarkerRemap a = init_marker_based_rectify_ti(grid, 400, 700, 1, {0, 0, 0, 0});
  const MarkerRemap b = init_marker_based_rectify_ti(three, 400, 700, 1, {0, 0, 0, 0});
  EXPECT_EQ(cv::norm(a.mapx, b.mapx, cv::NORM_INF), 0);
  EXPECT_THROW(init_marker_based_rectify_ti(grid.rowRange(0, 1), 400, 700, 1, {0, 0, 0, 0}),
               std::invalid_argument);
  EXPECT_THROW(init_marker_based_rectify_ti(grid.colRange(0, 1), 400, 700, 1, {0, 0, 0, 0}),
               std::invalid_argument);
  EXPECT_THROW(init_marker_based_rectify_ti(grid, 400, 700, 0, {0, 0, 0, 0}),
               std::invalid_argument);
  // The pixel-by-pixel builder: with no margin it places the same grid.
  const MarkerRemap raw = init_marker_based_rectify_raw_py(grid, 400, 700, 1, 0);
  EXPECT_EQ(raw.x_list, a.x_list);
  EXPECT_EQ(raw.y_list, a.y_list);
  EXPECT_LE(cv::norm(raw.mapx, a.mapx, cv::NORM_INF), 1e-3);
  // With one margin p its y bounds are divided by the image's aspect ratio.
  const MarkerRemap padded = init_marker_based_rectify_raw_py(grid, 400, 700, 2, 7);
  EXPECT_EQ(padded.mapx.size(), cv::Size(200, 350));
  EXPECT_EQ(padded.x_list.front(), -7.0f);
  EXPECT_EQ(padded.y_list.front(), static_cast<float>(-7 / (200.0 / 350.0)));
}

TEST(RemapBuilders, RegularGrid) {
  const cv::Mat d = get_regular_grid();
  ASSERT_EQ(d.size(), cv::Size(3, 3));
  EXPECT_EQ(d.type(), CV_32FC2);
  EXPECT_EQ(d.at<cv::Vec2f>(2, 2), cv::Vec2f(640, 480));
  EXPECT_EQ(d.at<cv::Vec2f>(1, 1), cv::Vec2f(320, 240));
  const cv::Mat g = get_regular_grid(2, 5, {400, 700});
  EXPECT_EQ(g.size(), cv::Size(5, 2));
  for (int c = 0; c < 5; ++c) EXPECT_EQ(g.at<cv::Vec2f>(1, c), cv::Vec2f(100.0f * c, 700));
  EXPECT_EQ(get_regular_grid(1, 1, {10, 10}).at<cv::Vec2f>(0, 0), cv::Vec2f(0, 0));
}

// --- Rectify -------------------------------------------------------------------

TEST(RectifyTransform, BaseReturnsItsArgument) {
  const cv::Mat x(3, 3, CV_8U, cv::Scalar(4));
  EXPECT_EQ(TransformBase()(x).data, x.data);
}

TEST(RectifyTransform, OutputSizes) {
  struct Case {
    double downsample;
    cv::Size out;
  };
  const Case cases[] = {{1, {400, 700}}, {2, {200, 350}}, {3, {133, 233}}};
  for (const auto& c : cases) {
    const Rectify r(12, 7, {400, 700}, {.src_grid = domeGrid(), .downsample = c.downsample});
    for (const cv::Size frame : {cv::Size(640, 480), cv::Size(320, 240)}) {
      const cv::Mat out = r(gradientFrame(frame));
      EXPECT_EQ(out.size(), c.out) << c.downsample;
      EXPECT_EQ(out.type(), CV_8UC3);
    }
  }
  const Rectify plain(2, 2, {640, 480});
  EXPECT_EQ(plain.tables()->mapx.size(), cv::Size(640, 480));
  const cv::Mat g = plain.src_grid();
  EXPECT_EQ(g.at<cv::Vec2f>(0, 0), cv::Vec2f(0, 0));
  EXPECT_EQ(g.at<cv::Vec2f>(1, 1), cv::Vec2f(640, 480));
}

TEST(RectifyTransform, RemapsLikeOpenCvWithTheBorderValue) {
  const cv::Mat frame = gradientFrame({640, 480});
  const cv::Mat grid = domeGrid();
  const Rectify black(12, 7, {400, 700}, {.src_grid = grid, .pad = {-200, -40, -200, -40}});
  const auto t = black.tables();
  cv::Mat expected;
  cv::remap(frame, expected, t->mapx, t->mapy, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
  const cv::Mat out = black(frame);
  EXPECT_EQ(cv::norm(out, expected, cv::NORM_INF), 0);
  // Some pixel of the margin samples well outside the frame.
  cv::Point outside(-1, -1);
  for (int i = 0; i < t->mapx.rows && outside.x < 0; ++i)
    for (int j = 0; j < t->mapx.cols; ++j)
      if (t->mapx.at<float>(i, j) < -2 || t->mapy.at<float>(i, j) < -2) {
        outside = {j, i};
        break;
      }
  ASSERT_GE(outside.x, 0);
  EXPECT_EQ(out.at<cv::Vec3b>(outside), cv::Vec3b(0, 0, 0));
  const Rectify grey(12, 7, {400, 700},
                     {.src_grid = grid, .pad = {-200, -40, -200, -40}, .border_value = {9, 8, 7}});
  EXPECT_EQ(grey(frame).at<cv::Vec3b>(outside), cv::Vec3b(9, 8, 7));
}

TEST(RectifyTransform, SetReplacesOnlyWhatIsGiven) {
  cv::Mat grid = domeGrid();
  Rectify r(12, 7, {400, 700}, {.src_grid = grid});
  grid.at<cv::Vec2f>(0, 0) = {0, 0};  // the caller's later change stays outside
  EXPECT_EQ(r.src_grid().at<cv::Vec2f>(0, 0), domeGrid().at<cv::Vec2f>(0, 0));

  const auto before = r.tables();
  r.set();
  EXPECT_NE(r.tables(), before);  // a new generation with equal tables
  EXPECT_EQ(cv::norm(r.tables()->mapx, before->mapx, cv::NORM_INF), 0);

  r.set({.pad = Pad{5, 5, 5, 5}});
  EXPECT_EQ(r.img_sz(), cv::Size(400, 700));
  EXPECT_EQ(r.pad(), Pad(5, 5, 5, 5));
  EXPECT_EQ(r.tables()->x_list.front(), -5.0f);
  r.set({.img_sz = cv::Size(200, 350)});
  EXPECT_EQ(r(gradientFrame({640, 480})).size(), cv::Size(200, 350));
  EXPECT_EQ(r.pad(), Pad(5, 5, 5, 5));

  cv::Mat other = domeGrid() + cv::Scalar(3, 3);
  r.set({.src_grid = other});
  other.at<cv::Vec2f>(2, 2) = {-1, -1};
  EXPECT_EQ(r.src_grid().at<cv::Vec2f>(2, 2), domeGrid().at<cv::Vec2f>(2, 2) + cv::Vec2f(3, 3));
  // dst_grid belongs to the same generation as the lists.
  const auto t = r.tables();
  EXPECT_EQ(t->dst_grid.size(), cv::Size(7, 12));
  EXPECT_EQ(t->dst_grid.at<cv::Vec2f>(11, 6), cv::Vec2f(t->x_list[6], t->y_list[11]));
}

// A rebuild that throws (a one-row grid has no cells) changes nothing: the
// settings given with it are not kept beside the old tables.
TEST(RectifyTransform, FailedSetKeepsSettingsAndTablesTogether) {
  const cv::Mat one_row = domeGrid().rowRange(0, 1).clone();
  Rectify r(12, 7, {400, 700}, {.src_grid = domeGrid()});
  const auto before = r.tables();
  EXPECT_ANY_THROW(r.set({.src_grid = one_row, .pad = Pad{5, 5, 5, 5}, .img_sz = cv::Size(200, 350)}));
  EXPECT_EQ(r.img_sz(), cv::Size(400, 700));
  EXPECT_EQ(r.pad(), Pad(0, 0, 0, 0));
  EXPECT_EQ(cv::norm(r.src_grid(), domeGrid(), cv::NORM_INF), 0);
  EXPECT_EQ(r.tables(), before);

  Rectify2 r2({640, 480}, domeGrid(), {400, 700});
  const auto before2 = r2.tables();
  const Pad pad2 = r2.pad();
  EXPECT_ANY_THROW(r2.set(one_row, Pad{7, 7, 7, 7}));
  EXPECT_EQ(r2.pad(), pad2);
  EXPECT_EQ(cv::norm(r2.src_grid(), domeGrid(), cv::NORM_INF), 0);
  EXPECT_EQ(r2.tables(), before2);
}

// Settings the table builder refuses fail at the constructor, set or
// set_point, with the builder's own error, though the tables themselves are
// built only when a call reads them; a VirtualRectify, which never reads
// them, fails the same way.
TEST(RectifyTransform, RefusedSettingsFailWhereTheyAreGivenWithTheBuildersError) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    cv::Mat grid;
    cv::Size size;
    Pad pad;
    double downsample;
  };
  const Case cases[] = {
      {"one row", domeGrid().rowRange(0, 1).clone(), {400, 700}, {0, 0, 0, 0}, 1},
      {"one column", domeGrid().colRange(0, 1).clone(), {400, 700}, {0, 0, 0, 0}, 1},
      {"no rate", domeGrid(), {400, 700}, {0, 0, 0, 0}, 0},
      {"endless margin", domeGrid(), {400, 700}, {0, 0, inf, 0}, 1},
      {"NaN margin", domeGrid(), {400, 700}, {nan, 0, 0, 0}, 1},
      // The left margin pulls the first column onto the last: no spacing.
      {"collapsed columns", domeGrid(), {400, 700}, {0, 0, -399, 0}, 1},
      {"collapsed rows", get_regular_grid(2, 2, {400, 700}), {400, 700}, {-699, 0, 0, 0}, 1},
  };
  const auto messageOf = [](const std::function<void()>& call) -> std::string {
    try {
      call();
    } catch (const std::invalid_argument& e) {
      return e.what();
    } catch (const std::exception& e) {
      return std::string("another error: ") + e.what();
    }
    return "no error";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string expected = messageOf(
        [&] { init_marker_based_rectify_ti(c.grid, c.size.width, c.size.height, c.downsample, c.pad); });
    ASSERT_NE(expected, "no error");
    ASSERT_EQ(expected.rfind("another error", 0), std::string::npos) << expected;
    EXPECT_EQ(messageOf([&] {
                Rectify(c.grid.rows, c.grid.cols, c.size,
                        {.src_grid = c.grid, .downsample = c.downsample, .pad = c.pad});
              }),
              expected);
    if (c.downsample == 0) continue;  // the rate is the constructor's alone
    Rectify good(12, 7, {400, 700}, {.src_grid = domeGrid()});
    VirtualRectify passing({400, 700});
    for (Rectify* r : {&good, static_cast<Rectify*>(&passing)}) {
      const auto tables_before = r->tables();
      EXPECT_EQ(messageOf([&] { r->set({.src_grid = c.grid, .pad = c.pad, .img_sz = c.size}); }), expected);
      EXPECT_EQ(r->pad(), Pad(0, 0, 0, 0));
      EXPECT_EQ(r->img_sz(), cv::Size(400, 700));
      EXPECT_EQ(r->tables(), tables_before);
    }
  }
}

// The tables are built once per generation of settings, by the first call
// that needs them, and a VirtualRectify's calls need none.
TEST(RectifyTransform, TablesAreBuiltOncePerSettingsAndOnlyWhenRead) {
  Rectify r(12, 7, {400, 700}, {.src_grid = domeGrid()});
  r.set({.pad = Pad{5, 5, 5, 5}});
  r.set({.img_sz = cv::Size(200, 350)});
  const cv::Mat frame = gradientFrame({640, 480});
  const cv::Mat out = r(frame);
  const auto first = r.tables();
  EXPECT_EQ(r.tables(), first);  // no rebuild for the same settings
  EXPECT_EQ(out.size(), cv::Size(200, 350));
  EXPECT_EQ(first->x_list.front(), -5.0f);
  // The same as a rectifier made with these settings from the start.
  const Rectify direct(12, 7, {200, 350}, {.src_grid = domeGrid(), .pad = Pad{5, 5, 5, 5}});
  EXPECT_EQ(cv::norm(direct.tables()->mapx, first->mapx, cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(direct(frame), out, cv::NORM_INF), 0);

  VirtualRectify passing({400, 700});
  passing.set({.src_grid = domeGrid(), .pad = Pad{5, 5, 5, 5}});
  EXPECT_EQ(passing(frame).data, frame.data);
  // Asked for, they are the settings' own.
  EXPECT_EQ(passing.tables()->mapx.size(), cv::Size(400, 700));
  EXPECT_EQ(passing.tables()->x_list.front(), -5.0f);
}

TEST(RectifyTransform, SetPointMovesTheFirstNearestPoint) {
  // (50, 0) is equally far from grid points (0, 0) and (0, 1) of a 3 x 3 grid
  // over 100 x 100: the lower column wins.
  Rectify r(3, 3, {100, 100});
  const auto before = r.tables();
  r.set_point({25, 0});
  const cv::Mat g = r.src_grid();
  EXPECT_EQ(g.at<cv::Vec2f>(0, 0), cv::Vec2f(25, 0));
  EXPECT_EQ(g.at<cv::Vec2f>(0, 1), cv::Vec2f(50, 0));
  EXPECT_EQ(cv::countNonZero(g.reshape(1) != get_regular_grid(3, 3, {100, 100}).reshape(1)), 1);
  EXPECT_NE(r.tables(), before);
  // Equal distance from (0, 50) [row 1] and (0, 0) [row 0]: the lower row.
  Rectify rows(3, 3, {100, 100});
  rows.set_point({0, 25});
  EXPECT_EQ(rows.src_grid().at<cv::Vec2f>(0, 0), cv::Vec2f(0, 25));
}

TEST(RectifyTransform, ReadersNeverSeeHalfAnUpdate) {
  Rectify r(12, 7, {400, 700}, {.src_grid = domeGrid()});
  const cv::Mat frame = gradientFrame({640, 480});
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, calls{0};
  std::thread reader([&] {
    while (!stop) {
      const auto t = r.tables();
      const bool consistent =
          t->mapx.size() == t->mapy.size() &&
          t->dst_grid.cols == static_cast<int>(t->x_list.size()) &&
          t->dst_grid.at<cv::Vec2f>(0, 6)[0] == t->x_list[6] &&
          (t->mapx.size() == cv::Size(400, 700) || t->mapx.size() == cv::Size(200, 350));
      const cv::Size out = r(frame).size();
      if (!consistent || (out != cv::Size(400, 700) && out != cv::Size(200, 350))) ++bad;
      ++calls;
    }
  });
  // A set only checks its settings, so it is far quicker than a reader's
  // build: the writer goes on until the reader has read through some.
  for (int i = 0; i < 20 || (calls < 20 && i < 1'000'000); ++i) {
    r.set({.pad = Pad(i % 3, 0, i % 5, 1),
           .img_sz = i % 2 ? cv::Size(200, 350) : cv::Size(400, 700)});
  }
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  EXPECT_GT(calls, 0);
}

// --- Rectify2 ------------------------------------------------------------------

cv::Mat fingertipGrid() {
  // 5 x 4 points over a 200 x 350 source, slightly bent.
  cv::Mat g(5, 4, CV_32FC2);
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 4; ++c)
      g.at<cv::Vec2f>(r, c) = {20.0f + 53.0f * c + 2.0f * r, 15.0f + 80.0f * r - 1.5f * c};
  return g;
}

TEST(Rectify2Transform, DirectionsAndSizes) {
  const Rectify2 both({200, 350}, fingertipGrid(), {400, 700}, {.border_value = {110, 110, 110}});
  const cv::Mat src = gradientFrame({200, 350});
  const cv::Mat dst = gradientFrame({400, 700});
  EXPECT_EQ(both(dst).size(), cv::Size(200, 350));  // inverse by default
  EXPECT_EQ(both(src, std::nullopt, false).size(), cv::Size(400, 700));
  // An input of another size is resized first.
  EXPECT_EQ(both(gradientFrame({640, 480}), std::nullopt, false).size(), cv::Size(400, 700));
  EXPECT_EQ(both(gradientFrame({100, 100})).size(), cv::Size(200, 350));

  const Rectify2 forward({200, 350}, fingertipGrid(), {400, 700}, {.is_inverse = false});
  EXPECT_EQ(forward(src).size(), cv::Size(400, 700));
  EXPECT_TRUE(forward.tables()->imapx.empty());
  EXPECT_THROW(Rectify2({200, 350}, fingertipGrid(), {400, 700}, {.super_resolution = 0}),
               std::invalid_argument);
}

TEST(Rectify2Transform, InverseTablesAndTheirHoles) {
  const cv::Size src_size(200, 350);
  for (const int sr : {1, 2, 3, 4}) {
    const Rectify2 r(src_size, fingertipGrid(), {200, 350}, {.super_resolution = sr});
    const auto t = r.tables();
    ASSERT_EQ(t->imapx.size(), src_size) << sr;
    // Scattered at the reduced size, then enlarged.
    const cv::Size scatter(200 / sr, 350 / sr);
    cv::Mat ix(scatter, CV_32F, cv::Scalar(-1)), iy(scatter, CV_32F, cv::Scalar(-1));
    vistane::experimental::np_kernel::inverse_map(t->mapx / sr, t->mapy / sr, ix, iy);
    if (sr != 1) cv::resize(ix, ix, src_size, 0, 0, cv::INTER_LINEAR);
    EXPECT_EQ(cv::norm(ix, t->imapx, cv::NORM_INF), 0) << sr;
  }
  // Source pixels outside the grid's reach keep -1 and come out as the
  // border value, per call or from the object.
  const Rectify2 r(src_size, fingertipGrid(), {200, 350}, {.border_value = {110, 110, 110}});
  const auto t = r.tables();
  ASSERT_EQ(t->imapx.at<float>(0, 0), -1.0f);
  const cv::Mat dst = gradientFrame({200, 350});
  EXPECT_EQ(r(dst).at<cv::Vec3b>(0, 0), cv::Vec3b(110, 110, 110));
  EXPECT_EQ(r(dst, cv::Scalar(0, 0, 0)).at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(r.border_value(), cv::Scalar(110, 110, 110));
}

TEST(Rectify2Transform, ForwardThenBackReturnsTheImageInside) {
  // The source grid sits on the destination's regular grid, so both
  // directions are near identities inside the grid.
  const cv::Size size(200, 350);
  const MarkerRemap layout = init_marker_based_rectify_ti(get_regular_grid(5, 4, size), size.width,
                                                          size.height, 1, {0, 0, 0, 0});
  const Rectify2 r(size, identityGrid(layout.x_list, layout.y_list), size);
  cv::Mat smooth(size, CV_8UC1);
  for (int i = 0; i < size.height; ++i)
    for (int j = 0; j < size.width; ++j) smooth.at<uchar>(i, j) = static_cast<uchar>((i + j) / 3);
  const cv::Mat back = r(r(smooth, std::nullopt, false));
  EXPECT_LE(
      cv::norm(back(cv::Rect(2, 2, 196, 346)), smooth(cv::Rect(2, 2, 196, 346)), cv::NORM_INF), 1);
}

TEST(Rectify2Transform, SetAndSetPoint) {
  Rectify2 r({200, 350}, fingertipGrid(), {400, 700});
  const auto before = r.tables();
  r.set();
  EXPECT_EQ(cv::norm(r.tables()->imapx, before->imapx, cv::NORM_INF), 0);
  const cv::Vec2f p = fingertipGrid().at<cv::Vec2f>(1, 1);
  r.set_point({p[0] + 1, p[1]});
  EXPECT_EQ(r.src_grid().at<cv::Vec2f>(1, 1), cv::Vec2f(p[0] + 1, p[1]));
  r.set(std::nullopt, Pad{3, 3, 3, 3});
  EXPECT_EQ(r.tables()->x_list.front(), -3.0f);
  // Equal distance: the first point in row-major order moves.
  Rectify2 tie({100, 100}, get_regular_grid(3, 3, {100, 100}), {100, 100});
  tie.set_point({25, 0});
  EXPECT_EQ(tie.src_grid().at<cv::Vec2f>(0, 0), cv::Vec2f(25, 0));
  EXPECT_EQ(tie.src_grid().at<cv::Vec2f>(0, 1), cv::Vec2f(50, 0));
}

// --- Diff and GaussianBlur -------------------------------------------------------

TEST(DiffTransform, TruncationTable) {
  const cv::Mat ref(1, 9, CV_8U, cv::Scalar(100));
  const cv::Mat img = (cv::Mat_<uchar>(1, 9) << 140, 196, 197, 28, 27, 26, 101, 99, 100);
  const std::vector<uchar> expected{170, 254, 255, 2, 0, 0, 111, 108, 110};
  const Diff diff(ref);
  const cv::Mat out = diff(img);
  ASSERT_EQ(out.type(), CV_8U);
  EXPECT_EQ(std::vector<uchar>(out.begin<uchar>(), out.end<uchar>()), expected);
  // The same through the float paths.
  for (const int depth : {CV_16U, CV_16S, CV_32S, CV_32F, CV_64F}) {
    cv::Mat wide;
    img.convertTo(wide, depth);
    const cv::Mat o = diff(wide);
    EXPECT_EQ(std::vector<uchar>(o.begin<uchar>(), o.end<uchar>()), expected) << depth;
  }
  // A three-channel frame equal to its reference reads 110 everywhere.
  const cv::Mat frame = gradientFrame({40, 30});
  const cv::Mat same = Diff(frame)(frame);
  EXPECT_EQ(cv::countNonZero(same.reshape(1) != 110), 0);
}

TEST(DiffTransform, WideFramesFollowTheElementFormula) {
  // Frames wide enough for the vector path: every 8-bit value against
  // references with fractions, and scales that float32 cannot hold exactly.
  cv::Mat img(64, 3 * 256 + 5, CV_8U), ref(img.size(), CV_32F);
  cv::RNG rng(11);
  for (int i = 0; i < img.rows; ++i)
    for (int j = 0; j < img.cols; ++j) {
      img.at<uchar>(i, j) = static_cast<uchar>((j + 7 * i) % 256);
      ref.at<float>(i, j) = i == 0 ? 100.0f : static_cast<float>(rng.uniform(-20.0, 280.0));
    }
  for (const double scale : {1.5, 1.37, -0.3, 0.0}) {
    const cv::Mat out = Diff(ref, scale)(img);
    const float s = static_cast<float>(scale);
    for (int i = 0; i < img.rows; ++i)
      for (int j = 0; j < img.cols; ++j) {
        const float d =
            (static_cast<float>(img.at<uchar>(i, j)) - ref.at<float>(i, j)) * s + 110.0f;
        const int expected = d <= 0 ? 0 : d >= 255 ? 255 : static_cast<int>(d);
        ASSERT_EQ(out.at<uchar>(i, j), expected) << scale << " at " << i << "," << j;
      }
  }
}

TEST(DiffTransform, ReferenceAndScale) {
  const cv::Mat img(2, 2, CV_16U, cv::Scalar(1000));
  Diff diff;
  EXPECT_EQ(diff._ref_img(), nullptr);
  EXPECT_EQ(diff(img).data, img.data);  // no reference: the input itself
  const cv::Mat f(2, 2, CV_32F, cv::Scalar(0.5));
  EXPECT_EQ(diff(f).data, f.data);
  EXPECT_EQ(Diff(cv::Mat())._ref_img(), nullptr);

  Diff scaled(cv::Mat(2, 2, CV_8U, cv::Scalar(100)), 2.0);
  const cv::Mat ref = *scaled._ref_img();
  EXPECT_EQ(ref.type(), CV_32F);
  scaled.set(cv::Mat(2, 2, CV_8U, cv::Scalar(50)));
  EXPECT_EQ(scaled._scale(), 1.5);  // no scale given: back to 1.5
  scaled.set(cv::Mat(2, 2, CV_8U, cv::Scalar(60)), 2.0);
  scaled.set(cv::Mat(2, 2, CV_8U, cv::Scalar(70)), scaled._scale());
  EXPECT_EQ(scaled._scale(), 2.0);
  scaled.set(std::nullopt, 3.0);  // keeps the reference, changes the scale
  EXPECT_EQ(scaled._ref_img()->at<float>(0, 0), 70.0f);
  EXPECT_EQ(scaled._scale(), 3.0);
  EXPECT_EQ(ref.at<float>(0, 0), 100.0f);  // a reference once handed out never changes

  const Diff big(cv::Mat(700, 400, CV_8UC3));
  EXPECT_THROW_MSG(big(cv::Mat(350, 200, CV_8UC3)), std::invalid_argument,
                   "operands could not be broadcast together with shapes (350,200,3) (700,400,3) ");
}

TEST(GaussianBlurTransform, Passes) {
  const cv::Mat img = gradientFrame({64, 48});
  EXPECT_EQ(GaussianBlur({5, 5}, 2, 0)(img).data, img.data);
  cv::Mat once, twice;
  cv::GaussianBlur(img, once, {5, 5}, 2);
  cv::GaussianBlur(once, twice, {5, 5}, 2);
  GaussianBlur blur({5, 5}, 2, 2);
  EXPECT_EQ(cv::norm(blur(img), twice, cv::NORM_INF), 0);
  blur.times = 1;  // read at every call
  EXPECT_EQ(cv::norm(blur(img), once, cv::NORM_INF), 0);
  EXPECT_EQ(GaussianBlur()(img).size(), img.size());
  EXPECT_THROW(GaussianBlur({4, 4}, 2)(img), cv::Exception);
}

}  // namespace
}  // namespace tavixsdk::orvo
