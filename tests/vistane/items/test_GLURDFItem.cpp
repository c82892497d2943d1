// The URDF robot item without a GL context: loading the kit's arm (as a
// folder, as a file, from a folder named in Chinese), the link tree and the
// listings, joints and their clipping, look-ups by name and position, added
// links, origins and visuals, the mesh name rules, and one table of broken
// robot files that must each fail whole: a clear error, nothing attached
// and every label given back.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/vistane/items/GLMeshItem.h"
#include "tavixsdk/vistane/items/GLModelItem.h"
#include "tavixsdk/vistane/items/GLURDFItem.h"
#include "tests/support/hostile_files.h"
#include "tests/support/support.h"
#include "tavix_paths.h"

namespace tavixsdk::vistane::items {
namespace {

namespace fs = std::filesystem;

const fs::path kArm = TAVIX_URDF_ARM_DIR;
const fs::path kArmCjk = TAVIX_URDF_ARM_CJK_DIR;
// An absolute mesh path outside the temporary folders. The tests below either copy it into a
// robot's folder or name it directly.
const fs::path kDome = fs::path(TAVIX_URDF_ARM_DIR) / "meshes" / "vm_m2-dome.obj";

using Robot = std::shared_ptr<GLURDFItem>;

// Every test loads through this one call, with an empty light list. The options are taken by value
// and moved on, so a caller may pass the same set again for the next robot.
Robot load(const fs::path& path, URDFItemOptions options = {}, ItemPtr parent = nullptr) {
  return GLGraphicsItem::create<GLURDFItem>(
      {parent}, path, std::vector<std::shared_ptr<PointLight>>{}, std::move(options));
}

// The label the next item would take: the pool hands out its smallest free one.
int nextLabel() { return GLGraphicsItem::create<GLGraphicsItem>()->label(); }

// A robot file of one folder; `body` goes inside <robot>.
fs::path robotFile(const test::TempDir& dir, const std::string& body,
                   const std::string& name = "r.urdf") {
  return dir.write(name, "<?xml version=\"1.0\"?>\n<robot name=\"r\">\n" + body + "\n</robot>\n");
}

// Compares cell by cell with an absolute tolerance, because poses built along different routes
// differ by rounding. EXPECT instead of ASSERT lets one failure report every cell that is off,
// which shows whether the rotation or the translation is wrong.
void expectNear(const Matrix4x4& a, const Matrix4x4& b, double tol = 1e-6) {
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c)
      EXPECT_NEAR(a(r, c), b(r, c), tol) << "row " << r << " column " << c;
  }
}

// Maps a point, not a direction: the translation counts. The origin (0, 0, 0) therefore gives the
// place of the frame itself.
Eigen::Vector3d apply(const Matrix4x4& m, double x, double y, double z) {
  return m * Vector3(x, y, z);
}

// --- the kit's arm -------------------------------------------------------------------

// Runs a scope in another working directory.
class InDirectory {
 public:
  // The old directory is stored before the change, so the destructor has something to return to.
  // The working directory belongs to the whole process: nothing else that resolves relative paths
  // may run beside such a scope.
  explicit InDirectory(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  // Runs also when a failed ASSERT returns from the test early, so a failure in one form does not
  // leave later tests in a foreign directory.
  ~InDirectory() { fs::current_path(old_); }
  // A copy would restore the directory a second time, at a moment nobody expects.
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  fs::path old_;
};

// Each form of the path has to give the same robot: same link order, same joint order, same tree.
// The order matters because look-ups by position depend on it.
TEST(URDFArm, LoadsAsFolderFileAndFromAChineseFolder) {
  // The bare file name and the relative folder are read in the arm's own
  // folder and its parent: the meshes' folder is found from them as well.
  struct Form {
    // The path as handed to the loader, absolute or relative.
    fs::path path;
    // The directory the load runs in. It matters for the relative forms; the absolute ones stay
    // where the test started.
    fs::path cwd;
  };
  // Read once before the loop, since InDirectory changes the current path inside it.
  const fs::path here = fs::current_path();
  // The second form ends in a separator, so its last path component is empty; it must still count
  // as the folder. The fourth and last forms hold a robot file that is not called arm.urdf, so the
  // loader has to find it in the folder by something other than that name.
  const std::vector<Form> forms = {{kArm, here},
                                   {kArm / "", here},
                                   {kArm / "arm.urdf", here},
                                   {kArmCjk, here},
                                   {"arm.urdf", kArm},
                                   {"./arm.urdf", kArm},
                                   {kArm.filename(), kArm.parent_path()},
                                   {"机械臂.urdf", kArmCjk}};
  for (const auto& [form, cwd] : forms) {
    SCOPED_TRACE(form.string() + " in " + cwd.string());
    InDirectory in(cwd);
    // Declared before the robot, so it is destroyed after it: the directory stays in place for the
    // checks below that resolve the relative path again.
    const Robot robot = load(form);
    EXPECT_EQ(robot->get_links_name(),
              (std::vector<std::string>{"base", "upper_arm", "forearm", "palm", "finger_left",
                                        "finger_right", "tool0"}));
    std::vector<std::string> joints;
    // The argument false asks for all joints, fixed ones included; without it the list holds the
    // movable joints, five of the six here.
    for (const auto& j : robot->get_joints(false)) joints.push_back(j->name);
    EXPECT_EQ(joints, (std::vector<std::string>{"shoulder", "elbow", "wrist", "finger_left_joint",
                                                "finger_right_joint", "tool_joint"}));
    EXPECT_EQ(robot->get_joints().size(), 5u) << "the fixed joint is not movable";
    // ASSERT, because the next line indexes the first child. The robot item has the base link as
    // its one child; all other links hang below that.
    ASSERT_EQ(robot->childItems().size(), 1u);
    EXPECT_EQ(robot->childItems()[0], robot->base_link);
    EXPECT_EQ(robot->base_link->name, "base");
    EXPECT_EQ(robot->get_link("palm")->visualModels().size(), 2u);
    EXPECT_TRUE(robot->get_link("tool0")->visualModels().empty());
    // Position -1 is the last link, tool0. Its parent is palm and not the link listed before it,
    // so the list order and the tree are separate things.
    EXPECT_EQ(robot->get_link(-1)->parentItem(), robot->get_link("palm"));
    // The path is made absolute while the scope's directory still holds. For the relative forms
    // the same expression would give another folder after the scope ends.
    EXPECT_EQ(robot->_base_dir, fs::absolute(robot->_urdf_path).parent_path());
  }
  const Robot cjk = load(kArmCjk);
  EXPECT_EQ(cjk->_urdf_path, kArmCjk / "机械臂.urdf");
  // The second visual of this link is a mesh file, so a model item here shows that the mesh was
  // found and read below the folder with the Chinese name.
  EXPECT_NE(std::dynamic_pointer_cast<GLModelItem>(cjk->get_link("finger_left")->visualModels()[1]),
            nullptr);
}

// Fixes the printed text exactly, blanks and number format included. Any change to the listing's
// layout has to be made here too.
TEST(URDFArm, ListsItsTreeAndJoints) {
  const Robot robot = load(kArm);
  test::StdoutCapture out;
  robot->print_links();
  robot->print_joints();
  // A link is indented by one blank plus one for each level: base has one, palm at depth three has
  // four. Both listings end with an empty line. The joint listing covers the fixed joint as well,
  // whose axis prints as None.
  EXPECT_EQ(
      out.text(),
      (kArm / "arm.urdf").string() +
          "\n base\n  upper_arm\n   forearm\n    palm\n     finger_left\n"
          "     finger_right\n     tool0\n\n"
          "shoulder | revolute | val: 0.0 | axis: [0.0 0.0 1.0] | limit: [-3.14 3.14]\n"
          "elbow | revolute | val: 0.0 | axis: [0.0 0.0 1.0] | limit: [-2.5 2.5]\n"
          "wrist | continuous | val: 0.0 | axis: [1.0 0.0 0.0] | limit: [-1000.0 1000.0]\n"
          "finger_left_joint | prismatic | val: 0.0 | axis: [0.0 1.0 0.0] | limit: [0.0 0.1]\n"
          "finger_right_joint | prismatic | val: 0.0 | axis: [0.0 -1.0 0.0] | limit: [0.0 0.1]\n"
          "tool_joint | fixed | val: 0.0 | axis: None | limit: [0.0 0.0]\n\n");
  // Four values for five movable joints. The first two are taken as they are, NaN leaves the wrist
  // at 0.0, and 5 is cut to the finger's upper limit 0.1. The fifth joint gets no value.
  robot->set_joints(std::vector<double>{0.1, 1e-05, std::numeric_limits<double>::quiet_NaN(), 5});
  test::StdoutCapture again;
  robot->print_joints();
  const std::string text = again.text();
  EXPECT_NE(text.find("shoulder | revolute | val: 0.1 |"), std::string::npos) << text;
  EXPECT_NE(text.find("elbow | revolute | val: 1e-05 |"), std::string::npos) << text;
  EXPECT_NE(text.find("wrist | continuous | val: 0.0 |"), std::string::npos)
      << "NaN changes nothing";
  EXPECT_NE(text.find("finger_left_joint | prismatic | val: 0.1 |"), std::string::npos)
      << "clipped";
}

TEST(URDFArm, LinkTransformsFollowJointsAndTheRobotsOwnPlace) {
  const Robot robot = load(kArm);
  expectNear(robot->get_link_tf("base"), Matrix4x4());
  // With all joints at 0 the elbow sits at (1.0, 0, 0.2) in the world; the next check turns about
  // this point.
  EXPECT_TRUE(
      apply(robot->get_link_tf("forearm"), 0, 0, 0).isApprox(Eigen::Vector3d(1.0, 0, 0.2), 1e-6));
  // A quarter turn about z takes the forearm's point (0.8, 0, 0) to (0, 0.8, 0). Added to the
  // elbow's place (1.0, 0, 0.2) this gives (1.0, 0.8, 0.2).
  robot->set_joint("elbow", std::numbers::pi / 2);
  // The forearm's x axis now points along world y; its origin stays at the elbow.
  EXPECT_TRUE(
      apply(robot->get_link_tf(2), 0.8, 0, 0).isApprox(Eigen::Vector3d(1.0, 0.8, 0.2), 1e-6));
  // Taken before the robot moves, so that the difference below shows the robot's own translation
  // and nothing of the joints.
  const Matrix4x4 palm = robot->get_link_tf("palm");
  robot->translate(0.5, -1, 2);
  const Matrix4x4 moved = robot->get_link_tf("palm");
  // A link's transform includes the robot item's own one. The robot has no rotation here, so the
  // palm moves by exactly the vector given.
  EXPECT_TRUE((moved.xyz() - palm.xyz()).isApprox(Eigen::Vector3d(0.5, -1, 2), 1e-6));
  // Same item by name and by position, and the same transform.
  EXPECT_EQ(robot->get_link("palm"), robot->get_link(3));
  // Negative positions count from the end: with seven links, -4 is 7 - 4 = 3, the palm.
  EXPECT_EQ(robot->get_link("palm"), robot->get_link(-4));
  expectNear(robot->get_link_tf(3), moved);
}

// The three axis settings act differently on opacity: shown axes make the models translucent at
// 0.5, hidden axes make them opaque, and an unset option leaves the opacity that was read from the
// file.
TEST(URDFArm, JoinsItsParentOnlyOnceBuiltAndSetsEveryLink) {
  auto parent = GLGraphicsItem::create<GLGraphicsItem>();
  // Shows the axes and hides the visuals, both the opposite of what a plain load gives, so a link
  // that was skipped would stand out in the loop below.
  const Robot robot = load(kArm, {.axis_visiable = true, .visual_visiable = false}, parent);
  EXPECT_EQ(robot->parentItem(), parent);
  for (const std::string& name : robot->get_links_name()) {
    const auto link = robot->get_link(name);
    EXPECT_TRUE(link->axis->visible()) << name;
    for (const ItemPtr& model : link->visualModels()) EXPECT_FALSE(model->visible()) << name;
  }
  // The palm's second visual is a basic shape and therefore one mesh item with one material; the
  // finger's second visual below is a model file.
  const auto sphere =
      std::dynamic_pointer_cast<GLMeshItem>(robot->get_link("palm")->visualModels()[1]);
  EXPECT_DOUBLE_EQ(sphere->getMaterial()->opacity, 0.5);
  const auto dome =
      std::dynamic_pointer_cast<GLModelItem>(robot->get_link("finger_left")->visualModels()[1]);
  // A model consists of several meshes with a material each, so the opacity has to reach every one
  // of them.
  for (const auto& mesh : dome->meshes) EXPECT_DOUBLE_EQ(mesh->getMaterial()->opacity, 0.5);

  // Axes hidden (the default): every model opaque, the file's alpha 0.5 gone.
  const Robot plain = load(kArm);
  const auto opaque =
      std::dynamic_pointer_cast<GLMeshItem>(plain->get_link("palm")->visualModels()[1]);
  EXPECT_DOUBLE_EQ(opaque->getMaterial()->opacity, 1.0);
  EXPECT_FALSE(plain->get_link("palm")->axis->visible());
  // None keeps the file's opacity and the hidden axes.
  const Robot kept = load(kArm, {.axis_visiable = std::nullopt});
  const auto file =
      std::dynamic_pointer_cast<GLMeshItem>(kept->get_link("palm")->visualModels()[1]);
  // 0.5 comes from the colour's alpha in the robot file here, not from the setting: the axes are
  // hidden, and the hidden default would have made it 1.0.
  EXPECT_DOUBLE_EQ(file->getMaterial()->opacity, 0.5);
  EXPECT_FALSE(kept->get_link("palm")->axis->visible());

  // set_link touches only the link named.
  kept->set_link("forearm", {.axis_visiable = true});
  EXPECT_TRUE(kept->get_link("forearm")->axis->visible());
  EXPECT_FALSE(kept->get_link("palm")->axis->visible());
  // Showing the forearm's axes does not reach the palm. Its opacity is still the one read from the
  // file.
  EXPECT_DOUBLE_EQ(file->getMaterial()->opacity, 0.5);
}

// --- joints -----------------------------------------------------------------------------

struct JointCase {
  const char* name;
  std::string type;
  // Unset for the fixed joint, which needs no axis.
  std::optional<std::array<double, 3>> axis;
  std::array<double, 2> limit;
  std::vector<double> values;  // set in turn
  // The value the joint holds at the end, after clipping and after NaN was passed over.
  double stored;
  Matrix4x4 pose;  // the child's transform after the last value (origin identity)
};

// Each case looks at both results of set_value, the stored number and the child's pose, because a
// value could be clipped in one and not in the other.
TEST(URDFJoint, ClipsMovesAndIgnoresNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Joint values and limits of turning joints are in radians, while fromAxisAndAngle takes
  // degrees, hence the factor rad2deg: 1.57 becomes about 89.95 degrees. A continuous joint may
  // pass a full turn, so 7 stays 7 instead of wrapping to about 0.72.
  const std::vector<JointCase> cases = {
      {"revolute clipped",
       "revolute",
       {{0, 0, 1}},
       {-1.57, 1.57},
       {3.0},
       1.57,
       Matrix4x4::fromAxisAndAngle(0, 0, 1, 1.57 * rad2deg)},
      {"NaN keeps value and pose",
       "revolute",
       {{0, 0, 1}},
       {-1, 1},
       {0.5, nan},
       0.5,
       Matrix4x4::fromAxisAndAngle(0, 0, 1, 0.5 * rad2deg)},
      {"continuous beyond a turn",
       "continuous",
       {{1, 0, 0}},
       {-1000, 1000},
       {7},
       7,
       Matrix4x4::fromAxisAndAngle(1, 0, 0, 7 * rad2deg)},
      {"continuous upper bound",
       "continuous",
       {{1, 0, 0}},
       {-1000, 1000},
       {1500},
       1000,
       Matrix4x4::fromAxisAndAngle(1, 0, 0, 1000 * rad2deg)},
      {"continuous lower bound",
       "continuous",
       {{1, 0, 0}},
       {-1000, 1000},
       {-1500},
       -1000,
       Matrix4x4::fromAxisAndAngle(1, 0, 0, -1000 * rad2deg)},
      {"fixed stays", "fixed", std::nullopt, {0, 0}, {2.0}, 0, Matrix4x4()},
      {"prismatic scaled axis",
       "prismatic",
       {{0, 0, 2}},
       {0, 0.5},
       {0.1},
       0.1,
       Matrix4x4::fromTranslation(0, 0, 0.2)},
      {"prismatic clipped",
       "prismatic",
       {{0, 0, 2}},
       {0, 0.5},
       {0.8},
       0.5,
       Matrix4x4::fromTranslation(0, 0, 1)},
      {"axis length does not scale turns",
       "revolute",
       {{0, 0, 2}},
       {-3, 3},
       {0.3},
       0.3,
       Matrix4x4::fromAxisAndAngle(0, 0, 1, 0.3 * rad2deg)},
      {"zero axis", "revolute", {{0, 0, 0}}, {-3, 3}, {0.3}, 0.3, Matrix4x4()},
      {"lower above upper gives upper",
       "revolute",
       {{0, 0, 1}},
       {1, -1},
       {0.2},
       -1,
       Matrix4x4::fromAxisAndAngle(0, 0, 1, -rad2deg)},
      {"infinity takes its bound",
       "prismatic",
       {{1, 0, 0}},
       {-0.25, 0.5},
       {-inf},
       -0.25,
       Matrix4x4::fromTranslation(-0.25, 0, 0)},
  };
  for (const JointCase& c : cases) {
    SCOPED_TRACE(c.name);
    // New links for each case: the joint reparents the child and writes its transform, and the
    // next case must not start from that pose.
    auto parent = GLGraphicsItem::create<GLLinkItem>({}, "p");
    auto child = GLGraphicsItem::create<GLLinkItem>({}, "c");
    Joint joint("j", parent, child, c.type, c.axis, c.limit);
    EXPECT_EQ(child->parentItem(), parent);
    // Sets the values one after another, so a case can show what a later one leaves alone: after
    // 0.5, NaN keeps 0.5.
    for (double v : c.values) joint.set_value(v);
    // Compared exactly, since a clipped value is the limit itself. The upper limit is applied
    // last: with limits 1 and -1, the value 0.2 is first raised to 1 and then cut to -1.
    EXPECT_EQ(joint.value(), c.stored);
    // The transform is relative to the parent link. A prismatic joint moves by value times axis
    // without normalising it: 0.1 along (0, 0, 2) gives 0.2, and 0.8 is first clipped to 0.5 and
    // then gives 1. Turning joints use the axis as a direction, and a zero axis gives no turn.
    expectNear(child->transform(), c.pose);
  }
}

TEST(URDFJoint, StartsClippedOrNaNAndFollowsItsOrigin) {
  auto parent = GLGraphicsItem::create<GLLinkItem>({}, "p");
  auto child = GLGraphicsItem::create<GLLinkItem>({}, "c");
  // No start value is given, so the joint starts from 0, which lies below its lower limit 0.5.
  Joint late("j", parent, child, "revolute", {{0, 0, 1}}, {{0.5, 1.0}});
  EXPECT_EQ(late.value(), 0.5) << "the default 0 is clipped into the limit";
  // The child is posed by the constructor already, with the clipped value; no call of set_value is
  // needed.
  expectNear(child->transform(), Matrix4x4::fromAxisAndAngle(0, 0, 1, 0.5 * rad2deg));

  const Matrix4x4 m = Matrix4x4::fromTranslation(1, 2, 3);
  // A new origin takes effect at once and keeps the joint's value.
  late.set_origin(m);
  // The origin stands on the left, so the child turns in place at (1, 2, 3). In the other order
  // the turn would swing that point about the parent's z axis.
  expectNear(child->transform(), m * Matrix4x4::fromAxisAndAngle(0, 0, 1, 0.5 * rad2deg));

  auto other = GLGraphicsItem::create<GLLinkItem>({}, "o");
  other->setTransform(Matrix4x4::fromTranslation(7, 0, 0));
  // The last two arguments are the origin, left unset, and the start value. NaN means that the
  // joint has no value yet.
  Joint undefined("n", parent, other, "prismatic", {{1, 0, 0}}, {{0, 1}}, std::nullopt,
                  std::numeric_limits<double>::quiet_NaN());
  EXPECT_TRUE(std::isnan(undefined.value()));
  // With a NaN start the child keeps the transform it came with, here the shift by 7, although it
  // already hangs under its new parent.
  expectNear(other->transform(), Matrix4x4::fromTranslation(7, 0, 0));
  undefined.set_value(0.25);
  // The first real value replaces the child's whole transform and is not added to it: the result
  // is 0.25 along x, not 7.25.
  expectNear(other->transform(), Matrix4x4::fromTranslation(0.25, 0, 0));
}

// A constructor that throws must leave both links as they were, so all checks have to come before
// the child is attached or moved.
TEST(URDFJoint, RefusalsChangeNothing) {
  auto a = GLGraphicsItem::create<GLLinkItem>({}, "a");
  auto b = GLGraphicsItem::create<GLLinkItem>({}, "b");
  // Puts b below a. The cases then ask for a below b, which would close a loop.
  Joint ab("ab", a, b, "fixed", std::nullopt, {{0, 0}});
  // Moved away from the identity on purpose: a refused joint that reset or overwrote the pose of b
  // would be seen.
  b->setTransform(Matrix4x4::fromTranslation(0, 1, 0));
  struct Refused {
    const char* name;
    std::shared_ptr<GLLinkItem> parent, child;
    std::string type;
    std::optional<std::array<double, 3>> axis;
    std::optional<std::array<double, 2>> limit;
    std::string message;
  };
  const std::vector<Refused> cases = {
      {"unknown type", b, a, "ball", {{0, 0, 1}}, {{0, 1}}, "joint 'j': unknown joint type 'ball'"},
      {"no limit", b, a, "revolute", {{0, 0, 1}}, std::nullopt, "joint 'j' has no limit"},
      {"no axis",
       b,
       a,
       "prismatic",
       std::nullopt,
       {{0, 1}},
       "joint 'j' of type 'prismatic' has no axis"},
      {"child is an ancestor",
       b,
       a,
       "fixed",
       std::nullopt,
       {{0, 0}},
       "joint 'j' would make link 'a' its own ancestor"},
      {"child is the parent",
       a,
       a,
       "fixed",
       std::nullopt,
       {{0, 0}},
       "joint 'j' would make link 'a' its own ancestor"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW_MSG(Joint("j", c.parent, c.child, c.type, c.axis, c.limit), std::invalid_argument,
                     c.message);
    // The link a stays a root through all cases, so each case starts from the same tree and their
    // order does not matter.
    EXPECT_EQ(a->parentItem(), nullptr);
    expectNear(a->transform(), Matrix4x4());
    expectNear(b->transform(), Matrix4x4::fromTranslation(0, 1, 0));
  }
}

// Positions and names cover different sets: a position counts the movable joints, a name reaches
// each joint of the robot. The limits in the error texts therefore speak of 5 joints, not 6.
TEST(URDFRobot, JointsByNameAndPosition) {
  const Robot robot = load(kArm);
  EXPECT_EQ(robot->get_joint(0)->name, "shoulder");
  EXPECT_EQ(robot->get_joint(-1)->name, "finger_right_joint") << "positions skip fixed joints";
  EXPECT_EQ(robot->get_joint("tool_joint")->type, "fixed") << "names reach fixed joints";
  EXPECT_THROW_MSG(robot->get_joint(5), std::out_of_range,
                   "joint index 5 is out of range (5 movable joints)");
  EXPECT_THROW_MSG(robot->get_joint(-6), std::out_of_range,
                   "joint index -6 is out of range (5 movable joints)");
  EXPECT_THROW_MSG(robot->get_joint("knee"), std::out_of_range, "no joint named 'knee'");
  // Setting a fixed joint is no error; its value simply stays 0.
  robot->set_joint("tool_joint", 3);
  EXPECT_EQ(robot->get_joint("tool_joint")->value(), 0.0);

  // A list shorter than the joints is allowed and sets the first ones.
  robot->set_joints(std::vector<double>{0.1, 0.2});
  EXPECT_EQ(robot->get_joint(0)->value(), 0.1);
  EXPECT_EQ(robot->get_joint(1)->value(), 0.2);
  EXPECT_EQ(robot->get_joint(2)->value(), 0.0) << "joints without a value keep theirs";
  // Seven values for five joints. The first five all lie within their limits, so they are stored
  // unchanged; the two nines at the end have no joint to go to.
  robot->set_joints(std::vector<double>{0.3, 0.3, 0.3, 0.05, 0.06, 9, 9});
  EXPECT_EQ(robot->get_joint(4)->value(), 0.06) << "extra values are ignored";

  // The attributes come back as variants, one for each joint and in joint order. With false as the
  // second argument the fixed joint is among them.
  const auto names = robot->get_joints_attr("name", false);
  ASSERT_EQ(names.size(), 6u);
  EXPECT_EQ(std::get<std::string>(names.back()), "tool_joint");
  const auto axes = robot->get_joints_attr("axis", false);
  EXPECT_EQ(std::get<std::vector<double>>(axes[2]), (std::vector<double>{1, 0, 0}));
  // A joint without an axis gives the empty alternative, so a reader of the list has to test for
  // it before taking the numbers out.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(axes.back()));
  const auto values = robot->get_joints_attr("value");
  // Entry 3 is the left finger, which got 0.05 from the longer list above.
  EXPECT_EQ(std::get<double>(values[3]), 0.05);
  // The child is handed out as the link item itself and not as its name: the shoulder's child is
  // upper_arm, the link at position 1.
  EXPECT_EQ(std::get<std::shared_ptr<GLLinkItem>>(robot->get_joints_attr("child")[0]),
            robot->get_link(1));
  EXPECT_THROW_MSG(robot->get_joints_attr("speed"), std::invalid_argument,
                   "'Joint' object has no attribute 'speed'");
}

// With seven links the valid positions run from -7 to 6. The values 7 and -8 are the first ones
// outside on either side.
TEST(URDFRobot, LinkLookUpFailures) {
  const Robot robot = load(kArm);
  EXPECT_THROW_MSG(robot->get_link(7), std::out_of_range, "link index 7 is out of range (7 links)");
  EXPECT_THROW_MSG(robot->get_link(-8), std::out_of_range,
                   "link index -8 is out of range (7 links)");
  EXPECT_THROW_MSG(robot->get_link("hand"), std::out_of_range, "no link named 'hand'");
  EXPECT_THROW_MSG(robot->get_link_tf("hand"), std::out_of_range, "no link named 'hand'");
  EXPECT_THROW_MSG(robot->set_link("hand", {.axis_visiable = true}), std::out_of_range,
                   "no link named 'hand'");
}

TEST(URDFRobot, AddedLinksCheckEverythingFirst) {
  const Robot robot = load(kArm);
  const auto links_before = robot->get_links_name();
  const std::size_t joints_before = robot->get_joints(false).size();
  // Built outside the robot with its axes already shown, so that a later check can tell whether
  // add_link overrides a link's own settings.
  auto camera = GLGraphicsItem::create<GLLinkItem>({}, "camera_link", std::vector<ItemPtr>{}, true);
  // A valid axis and limit for the cases that test something else, so that each case has just one
  // reason to be refused.
  const std::vector<double> axis{0, 0, 1};
  const std::vector<double> limit{-1, 1};
  struct Refused {
    const char* name;
    NameOrIndex parent;
    std::string type;
    std::vector<double> axis, limit;
    const char* message;
  };
  // Positions are counted as if the new link were already in the list: seven links plus the camera
  // make 8. That is why the text speaks of 8 links and why -1 as parent means the camera itself.
  const std::vector<Refused> refused = {
      {"axis of two", "palm", "revolute", {0, 1}, limit, "joint_axis needs 3 numbers, got 2"},
      {"limit of three", "palm", "revolute", axis, {0, 1, 2}, "joint_limit needs 2 numbers, got 3"},
      {"unknown type", "palm", "screw", axis, limit, "unknown joint type 'screw'"},
      {"unknown parent", "hand", "fixed", axis, limit, "no link named 'hand'"},
      {"parent beyond", 8, "fixed", axis, limit, "link index 8 is out of range (8 links)"},
      {"itself by name", "camera_link", "fixed", axis, limit,
       "joint 'cam' would make link 'camera_link' its own ancestor"},
      {"itself by position", -1, "fixed", axis, limit,
       "joint 'cam' would make link 'camera_link' its own ancestor"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    // The cases throw different types, out_of_range and invalid_argument among them, so the common
    // base is named and the message tells them apart.
    EXPECT_THROW_MSG(robot->add_link(camera, c.parent, "cam", c.type, c.axis, c.limit),
                     std::exception, c.message);
    // After each refusal the link list, the joint count and the camera's parent are unchanged. The
    // same camera can thus be used for the next case and be added for real further down.
    EXPECT_EQ(robot->get_links_name(), links_before);
    EXPECT_EQ(robot->get_joints(false).size(), joints_before);
    EXPECT_EQ(camera->parentItem(), nullptr);
  }
  // A link below the new one as parent: a cycle, refused.
  auto lens = GLGraphicsItem::create<GLLinkItem>({}, "lens");
  // Enters lens in the robot's list, so that it can be named as a parent below.
  robot->add_link(lens, "tool0", "lens_fix", "fixed", axis, limit);
  // This joint is made outside the robot and moves lens from tool0 to the camera, while the robot
  // still knows lens by name. Naming it as the camera's parent would now close a loop that the
  // robot's own joints do not show.
  Joint mount("mount", camera, lens, "fixed", std::nullopt, {{0, 0}});
  EXPECT_THROW_MSG(robot->add_link(camera, "lens", "cam", "fixed", axis, limit),
                   std::invalid_argument,
                   "joint 'cam' would make link 'camera_link' its own ancestor");
  // One more than at the start: lens was added, the camera was refused.
  EXPECT_EQ(robot->get_links_name().size(), links_before.size() + 1);

  const Matrix4x4 origin = Matrix4x4::fromTranslation(0, 0, 0.05);
  robot->add_link(camera, "palm", "cam", "revolute", axis, limit, origin);
  EXPECT_EQ(robot->get_links_name().back(), "camera_link");
  // The list without an argument leaves out lens_fix, which is fixed, so the camera's joint is the
  // last one.
  EXPECT_EQ(robot->get_joints().back()->name, "cam") << "the last movable joint";
  EXPECT_EQ(camera->parentItem(), robot->get_link("palm"));
  EXPECT_TRUE(camera->axis->visible()) << "its own settings stay";
  // The new joint stands at 0, which its limits -1 and 1 allow, so the origin is the whole offset
  // from the palm.
  expectNear(robot->get_link_tf("camera_link"), robot->get_link_tf("palm") * origin);

  // Replacing a link keeps its place; the position counts the new link.
  auto wrist_cam = GLGraphicsItem::create<GLLinkItem>({}, "tool0");
  // Both the link's name and the joint's name are already taken. Each replaces the entry of that
  // name and keeps its position, here 6 for the link.
  robot->add_link(wrist_cam, 3, "tool_joint", "fixed", axis, limit);
  EXPECT_EQ(robot->get_links_name()[6], "tool0");
  EXPECT_EQ(robot->get_link("tool0"), wrist_cam);
  EXPECT_EQ(robot->get_joint("tool_joint")->child, wrist_cam);
  // Two more than at the start, for lens_fix and cam. The second tool_joint took the place of the
  // first, and the joint mount was not entered in the robot.
  EXPECT_EQ(robot->get_joints(false).size(), joints_before + 2);
}

// --- origins and visuals ------------------------------------------------------------------

TEST(URDFOrigin, ParsesAndComposes) {
  // Angles are written in radians in the robot file and kept in degrees: 1.5707963267948966
  // becomes 90. An origin without xyz reads as three zeros.
  const RpyXyz quarter = parse_origin(std::string("0 0 1.5707963267948966"), std::nullopt);
  EXPECT_EQ(quarter.rpy, (std::vector<double>{0.0, 0.0, 90.0}));
  EXPECT_EQ(quarter.xyz, (std::vector<double>{0.0, 0.0, 0.0}));
  EXPECT_TRUE(apply(fromRpyXyz(quarter.rpy, quarter.xyz), 1, 0, 0)
                  .isApprox(Eigen::Vector3d(0, 1, 0), 1e-6));

  // Numbers may be separated by tabs as well as blanks, with more of them at both ends. 0.5
  // radians are 28.64788975654116 degrees.
  const RpyXyz tilted = parse_origin(std::string(" 0.5\t0 0 "), std::string("1 2 3"));
  EXPECT_DOUBLE_EQ(tilted.rpy[0], 28.64788975654116);
  const Matrix4x4 m = fromRpyXyz(tilted.rpy, tilted.xyz);
  EXPECT_TRUE(m.xyz().isApprox(Eigen::Vector3d(1, 2, 3), 1e-6)) << "the translation is not rotated";
  expectNear(m, Matrix4x4::fromTranslation(1, 2, 3) *
                    Matrix4x4::fromAxisAndAngle(1, 0, 0, 28.64788975654116));

  // yaw · pitch · roll, each about the fixed axes.
  const std::vector<double> rpy{10, 20, 30};
  // The fourth number is passed over; a fourth value is no error here, while the list of two below
  // is one.
  const std::vector<double> xyz{0, 0, 0, 99};
  // The rightmost factor acts on a point first: roll 10 about x, then pitch 20 about y, then yaw
  // 30 about z. Three different angles make any other order or a swapped pair show up.
  expectNear(fromRpyXyz(rpy, xyz), Matrix4x4::fromAxisAndAngle(0, 0, 1, 30) *
                                       Matrix4x4::fromAxisAndAngle(0, 1, 0, 20) *
                                       Matrix4x4::fromAxisAndAngle(1, 0, 0, 10));
  EXPECT_THROW_MSG(fromRpyXyz(std::vector<double>{1, 2}, xyz), std::out_of_range,
                   "list index out of range");
  // The message names the one word that is no number, not the whole attribute.
  EXPECT_THROW_MSG(parse_origin(std::string("1 2 x"), std::nullopt), std::invalid_argument,
                   "could not convert string to float: 'x'");
}

// One link with one visual; the visual's item or nullptr.
ItemPtr visualOf(const test::TempDir& dir, const std::string& visual,
                 URDFItemOptions options = {}) {
  // The default would hide the axes and with that make each model opaque, and an alpha of 0.5 in
  // the file could not be checked.
  options.axis_visiable = std::nullopt;  // keep the file's opacity
  const auto path = robotFile(dir, "<link name=\"l\">" + visual + "</link>");
  const Robot robot = load(path, std::move(options));
  const auto& models = robot->get_link("l")->visualModels();
  // The robot ends with this function. The returned pointer keeps the visual alive, so callers can
  // go on reading its mesh, material and transform.
  return models.empty() ? nullptr : models[0];
}

// Expects an item that is a GLMeshItem with a mesh; the result of the cast is used without a test.
// The result has one row for each vertex.
cv::Mat positions(const ItemPtr& item) {
  const auto mesh = std::dynamic_pointer_cast<GLMeshItem>(item)->mesh();
  // Cloned, because callers pass a temporary item: the mesh may be gone when the positions are
  // read.
  return mesh->_vertexes->data().clone();
}

TEST(URDFVisual, ShapesMaterialsAndPoses) {
  test::TempDir dir;
  // Box: centred, with its edge lengths.
  const cv::Mat box =
      positions(visualOf(dir, "<visual><geometry><box size='1 2 3'/></geometry></visual>"));
  double lo = 0, hi = 0;
  // The edges are 1, 2 and 3 along x, y and z, so the bounds are half of that: 0.5, 1 and 1.5 on
  // both sides of 0. Edges swapped between two axes would show.
  for (int axis = 0; axis < 3; ++axis) {
    cv::minMaxLoc(box.col(axis), &lo, &hi);
    EXPECT_FLOAT_EQ(lo, -0.5f * (axis + 1));
    EXPECT_FLOAT_EQ(hi, 0.5f * (axis + 1));
  }
  // Cylinder: centred on its length, 20 segments.
  const cv::Mat cyl = positions(
      visualOf(dir, "<visual><geometry><cylinder radius='0.5' length=' 2 '/></geometry></visual>"));
  // A length of 2 centred on the origin reaches from -1 to 1 along z. The blanks around the number
  // in the attribute do no harm.
  cv::minMaxLoc(cyl.col(2), &lo, &hi);
  EXPECT_FLOAT_EQ(lo, -1);
  EXPECT_FLOAT_EQ(hi, 1);
  // With 20 segments this is 40 + 40 + 2 = 82. The caps have rings of their own and do not share
  // the vertices of the side.
  EXPECT_EQ(cyl.rows, 2 * 20 + 2 * 20 + 2) << "two rings, two cap rings, two centres";
  // Sphere: unit normals.
  const auto sphere = std::dynamic_pointer_cast<GLMeshItem>(
      visualOf(dir, "<visual><geometry><sphere radius='2'/></geometry></visual>"));
  const cv::Mat normals = sphere->mesh()->_normals->data();
  // The radius is 2, so normals taken straight from the positions without scaling would have
  // length 2 and fail here.
  for (int r = 0; r < normals.rows; ++r) EXPECT_NEAR(cv::norm(normals.row(r)), 1.0, 1e-5);

  struct MaterialCase {
    const char* name;
    std::string material;
    Vector3 ambient, diffuse;
    double opacity;
  };
  // A given diffuse colour sets the ambient to 0.6 of it: 1 gives 0.6 and 255 gives 153, with no
  // cut at 1. A material without a colour starts from 0.7 and gets 0.42, whereas no material at
  // all gives 0.4. The fourth number is the opacity; a fifth is ignored.
  const std::vector<MaterialCase> materials = {
      {"none", "", Vector3(0.4, 0.4, 0.4), Vector3(0.7, 0.7, 0.7), 1},
      {"colour", "<material name='m'><color rgba='1 0 0 0.5 9'/></material>", Vector3(0.6, 0, 0),
       Vector3(1, 0, 0), 0.5},
      {"name only", "<material name='grey'/>", Vector3(0.42, 0.42, 0.42), Vector3(0.7, 0.7, 0.7),
       1},
      {"unclamped", "<material><color rgba='2 0 255 1'/></material>", Vector3(1.2, 0, 153),
       Vector3(2, 0, 255), 1},
  };
  for (const MaterialCase& c : materials) {
    SCOPED_TRACE(c.name);
    const auto item = std::dynamic_pointer_cast<GLMeshItem>(visualOf(
        dir, "<visual><geometry><box size='1 1 1'/></geometry>" + c.material + "</visual>"));
    const auto m = item->getMaterial();
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(m->ambient[i], c.ambient[i], 1e-6);
      EXPECT_NEAR(m->diffuse[i], c.diffuse[i], 1e-6);
    }
    EXPECT_DOUBLE_EQ(m->opacity, c.opacity);
    // Specular and shininess are the same in all cases: the material element does not change them.
    EXPECT_NEAR(m->specular[0], 0.2, 1e-6);
    EXPECT_DOUBLE_EQ(m->shininess, 10);
  }

  // Shape chosen by kind; nothing usable gives no visual.
  EXPECT_NE(
      std::dynamic_pointer_cast<GLMeshItem>(visualOf(
          dir, "<visual><geometry><sphere radius='1'/><box size='1 1 1'/></geometry></visual>")),
      nullptr);
  // The row count tells the shapes apart: a box has 6 faces of 2 triangles with 3 vertices each,
  // which makes 36. The sphere stands first in the file, so the choice does not follow the order
  // of the elements.
  EXPECT_EQ(
      positions(
          visualOf(dir,
                   "<visual><geometry><sphere radius='1'/><box size='1 1 1'/></geometry></visual>"))
          .rows,
      36);
  // An empty geometry and an unknown shape are no errors; the link is just left without a visual.
  // A visual with no geometry element at all is refused, as the table of broken files shows.
  EXPECT_EQ(visualOf(dir, "<visual><geometry/></visual>"), nullptr);
  EXPECT_EQ(visualOf(dir, "<visual><geometry><capsule radius='1' length='2'/></geometry></visual>"),
            nullptr);

  // Poses: none and empty are the identity; a mesh's scale does not move it.
  expectNear(visualOf(dir, "<visual><origin/><geometry><box size='1 1 1'/></geometry></visual>")
                 ->transform(),
             Matrix4x4());
  // The mesh stands after the sphere, so taking the first shape found would give the wrong item.
  const std::string mesh = fmt::format(
      "<visual><origin xyz='1 0 0'/><geometry><sphere radius='1'/><mesh filename='{}' scale='2 2 "
      "2'/></geometry></visual>",
      kDome.string());
  const ItemPtr model = visualOf(dir, mesh);
  EXPECT_NE(std::dynamic_pointer_cast<GLModelItem>(model), nullptr)
      << "a mesh wins over the other shapes";
  // The scale is applied to the mesh before the shift, which leaves it at x = 1. In the other
  // order the scale would double the shift to 2.
  expectNear(model->transform(),
             Matrix4x4::fromTranslation(1, 0, 0) * Matrix4x4::fromScale(2, 2, 2));
}

TEST(URDFVisual, MeshNamesAsRobotFilesWriteThem) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "pkgs" / "tavix_arm" / "meshes");
  fs::copy_file(kDome, dir.path() / "pkgs" / "tavix_arm" / "meshes" / "dome.obj");
  // The material file goes with this copy but not with the one in the folder with the blank, where
  // the mesh has to load without it.
  fs::copy_file(kDome.parent_path() / "vm_m2-dome.mtl",
                dir.path() / "pkgs" / "tavix_arm" / "meshes" / "vm_m2-dome.mtl");
  fs::create_directories(dir.path() / "sub dir");
  fs::copy_file(kDome, dir.path() / "sub dir" / "dome.obj");
  const auto meshVisual = [](const std::string& name) {
    return "<visual><geometry><mesh filename='" + name + "'/></geometry></visual>";
  };
  // The first folder does not exist, so the search has to go on to the next one instead of failing
  // there.
  const URDFItemOptions with_packages{
      .package_path = std::vector<fs::path>{dir.path() / "nowhere", dir.path() / "pkgs"}};
  EXPECT_NE(visualOf(dir, meshVisual("package://tavix_arm/meshes/dome.obj"), with_packages),
            nullptr);
  // A plain name is read from the robot file's own folder and may hold a blank as it is.
  EXPECT_NE(visualOf(dir, meshVisual("sub dir/dome.obj")), nullptr);
  // In a URI the blank is written as %20 and has to be decoded. The temporary path starts with a
  // slash, which makes three slashes after the scheme and thus an empty host.
  EXPECT_NE(visualOf(dir, meshVisual("file://" + (dir.path() / "sub%20dir" / "dome.obj").string())),
            nullptr);
  EXPECT_NE(visualOf(dir, meshVisual(kDome.string())), nullptr) << "absolute names stand";
  {
    // The search path comes from the environment as ROS tools read it.
    test::EnvGuard ros("ROS_PACKAGE_PATH",
                       (dir.path() / "nowhere").string() + ":" + (dir.path() / "pkgs").string());
    EXPECT_NE(visualOf(dir, meshVisual("package://tavix_arm/meshes/dome.obj")), nullptr);
  }
  {
    // The kit setting comes first: its package is the one found, even where
    // the environment's holds a package of the same name.
    fs::create_directories(dir.path() / "other" / "tavix_arm");
    // This package folder under "other" is empty, so the load can succeed only if the kit setting
    // is asked before the environment variable set on the next line.
    test::EnvGuard setting("TAVIX_ROS_PACKAGE_PATH", (dir.path() / "pkgs").string());
    test::EnvGuard ros("ROS_PACKAGE_PATH", (dir.path() / "other").string());
    EXPECT_NE(visualOf(dir, meshVisual("package://tavix_arm/meshes/dome.obj")), nullptr);
  }
  {
    // The kit setting ended with the block above, so the empty package is the first one found. The
    // missing file is then an error.
    test::EnvGuard ros("ROS_PACKAGE_PATH", (dir.path() / "other").string());
    EXPECT_THROW(visualOf(dir, meshVisual("package://tavix_arm/meshes/dome.obj")),
                 std::invalid_argument)
        << "a package found is not searched past for its file";
  }
}

// --- broken robot files ------------------------------------------------------------------

struct Broken {
  const char* name;
  std::string text;      // the file; "" writes an empty file
  std::string message;   // a part of the error's text
  // Set for the one case where the labels run out. The tables' other errors come from the file's
  // content and are std::invalid_argument.
  bool runtime = false;  // std::runtime_error instead of std::invalid_argument
};

std::string link(const std::string& name, const std::string& inside = "") {
  return "<link name='" + name + "'>" + inside + "</link>";
}

// The default extra carries an axis and a limit, so it suits each joint type; cases about a
// missing part pass their own text instead.
std::string joint(const std::string& name, const std::string& type, const std::string& parent,
                  const std::string& child,
                  const std::string& extra = "<axis xyz='0 0 1'/><limit lower='-1' upper='1'/>") {
  return "<joint name='" + name + "' type='" + type + "'><parent link='" + parent +
         "'/><child link='" + child + "'/>" + extra + "</joint>";
}

std::string mesh(const std::string& filename) {
  return "<visual><geometry><mesh filename='" + filename + "'/></geometry></visual>";
}

std::string robot(const std::string& body) {
  return "<?xml version='1.0'?>\n<robot name='r'>\n" + body + "\n</robot>\n";
}

// Each broken file has to fail as a whole. A half-built robot would show as a child of the parent
// or as a label still in use, so both are checked after each load.
TEST(URDFBroken, EachFailsWholeWithAClearError) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "robot" / "meshes");
  fs::copy_file(kDome, dir.path() / "outside.obj");
  // A copy inside the robot's folder, for the cases where a first link has to load before the
  // second one fails.
  fs::copy_file(kDome, dir.path() / "robot" / "meshes" / "ok.obj");
  // The name lies inside the robot's folder but the link leads out of it, so a check of the
  // written path alone would let it pass.
  fs::create_symlink(dir.path() / "outside.obj", dir.path() / "robot" / "meshes" / "link.obj");
  // The package exists but is empty: the cases about it must fail on the path they write, not on
  // an unknown package.
  fs::create_directories(dir.path() / "pkgs" / "arm");
  std::string many;
  // More links than there are labels, and each link takes at least one. The load fails in the
  // middle with many items already made, which all have to give their labels back.
  for (int i = 0; i < 1100; ++i) many += link("l" + std::to_string(i));
  // Loaded before the faulty link, so that there are items and labels to clean up when the error
  // comes.
  const std::string good_mesh = link("m", mesh("meshes/ok.obj"));

  // The messages are parts of the full text. Where a position is given it follows from the text:
  // two short links take 22 characters each, so a joint after them starts at column 45.
  const std::vector<Broken> cases = {
      {"malformed", "<robot>\n  <link name='a'>\n</robot>\n",
       "r.urdf:3:3: Start-end tags mismatch"},
      {"junk element after the root", robot(link("a")) + "<extra/>",
       "r.urdf:5:1: content after the root element"},
      {"junk text after the root", robot(link("a")) + "trailing", "content after the root element"},
      {"empty file", "", "r.urdf:1:1: no root element"},
      {"blanks and a comment only", " \n<!-- nothing -->\n", "r.urdf:3:1: no root element"},
      {"no link", robot(""), "No base link found"},
      {"link without name", robot("<link/>"), "r.urdf:3:1: <link> has no attribute 'name'"},
      {"joint without name", robot(link("a") + link("b") + "<joint type='fixed'/>"),
       "r.urdf:3:45: <joint> has no attribute 'name'"},
      {"joint without type",
       robot(link("a") + link("b") + "<joint name='j'><parent link='a'/></joint>"),
       "<joint> has no attribute 'type'"},
      {"unknown joint type", robot(link("a") + link("b") + joint("j", "ball", "a", "b")),
       "joint 'j' has the unknown type 'ball'"},
      {"no parent element",
       robot(link("a") + link("b") + "<joint name='j' type='fixed'><child link='b'/></joint>"),
       "<joint> has no <parent> element"},
      {"parent without link",
       robot(link("a") + link("b") +
             "<joint name='j' type='fixed'><parent/><child link='b'/></joint>"),
       "<parent> has no attribute 'link'"},
      {"unknown link", robot(link("a") + joint("j", "fixed", "a", "ghost")),
       "joint 'j' names the unknown link 'ghost'"},
      {"no axis",
       robot(link("a") + link("b") +
             joint("j", "revolute", "a", "b", "<limit lower='0' upper='1'/>")),
       "<joint> has no <axis> element"},
      {"axis without xyz",
       robot(link("a") + link("b") + joint("j", "prismatic", "a", "b", "<axis/><limit/>")),
       "<axis> has no attribute 'xyz'"},
      {"short axis",
       robot(link("a") + link("b") + joint("j", "continuous", "a", "b", "<axis xyz='0 1'/>")),
       "attribute 'xyz' of <axis> needs at least 3 numbers, got 2"},
      {"no limit",
       robot(link("a") + link("b") + joint("j", "revolute", "a", "b", "<axis xyz='0 0 1'/>")),
       "<joint> has no <limit> element"},
      {"bad limit",
       robot(link("a") + link("b") +
             joint("j", "revolute", "a", "b", "<axis xyz='0 0 1'/><limit upper='1 2'/>")),
       "attribute 'upper' of <limit>: could not convert string to float: '1 2'"},
      {"bad rpy", robot(link("a", "<visual><origin rpy='0 0 x'/><geometry/></visual>")),
       "attribute 'rpy' of <origin>: could not convert string to float: 'x'"},
      {"radius of two numbers",
       robot(
           link("a", "<visual><geometry><cylinder radius='1 2' length='1'/></geometry></visual>")),
       "could not convert string to float: '1 2'"},
      {"box of two", robot(link("a", "<visual><geometry><box size='1 2'/></geometry></visual>")),
       "attribute 'size' of <box> needs 3 numbers, got 2"},
      {"short colour",
       robot(link("a", "<visual><geometry/><material><color rgba='1 0 0'/></material></visual>")),
       "attribute 'rgba' of <color> needs at least 4 numbers, got 3"},
      {"no geometry", robot(link("a", "<visual/>")), "<visual> has no <geometry> element"},
      {"mesh without filename", robot(link("a", "<visual><geometry><mesh/></geometry></visual>")),
       "<mesh> has no attribute 'filename'"},
      {"escape upwards", robot(good_mesh + link("b", mesh("../outside.obj"))),
       "link 'b': mesh '../outside.obj' is refused: the path leaves the robot's folder"},
      {"escape through a link", robot(good_mesh + link("b", mesh("meshes/link.obj"))),
       "link 'b': mesh 'meshes/link.obj' is refused: the path leaves the robot's folder"},
      {"escape from a package",
       robot(good_mesh + link("b", mesh("package://arm/../../outside.obj"))),
       "is refused: the path leaves package 'arm'"},
      {"package not found", robot(good_mesh + link("b", mesh("package://hand/x.obj"))),
       "is refused: package 'hand' is not on the package search path"},
      {"package without path", robot(good_mesh + link("b", mesh("package://arm"))),
       "is refused: a package name needs the form package://NAME/path"},
      {"other scheme", robot(good_mesh + link("b", mesh("http://example.com/a.obj"))),
       "link 'b': mesh 'http://example.com/a.obj' is refused: the scheme 'http' is not supported"},
      {"remote file URI", robot(good_mesh + link("b", mesh("file://host/a.obj"))),
       "is refused: a file URI names a local absolute path"},
      {"missing mesh", robot(good_mesh + link("b", mesh("meshes/none.obj"))),
       "link 'b': mesh 'meshes/none.obj' cannot be loaded:"},
      {"cycle",
       robot(link("root") + link("a") + link("b") + joint("ra", "fixed", "root", "a") +
             joint("ab", "fixed", "a", "b") + joint("ba", "fixed", "b", "a")),
       "joint 'ba' would make link 'a' its own ancestor"},
      {"self joint", robot(link("a") + joint("aa", "fixed", "a", "a")),
       "joint 'aa' would make link 'a' its own ancestor"},
      {"more links than labels", robot(many), "No more numbers available", true},
  };
  // One search path for the whole table, so the result does not depend on the environment the
  // tests run in.
  const URDFItemOptions options{.package_path = std::vector<fs::path>{dir.path() / "pkgs"}};
  for (const Broken& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.write("robot/r.urdf", c.text);
    auto parent = GLGraphicsItem::create<GLGraphicsItem>();
    // Read after the parent is made and while it lives on. The probe item ends at once and returns
    // its label, so the same number must come out again after the failed load.
    const int label = nextLabel();
    try {
      load(file, options, parent);
      ADD_FAILURE() << "loaded";
    } catch (const std::invalid_argument& e) {
      // The two types are not related by inheritance, so the handler that is reached tells the
      // kind of error, and the flag must agree with it.
      EXPECT_FALSE(c.runtime) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(c.runtime) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    // The robot joins its parent as the last step of a successful load, so a failed one leaves no
    // child behind.
    EXPECT_TRUE(parent->childItems().empty());
    EXPECT_EQ(nextLabel(), label) << "every label is given back";
  }
}

// A mesh that is a pipe, a device or a folder fails the robot at once with
// the reader's reason: the load never waits on a pipe.
TEST(URDFBroken, AMeshThatIsNoRegularFileFailsAtOnce) {
  test::TempDir dir;
  const fs::path meshes = dir.path() / "robot" / "meshes";
  // A folder with the ending of a mesh file: the name alone gives no hint that it cannot be read.
  fs::create_directories(meshes / "ordner.obj");
  // Nothing writes to this pipe. Opening it for reading in the usual blocking way would wait for a
  // writer that does not come.
  ASSERT_EQ(::mkfifo((meshes / "röhre.obj").c_str(), 0600), 0);
  const std::string good_mesh = link("m", mesh("meshes/ok.obj"));
  fs::copy_file(kDome, meshes / "ok.obj");
  // The pipe's message stops at the opening quote, because the path after it contains the
  // temporary folder. /dev/zero is an absolute name and may lie outside the robot's folder, so it
  // is refused for its kind; reading it would have no end.
  const std::pair<std::string, std::string> cases[] = {
      {"meshes/röhre.obj", "cannot be loaded: [Errno 22] Invalid argument: '"},
      {"/dev/zero", "cannot be loaded: [Errno 22] Invalid argument: '/dev/zero'"},
      {"meshes/ordner.obj", "cannot be loaded: Unable to open file"},
  };
  // The loads run under a watchdog, so that one that does block on the pipe ends as a failed test
  // and does not hold up the whole run.
  test::withWatchdog(meshes, [&] {
    for (const auto& [name, message] : cases) {
      SCOPED_TRACE(name);
      const fs::path file = dir.write("robot/r.urdf", robot(good_mesh + link("b", mesh(name))));
      try {
        load(file);
        ADD_FAILURE() << "loaded";
      } catch (const std::invalid_argument& e) {
        // The reader's reason is put behind the link and the mesh name, so the user learns which
        // element of the robot file to look at.
        EXPECT_NE(std::string(e.what()).find("link 'b': mesh '" + name + "' " + message),
                  std::string::npos)
            << e.what();
      }
    }
  });
}

TEST(URDFBroken, ParseErrorsPointIntoTheFile) {
  test::TempDir dir;
  const fs::path file =
      dir.write("机械臂/臂.urdf", "<robot>\n  <link name='机械'>\n    <visual>\n</robot>");
  try {
    load(file);
    ADD_FAILURE() << "loaded";
  } catch (const URDFParseError& e) {
    EXPECT_EQ(e.line(), 4u);
    // Column 3 is the tag's name, just behind the two characters that open a closing tag.
    EXPECT_EQ(e.column(), 3u);
    // A find from the end limited to position 0 tests for a prefix: the message has to begin with
    // the file's path, the line and the column.
    EXPECT_EQ(std::string(e.what()).rfind(file.string() + ":4:3: ", 0), 0u) << e.what();
  }
  // The missing file and the folder without its robot: the file system's error.
  EXPECT_THROW(load(dir.path() / "arm.urdf"), utils::OSError);
  // The name has a dot like a file with an ending, yet it is a folder. The error must therefore
  // name the arm.urdf expected inside and not the folder.
  fs::create_directories(dir.path() / "arm.old");
  try {
    load(dir.path() / "arm.old");
    ADD_FAILURE() << "loaded";
  } catch (const utils::OSError& e) {
    EXPECT_NE(std::string(e.what()).find((dir.path() / "arm.old" / "arm.urdf").string()),
              std::string::npos)
        << e.what();
  }
  // A limit without bounds reads 0 for them, as URDF defines it.
  const fs::path bounds =
      robotFile(dir, link("a") + link("b") +
                         joint("j", "revolute", "a", "b", "<axis xyz='0 0 1'/><limit upper='1'/>"));
  const Robot robot = load(bounds);
  // The lower bound is absent and reads 0, the upper one is 1.
  EXPECT_EQ(robot->get_joint("j")->limit, (std::array<double, 2>{0, 1}));
  // The absent bound is a real limit and not an open end: -5 is clipped to 0.
  robot->set_joint(0, -5);
  EXPECT_EQ(robot->get_joint(0)->value(), 0.0);
}

TEST(URDFRobot, SmallTreesAndDuplicates) {
  test::TempDir dir;
  const Robot lone = load(robotFile(dir, link("only")));
  EXPECT_EQ(lone->base_link->name, "only");
  test::StdoutCapture out;
  lone->print_links();
  lone->print_joints();
  // The link listing is the path, the one link and an empty line. Without joints the other listing
  // is a single line break, which makes the third one at the end.
  EXPECT_EQ(out.text(), (dir.path() / "r.urdf").string() + "\n only\n\n\n");

  // Two roots: the first is the base; the second is found but not drawn.
  const Robot two = load(robotFile(dir, link("first") + link("second")));
  EXPECT_EQ(two->base_link->name, "first");
  EXPECT_EQ(two->get_link("second")->parentItem(), nullptr);
  // A link outside the drawn tree still has a transform, here the identity, and asking for it is
  // no error.
  expectNear(two->get_link_tf("second"), Matrix4x4());

  // A later element of the same name replaces the earlier in its place.
  const Robot dup =
      load(robotFile(dir, link("a", "<visual><geometry><box size='1 1 1'/></geometry></visual>") +
                              link("b") + link("a") + joint("j", "fixed", "b", "a")));
  // The second a keeps position 0, but its content is new: the box of the first one is gone.
  EXPECT_EQ(dup->get_links_name(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(dup->get_link("a")->visualModels().empty());
  // The base is the first link without a parent, not the first in the list: the joint puts a below
  // b, so b is the root.
  EXPECT_EQ(dup->base_link->name, "b");

  // A link two joints name as child hangs under the later parent.
  const Robot twice =
      load(robotFile(dir, link("a") + link("b") + link("c") + joint("ac", "fixed", "a", "c") +
                              joint("bc", "fixed", "b", "c") + joint("ab", "fixed", "a", "b")));
  // The joints are handled in file order: c goes below a first and is then moved below b. The last
  // joint puts b below a, which closes no loop.
  EXPECT_EQ(twice->get_link("c")->parentItem(), twice->get_link("b"));
}

TEST(URDFLink, ChildrenAndSettings) {
  auto lonely = GLGraphicsItem::create<GLLinkItem>();
  // A link makes its own axis item and holds it as its first child, even when it has neither a
  // name nor visuals.
  ASSERT_EQ(lonely->childItems().size(), 1u);
  EXPECT_EQ(lonely->childItems()[0], lonely->axis);
  EXPECT_FALSE(lonely->axis->visible());
  EXPECT_TRUE(lonely->childLinks().empty());
  lonely->set_data({.axis_visiable = true});
  EXPECT_TRUE(lonely->axis->visible());

  std::vector<ItemPtr> models;
  for (int i = 0; i < 3; ++i) {
    auto item = GLGraphicsItem::create<GLMeshItem>();
    // An opacity that differs from both 0.5 and 1.0, so each change made by a setting can be told
    // from the start value.
    item->setMaterialData({.opacity = 0.3});
    models.push_back(item);
  }
  auto link = GLGraphicsItem::create<GLLinkItem>({}, "l", models);
  EXPECT_EQ(link->visualModels(), models);
  // The axis is the first child, so the comparison starts at the second one. The visuals follow in
  // the order given.
  EXPECT_EQ(std::vector<ItemPtr>(link->childItems().begin() + 1, link->childItems().end()), models);
  // The list of visuals takes the model a second time and grows to 4, while the children stay the
  // axis and three models, also 4.
  link->add_visual_model(models[0]);
  EXPECT_EQ(link->visualModels().size(), 4u);
  EXPECT_EQ(link->childItems().size(), 4u) << "a child already there stays once";

  auto b = GLGraphicsItem::create<GLLinkItem>({}, "B");
  auto a = GLGraphicsItem::create<GLLinkItem>({}, "A");
  // B is joined before A, so the list of child links shows the order of joining and not that of
  // the names.
  Joint jb("jb", link, b, "fixed", std::nullopt, {{0, 0}});
  Joint ja("ja", link, a, "fixed", std::nullopt, {{0, 0}});
  EXPECT_EQ(link->childLinks(), (std::vector<std::shared_ptr<GLLinkItem>>{b, a}));

  // An empty set of options leaves a link untouched, so the opacity stays 0.3. This differs from
  // loading a robot, where the default hides the axes and makes the models opaque.
  link->set_data({});
  EXPECT_DOUBLE_EQ(std::dynamic_pointer_cast<GLMeshItem>(models[1])->getMaterial()->opacity, 0.3);
  // Hiding the axes sets the opacity to 1.0 and does not bring back the 0.3 from before: the
  // earlier value is not remembered.
  link->set_data({.axis_visiable = false, .visual_visiable = false});
  for (const ItemPtr& m : models) {
    EXPECT_DOUBLE_EQ(std::dynamic_pointer_cast<GLMeshItem>(m)->getMaterial()->opacity, 1.0);
    EXPECT_FALSE(m->visible());
  }
  EXPECT_TRUE(b->visible()) << "child links are not touched";

  // An item without a material cannot be made translucent: the models before
  // it have their new opacity.
  auto plain = GLGraphicsItem::create<GLGraphicsItem>();
  link->add_visual_model(plain);
  EXPECT_THROW(link->set_data({.axis_visiable = true}), std::invalid_argument);
  // The item without a material is the last visual, so the three meshes before it have already
  // gone from 1.0 to 0.5. The change is not rolled back when the error comes.
  EXPECT_DOUBLE_EQ(std::dynamic_pointer_cast<GLMeshItem>(models[2])->getMaterial()->opacity, 0.5);
  // The axis is switched before the models are gone through, so it stays visible after the error.
  EXPECT_TRUE(link->axis->visible());
}

}  // namespace
}  // namespace tavixsdk::vistane::items
