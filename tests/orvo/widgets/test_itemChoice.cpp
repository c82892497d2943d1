// Which sensor item the viewer picks for a sensor type, and where it puts it.

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavixsdk/orvo/items/GLFingerTipItem.h"
#include "tavixsdk/orvo/items/GLOrvoItem.h"
#include "tavixsdk/orvo/items/GLWedgeSensorItem.h"
#include "tavixsdk/orvo/widgets/detail/sensorItemOps.h"
#include "tavixsdk/tavixInterface/enums.h"
#include "tests/orvo/widgets/viewer_test.h"
#include "tests/support/support.h"

namespace tavixsdk::test {
namespace {

using orvo::widgets::detail::ItemKind;
using orvo::widgets::detail::itemKindFor;
using orvo::widgets::detail::makeSensorItem;
using tavixInterface::SensorTypes;

// A model directory holding one empty file per name: the enumeration only
// lists names.
SensorTypes typesOf(const TempDir& dir, const std::vector<std::string>& names) {
  for (const auto& n : names) dir.write(n, "");
  return SensorTypes::fromDirectory(dir.path());
}

struct KindCase {
  const char* type;
  ItemKind kind;
};

// "OrvoB" contains "Orvo" and still gets DomeB, so the dome types are told apart by whole value.
// "XFingerY" and "Fingers" get FingerTip because they contain "Finger". "Other" is listed but has
// no case here, as it matches nothing.
TEST(ItemChoice, EachTypeGetsItsItem) {
  TempDir dir;
  const SensorTypes types = typesOf(dir, {"Orvo", "OrvoB", "Quillon", "Finger", "XFingerY", "Fingers", "Other"});
  const KindCase cases[] = {
      {"Orvo", ItemKind::Dome},          {"Quillon", ItemKind::Wedge},
      {"OrvoB", ItemKind::DomeB},        {"Finger", ItemKind::FingerTip},
      {"XFingerY", ItemKind::FingerTip}, {"Fingers", ItemKind::FingerTip},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(itemKindFor(types.fromName(c.type), types), c.kind);
  }
}

TEST(ItemChoice, NoMatchNamesThePrintedType) {
  TempDir dir;
  // "finger" joins the directory as a member in its own right, so fromName can resolve it and the
  // failure comes from itemKindFor, not from the lookup.
  const SensorTypes types = typesOf(dir, {"Orvo", "OrvoB", "Quillon", "Finger", "Other", "finger"});
  EXPECT_THROW_MSG(itemKindFor(types.fromName("Other"), types), std::runtime_error,
                   "No sensor type SensorType.Other!");
  // The substring test is case-sensitive.
  EXPECT_THROW_MSG(itemKindFor(types.fromName("finger"), types), std::runtime_error,
                   "No sensor type SensorType.finger!");
}

TEST(ItemChoice, MissingMemberFailsOnlyWhenItsTestIsReached) {
  TempDir dir;
  // No Quillon: the second test cannot be made.
  const SensorTypes types = typesOf(dir, {"Orvo", "OrvoB", "Finger", "XFingerY"});
  // The tests run in a fixed order and each looks up its member only when reached. Orvo is settled
  // before Quillon is needed, while XFingerY gets as far as the Quillon test and fails there,
  // although Finger exists.
  EXPECT_EQ(itemKindFor(types.fromName("Orvo"), types), ItemKind::Dome);
  EXPECT_THROW_MSG(itemKindFor(types.fromName("XFingerY"), types), std::out_of_range,
                   "'Quillon' is not a member of SensorType");
  TempDir no_finger;
  const SensorTypes without = typesOf(no_finger, {"Orvo", "OrvoB", "Quillon", "XFingerY"});
  // OrvoB is settled before the Finger test, so a directory without Finger still serves it. Only a
  // type that falls through the first three tests needs that member.
  EXPECT_EQ(itemKindFor(without.fromName("OrvoB"), without), ItemKind::DomeB);
  EXPECT_THROW_MSG(itemKindFor(without.fromName("XFingerY"), without), std::out_of_range,
                   "'Finger' is not a member of SensorType");
}

class Placements : public ::testing::Test {
 protected:
  std::shared_ptr<vistane::items::PointLight> light =
      vistane::GLGraphicsItem::create<vistane::items::PointLight>({});
};

TEST_F(Placements, ModelMatricesAreThePartsProducts) {
  const Eigen::Vector3d X(1, 0, 0), Y(0, 1, 0), Z(0, 0, 1);
  const std::vector<std::shared_ptr<vistane::items::PointLight>> lights{light};
  using vistane::GLGraphicsItem;
  // M0: the transform each class gives itself, read from a bare item.
  const Eigen::Matrix4d dome0 = GLGraphicsItem::create<orvo::OrvoSensorItem>({}, lights)->transform().matrix44();
  // Reading M0 from a bare item keeps the expected products free of each class's own transform: a
  // change to that transform moves both sides alike, and only a change of placement fails the
  // test.
  const Eigen::Matrix4d wedge0 =
      GLGraphicsItem::create<orvo::GLWedgeSensorItem>({}, lights)->transform().matrix44();
  const Eigen::Matrix4d finger0 =
      GLGraphicsItem::create<orvo::GLFingerTipItem>({}, lights)->transform().matrix44();

  struct Case {
    ItemKind kind;
    Eigen::Matrix4d want;
  };
  // The products apply from right to left. The dome takes its own transform, then the 22 degree
  // turn about y, then the shift of 1.3 along z. S(1.5) stands to the right of finger0, so it
  // scales the fingertip in its own coordinates and leaves the shift of 1.6 unscaled.
  const Case cases[] = {
      {ItemKind::Dome, T(0, 0, 1.3) * R(22, Y) * dome0},
      {ItemKind::Wedge, T(1, 0, 2) * R(90, Z) * R(90, X) * wedge0},
      {ItemKind::DomeB, dome0},
      {ItemKind::FingerTip, T(0, 0, 1.6) * R(90, Y) * R(90, Z) * finger0 * S(1.5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    const auto item = makeSensorItem(c.kind, light);
    expectNear(item->transform().matrix44(), c.want);
  }
}

TEST_F(Placements, WrappersOfferWhatTheClassHas) {
  using orvo::widgets::detail::wrapItem;
  // wrapItem needs the kind and the item to agree, so both calls name the same kind. An operation
  // the class lacks is reported when it is called, not when the wrapper is made.
  const auto finger = wrapItem(ItemKind::FingerTip, makeSensorItem(ItemKind::FingerTip, light));
  EXPECT_THROW_MSG(finger->get_3d_marker(cv::Mat(1, 2, CV_64F, cv::Scalar(0.5))), std::logic_error,
                   "'GLFingerTipItem' object has no attribute 'get_3d_marker'");
  const auto wedge = wrapItem(ItemKind::Wedge, makeSensorItem(ItemKind::Wedge, light));
  EXPECT_THROW_MSG(wedge->process_force_for_show(cv::Mat(35, 20, CV_64FC3, cv::Scalar(0))), std::logic_error,
                   "'GLWedgeSensorItem' object has no attribute 'process_force_for_show'");
  // One u, v pair gives one x, y, z point, hence three elements.
  EXPECT_EQ(wedge->get_3d_marker(cv::Mat(1, 2, CV_64F, cv::Scalar(0.5))).total(), 3u);
  // A wrapper of another class than its kind's is refused.
  EXPECT_THROW(wrapItem(ItemKind::Dome, makeSensorItem(ItemKind::Wedge, light)), std::logic_error);
}

TEST_F(Placements, ItemClassAndTextureFollowTheKind) {
  // The cast gives null for an item of another class. ASSERT_TRUE then ends the test before the
  // pointer is used.
  const auto dome = std::dynamic_pointer_cast<orvo::OrvoSensorItem>(makeSensorItem(ItemKind::Dome, light));
  ASSERT_TRUE(dome);
  EXPECT_FALSE(dome->_has1DTexture());
  // Both dome kinds share one class, so the cast cannot tell them apart; the 1D texture does.
  const auto domeB = std::dynamic_pointer_cast<orvo::OrvoSensorItem>(makeSensorItem(ItemKind::DomeB, light));
  ASSERT_TRUE(domeB);
  EXPECT_TRUE(domeB->_has1DTexture());
  EXPECT_TRUE(std::dynamic_pointer_cast<orvo::GLWedgeSensorItem>(makeSensorItem(ItemKind::Wedge, light)));
  EXPECT_TRUE(std::dynamic_pointer_cast<orvo::GLFingerTipItem>(makeSensorItem(ItemKind::FingerTip, light)));
}

}  // namespace
}  // namespace tavixsdk::test
