// The sensor items' shared glyphs, on a bare item of each member: the force
// arrow and torque ring of set_force, their visibility, the nodal-force
// projection, marker spheres, flow arrows and the marker-grid mappings.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/orvo/items/GLSensorItem.h"
#include "tavixsdk/vistane/transform3d.h"
#include "tests/orvo/items/glyph_item.h"
#include "tests/support/numpy_script.h"
#include "tests/support/support.h"

namespace tavixsdk::orvo {
namespace {

using test::GlyphItem;
using vistane::GLGraphicsItem;
using vistane::Matrix4x4;

// Picks which member's glyph description a test runs on. The tests cover differences between the
// three: the scale of the force arrow, the torque component read, and whether set_force touches
// visibility.
enum class Member { Dome, Wedge, Fingertip };

// Returns a reference to the shared description, so tests compare against its live values, such as
// center and normal_gain. The throw after the switch covers a value outside the three enumerators,
// where the function would otherwise end without a return.
const GlyphMember& glyphsOf(Member m) {
  switch (m) {
    case Member::Dome: return domeGlyphs();
    case Member::Wedge: return wedgeGlyphs();
    case Member::Fingertip: return fingertipGlyphs();
  }
  throw std::logic_error("member");
}

// Builds a bare item without outside lights. The normals matter only to process_force_for_show: 35
// rows by one column for the dome, by 20 columns for the fingertip. Other tests leave them empty.
std::shared_ptr<GlyphItem> itemOf(Member m, cv::Mat normals = {}) {
  return GLGraphicsItem::create<GlyphItem>({}, glyphsOf(m),
                                           std::vector<std::shared_ptr<vistane::items::PointLight>>{},
                                           normals);
}

// Maps a point, translation included. For a direction, subtract the image of the origin, as the
// ring axis checks below do.
cv::Vec3d apply(const Matrix4x4& m, const cv::Vec3d& p) {
  const Eigen::Vector3d q = m * Eigen::Vector3d(p[0], p[1], p[2]);
  return {q[0], q[1], q[2]};
}

// Colour of one row of a 128-row ramp: row 0 is yellow (1, 1, 0) and row 127 is red (1, 0, 0). The
// expected rows are the scaled value times 127 with the fraction dropped: 0.2 gives 25.4, so row
// 25, whose green is about 0.803.
cv::Vec3d rampRow(int row) { return {1, 1 - row / 127.0, 0}; }

void expectNear(const cv::Vec3d& got, const cv::Vec3d& want, double tol, const std::string& what) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tol) << what << " component " << i;
}

// ---------------------------------------------------------------------------
// set_force: worked examples of each member

struct ForceCase {
  const char* name;
  Member member;
  std::array<double, 3> force;
  std::array<double, 3> torque;
  // set_force takes the array by reference and writes its sign and scale changes back into it, so
  // the result is part of what each case checks.
  std::array<double, 3> force_after;  // the caller's array afterwards
  cv::Vec3d arrow_start;              // item frame
  cv::Vec3d arrow_end;
  int arrow_row;                      // row of the yellow-red ramp
  // The size of the one torque component the member reads, divided by 50: x for the dome, z for
  // the wedge and fingertip. The sign goes into ring_axis instead.
  double ring_length;
  int ring_row;
  cv::Vec3d ring_axis;                // the ring's local +x in the item's frame
};

// The dome's glyph frame is tilted by 22 degrees: its local +x is (c22, 0, s22) and its local +z
// is (-s22, 0, c22) in the item's frame. These must stay above kForceCases, which uses them in its
// own initialisation.
const double c22 = std::cos(22 * CV_PI / 180), s22 = std::sin(22 * CV_PI / 180);

// An arrow's end is its start plus the changed force over the member's scale, 10 for dome and
// wedge and 15 for the fingertip. In WedgeOneTwoThree (1, 2, 3) becomes (1, 2, -3), so the start
// (0, 1.5, 0.2) moves by (0.1, 0.2, -0.3) to (0.1, 1.7, -0.1). Dome offsets also go through the 22
// degree tilt. The off-axis torques, such as 9, 9 in WedgeNegativeTorque, show that the other two
// components have no effect.
const ForceCase kForceCases[] = {
    // -2 Fx counts for the length: 2 / 10 is ramp row 25.
    {"DomeUnitX", Member::Dome, {1, 0, 0}, {0, 0, 0}, {-2, 0, 0}, {1.59, 0, 2.865},
     {1.59 - 0.2 * c22, 0, 2.865 - 0.2 * s22}, 25, 0, 0, {c22, 0, s22}},
    // Tx -25: half a turn in row 63, flipped before the tilt.
    {"DomeNegativeTorque", Member::Dome, {0, 0, 1}, {-25, 3, 4}, {0, 0, 1}, {1.59, 0, 2.865},
     {1.59 - 0.1 * s22, 0, 2.865 + 0.1 * c22}, 12, 0.5, 63, {-c22, 0, -s22}},
    // The wedge negates z after its colours: sqrt(14) / 10 is row 47.
    {"WedgeOneTwoThree", Member::Wedge, {1, 2, 3}, {0, 0, 0}, {1, 2, -3}, {0, 1.5, 0.2},
     {0.1, 1.7, -0.1}, 47, 0, 0, {0, 0, 1}},
    {"WedgeNegativeTorque", Member::Wedge, {0, 0, 0}, {9, 9, -10}, {0, 0, -0.0}, {0, 1.5, 0.2},
     {0, 1.5, 0.2}, 0, 0.2, 25, {0, 0, -1}},
    // The fingertip reads the force as it is, scaled by 15.
    {"FingertipPureRed", Member::Fingertip, {0, 0, 15}, {0, 0, 0}, {0, 0, 15}, {0, 1, 1.8},
     {0, 1, 2.8}, 127, 0, 0, {0, 0, 1}},
    {"FingertipTorqueZ", Member::Fingertip, {0, 0, 0}, {7, 0, -10}, {0, 0, 0}, {0, 1, 1.8},
     {0, 1, 1.8}, 0, 0.2, 25, {0, 0, -1}},
    // |T| of 50 and more saturate the ring's colour; its stored length grows on.
    {"DomeSaturatedRing", Member::Dome, {0, 0, 0}, {100, 0, 0}, {-0.0, 0, 0}, {1.59, 0, 2.865},
     {1.59, 0, 2.865}, 0, 2, 127, {c22, 0, s22}},
    // A force of 10 after doubling: pure red, and the arrow keeps growing.
    {"DomeRedArrow", Member::Dome, {-5, 0, 0}, {0, 0, 0}, {10, 0, 0}, {1.59, 0, 2.865},
     {1.59 + c22, 0, 2.865 + s22}, 127, 0, 0, {c22, 0, s22}},
};

// GoogleTest registers the parametrised cases as Members/SetForce, so the plain TEST(SetForce,
// ...) cases below form a separate suite and do not use this fixture.
class SetForce : public ::testing::TestWithParam<ForceCase> {};

// Calls set_force once and reads the result back from the glyphs: the arrow through drawnArrows
// and its plot's transform, the ring through its length, material and transform.
TEST_P(SetForce, PlacesSizesAndColoursBothGlyphs) {
  const ForceCase& c = GetParam();
  auto item = itemOf(c.member);
  // The parameter is const and set_force changes its argument, so the call works on a copy.
  std::array<double, 3> force = c.force;
  item->set_force(force, c.torque);
  for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(force[i], c.force_after[i]) << "force[" << i << "]";

  const auto arrows = test::drawnArrows(*item->force_plot);
  ASSERT_EQ(arrows.size(), 1u);
  // drawnArrows gives points in the arrow plot's own frame, while the expected points are in the
  // item's frame. This transform joins the two; for wedge and fingertip it is the identity.
  const Matrix4x4 frame = item->force_plot->transform();
  expectNear(apply(frame, arrows[0].start), c.arrow_start, 1e-5, "arrow start");
  expectNear(apply(frame, arrows[0].end), c.arrow_end, 1e-5, "arrow end");
  const cv::Vec3d want_colour = rampRow(c.arrow_row);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(arrows[0].color[i], want_colour[i], 1e-3) << "arrow colour " << i;

  EXPECT_DOUBLE_EQ(item->torque_plot->length(), c.ring_length);
  // The ring carries its colour in the material, where diffuse is 0.6 of the ramp colour. For row
  // 63 green is 1 - 63/127, about 0.504, so the diffuse green is about 0.302.
  const auto ring_diffuse = item->torque_plot->getMaterial()->diffuse;
  const cv::Vec3d ring_colour = rampRow(c.ring_row);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(ring_diffuse[i], 0.6 * ring_colour[i], 1e-6) << "ring colour " << i;

  const Matrix4x4 ring = item->torque_plot->transform();
  const cv::Vec3d centre(glyphsOf(c.member).center[0], glyphsOf(c.member).center[1],
                         glyphsOf(c.member).center[2]);
  expectNear(apply(ring, {0, 0, 0}), centre, 1e-6, "ring centre");
  // Subtracting the centre removes the translation and leaves only the turned +x direction, which
  // is where a negative torque shows up as a reversed axis.
  expectNear(apply(ring, {1, 0, 0}) - centre, c.ring_axis, 1e-6, "ring axis");
  // Turns about y leave the arc's start on local +y where it was.
  expectNear(apply(ring, {0, 0.25, 0}), centre + cv::Vec3d(0, 0.25, 0), 1e-6, "arc start");
}

INSTANTIATE_TEST_SUITE_P(Members, SetForce, ::testing::ValuesIn(kForceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Wedge and fingertip arrows are placed straight in the item's coordinates, so their plot keeps
// the identity. The dome puts both the anchor and the -22 degree turn about y into the plot's
// transform, and its arrow data stays local.
TEST(SetForce, OnlyTheDomeArrowHasAFrameOfItsOwn) {
  for (Member m : {Member::Wedge, Member::Fingertip}) {
    auto item = itemOf(m);
    std::array<double, 3> force{1, 2, 3};
    item->set_force(force, {1, 2, 3});
    EXPECT_EQ(item->force_plot->transform(), Matrix4x4());
  }
  auto dome = itemOf(Member::Dome);
  std::array<double, 3> force{1, 2, 3};
  dome->set_force(force, {1, 2, 3});
  EXPECT_EQ(dome->force_plot->transform(), Matrix4x4::fromVector6d(1.59, 0, 2.865, 0, -22, 0));
}

// The in-place change adds up over calls: the dome's x goes 1, -2, 4, and the wedge's z goes 2,
// -2, 2. A caller that wants the same arrow twice must fill the array again.
TEST(SetForce, ASecondCallOnTheSameArrayChangesItAgain) {
  auto dome = itemOf(Member::Dome);
  std::array<double, 3> force{1, 0, 0};
  dome->set_force(force, {0, 0, 0});
  dome->set_force(force, {0, 0, 0});
  EXPECT_DOUBLE_EQ(force[0], 4);
  auto wedge = itemOf(Member::Wedge);
  std::array<double, 3> w{0, 0, 2};
  wedge->set_force(w, {0, 0, 0});
  wedge->set_force(w, {0, 0, 0});
  EXPECT_DOUBLE_EQ(w[2], 2);
}

// Pins the boundary of the sign test. If zero fell on the negative side, the ring would turn about
// the opposite axis, for example (0, 0, -1) for the wedge.
TEST(SetForce, ZeroTorqueCountsAsNonNegative) {
  // Dome I, wedge Ry(180) after its fixed Ry(90), fingertip Ry(-90): all
  // right-hand about the member's +axis.
  const std::pair<Member, cv::Vec3d> cases[] = {
      {Member::Dome, {c22, 0, s22}}, {Member::Wedge, {0, 0, 1}}, {Member::Fingertip, {0, 0, 1}}};
  for (const auto& [m, axis] : cases) {
    auto item = itemOf(m);
    std::array<double, 3> force{0, 0, 0};
    item->set_force(force, {0, 0, 0});
    const Matrix4x4 ring = item->torque_plot->transform();
    expectNear(apply(ring, {1, 0, 0}) - apply(ring, {0, 0, 0}), axis, 1e-6, "zero torque axis");
  }
}

// ---------------------------------------------------------------------------
// Visibility

TEST(GlyphVisibility, ToggleHidesAndShowsBothGlyphsWithTheirParts) {
  auto dome = itemOf(Member::Dome);
  EXPECT_TRUE(dome->force_plot->visible());
  EXPECT_TRUE(dome->torque_plot->visible());
  dome->toggle_ft_plot_visible(false);
  // The casts give the braced list a single element type, since the arrow, its parts and the ring
  // are of different classes. The cone and shaft are listed to prove that the toggle is recursive.
  for (const auto& item : {std::static_pointer_cast<GLGraphicsItem>(dome->force_plot),
                           std::static_pointer_cast<GLGraphicsItem>(dome->force_plot->cone_item),
                           std::static_pointer_cast<GLGraphicsItem>(dome->force_plot->shaft_item),
                           std::static_pointer_cast<GLGraphicsItem>(dome->torque_plot)}) {
    EXPECT_FALSE(item->visible());
  }
  dome->toggle_ft_plot_visible(true);
  EXPECT_TRUE(dome->force_plot->cone_item->visible());
  EXPECT_TRUE(dome->force_plot->shaft_item->visible());
  EXPECT_TRUE(dome->torque_plot->visible());
}

TEST(GlyphVisibility, WedgeGlyphsStartHiddenAndSetForceShowsOnlyTheirOwnFlags) {
  auto wedge = itemOf(Member::Wedge);
  EXPECT_FALSE(wedge->force_plot->visible());
  EXPECT_FALSE(wedge->torque_plot->visible());
  // Not recursive: the arrow's parts keep their own flags.
  EXPECT_TRUE(wedge->force_plot->cone_item->visible());
  std::array<double, 3> force{0, 0, 1};
  wedge->set_force(force, {0, 0, 1});
  EXPECT_TRUE(wedge->force_plot->visible());
  EXPECT_TRUE(wedge->torque_plot->visible());

  // A recursive hide followed by set_force leaves a mixed state: the arrow plot and ring are
  // visible again, but the cone and shaft stay hidden until toggle_ft_plot_visible(true) reaches
  // them.
  wedge->toggle_ft_plot_visible(false);
  wedge->set_force(force, {0, 0, 1});
  EXPECT_TRUE(wedge->torque_plot->visible());
  EXPECT_TRUE(wedge->force_plot->visible());
  EXPECT_FALSE(wedge->force_plot->cone_item->visible());
  EXPECT_FALSE(wedge->force_plot->shaft_item->visible());
  wedge->toggle_ft_plot_visible(true);
  EXPECT_TRUE(wedge->force_plot->cone_item->visible());
}

// Only the wedge's set_force turns its glyphs on. For these two a glyph hidden by the caller stays
// hidden while new forces arrive.
TEST(GlyphVisibility, DomeAndFingertipSetForceLeaveFlagsAlone) {
  for (Member m : {Member::Dome, Member::Fingertip}) {
    auto item = itemOf(m);
    item->torque_plot->setVisible(false);
    std::array<double, 3> force{1, 1, 1};
    item->set_force(force, {1, 1, 1});
    EXPECT_FALSE(item->torque_plot->visible());
  }
}

// ---------------------------------------------------------------------------
// Children

TEST(GlyphChildren, OrderDepthsLightsAndColours) {
  // This outside light must reach the marker spheres only. The arrows and the ring are lit by the
  // item's own light1, which has no parent and so does not appear among the four children.
  auto light = GLGraphicsItem::create<vistane::items::PointLight>();
  for (Member m : {Member::Dome, Member::Wedge, Member::Fingertip}) {
    auto item = GLGraphicsItem::create<GlyphItem>(
        {}, glyphsOf(m), std::vector<std::shared_ptr<vistane::items::PointLight>>{light});
    const std::vector<std::shared_ptr<GLGraphicsItem>> want{item->arrow_plot, item->torque_plot,
                                                            item->force_plot, item->marker};
    EXPECT_EQ(item->childItems(), want);
    EXPECT_EQ(item->marker->depthValue(), 2);
    EXPECT_EQ(item->light1->parentItem(), nullptr);
    EXPECT_TRUE(item->lights.empty());
    EXPECT_EQ(item->marker->lights, std::vector<std::shared_ptr<vistane::items::PointLight>>{light});
    for (const auto& glyph : {item->arrow_plot->cone_item, item->force_plot->shaft_item}) {
      EXPECT_EQ(glyph->lights, std::vector<std::shared_ptr<vistane::items::PointLight>>{item->light1});
    }
    EXPECT_EQ(item->torque_plot->lights, std::vector<std::shared_ptr<vistane::items::PointLight>>{item->light1});
    EXPECT_EQ(item->marker->poses().rows, 0);
    EXPECT_EQ(item->torque_plot->length(), 0);
    EXPECT_TRUE(test::drawnArrows(*item->force_plot).empty());
  }
}

TEST(GlyphChildren, MarkerColourKeepsItsBlueAboveOne) {
  auto item = itemOf(Member::Wedge);
  item->set_3d_marker(cv::Mat::zeros(1, 3, CV_32F));
  cv::Mat colour;
  // Converts first because at<double> needs CV_64F elements, whatever depth the marker stores its
  // colours in.
  item->marker->colors().convertTo(colour, CV_64F);
  ASSERT_EQ(colour.cols, 4);
  EXPECT_NEAR(colour.at<double>(0, 0), 0.3, 1e-3);
  EXPECT_NEAR(colour.at<double>(0, 1), 0.6, 1e-3);
  EXPECT_NEAR(colour.at<double>(0, 2), 1.2, 1e-3);
}

TEST(GlyphChildren, FlowArrowSizesByMember) {
  // The fingertip's flow arrows are half as thick.
  EXPECT_EQ(domeGlyphs().arrow_width, 0.012);
  EXPECT_EQ(wedgeGlyphs().arrow_tip_size, (std::array<double, 2>{0.02, 0.022}));
  EXPECT_EQ(fingertipGlyphs().arrow_width, 0.006);
  EXPECT_EQ(fingertipGlyphs().arrow_tip_size, (std::array<double, 2>{0.01, 0.011}));
}

// ---------------------------------------------------------------------------
// process_force_for_show

cv::Mat unitRowNormals(int cols) {
  // Each normal has length 1, because the squares cos²a cos²b, sin²b and sin²a cos²b add up to 1.
  // With one column b is 0, so those normals lie in the xz plane.
  cv::Mat n(35, cols, CV_32FC3);
  for (int r = 0; r < 35; ++r) {
    const double a = r * 0.07;
    for (int c = 0; c < cols; ++c) {
      const double b = 0.03 * c;
      n.at<cv::Vec3f>(r, c) = cv::Vec3f(static_cast<float>(std::cos(a) * std::cos(b)),
                                        static_cast<float>(std::sin(b)),
                                        static_cast<float>(std::sin(a) * std::cos(b)));
    }
  }
  return n;
}

// The projection is f - k (f·n) n. For f = n of length 1 this is (1 - k) n, so a gain of 4 gives
// -3n; for f perpendicular to n the dot product is 0 and f comes back as it was. The wedge is left
// out because it has no normal projection, and the gain is dereferenced here.
TEST(ProcessForceForShow, NormalComponentTurnsToOneMinusKTimesItself) {
  const std::pair<Member, int> members[] = {{Member::Dome, 1}, {Member::Fingertip, 20}};
  for (const auto& [m, cols] : members) {
    const cv::Mat n = unitRowNormals(cols);
    auto item = itemOf(m, n);
    const double k = *glyphsOf(m).normal_gain;
    cv::Mat along(35, 20, CV_64FC3), across(35, 20, CV_64FC3);
    for (int r = 0; r < 35; ++r) {
      for (int c = 0; c < 20; ++c) {
        const cv::Vec3f v = n.at<cv::Vec3f>(r, cols == 1 ? 0 : c);
        along.at<cv::Vec3d>(r, c) = cv::Vec3d(v[0], v[1], v[2]);
        // A vector perpendicular to n.
        const cv::Vec3d nv(v[0], v[1], v[2]);
        across.at<cv::Vec3d>(r, c) = nv.cross(cv::Vec3d(0.3, -1, 0.2));
      }
    }
    // A plain cv::Mat copy would share the data and could not reveal a change to the input, so
    // this takes a deep copy.
    const cv::Mat before = along.clone();
    const cv::Mat a = item->process_force_for_show(along);
    const cv::Mat b = item->process_force_for_show(across);
    EXPECT_EQ(cv::norm(along, before, cv::NORM_INF), 0) << "input unchanged";
    ASSERT_EQ(a.type(), CV_64FC3);
    ASSERT_EQ(a.rows, 35);
    ASSERT_EQ(a.cols, 20);
    EXPECT_LT(cv::norm(a, along * (1 - k), cv::NORM_INF), 1e-6);
    EXPECT_LT(cv::norm(b, across, cv::NORM_INF), 1e-6);
  }
}

// The random normals are not of unit length, so this checks the whole formula rather than the
// identity used above. The gain follows from the column count: 4 for one column, 3 otherwise.
// keepdims leaves the dot product as 35 x 20 x 1, so it multiplies all three components.
TEST(ProcessForceForShow, AgreesWithNumpy) {
  TAVIX_REQUIRE_NUMPY();
  cv::RNG rng(32);
  for (int cols : {1, 20}) {
    cv::Mat n(35, cols, CV_32FC3), f(35, 20, CV_64FC3);
    rng.fill(n, cv::RNG::UNIFORM, -1, 1);
    rng.fill(f, cv::RNG::UNIFORM, -3, 3);
    auto item = itemOf(cols == 1 ? Member::Dome : Member::Fingertip, n);
    test::NumpyScript py;
    py.put("n", n);
    py.put("f", f);
    py.run("n = np.load('n.npy'); f = np.load('f.npy')\n"
           "k = 4 if n.shape[1] == 1 else 3\n"
           "fn = np.sum(f * n, axis=-1, keepdims=True)\n"
           "np.save('out.npy', (f - k * fn * n).reshape(35, 20, 3))\n");
    const cv::Mat want = py.get("out");  // 3-D, one channel
    const cv::Mat got = item->process_force_for_show(f);
    // cv::norm needs equal sizes and types, but one result is 2-D with three channels and the
    // other 3-D with one. Both become a single row of 2100 values; flat_want only wraps want's
    // data, so want must outlive it.
    const cv::Mat flat_got = got.reshape(1, 1), flat_want = cv::Mat(1, 35 * 20 * 3, CV_64F, want.data);
    EXPECT_LT(cv::norm(flat_got, flat_want, cv::NORM_INF), 1e-12) << cols;
  }
}

// Each shape fails at a different step: 700 x 3 has only two axes, 34 rows cannot broadcast
// against 35, and 35 x 21 broadcasts but then holds 2205 values instead of 2100.
TEST(ProcessForceForShow, ShapesThatDoNotFitAreRefused) {
  auto dome = itemOf(Member::Dome, unitRowNormals(1));
  EXPECT_THROW_MSG(dome->process_force_for_show(cv::Mat::zeros(700, 3, CV_64F)), std::invalid_argument,
                   "nodal forces must be rows x columns x 3, got shape (700,3)");
  EXPECT_THROW_MSG(dome->process_force_for_show(cv::Mat::zeros(34, 20, CV_64FC3)), std::invalid_argument,
                   "operands could not be broadcast together with shapes (34,20,3) (35,1,3)");
  EXPECT_THROW_MSG(dome->process_force_for_show(cv::Mat::zeros(35, 21, CV_64FC3)), std::invalid_argument,
                   "cannot reshape array of size 2205 into shape (35,20,3)");
  // One force for every node broadcasts like numpy.
  const int dims[] = {35, 20, 3};
  // Here the three components are a third axis instead of channels, and the depth is CV_32F; both
  // are accepted. Reading rows as 35 also shows a 2-D result, since OpenCV sets rows to -1 for
  // matrices of more than two dimensions.
  cv::Mat three_d(3, dims, CV_32F, cv::Scalar(1));
  EXPECT_EQ(dome->process_force_for_show(three_d).rows, 35);
  auto wedge = itemOf(Member::Wedge);
  EXPECT_THROW(wedge->process_force_for_show(cv::Mat::zeros(35, 20, CV_64FC3)), std::logic_error);
}

// ---------------------------------------------------------------------------
// Markers and flow arrows

TEST(Markers, PositionsAreReadThreeAtATimeRowByRow) {
  auto item = itemOf(Member::Fingertip);
  cv::Mat grid(14, 26, CV_32FC3);
  cv::randu(grid, -2, 2);
  item->set_3d_marker(grid);
  const cv::Mat poses = item->marker->poses();
  ASSERT_EQ(poses.rows, 364);
  // Indices 25 and 26 are the last marker of the first grid row and the first of the second, so a
  // column-by-column reading would fail there. Columns 12 to 14 of a pose row hold the position.
  for (int i : {0, 25, 26, 363}) {
    const cv::Vec3f p = grid.at<cv::Vec3f>(i / 26, i % 26);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(poses.at<float>(i, 12 + c), p[c]) << i;
  }
  // A count that is no multiple of three leaves the spheres where they were.
  EXPECT_THROW_MSG(item->set_3d_marker(cv::Mat::zeros(1, 7, CV_64F)), std::invalid_argument,
                   "cannot reshape array of size 7 into shape (3)");
  EXPECT_EQ(item->marker->poses().rows, 364);
  // Zero rows are valid input and clear the spheres, unlike the refused count above, which keeps
  // all 364.
  item->set_3d_marker(cv::Mat::zeros(0, 3, CV_32F));
  EXPECT_EQ(item->marker->poses().rows, 0);
}

TEST(Markers, ArrowsAreReplacedOnlyWithBothPointSets) {
  auto item = itemOf(Member::Dome);
  cv::Mat starts = (cv::Mat_<float>(3, 3) << 0, 0, 0, 1, 0, 0, 0, 1, 0);
  cv::Mat ends = starts + 0.5;
  item->set_3d_arrow(starts, ends);
  ASSERT_EQ(test::drawnArrows(*item->arrow_plot).size(), 3u);
  item->set_3d_arrow();
  // Starts and a colour without ends change nothing at all, so the green of the kept arrows is
  // still the default 0.2 and not the 1 passed here.
  item->set_3d_arrow(starts, std::nullopt, cv::Mat((cv::Mat_<double>(1, 3) << 0, 1, 0)));
  const auto kept = test::drawnArrows(*item->arrow_plot);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_NEAR(kept[0].color[1], 0.2, 1e-3) << "the colour stays with the arrows";
  item->set_3d_arrow(starts.row(1), ends.row(1), cv::Mat((cv::Mat_<double>(1, 3) << 0, 1, 0)));
  const auto fewer = test::drawnArrows(*item->arrow_plot);
  ASSERT_EQ(fewer.size(), 1u);
  EXPECT_NEAR(fewer[0].start[0], 1, 1e-6);
  EXPECT_NEAR(fewer[0].end[1], 0.5, 1e-6);
  EXPECT_NEAR(fewer[0].color[1], 1, 1e-3);
}

// A right edge of odd spacing, with a stretch that moves only in y.
cv::Mat oddEdge() {
  // Each row is x, half width y and z. Rows spread evenly over py from 0 to 1 whatever their
  // distance in space: py 0.37 falls at 0.37 * 6 = 2.22, so x is 1.6 - 0.22 * 0.4 = 1.512.
  return (cv::Mat_<float>(7, 3) << 1.8f, 0.41f, 1.0f,   //
          1.6f, 0.52f, 1.4f,                             //
          1.6f, 0.66f, 1.4f,                             //
          1.2f, 0.71f, 2.3f,                             //
          0.9f, 0.69f, 3.1f,                             //
          0.4f, 0.55f, 4.2f,                             //
          0.1f, 0.43f, 4.9f);
}

struct MarkerCase {
  const char* name;
  double px, py;
  // A NaN component is not compared, for cases that only fix some of the coordinates.
  cv::Vec3d want;  // from the edge's rows (set in the test for curved cases)
};

// The edge's y is multiplied by 2 px - 1: 1 on the right edge, -1 on the left, 0 on the centre
// line. Past the ends py is held at the first or last row, but px is not limited, so 1.5 gives
// twice the edge's y.
TEST(CurvedGelMarkers, EdgeCases) {
  const cv::Mat edge = oddEdge();
  const auto row = [&](int r) {
    return cv::Vec3d(edge.at<float>(r, 0), edge.at<float>(r, 1), edge.at<float>(r, 2));
  };
  const MarkerCase cases[] = {
      {"RightEdgeFirstRow", 1, 0, row(0)},
      {"RightEdgeLastRow", 1, 1, row(6)},
      {"LeftEdgeLastRow", 0, 1, cv::Vec3d(row(6)[0], -row(6)[1], row(6)[2])},
      {"CentreLine", 0.5, 0.37, cv::Vec3d(std::nan(""), 0, std::nan(""))},
      {"AboveTheStartHeld", 1, -0.2, row(0)},
      {"BelowTheEndHeld", 1, 1.7, row(6)},
      {"BeyondTheRightEdge", 1.5, 0, cv::Vec3d(row(0)[0], 2 * row(0)[1], row(0)[2])},
  };
  for (const auto& c : cases) {
    const cv::Mat got = curvedGelMarkers((cv::Mat_<double>(1, 2) << c.px, c.py), edge);
    ASSERT_EQ(got.type(), CV_32F) << c.name;
    ASSERT_EQ(got.cols, 3) << c.name;
    for (int k = 0; k < 3; ++k) {
      if (std::isnan(c.want[k])) continue;
      EXPECT_NEAR(got.at<float>(0, k), c.want[k], 1e-6) << c.name << " " << k;
    }
  }
}

TEST(CurvedGelMarkers, GridOfOddShapeAgreesWithNumpy) {
  TAVIX_REQUIRE_NUMPY();
  const cv::Mat edge = oddEdge();
  cv::Mat grid(13, 7, CV_64FC2);
  // The range goes past 0 and 1 on both sides, so the comparison covers the held ends, which
  // np.interp also holds, and the unlimited sideways scaling. The fixed seed makes each run repeat
  // the same grid.
  cv::RNG(7).fill(grid, cv::RNG::UNIFORM, -0.3, 1.3);
  test::NumpyScript py;
  py.put("edge", edge);
  py.put("grid", grid);
  py.run("R = np.load('edge.npy'); g = np.load('grid.npy')\n"
         "out = np.zeros(g.shape[:-1] + (3,), np.float32)\n"
         "t = np.linspace(0, 1, R.shape[0], dtype=np.float32)\n"
         "for k in range(3): out[..., k] = np.interp(g[..., 1], t, R[:, k])\n"
         "out[..., 1] *= (2 * g[..., 0] - 1)\n"
         "np.save('out.npy', out)\n");
  const cv::Mat want = py.get("out");
  const cv::Mat got = curvedGelMarkers(grid, edge);
  ASSERT_EQ(got.type(), CV_32FC3);
  ASSERT_EQ(got.rows, 13);
  ASSERT_EQ(got.cols, 7);
  EXPECT_LT(cv::norm(got.reshape(1, 1), cv::Mat(1, 13 * 7 * 3, CV_32F, want.data), cv::NORM_INF), 1e-6);
}

TEST(GelMarkers, ShapesFollowTheGrid) {
  const cv::Mat edge = oddEdge();
  // A third entry in the last axis is ignored.
  cv::Mat with_third = (cv::Mat_<double>(2, 3) << 1, 0, 99, 0.5, 1, -4);
  const cv::Mat got = curvedGelMarkers(with_third, edge);
  ASSERT_EQ(got.rows, 2);
  EXPECT_NEAR(got.at<float>(0, 1), edge.at<float>(0, 1), 1e-7);
  // For a grid with more axes the last axis goes from 2 entries to 3 and the leading ones are
  // kept. One entry is refused, because py would be missing.
  const int dims[] = {2, 3, 4, 2};
  const cv::Mat nd(4, dims, CV_32F, cv::Scalar(0.5));
  const cv::Mat nd_out = flatGelMarkers(nd, 1.73, 2.914);
  ASSERT_EQ(nd_out.dims, 4);
  EXPECT_EQ(nd_out.size[3], 3);
  EXPECT_EQ(nd_out.size[2], 4);
  EXPECT_THROW_MSG(flatGelMarkers(cv::Mat::zeros(5, 1, CV_64F), 1, 1), std::invalid_argument,
                   "the marker grid's last axis holds 1 entries; px and py need 2 (grid shape (5,1))");
}

// The flat gel maps px to (px - 0.5) * 1.73, py to (1 - py) * 2.914, and z to 0. Neither
// coordinate is held at the border, unlike py on the curved gel: (-0.5, 1.5) lands outside at
// (-1.73, -1.457).
TEST(FlatGelMarkers, WedgeCorners) {
  const struct {
    double px, py;
    cv::Vec3f want;
  } cases[] = {{0.5, 0, {0, 2.914f, 0}}, {0, 1, {-0.865f, 0, 0}}, {1, 1, {0.865f, 0, 0}},
               {-0.5, 1.5, {-1.73f, -1.457f, 0}}};
  for (const auto& c : cases) {
    const cv::Mat got = flatGelMarkers((cv::Mat_<double>(1, 2) << c.px, c.py), 1.73, 2.914);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got.at<float>(0, k), c.want[k], 1e-6) << c.px << "," << c.py;
  }
}

}  // namespace
}  // namespace tavixsdk::orvo
