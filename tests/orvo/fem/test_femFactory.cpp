#include "tavixsdk/orvo/fem/fem.h"
#include "tavixsdk/settings.h"
#include "tavixsdk/tavixInterface/sensorEnum.h"
#include "tests/orvo/fem/fem_fixture.h"

namespace tavixsdk::orvo::fem {
namespace {

using test::trackerGrid;

enum class Kind { Dome, Wedge, Finger, Refused };

TEST(FemFactory, ChoosesByTheSensorTypesName) {
  struct Case {
    const char* name;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"Orvo", Kind::Dome},         {"OrvoB", Kind::Dome},        {"Quillon", Kind::Wedge},
      {"Finger", Kind::Finger},     {"MyFingerTip", Kind::Finger}, {"OrvoFinger", Kind::Finger},
      {"finger", Kind::Refused},    {"orvo", Kind::Refused},      {"OrvoC", Kind::Refused},
      {"Quill", Kind::Refused},     {"Orvo ", Kind::Refused},     {"Fingér", Kind::Refused},
  };
  // Sensor types as the kit makes them: one member per model file.
  tavixsdk::test::TempDir models;
  for (const auto& c : cases) models.write(c.name, "{}");
  const auto types = tavixInterface::SensorTypes::fromDirectory(models.path());
  const cv::Mat grid = trackerGrid();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const tavixInterface::SensorType type = types.fromName(c.name);
    if (c.kind == Kind::Refused) {
      EXPECT_THROW_MSG(FemModel::create(type, grid, {400, 700}), std::invalid_argument,
                       std::string("Not supported sensor type: ") + c.name);
      continue;
    }
    const std::unique_ptr<FemModel> m = FemModel::create(type, grid, {400, 700});
    ASSERT_NE(m, nullptr);
    switch (c.kind) {
      case Kind::Dome:
        EXPECT_NE(dynamic_cast<OrvoFemModel*>(m.get()), nullptr);
        EXPECT_EQ(m->mm_per_pix_uv(), MmPerPix(0.05, 0.05));
        break;
      case Kind::Wedge:
        EXPECT_NE(dynamic_cast<WedgeFemModel*>(m.get()), nullptr);
        break;
      default:
        ASSERT_NE(dynamic_cast<FingerFemModel*>(m.get()), nullptr);
        EXPECT_EQ(dynamic_cast<FingerFemModel*>(m.get())->fem_path(),
                  PROJ_DIR() / "orvo" / "assets" / "init_gel_depth.npy");
        break;
    }
    // The tracker's 26 x 14 grid in the marker configuration's frame.
    EXPECT_EQ(m->marker_xyz_init().size(), cv::Size(14, 26));
    EXPECT_EQ(m->width_pix(), 400);
    EXPECT_EQ(m->height_pix(), 700);
  }
  // "OrvoB" builds the dome model on the dome's file: the same model.
  const auto a = FemModel::create("Orvo", grid, {400, 700});
  const auto b = FemModel::create("OrvoB", grid, {400, 700});
  EXPECT_EQ(cv::norm(a->top_xyz(), b->top_xyz(), cv::NORM_INF), 0.0);
  EXPECT_THROW_MSG(FemModel::create("", grid, {400, 700}), std::invalid_argument, "Not supported sensor type: ");
}

TEST(FemFactory, TheShippedSensorTypes) {
  // Every model file the kit ships has a force model.
  const auto& types = tavixInterface::sensorTypes();
  ASSERT_FALSE(types.members().empty());
  for (const auto& t : types.members()) {
    SCOPED_TRACE(t.name());
    EXPECT_NO_THROW(FemModel::create(t, trackerGrid(), {400, 700}));
  }
}

TEST(FemFactory, ConstructorErrorsPassThrough) {
  // A grid that is no lattice reaches the caller with the constructor's own
  // error, whichever model is built.
  cv::Mat grid = trackerGrid().clone();
  std::swap(grid.at<cv::Vec2i>(0, 0), grid.at<cv::Vec2i>(0, 1));
  for (const char* name : {"Orvo", "Quillon", "Finger"}) {
    EXPECT_THROW(FemModel::create(name, grid, {400, 700}), std::invalid_argument) << name;
  }
}

}  // namespace
}  // namespace tavixsdk::orvo::fem
