// The force and geometry nodes on the real dome model and its data.

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <string>
#include <vector>

#include "tavixsdk/tavixInterface/graph/dataProcessor.h"
#include "tavixsdk/utils/warnings.h"
#include "tests/tavixInterface/graph/fakes.h"

namespace tavixsdk::tavixInterface {
namespace {

using OT = OutputType;
using test::FakeSensor;

cv::Mat greyFrame() { return cv::Mat(481, 643, CV_8UC3, cv::Scalar(150, 160, 170)); }

// Returns the concrete SplitDAGRunner, which lets tests call node methods such as _cal_force
// directly. The runner is built from a weak pointer, so each test keeps its own sensor alive while
// it makes requests.
struct ForceSplit : DAGBase {
  static std::shared_ptr<SplitDAGRunner> make(const std::shared_ptr<GraphSensor>& sensor) {
    return DAGBase::build<SplitDAGRunner>(std::weak_ptr<GraphSensor>(sensor));
  }
};

TEST(ForceNodes, EveryOutputOnceAndTheFirstForceIsZero) {
  auto sensor = std::make_shared<FakeSensor>();
  sensor->camera->push(greyFrame());
  auto runner = ForceSplit::make(sensor);
  const std::vector<OT> all = runner->requestableTypes();
  GraphCache cache;
  const auto values = runner->selectSensorInfoList(all, &cache);
  ASSERT_EQ(values.size(), all.size());
  // Many of the requested outputs depend on the same marker and depth results. One call each,
  // counted from the sensor's creation, shows that building the runner makes none and that the
  // request shares them through the cache.
  EXPECT_EQ(sensor->engine->marker_calls, 1);
  EXPECT_EQ(sensor->engine->depth_calls, 1);
  // The first force evaluation took the reference displacement: no force.
  EXPECT_EQ(cv::norm(cache.mat(OT::Force), cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(cache.mat(OT::Mesh3DFlow), cv::NORM_INF), 0.0);
  EXPECT_TRUE(sensor->fem().disp_init().has_value());
  // Shapes: 35 x 20 x 3 mesh, 26 x 14 x 3 markers, six resultant values.
  EXPECT_EQ(cache.mat(OT::Force).size(), cv::Size(20, 35));
  EXPECT_EQ(cache.mat(OT::Force).channels(), 3);
  // cv::Size is width first, so 26 rows by 14 columns reads as (14, 26).
  EXPECT_EQ(cache.mat(OT::Marker3D).size(), cv::Size(14, 26));
  EXPECT_EQ(cache.at(OT::ForceResultant).asArray().shape(), std::vector<std::int64_t>{6});
  // The init entries are the models' own arrays.
  EXPECT_EQ(cache.mat(OT::Mesh3DInit).data, sensor->fem().top_xyz().data);
  EXPECT_EQ(cache.mat(OT::Marker3DInit).data, sensor->fem().marker_xyz_init().data);
  EXPECT_EQ(cache.mat(OT::Marker2DInit).data, sensor->tracker.grid_init().data);
  // Marker3D = rest positions + Marker3DFlow.
  cv::Mat sum;
  // The output depth is given because cv::add refuses inputs of different element types without
  // one.
  cv::add(sensor->fem().marker_xyz_init(), cache.mat(OT::Marker3DFlow), sum, cv::noArray(),
          CV_64F);
  cv::Mat marker3d;
  cache.mat(OT::Marker3D).convertTo(marker3d, CV_64F);
  EXPECT_LE(cv::norm(sum, marker3d, cv::NORM_INF), 1e-9);
}

TEST(ForceNodes, AMovedGridGivesForceAgainstTheReference) {
  auto sensor = std::make_shared<FakeSensor>();
  sensor->camera->push(greyFrame());
  auto runner = ForceSplit::make(sensor);
  sensor->engine->flow_x = 0.0f;
  sensor->engine->flow_y = 0.0f;
  // This request must come before the flow changes. The first force evaluation fixes the reference
  // displacement, so starting with the moved grid would make that the reference and the force
  // below zero.
  runner->selectSensorInfo({OT::Force});  // reference displacement
  sensor->engine->flow_x = 0.05f;         // 3 px along x
  const cv::Mat force = runner->selectSensorInfo({OT::Force}).toMat();
  EXPECT_GT(cv::norm(force, cv::NORM_INF), 0.0);
  const cv::Vec6d resultant = sensor->fem().get_force_resultant(force);
  GraphCache cache;
  // A fresh cache makes the runner compute the force again from the same flow. It matches the
  // resultant of the earlier force only if the reference displacement stayed as it was.
  runner->selectSensorInfo({OT::ForceResultant}, &cache);
  const cv::Mat r = cache.mat(OT::ForceResultant);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(r.at<double>(i), resultant[i], 1e-9) << i;
}


// Records the warnings raised during its lifetime, in order, with texts and lines at matching
// indices. The handler holds a pointer to this object, so it must stay where it was built.
class WarningRecorder {
 public:
  WarningRecorder() {
    previous_ = utils::setWarningHandler(
        [this](utils::WarningCategory, const std::string& text, const std::source_location& where) {
          texts.push_back(text);
          lines.push_back(where.line());
        });
  }
  // Puts the earlier handler back; otherwise a later warning would write through a pointer to a
  // destroyed object.
  ~WarningRecorder() { utils::setWarningHandler(std::move(previous_)); }
  std::vector<std::string> texts;
  std::vector<unsigned> lines;

 private:
  utils::WarningHandler previous_;
};

TEST(ForceNodes, DeprecatedFullSolveWarnsAtTheCallerThenOverwrites) {
  auto sensor = std::make_shared<FakeSensor>();
  sensor->camera->push(greyFrame());
  auto runner = ForceSplit::make(sensor);
  runner->selectSensorInfo({OT::Mesh3D});  // reference displacement
  sensor->engine->flow_x = 0.05f;
  GraphCache cache;
  runner->selectSensorInfo({OT::Force, OT::Mesh3D}, &cache);
  // This header keeps the approximate force array alive after the entry is replaced. Its address
  // therefore cannot be reused, which makes the pointer comparison below reliable.
  const cv::Mat approx = cache.mat(OT::Force);
  WarningRecorder recorder;
  // The + 1 stands for the call on the very next line. Anything inserted between the two, even a
  // comment, breaks the check on recorder.lines.
  const unsigned line = std::source_location::current().line() + 1;
  runner->_cal_force(cache);
  ASSERT_GE(recorder.texts.size(), 2u);  // the node's, then the FEM model's own
  EXPECT_EQ(recorder.texts[0], "函数 _cal_force 已弃用。Use _cal_force_approx instead");
  EXPECT_EQ(recorder.lines[0], line);
  EXPECT_NE(cache.mat(OT::Force).data, approx.data);
  EXPECT_EQ(cache.mat(OT::Force).size(), cv::Size(20, 35));

  // Without Mesh3DNorm: the warning, then the not-found error naming it.
  GraphCache bare;
  // Drops the warnings of the full solve, so the count of one below belongs to _cal_force_norm
  // alone.
  recorder.texts.clear();
  try {
    runner->_cal_force_norm(bare);
    ADD_FAILURE() << "no error";
  } catch (const std::out_of_range& e) {
    EXPECT_EQ(std::string(e.what()), "OutputType.Mesh3DNorm");
  }
  ASSERT_EQ(recorder.texts.size(), 1u);
  EXPECT_EQ(recorder.texts[0], "函数 _cal_force_norm 已弃用。Use _cal_force_approx instead");
}

TEST(ForceNodes, NoCalibrationFactorsFailsOnlyTheForces) {
  auto sensor = std::make_shared<FakeSensor>();
  sensor->camera->push(greyFrame());
  auto runner = ForceSplit::make(sensor);
  // Removed after the runner is built, so the test also requires that the factors are looked up
  // when a force is requested, not just at construction.
  sensor->config.sensor_config.force_calibrate_param.reset();
  for (OT t : {OT::Force, OT::ForceNorm, OT::ForceResultant}) {
    EXPECT_THROW(runner->selectSensorInfo({t}), std::invalid_argument) << outputTypeString(t);
  }
  // These run on the same runner after three failed requests, so a failure must not leave it
  // unable to give the geometry outputs.
  for (OT t : {OT::Mesh3D, OT::Marker3D, OT::Mesh3DFlow, OT::Marker3DFlow}) {
    EXPECT_NO_THROW(runner->selectSensorInfo({t})) << outputTypeString(t);
  }
}

TEST(ForceNodes, FemDepthIsNegatedAndMirroredWithoutTouchingTheEntry) {
  // A positive patch near the left edge of Depth must reach the FEM model
  // near its right edge, negated: the markers there sink (Marker3DFlow's
  // normal part), those on the other side do not.
  auto sensor = std::make_shared<FakeSensor>();
  sensor->camera->push(greyFrame());
  auto runner = ForceSplit::make(sensor);
  auto marker3dFlow = [&](const cv::Mat& depth) {
    GraphCache cache;
    // The entries are set by hand so that the depth map is the only thing that differs between the
    // two calls. The markers sit at their mirrored rest positions.
    cache.set(OT::Marker2DFlip, convertMarkerToFem(sensor->tracker.grid_init(), {400, 700}));
    cache.set(OT::Depth, depth);
    cache.set(OT::Marker2D, cv::Mat(26, 14, CV_32FC2, cv::Scalar::all(0.0f)));
    runner->selectSensorInfo({OT::Marker3DFlow}, &cache);
    EXPECT_EQ(cache.mat(OT::Depth).data, depth.data);
    cv::Mat flow64;
    cache.mat(OT::Marker3DFlow).convertTo(flow64, CV_64F);
    return flow64;
  };
  // One row more and one column less than the 700 x 400 frame, so the node must also accept a
  // depth map that is not exactly that size.
  cv::Mat depth(701, 399, CV_32FC1, cv::Scalar(0.0f));
  // The flow for zero depth is the baseline; subtracting it leaves only what the patch causes.
  const cv::Mat flat = marker3dFlow(depth.clone());
  // Covers the leftmost 60 of 399 columns over the full height.
  depth(cv::Rect(0, 0, 60, 701)).setTo(2.0f);
  // The cache entry shares its pixels with depth, so negating or flipping in place would show up
  // as a difference from this deep copy.
  const cv::Mat kept = depth.clone();
  const cv::Mat pressed = marker3dFlow(depth);
  EXPECT_EQ(cv::norm(depth, kept, cv::NORM_INF), 0.0);  // the entry is not changed
  const cv::Mat moved = pressed - flat;
  // In FEM orientation the left image edge is the last column.
  const double right = cv::norm(moved.col(13), cv::NORM_INF);
  const double left = cv::norm(moved.col(0), cv::NORM_INF);
  // NORM_INF is the largest absolute component in the column. The 2.0 patch must move some marker
  // in the last column by more than 0.5, while the first column stays still to within rounding;
  // without mirroring the two would swap.
  EXPECT_GT(right, 0.5);
  EXPECT_LT(left, 1e-9);
}

}  // namespace
}  // namespace tavixsdk::tavixInterface
