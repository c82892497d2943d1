// The viewer's data setters: what they hand the sensor item (a recording
// stand-in of each item class), the shape checks before anything reaches the
// item, and the callers' arrays left as they were.

#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/orvo/widgets/detail/sensorItemOps.h"
#include "tavixsdk/vistane/utils/colormap.h"
#include "tests/support/support.h"

namespace tavixsdk::test {
namespace {

using namespace orvo::widgets::detail;
namespace cmaps = vistane::utils;

// One recorded call. color is empty when the setter passed no colour, which differs from passing
// an empty matrix.
struct Call {
  std::string op;
  std::vector<cv::Mat> args;
  std::optional<cv::Mat> color;
};

// Records every call with copies of its arguments. get_3d_marker returns
// (u, v, 0) per point; process_force_for_show halves the field so its result
// is told apart from its input.
class FakeItem final : public SensorItemOps {
 public:
  explicit FakeItem(ItemKind kind) : kind_(kind) {}
  ItemKind kind() const override { return kind_; }
  // Copying a cv::Mat shares its data, so the clone is what keeps the record as it was at the time
  // of the call, whatever the setter or the test writes later.
  void set_depth(const cv::Mat& depth) override { calls.push_back({"set_depth", {depth.clone()}, {}}); }
  void set_3d_marker(const cv::Mat& points) override { calls.push_back({"set_3d_marker", {points.clone()}, {}}); }
  cv::Mat get_3d_marker(const cv::Mat& uv) override {
    // Throwing before the push leaves calls empty, which lets a test prove that a refused
    // operation left no trace.
    if (!hasGet3dMarker(kind_)) throw std::logic_error(kNoGet3dMarker);
    calls.push_back({"get_3d_marker", {uv.clone()}, {}});
    // total() counts elements and not channels, so the product with channels() is the number of
    // values, and half of it the number of pairs. A 1 x 2 matrix of two channels gives 2 * 2 / 2 =
    // 2 rows. The values are read below as double, so uv must be CV_64F, as scale_grid returns it.
    cv::Mat pairs = uv.reshape(1, static_cast<int>(uv.total() * uv.channels() / 2));
    cv::Mat out(pairs.rows, 3, CV_32F, cv::Scalar(0));
    for (int i = 0; i < pairs.rows; ++i) {
      out.at<float>(i, 0) = static_cast<float>(pairs.at<double>(i, 0));
      out.at<float>(i, 1) = static_cast<float>(pairs.at<double>(i, 1));
    }
    return out;
  }
  void set_3d_arrow(const cv::Mat& start, const cv::Mat& end, const std::optional<cv::Mat>& color) override {
    calls.push_back({"set_3d_arrow", {start.clone(), end.clone()}, color ? std::optional(color->clone()) : std::nullopt});
  }
  void set_force(std::array<double, 3>& force, const std::array<double, 3>& torque) override {
    // Both arrays are recorded before force is changed below, so the record holds what the setter
    // passed in.
    calls.push_back({"set_force", {cv::Mat(cv::Vec3d(force[0], force[1], force[2])).clone(),
                                   cv::Mat(cv::Vec3d(torque[0], torque[1], torque[2])).clone()},
                     {}});
    // The dome item's own rule: it changes the array it is given.
    force[0] *= -2;
  }
  cv::Mat process_force_for_show(const cv::Mat& force) override {
    calls.push_back({"process_force_for_show", {force.clone()}, {}});
    // Half of the input is easy to recognise: an arrow built from the raw field would be twice as
    // long as the tests expect.
    return force * 0.5;
  }

  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.op);
    return out;
  }

  std::vector<Call> calls;

 private:
  ItemKind kind_;
};

bool sameMat(const cv::Mat& a, const cv::Mat& b) {
  // Type and size are compared first because cv::norm throws on matrices that differ in either. A
  // largest absolute difference of 0 then means that the values agree exactly.
  return a.type() == b.type() && a.size == b.size && cv::norm(a, b, cv::NORM_INF) == 0;
}

// --- setMarker / setMarkerFlow ---------------------------------------------------------

TEST(SetMarker, PassesATenthOfEveryValueAsRowsOfThree) {
  // 14 x 26 points of three values become 14 * 26 = 364 rows.
  const int sizes[] = {14, 26, 3};
  const cv::Mat marker(3, sizes, CV_32F, cv::Scalar(12.5f));
  const cv::Mat before = marker.clone();
  FakeItem item(ItemKind::Dome);
  setMarker(item, marker);
  ASSERT_EQ(item.ops(), std::vector<std::string>{"set_3d_marker"});
  const cv::Mat& points = item.calls[0].args[0];
  EXPECT_EQ(points.rows, 364);
  EXPECT_EQ(points.cols, 3);
  // 12.5 / 10 = 1.25 is exact in binary floating point, so no tolerance is needed.
  EXPECT_EQ(cv::norm(points - 1.25, cv::NORM_INF), 0);
  EXPECT_TRUE(sameMat(marker, before));
}

TEST(SetMarker, RowMajorOrderOfAThreeChannelGrid) {
  cv::Mat grid(2, 3, CV_64FC3);
  // Value i of the grid is 10 * i, so after the division each output value equals its own position
  // in reading order. Value 11, for instance, must land at row 11 / 3 = 3, column 11 % 3 = 2; any
  // other order of points or channels shows at once.
  for (int i = 0; i < 18; ++i) grid.ptr<double>()[i] = i * 10.0;
  FakeItem item(ItemKind::Wedge);
  setMarker(item, grid);
  const cv::Mat& points = item.calls.at(0).args[0];
  ASSERT_EQ(points.rows, 6);
  for (int i = 0; i < 18; ++i) EXPECT_DOUBLE_EQ(points.at<double>(i / 3, i % 3), i);
}

TEST(SetMarkerFlow, StartsAndEndsAreTenthsInTheGivenLayout) {
  cv::Mat init(4, 5, CV_32FC3, cv::Scalar(10, 20, 30));
  cv::Mat now(4, 5, CV_32FC3, cv::Scalar(11, 22, 33));
  FakeItem item(ItemKind::Dome);
  setMarkerFlow(item, init, now);
  ASSERT_EQ(item.ops(), std::vector<std::string>{"set_3d_arrow"});
  const Call& c = item.calls[0];
  EXPECT_FALSE(c.color.has_value());
  // cv::Size is width by height, so 4 rows of 5 columns read as (5, 4). Unlike setMarker, the flow
  // keeps the grid instead of flattening it to rows of three.
  EXPECT_EQ(c.args[0].size(), cv::Size(5, 4));
  EXPECT_EQ(c.args[0].channels(), 3);
  EXPECT_NEAR(c.args[0].at<cv::Vec3d>(3, 4)[2], 3.0, 1e-12);
  EXPECT_NEAR(c.args[1].at<cv::Vec3d>(0, 0)[1], 2.2, 1e-6);
}

struct ShapeCase {
  const char* name;
  std::function<void(SensorItemOps&)> call;
  const char* message;
};

TEST(SetterShapes, BadShapesNameTheArgumentAndNothingReachesTheItem) {
  // Seven values cannot be split into triples. ok3 and ok6 both can, but with 4 and 2 rows they
  // differ in layout, which reaches the later check that compares the two arguments.
  const cv::Mat seven(1, 7, CV_32F, cv::Scalar(1));
  const cv::Mat ok3(4, 3, CV_32F, cv::Scalar(1));
  const cv::Mat ok6(2, 3, CV_32F, cv::Scalar(1));
  const cv::Mat force(35, 20, CV_32FC3, cv::Scalar(0));
  const cv::Mat mesh(35, 20, CV_32FC3, cv::Scalar(0));
  const cv::Mat res(1, 6, CV_64F, cv::Scalar(0));
  const cv::Mat three_channel_depth(10, 10, CV_32FC3);
  // Each case spoils one thing, so the message shows which check refused it. In "force grid" the
  // mesh is 19 columns wide as well; otherwise a mismatch between mesh and force could be blamed
  // instead. Some matrices have no set values, which is fine as only their shapes count.
  const ShapeCase cases[] = {
      {"marker3d count", [&](SensorItemOps& i) { setMarker(i, seven); },
       "marker3d must hold x, y, z triples, got shape (1, 7) (7 values)"},
      {"flow init count", [&](SensorItemOps& i) { setMarkerFlow(i, seven, ok3); },
       "marker_init must hold x, y, z triples, got shape (1, 7) (7 values)"},
      {"flow current count", [&](SensorItemOps& i) { setMarkerFlow(i, ok3, seven); },
       "marker3d must hold x, y, z triples, got shape (1, 7) (7 values)"},
      {"flow layouts", [&](SensorItemOps& i) { setMarkerFlow(i, ok3, ok6); },
       "marker3d must have the layout of marker_init (4, 3), got shape (2, 3)"},
      {"unordered arity", [&](SensorItemOps& i) { setMarkerUnorder(i, ok3); },
       "marker_unordered must be n x 2 pixel positions, got shape (4, 3)"},
      {"depth channels", [&](SensorItemOps& i) { setDepth(i, three_channel_depth); },
       "depth must be a two-dimensional single-channel map, got shape (10, 10, 3)"},
      {"depth empty", [&](SensorItemOps& i) { setDepth(i, cv::Mat()); },
       "depth must be a two-dimensional single-channel map, got shape ()"},
      {"force layout", [&](SensorItemOps& i) { setForceFlow(i, ok3, res, mesh); },
       "force must be rows x columns x 3, got shape (4, 3)"},
      {"force grid", [&](SensorItemOps& i) { setForceFlow(i, cv::Mat(35, 19, CV_32FC3), res, cv::Mat(35, 19, CV_32FC3)); },
       "force must be 35 x 20 x 3 for this sensor item, got shape (35, 19, 3)"},
      {"mesh rows", [&](SensorItemOps& i) { setForceFlow(i, force, res, cv::Mat(34, 20, CV_32FC3)); },
       "mesh_init must have the rows x columns of force (35, 20, 3), got shape (34, 20, 3)"},
      {"resultant", [&](SensorItemOps& i) { setForceFlow(i, force, cv::Mat(1, 5, CV_64F), mesh); },
       "res_force must hold six values (Fx, Fy, Fz, Tx, Ty, Tz), got shape (1, 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeItem item(ItemKind::Dome);
    EXPECT_THROW_MSG(c.call(item), std::invalid_argument, c.message);
    // No call at all may be recorded: every argument is checked before the first operation. A bad
    // resultant or mesh must not leave the item half updated.
    EXPECT_TRUE(item.calls.empty());
  }
}

TEST(SetterShapes, WedgeTakesAnyForceGrid) {
  FakeItem item(ItemKind::Wedge);
  setForceFlow(item, cv::Mat(6, 5, CV_32FC3, cv::Scalar(0)), cv::Mat(6, 1, CV_64F, cv::Scalar(0)),
               cv::Mat(6, 5, CV_32FC3, cv::Scalar(0)));
  ASSERT_EQ(item.ops(), (std::vector<std::string>{"set_force", "set_3d_arrow"}));
  // The border cells get no arrows, so 6 x 5 leaves 4 rows of 3. The 35 x 20 rule holds for the
  // dome, not for this kind.
  EXPECT_EQ(item.calls[1].args[0].size(), cv::Size(3, 4));
}

TEST(SetDepth, HandsTheMapOnUnchanged) {
  // One row and one column more than 700 x 400, with negative values among them: resizing,
  // clipping or a change of type would all fail the comparison.
  cv::Mat depth(701, 401, CV_32F);
  cv::randu(depth, -1, 1);
  FakeItem item(ItemKind::FingerTip);
  setDepth(item, depth);
  ASSERT_EQ(item.ops(), std::vector<std::string>{"set_depth"});
  EXPECT_TRUE(sameMat(item.calls[0].args[0], depth));
}

// --- setMarkerUnorder -------------------------------------------------------------

TEST(ScaleGrid, MapsTheRectifiedImageOntoTheGelsCoordinates) {
  struct Case {
    double x, y, u, v;
  };
  // The cases follow u = x / 400 * 0.94 + 0.03 and v = y / 700 * 0.93 + 0.003. For (100, 70) that
  // is 0.235 + 0.03 = 0.265 and 0.093 + 0.003 = 0.096. The image therefore covers only part of the
  // 0 to 1 range.
  const Case cases[] = {{0, 0, 0.03, 0.003}, {400, 700, 0.97, 0.933}, {200, 350, 0.5, 0.468}, {100, 70, 0.265, 0.096}};
  for (const auto& c : cases) {
    const cv::Mat uv = scale_grid(cv::Mat(cv::Matx12d(c.x, c.y)));
    EXPECT_EQ(uv.depth(), CV_64F);
    EXPECT_NEAR(uv.at<double>(0, 0), c.u, 1e-7) << c.x;
    EXPECT_NEAR(uv.at<double>(0, 1), c.v, 1e-7) << c.y;
  }
}

TEST(ScaleGrid, KeepsTheShapeAndRoundsToFloat32First) {
  const int sizes[] = {3, 4, 2};
  cv::Mat grid(3, sizes, CV_64F);
  cv::randu(grid, 0, 400);
  const cv::Mat uv = scale_grid(grid);
  ASSERT_EQ(uv.dims, 3);
  EXPECT_EQ(uv.size[0], 3);
  EXPECT_EQ(uv.size[1], 4);
  EXPECT_EQ(uv.size[2], 2);
  cv::Mat two(5, 6, CV_32FC2, cv::Scalar(1, 2));
  EXPECT_EQ(scale_grid(two).size(), cv::Size(6, 5));
  EXPECT_EQ(scale_grid(two).channels(), 2);
  // 1/3 is not a float32: the value is rounded before the division.
  const double third = 1.0 / 3;
  const cv::Mat one = scale_grid(cv::Mat(cv::Matx12d(third, 0)));
  // The comparison is exact, so the order of operations matters too: round to float32, then
  // divide, multiply and add in double.
  EXPECT_EQ(one.at<double>(0, 0), static_cast<double>(static_cast<float>(third)) / 400 * 0.94 + 0.03);
}

TEST(SetMarkerUnorder, MirrorsXScalesAndSetsTheGelPoints) {
  // x is mirrored to 400 - x before scaling, y is not. Pixel (0, 0) becomes (400, 0) and so u =
  // 0.97, v = 0.003; the middle column 200 maps to itself and gives 0.5.
  cv::Mat px = (cv::Mat_<float>(3, 2) << 0, 0, 400, 700, 200, 350);
  const cv::Mat before = px.clone();
  FakeItem item(ItemKind::Dome);
  setMarkerUnorder(item, px);
  ASSERT_EQ(item.ops(), (std::vector<std::string>{"get_3d_marker", "set_3d_marker"}));
  const cv::Mat& uv = item.calls[0].args[0];
  const double want[3][2] = {{0.97, 0.003}, {0.03, 0.933}, {0.5, 0.468}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(uv.at<double>(i, 0), want[i][0], 1e-7);
    EXPECT_NEAR(uv.at<double>(i, 1), want[i][1], 1e-7);
  }
  // What get_3d_marker returned is what reaches set_3d_marker.
  EXPECT_NEAR(item.calls[1].args[0].at<float>(2, 1), 0.468f, 1e-6);
  // The mirroring writes x, so it has to work on a copy of the caller's array.
  EXPECT_TRUE(sameMat(px, before));
}

TEST(SetMarkerUnorder, IntegerPixelsAndATwoChannelList) {
  cv::Mat px(1, 2, CV_32SC2);
  px.at<cv::Vec2i>(0, 0) = {0, 0};
  px.at<cv::Vec2i>(0, 1) = {400, 700};
  FakeItem item(ItemKind::Wedge);
  setMarkerUnorder(item, px);
  const cv::Mat& uv = item.calls.at(0).args[0];
  EXPECT_EQ(uv.channels(), 2);
  // 400 mirrors to 0, which scales to 0.03. The pixels are integers, so they must be converted
  // before scaling or the fractions would be lost.
  EXPECT_NEAR(uv.at<cv::Vec2d>(0, 1)[0], 0.03, 1e-7);
  EXPECT_EQ(px.at<cv::Vec2i>(0, 1)[0], 400);
}

TEST(SetMarkerUnorder, FingertipFailsNamingTheMissingOperationBeforeTheItemChanges) {
  FakeItem item(ItemKind::FingerTip);
  // The uv conversion comes first, so get_3d_marker throws before set_3d_marker is reached and the
  // markers already shown stay.
  EXPECT_THROW_MSG(setMarkerUnorder(item, cv::Mat(2, 2, CV_32F, cv::Scalar(1))), std::logic_error,
                   "'GLFingerTipItem' object has no attribute 'get_3d_marker'");
  EXPECT_TRUE(item.calls.empty());
}

// --- setForceFlow -------------------------------------------------------------------

// A 35 x 20 force field with chosen vectors, the rest zero.
cv::Mat forceField(int rows = 35, int cols = 20) { return cv::Mat(rows, cols, CV_32FC3, cv::Scalar(0, 0, 0)); }

// Cell (r, c) holds (10c, 10r, 5), so a tenth of it reads (c, r, 0.5) and an arrow's start names
// the cell it came from.
cv::Mat restMesh(int rows = 35, int cols = 20) {
  cv::Mat mesh(rows, cols, CV_32FC3);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) mesh.at<cv::Vec3f>(r, c) = {10.f * c, 10.f * r, 5.f};
  }
  return mesh;
}

// The ramp's colour for a single value, read as one row of three doubles to compare with a pixel
// of the arrow colours.
cv::Vec3d rampAt(double value) {
  const cv::Mat c = cmaps::cm::yellow_red(value);
  return {c.at<double>(0, 0), c.at<double>(0, 1), c.at<double>(0, 2)};
}

TEST(SetForceFlow, DomeCallsAndArrowGrid) {
  cv::Mat force = forceField();
  force.at<cv::Vec3f>(5, 7) = {0.3f, 0.4f, 0.0f};    // length 0.5: full red, kept
  force.at<cv::Vec3f>(6, 7) = {0.01f, 0.0f, 0.0f};   // length 0.01: zeroed, colour of 0.04
  force.at<cv::Vec3f>(0, 0) = {1.0f, 1.0f, 1.0f};    // border: no arrow
  const cv::Mat res = (cv::Mat_<double>(1, 6) << 1, 2, 3, 4, 5, 6);
  const cv::Mat mesh = restMesh();
  const cv::Mat force_before = force.clone(), res_before = res.clone(), mesh_before = mesh.clone();

  FakeItem item(ItemKind::Dome);
  setForceFlow(item, force, res, mesh);
  ASSERT_EQ(item.ops(), (std::vector<std::string>{"set_force", "process_force_for_show", "set_3d_arrow"}));

  // The resultant as force and torque.
  EXPECT_EQ(item.calls[0].args[0].at<double>(0), 1);
  // The sixth value of the resultant, Tz, is the third of the torque.
  EXPECT_EQ(item.calls[0].args[1].at<double>(2), 6);
  // process_force_for_show gets the zeroed field.
  const cv::Mat& shown = item.calls[1].args[0];
  EXPECT_EQ(shown.at<cv::Vec3d>(6, 7), cv::Vec3d(0, 0, 0));
  EXPECT_NEAR(shown.at<cv::Vec3d>(5, 7)[1], 0.4, 1e-7);

  const Call& arrows = item.calls[2];
  ASSERT_TRUE(arrows.color.has_value());
  for (const cv::Mat& m : {arrows.args[0], arrows.args[1], *arrows.color}) {
    EXPECT_EQ(m.size(), cv::Size(18, 33));
    EXPECT_EQ(m.channels(), 3);
  }
  // Inner index (r - 1, c - 1); starts a tenth of the rest mesh, ends the
  // start plus what process_force_for_show returned (here half the field).
  const cv::Vec3d start = arrows.args[0].at<cv::Vec3d>(4, 6);
  // Inner cell (4, 6) is cell (5, 7) of the full grid, where the mesh holds (70, 50, 5); a tenth
  // of that is the start.
  EXPECT_NEAR(start[0], 7.0, 1e-6);
  EXPECT_NEAR(start[1], 5.0, 1e-6);
  EXPECT_NEAR(start[2], 0.5, 1e-6);
  const cv::Vec3d end = arrows.args[1].at<cv::Vec3d>(4, 6);
  // Half of 0.3 and half of 0.4. The force is added as returned, without the division by ten that
  // the mesh gets.
  EXPECT_NEAR(end[0] - start[0], 0.15, 1e-6);
  EXPECT_NEAR(end[1] - start[1], 0.2, 1e-6);
  // The zeroed vector gives a zero-length arrow coloured as 0.04.
  EXPECT_EQ(arrows.args[1].at<cv::Vec3d>(5, 6), arrows.args[0].at<cv::Vec3d>(5, 6));
  // The colour is taken from the length before small vectors are zeroed. Taken afterwards, this
  // arrow would be plain yellow like the untouched cells.
  EXPECT_EQ(arrows.color->at<cv::Vec3d>(5, 6), rampAt(0.04));
  // Length 0.5 gives the ramp value 4 * 0.5 = 2, which is held at the red end.
  EXPECT_EQ(arrows.color->at<cv::Vec3d>(4, 6), cv::Vec3d(1, 0, 0));
  // A zero vector is yellow.
  EXPECT_EQ(arrows.color->at<cv::Vec3d>(10, 10), cv::Vec3d(1, 1, 0));

  EXPECT_TRUE(sameMat(force, force_before));
  EXPECT_TRUE(sameMat(res, res_before));
  EXPECT_TRUE(sameMat(mesh, mesh_before));
}

TEST(SetForceFlow, ColourThresholdsOfTheRamp) {
  struct Case {
    float length;
    double ramp_at;
    bool zeroed;
  };
  const Case cases[] = {
      {0.01f, 0.04, true},       // under 0.0125
      {0.0124f, 0.0496, true},   // just under
      {0.0126f, 0.0504, false},  // just over
      {0.1f, 0.4, false},
      {0.25f, 1.0, false},       // full red from here
      {2.0f, 1.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    cv::Mat force = forceField();
    force.at<cv::Vec3f>(10, 10) = {0, 0, c.length};
    FakeItem item(ItemKind::FingerTip);
    setForceFlow(item, force, cv::Mat(6, 1, CV_64F, cv::Scalar(0)), restMesh());
    const Call& arrows = item.calls.at(2);
    // float32 arithmetic as the caller's field has.
    const float len = 4 * c.length;
    // The expected colour comes from the same float32 value through the matrix form of the ramp,
    // because an exact comparison would fail on the last digits of a double.
    EXPECT_EQ(arrows.color->at<cv::Vec3d>(9, 9), [&] {
      const cv::Mat col = cmaps::cm::yellow_red(cv::Mat(1, 1, CV_32F, cv::Scalar(len)));
      return col.at<cv::Vec3d>(0, 0);
    }());
    const cv::Mat& shown = item.calls.at(1).args[0];
    EXPECT_EQ(shown.at<cv::Vec3d>(10, 10)[2] == 0, c.zeroed);
  }
}

TEST(SetForceFlow, WedgeTurnsZOverAfterTheColoursAndSkipsTheNormals) {
  cv::Mat force = forceField(12, 9);
  // Only z is set, so the turn shows in one component and any leak into x would be seen. Cell (3,
  // 4) becomes inner cell (2, 3).
  force.at<cv::Vec3f>(3, 4) = {0, 0, 0.3f};
  const cv::Mat mesh = restMesh(12, 9);
  const cv::Mat res = (cv::Mat_<float>(6, 1) << 0.5f, 0, -1, 0, 0, 2);
  const cv::Mat res_before = res.clone();
  FakeItem item(ItemKind::Wedge);
  setForceFlow(item, force, res, mesh);
  ASSERT_EQ(item.ops(), (std::vector<std::string>{"set_force", "set_3d_arrow"}));
  // The unchanged copy of the resultant.
  EXPECT_EQ(item.calls[0].args[0].at<double>(0), 0.5);
  EXPECT_EQ(item.calls[0].args[0].at<double>(2), -1);
  const Call& arrows = item.calls[1];
  EXPECT_EQ(arrows.args[0].size(), cv::Size(7, 10));
  const cv::Vec3d start = arrows.args[0].at<cv::Vec3d>(2, 3);
  const cv::Vec3d end = arrows.args[1].at<cv::Vec3d>(2, 3);
  EXPECT_NEAR(start[0], 4.0, 1e-6);
  EXPECT_NEAR(start[1], 3.0, 1e-6);
  // The wedge reverses z and doubles it: 0.3 * -2 = -0.6. No process_force_for_show call is
  // recorded, so the setter itself does this.
  EXPECT_NEAR(end[2] - start[2], -0.6, 1e-6);
  EXPECT_NEAR(end[0] - start[0], 0.0, 1e-12);
  // Colour from the force before the turn: length 0.3, full red.
  EXPECT_EQ(arrows.color->at<cv::Vec3d>(2, 3), cv::Vec3d(1, 0, 0));
  // The fake multiplies the first force value by -2 in the array it is given. Had that array been
  // the caller's, 0.5 would now be -1.
  EXPECT_TRUE(sameMat(res, res_before));
}

TEST(SetForceFlow, ThreeDimensionalFieldsAreReadLikeThreeChannelOnes) {
  const int sizes[] = {35, 20, 3};
  cv::Mat force(3, sizes, CV_64F, cv::Scalar(0));
  force.at<double>(4, 5, 1) = 0.2;
  cv::Mat mesh(3, sizes, CV_64F, cv::Scalar(0));
  mesh.at<double>(4, 5, 0) = 30;
  FakeItem item(ItemKind::Dome);
  // The resultant is accepted as 2 x 3 here and as a row or a column of six elsewhere: the count
  // of values matters, not the layout.
  setForceFlow(item, force, cv::Mat(2, 3, CV_64F, cv::Scalar(0)), mesh);
  const cv::Mat& shown = item.calls.at(1).args[0];
  // Length 0.2 gives 0.8 on the ramp, well over the limit, so the vector is kept. The exact match
  // also shows that a double field is not rounded to float32 on the way.
  EXPECT_EQ(shown.at<cv::Vec3d>(4, 5)[1], 0.2);
  const Call& arrows = item.calls.at(2);
  EXPECT_NEAR(arrows.args[0].at<cv::Vec3d>(3, 4)[0], 3.0, 1e-12);
}

}  // namespace
}  // namespace tavixsdk::test
