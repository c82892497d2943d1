// The kit's rendered press, replayed once through a Sensor, fed to the
// wedge and fingertip items as the example viewer feeds them: Depth as
// delivered, and the outputs of each item's own force model (made by sensor
// type name and evaluated as the processing graph does) for markers,
// resultant and nodal forces.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tavixsdk/orvo/fem/fem.h"
#include "tavixsdk/orvo/items/GLFingerTipItem.h"
#include "tavixsdk/orvo/items/GLWedgeSensorItem.h"
#include "tavixsdk/tavixInfer/markerTracker.h"
#include "tavixsdk/vistane/items/GLMeshItem.h"
#include "tavixsdk/vistane/utils/colormap.h"
#include "tests/orvo/items/glyph_item.h"
#include "tests/support/press_replay.h"
#include "tests/vistane/items/offscreen_host.h"
#include "tools/synth/pressScene.h"
#include "tavix_paths.h"

namespace tavixsdk::orvo {
namespace {

namespace vi = vistane::items;
using tavixInterface::OutputType;
using vistane::GLGraphicsItem;
using Lights = std::vector<std::shared_ptr<vi::PointLight>>;

/// What the replay gives at the deepest press, and what a force model needs.
struct Press {
  cv::Mat depth;         // as delivered, float32
  cv::Mat marker_flip;   // Marker2DFlip
  cv::Mat grid_init;     // the tracker's rest grid
  cv::Size grid_coord_size;
  std::vector<double> scale;  // force calibration factors
};

const Press& press() {
  static const Press p = [] {
    Press out;
    test::PressReplay replay = test::openPressReplay(TAVIX_PRESS_DIR);
    replay.sensor->scoped([&](tavixInterface::Sensor& sensor) {
      const int first = static_cast<int>(replay.camera->count());
      for (int at = first; at <= synth::kPeakPressFrame; ++at) {
        utils::Value both = sensor.selectSensorInfo({OutputType::Depth, OutputType::Marker2DFlip});
        auto& items = both.listItems();
        items.at(0).toMat().convertTo(out.depth, CV_32F);
        out.marker_flip = items.at(1).toMat().clone();
      }
      out.grid_init = sensor.flow_tracker().grid_init().clone();
      out.grid_coord_size = sensor.grid_coord_size();
      for (const auto& n : *sensor.config_manager().sensor_config.force_calibrate_param) {
        out.scale.push_back(utils::toDouble(n));
      }
      return 0;
    });
    return out;
  }();
  return p;
}

/// The graph's depth for the force models: negated, columns mirrored.
cv::Mat femDepth(const cv::Mat& depth) {
  cv::Mat out;
  cv::flip(-depth, out, 1);
  return out;
}

/// The force model's outputs for the press, as the graph computes them.
struct FemOutputs {
  cv::Mat marker3d;   // Marker3D, mm
  cv::Mat force;      // Force, rows x cols x 3
  cv::Vec6d resultant;
  cv::Mat mesh_init;  // Mesh3DInit, mm
};

FemOutputs femOutputs(const char* type_name) {
  const Press& p = press();
  auto fem = fem::FemModel::create(type_name, p.grid_init, p.grid_coord_size);
  FemOutputs out;
  const cv::Mat flow = fem->get_marker_flow(p.marker_flip, femDepth(p.depth));
  cv::add(fem->marker_xyz_init(), flow, out.marker3d, cv::noArray(), CV_64F);
  out.force = fem->get_approx_force(p.marker_flip, femDepth(p.depth), p.scale).first;
  out.resultant = fem->get_force_resultant(out.force);
  out.mesh_init = fem->top_xyz().clone();
  return out;
}

/// The viewer's nodal-force arrows: inner nodes only, from the rest node
/// (cm) by the force vector.
struct ForceArrows {
  cv::Mat starts, ends;
};

ForceArrows innerArrows(const cv::Mat& mesh_init, const cv::Mat& force) {
  const cv::Rect inner(1, 1, force.cols - 2, force.rows - 2);
  cv::Mat starts, f;
  mesh_init(inner).convertTo(starts, CV_64F, 0.1);
  force(inner).convertTo(f, CV_64F);
  const cv::Mat ends = starts + f;
  return {starts.reshape(1, inner.area()), ends.reshape(1, inner.area())};
}

double deepestPressAlongNormals(const cv::Mat& moved, const cv::Mat& rest, const cv::Mat& normals, int& at) {
  double most = 0;
  for (int k = 0; k < moved.rows; ++k) {
    const cv::Vec3f d = rest.at<cv::Vec3f>(k) - moved.at<cv::Vec3f>(k);
    const double into = d.dot(normals.at<cv::Vec3f>(k));
    if (into > most) most = into, at = k;
  }
  return most;
}

TEST(ItemPress, WedgeAtPeakPress) {
  const Press& p = press();
  double peak = 0;
  cv::Point peak_at;
  cv::minMaxLoc(p.depth, nullptr, &peak, nullptr, &peak_at);
  ASSERT_GT(peak, 0) << "the press shows in Depth";

  auto item = GLGraphicsItem::create<GLWedgeSensorItem>({}, Lights{GLGraphicsItem::create<vi::PointLight>()});
  item->set_depth(p.depth);
  const cv::Mat v = item->_gel->mesh_item->mesh()->_vertexes->data();
  cv::Point lowest;
  double low = 0;
  cv::minMaxLoc(v.col(2), &low, nullptr, &lowest, nullptr);
  // -Depth / 6, give or take what the shrinking to the grid and one
  // smoothing pass take off the peak.
  EXPECT_NEAR(low, -peak / 6, 0.1 * peak / 6);
  // At the mirrored peak: map column 0 is the +x edge.
  const int row = lowest.y / 110, col = lowest.y % 110;
  const double map_row = (peak_at.y + 0.5) * 200.0 / p.depth.rows - 0.5;
  const double map_col = (p.depth.cols - 1 - peak_at.x + 0.5) * 110.0 / p.depth.cols - 0.5;
  EXPECT_LE(std::abs(row - map_row), 2) << row << " vs " << map_row;
  EXPECT_LE(std::abs(col - map_col), 2) << col << " vs " << map_col;

  const FemOutputs fem = femOutputs("Quillon");
  item->set_3d_marker(fem.marker3d / 10);
  EXPECT_EQ(item->marker->poses().rows, fem.marker3d.total() * fem.marker3d.channels() / 3);

  // The viewer's set_force: a copy of the resultant's halves.
  std::array<double, 3> force{fem.resultant[0], fem.resultant[1], fem.resultant[2]};
  item->set_force(force, {fem.resultant[3], fem.resultant[4], fem.resultant[5]});
  EXPECT_TRUE(item->force_plot->visible());
  const auto arrows = test::drawnArrows(*item->force_plot);
  ASSERT_EQ(arrows.size(), 1u);
  const cv::Vec3d want_end(0 + fem.resultant[0] / 10, 1.5 + fem.resultant[1] / 10, 0.2 - fem.resultant[2] / 10);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(arrows[0].end[k], want_end[k], 1e-5) << k;

  const ForceArrows flow = innerArrows(fem.mesh_init, fem.force);
  item->set_3d_arrow(flow.starts, flow.ends);
  EXPECT_EQ(test::drawnArrows(*item->arrow_plot).size(), static_cast<std::size_t>((fem.force.rows - 2) * (fem.force.cols - 2)));
}

class ItemPressGL : public test::HostTest {};

TEST_F(ItemPressGL, WedgeDepthCameraSeesThePressedGel) {
  const Press& p = press();
  auto item = GLGraphicsItem::create<GLWedgeSensorItem>({}, Lights{GLGraphicsItem::create<vi::PointLight>()});
  host->items.addItem(item);
  auto cam = item->create_depth_cam(host.get());
  item->sensor_base->setVisible(false);
  item->set_depth(p.depth);
  const cv::Mat z = item->_gel->mesh_item->mesh()->_vertexes->data().col(2).clone();
  double low = 0;
  cv::minMaxLoc(z, &low);
  const cv::Mat seen = cam->render();
  double seen_low = 0;
  cv::Point seen_at;
  cv::minMaxLoc(seen, &seen_low, nullptr, &seen_at);
  EXPECT_NEAR(seen_low, low, 0.02 * std::abs(low) + 1e-3);
  // The picture is aligned with the map, mirrored as the gel is: the map's
  // peak column seen from the camera (column 0 the +x edge) lands on the
  // same side as in the map.
  double peak = 0;
  cv::Point peak_at;
  cv::minMaxLoc(p.depth, nullptr, &peak, nullptr, &peak_at);
  EXPECT_NEAR(seen_at.x / 192.0, peak_at.x / static_cast<double>(p.depth.cols), 0.03);
}

TEST(ItemPress, FingertipAtPeakPress) {
  const Press& p = press();
  auto item = GLGraphicsItem::create<GLFingerTipItem>({}, Lights{GLGraphicsItem::create<vi::PointLight>()});
  item->set_depth(p.depth);
  const cv::Mat moved = item->gel_mesh_data->_vertexes->data();
  const vistane::experimental::GelSurface rest = item->gel->gel().deform();
  int deepest = 0;
  const double most = deepestPressAlongNormals(moved, rest.vertices, item->gel->_init_normals(), deepest);
  // -Depth / 4 warped into the gel's frame, then shrunk to the grid.
  cv::Mat warped = (*item->rectify)(cv::Mat(-p.depth / 4), cv::Scalar(0));
  cv::Mat on_grid;
  cv::resize(warped, on_grid, cv::Size(120, 160));
  double lowest = 0;
  cv::Point lowest_at;
  cv::minMaxLoc(on_grid, &lowest, nullptr, &lowest_at);
  ASSERT_LT(lowest, 0);
  EXPECT_NEAR(most, -lowest, 0.1 * -lowest);
  EXPECT_LE(std::abs(deepest / 120 - lowest_at.y), 2);
  EXPECT_LE(std::abs(deepest % 120 - lowest_at.x), 2);

  const FemOutputs fem = femOutputs("FingerTip");
  item->set_3d_marker(fem.marker3d / 10);
  EXPECT_EQ(item->marker->poses().rows, fem.marker3d.total() * fem.marker3d.channels() / 3);
  std::array<double, 3> force{fem.resultant[0], fem.resultant[1], fem.resultant[2]};
  const std::array<double, 3> given = force;
  item->set_force(force, {fem.resultant[3], fem.resultant[4], fem.resultant[5]});
  EXPECT_EQ(force, given);
  const auto arrows = test::drawnArrows(*item->force_plot);
  ASSERT_EQ(arrows.size(), 1u);
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(arrows[0].end[k], (k == 1 ? 1 : k == 2 ? 1.8 : 0) + given[k] / 15, 1e-5) << k;
  }
  ASSERT_EQ(fem.force.rows, 35);
  ASSERT_EQ(fem.force.cols, 20);
  const cv::Mat shown = item->process_force_for_show(fem.force);
  const ForceArrows flow = innerArrows(fem.mesh_init, shown);
  item->set_3d_arrow(flow.starts, flow.ends);
  EXPECT_EQ(test::drawnArrows(*item->arrow_plot).size(), 33u * 18u);
}

}  // namespace
}  // namespace tavixsdk::orvo
