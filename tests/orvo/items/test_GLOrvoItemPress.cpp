// The kit's rendered press, replayed once through a Sensor on the replay
// camera (rest, half-way and deepest press, picked by the renderer's
// truth), fed to the dome item as the sensor viewer feeds it, and drawn off
// screen. The force model's own mesh says where and how far the gel must
// move; the frame itself says what its texture must show.

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "tavixsdk/orvo/camera/virtualCamera.h"
#include "tavixsdk/orvo/items/GLOrvoItem.h"
#include "tavixsdk/settings.h"
#include "tavixsdk/tavixInfer/inference/inference.h"
#include "tavixsdk/tavixInterface/configManager.h"
#include "tavixsdk/tavixInterface/graph/DAGRunner.h"
#include "tavixsdk/tavixInterface/sensor/TavixSensor.h"
#include "tavixsdk/vistane/items/GLMeshItem.h"
#include "tavixsdk/vistane/items/GLModelItem.h"
#include "tavixsdk/vistane/items/light.h"
#include "tavixsdk/vistane/items/sensor.h"
#include "tavixsdk/vistane/items/shader.h"
#include "tavixsdk/vistane/items/texture.h"
#include "tests/support/egl_context.h"
#include "tests/vistane/items/offscreen_host.h"
#include "tools/synth/pressScene.h"
#include "tavix_paths.h"

namespace tavixsdk::orvo {
namespace {

namespace vi = vistane::items;
using tavixInterface::OutputType;
using vistane::GLGraphicsItem;

// What the viewer hands the item of one frame, and what the test reads.
struct Frame {
  cv::Mat depth;       // Depth, as delivered
  cv::Mat mesh;        // Mesh3D, mm, rows x cols x 3 (CV_64F n x 3 here)
  cv::Mat mesh_init;   // Mesh3DInit, likewise
  cv::Mat image;       // Rectify: the frame itself
  std::array<double, 6> resultant{};  // ForceResultant
  cv::Mat marker3d;    // Marker3D, mm, n x 3
  cv::Mat unordered;   // MarkerUnorder, rectified pixels, n x 2 (x, y) doubles
};

// rows x cols x 3 of any layout as n x 3 doubles.
cv::Mat points(const cv::Mat& m) {
  cv::Mat flat = m.isContinuous() ? m : m.clone();
  flat = flat.reshape(1, static_cast<int>(flat.total() * flat.channels() / 3));
  cv::Mat out;
  flat.convertTo(out, CV_64F);
  return out;
}

int frameNearestDepth(double mm) {
  int best = synth::kRestEnd;
  for (int f = synth::kRestEnd; f < synth::kPressEnd; ++f) {
    if (std::abs(synth::truth(f).depth_mm - mm) < std::abs(synth::truth(best).depth_mm - mm)) best = f;
  }
  return best;
}

const int kMidFrame = frameNearestDepth(synth::kPeakDepthMm / 2);

// The item's pixels are what these tests judge, fed by a sensor as the
// viewer feeds it. Most replay the press through the analytic networks,
// which are set by hand from the optics and stay the same whatever is
// trained, so that the frames the items draw do not move with a retraining;
// those networks read about half the press's depth. The shipped (trained)
// networks read it at its true depth, which is where a surface and the
// markers on it can part: the marker test judges both.
std::filesystem::path analyticStores() { return PROJ_DIR() / "tavixInterface" / "analytic"; }
std::filesystem::path shippedStores() { return PROJ_DIR() / "tavixInterface" / "guiConfig"; }

std::map<int, Frame> replayOnce(const std::filesystem::path& stores) {
  tavixInterface::ConfigManagerArgs args;
  args.video_path = std::filesystem::path(TAVIX_PRESS_DIR) / "press.h5";
  args.config_path = std::filesystem::path(TAVIX_PRESS_DIR) / "demo_calib.yaml";
  auto manager = std::make_unique<tavixInterface::ConfigManager>(std::move(args));
  auto engine = tavixInfer::InferBase::create(*manager, true, stores);
  auto sensor = tavixInterface::Sensor::make(std::move(manager), true, std::move(engine));
  auto* camera = dynamic_cast<orvo::VirtualCamera*>(sensor->camera());
  if (!camera) throw std::runtime_error("the sensor did not open a replay camera");
  const OutputType keep[] = {OutputType::Depth,          OutputType::Mesh3D,
                             OutputType::Mesh3DInit,     OutputType::Rectify,
                             OutputType::ForceResultant, OutputType::Marker3D,
                             OutputType::MarkerUnorder};
  const OutputType skip[] = {OutputType::Rectify};
  const int wanted[] = {synth::kRestFrame, kMidFrame, synth::kPeakPressFrame};
  std::map<int, Frame> out;
  for (int frame = static_cast<int>(camera->count()); frame <= synth::kPeakPressFrame; ++frame) {
    const bool kept = std::find(std::begin(wanted), std::end(wanted), frame) != std::end(wanted);
    const auto values = sensor->dagRunner().selectSensorInfoList(
        kept ? std::span<const OutputType>(keep) : std::span<const OutputType>(skip));
    if (!kept) continue;
    Frame f;
    values[0].toMat().convertTo(f.depth, CV_32F);
    f.mesh = points(values[1].toMat());
    f.mesh_init = points(values[2].toMat());
    f.image = values[3].toMat().clone();
    cv::Mat r;
    values[4].toMat().reshape(1, 1).convertTo(r, CV_64F);
    for (int i = 0; i < 6; ++i) f.resultant[static_cast<std::size_t>(i)] = r.at<double>(i);
    f.marker3d = points(values[5].toMat());
    const cv::Mat blobs = values[6].toMat();
    blobs.reshape(1, static_cast<int>(blobs.total() * blobs.channels() / 2))
        .convertTo(f.unordered, CV_64F);
    out[frame] = f;
  }
  sensor->release();
  return out;
}

cv::Vec3f row3(const cv::Mat& m, int r) { return {m.at<float>(r, 0), m.at<float>(r, 1), m.at<float>(r, 2)}; }

// Distance in the x-z plane from (x, z) to the polyline of the right edge.
double profileDistance(const cv::Mat& edge, double x, double z) {
  double best = std::numeric_limits<double>::infinity();
  for (int r = 1; r < edge.rows; ++r) {
    const Eigen::Vector2d a(edge.at<float>(r - 1, 0), edge.at<float>(r - 1, 2));
    const Eigen::Vector2d b(edge.at<float>(r, 0), edge.at<float>(r, 2));
    const Eigen::Vector2d p(x, z);
    const double len2 = (b - a).squaredNorm();
    const double t = len2 > 0 ? std::clamp((p - a).dot(b - a) / len2, 0.0, 1.0) : 0.0;
    best = std::min(best, (p - (a + t * (b - a))).norm());
  }
  return best;
}

class DomePress : public test::HostTest {
 protected:
  static void SetUpTestSuite() {
    frames_ = new std::map<int, Frame>(replayOnce(analyticStores()));
    shipped_frames_ = new std::map<int, Frame>(replayOnce(shippedStores()));
  }
  static void TearDownTestSuite() {
    delete frames_;
    frames_ = nullptr;
    delete shipped_frames_;
    shipped_frames_ = nullptr;
  }
  static const Frame& frame(int f) { return frames_->at(f); }
  // The same frame through the shipped networks.
  static const Frame& shippedFrame(int f) { return shipped_frames_->at(f); }

  // The caller's light: surfaces read their own colour (directional: no
  // attenuation by distance).
  static OrvoSensorItem::Lights flatLight() {
    return {GLGraphicsItem::create<vi::PointLight>(
        {}, vi::PointLightOptions{
                .ambient = {1, 1, 1}, .diffuse = {0, 0, 0}, .specular = {0, 0, 0}, .directional = true})};
  }

  // An orthographic camera looking straight along the rest normal of the
  // middle of the profile, from 5 units out.
  struct MidView {
    cv::Vec3f centre, normal;
    std::shared_ptr<vi::RGBCamera> cam;
    Eigen::Matrix4d pv;
    int px;
  };
  MidView midView(OrvoSensorItem& dome, int px = 801) {
    const int C = dome._grid_size().width, R = dome._grid_size().height;
    const int mid = (R / 2) * C + C / 2;
    const cv::Vec3f c0 = row3(dome._init_vertices(), mid), nm = row3(dome._init_normals(), mid);
    auto cam = GLGraphicsItem::create<vi::RGBCamera>(
        {}, host.get(),
        vi::SensorOptions{.img_size = {px, px},
                          .eye = {c0[0] + 5.0 * nm[0], c0[1], c0[2] + 5.0 * nm[2]},
                          .center = {c0[0], c0[1], c0[2]},
                          .ortho_space = {-1.2, 1.2, -1.2, 1.2, 0.1, 20}});
    const Eigen::Matrix4d pv = cam->get_proj_view_matrix().matrix44();
    return {c0, nm, cam, pv, px};
  }

  static std::map<int, Frame>* frames_;
  static std::map<int, Frame>* shipped_frames_;
};
std::map<int, Frame>* DomePress::frames_ = nullptr;
std::map<int, Frame>* DomePress::shipped_frames_ = nullptr;

TEST_F(DomePress, DeepestVertexMovesAsTheForceModelsDeepestNode) {
  const Frame& peak = frame(synth::kPeakPressFrame);
  ASSERT_EQ(peak.mesh.rows, peak.mesh_init.rows);
  ASSERT_GT(peak.mesh.rows, 0);
  auto dome = GLGraphicsItem::create<OrvoSensorItem>({}, flatLight());
  host->items.addItem(dome);
  const cv::Mat& v0 = dome->_init_vertices();
  const cv::Mat& n0 = dome->_init_normals();
  const auto nearestVertex = [&](const Eigen::Vector3d& p) {
    int best = 0;
    double d2 = std::numeric_limits<double>::infinity();
    for (int k = 0; k < v0.rows; ++k) {
      const cv::Vec3f v = row3(v0, k);
      const double e = (Eigen::Vector3d(v[0], v[1], v[2]) - p).squaredNorm();
      if (e < d2) d2 = e, best = k;
    }
    return best;
  };

  // The force model's nodes lie on the rest gel (mm / 10); its deepest
  // node along the gel's rest normal there.
  double node_depth = 0;
  Eigen::Vector3d node;
  for (int i = 0; i < peak.mesh_init.rows; ++i) {
    const Eigen::Vector3d p0(peak.mesh_init.at<double>(i, 0), peak.mesh_init.at<double>(i, 1),
                             peak.mesh_init.at<double>(i, 2));
    const Eigen::Vector3d p1(peak.mesh.at<double>(i, 0), peak.mesh.at<double>(i, 1), peak.mesh.at<double>(i, 2));
    const Eigen::Vector3d at = p0 / 10;
    ASSERT_LT(profileDistance(dome->_right_vertices(), at.x(), at.z()), 0.01) << "node " << i << " " << at.transpose();
    const cv::Vec3f n = row3(n0, nearestVertex(at));
    const double into = (p0 - p1).dot(Eigen::Vector3d(n[0], n[1], n[2]));
    if (into > node_depth) node_depth = into, node = at;
  }
  ASSERT_GT(node_depth, 0.3) << "the press shows in the force model's mesh (mm)";

  // The gel against its smoothed rest, along the rest normals.
  dome->set_depth(cv::Mat::zeros(peak.depth.size(), CV_32F));
  const cv::Mat rest = dome->_gel_mesh()->_vertexes->data().clone();
  dome->set_depth(peak.depth);
  const cv::Mat pressed = dome->_gel_mesh()->_vertexes->data().clone();
  int deepest = 0;
  double most = 0;
  for (int k = 0; k < pressed.rows; ++k) {
    const double into = (row3(rest, k) - row3(pressed, k)).dot(row3(n0, k));
    if (into > most) most = into, deepest = k;
  }
  EXPECT_NEAR(most, node_depth / 6, 0.1 * node_depth / 6) << "the gel's -Depth / 6";
  const cv::Vec3f at = row3(v0, deepest);
  EXPECT_LT((Eigen::Vector3d(at[0], at[1], at[2]) - node).norm(), 0.2) << "vertex " << deepest;

  // A depth camera along that vertex's rest normal reads the drawn gel moved
  // as much; the shell under the gel lies deeper than the press.
  const cv::Vec3f n = row3(n0, deepest);
  const std::array<double, 3> eye{at[0] + 3.0 * n[0], at[1] + 3.0 * n[1], at[2] + 3.0 * n[2]};
  auto cam = GLGraphicsItem::create<vi::DepthCamera>(
      {}, host.get(),
      vi::SensorOptions{.img_size = {9, 9}, .eye = eye, .center = {at[0], at[1], at[2]},
                        .ortho_space = {-0.02, 0.02, -0.02, 0.02, 0.1, 10}, .actual_depth = true});
  const float drawn_pressed = cam->render().at<float>(4, 4);
  dome->set_depth(cv::Mat::zeros(peak.depth.size(), CV_32F));
  const float drawn_rest = cam->render().at<float>(4, 4);
  EXPECT_NEAR(drawn_pressed - drawn_rest, most, 0.1 * most) << drawn_rest << " -> " << drawn_pressed;
  EXPECT_NEAR(drawn_rest, 3.0, 0.02);
}

// Where a point of the rest gel lies on its surface: the x-z arc length
// along the right edge to the point's (x, z), and its y. The gel is a
// straight sweep of that profile along y, so distances on its surface are
// plain distances between these pairs.
cv::Vec2d onGel(const cv::Mat& edge, const cv::Vec3f& p) {
  double best = std::numeric_limits<double>::infinity(), arc_at_best = 0, arc = 0;
  for (int r = 1; r < edge.rows; ++r) {
    const Eigen::Vector2d a(edge.at<float>(r - 1, 0), edge.at<float>(r - 1, 2));
    const Eigen::Vector2d b(edge.at<float>(r, 0), edge.at<float>(r, 2));
    const Eigen::Vector2d q(p[0], p[2]);
    const double len = (b - a).norm();
    const double t = len > 0 ? std::clamp((q - a).dot(b - a) / (len * len), 0.0, 1.0) : 0.0;
    const double d = (q - (a + t * (b - a))).norm();
    if (d < best) best = d, arc_at_best = arc + t * len;
    arc += len;
  }
  return {arc_at_best, p[1]};
}

// The press as the sensor viewer shows it on the dome: the gel's deepest
// vertex under Depth against the markers on the contact (MarkerUnorder, x
// mirrored, u = x / 400 * 0.94 + 0.03, v = y / 700 * 0.93 + 0.003, then
// get_3d_marker). Both must mark the same place on the gel, within half the
// markers' pitch, once the depth is laid over the image's part of the gel;
// spread over the whole gel it lands lower down the profile. Prints the
// offsets (item units: centimetres).
TEST_F(DomePress, DepthAndMarkersMarkTheSamePlaceOfTheGel) {
  const Frame& rest = frame(synth::kRestFrame);
  const Frame& peak = frame(synth::kPeakPressFrame);
  ASSERT_GT(rest.unordered.rows, 100);
  ASSERT_GT(peak.unordered.rows, 100);
  auto dome = GLGraphicsItem::create<OrvoSensorItem>({}, flatLight());
  const cv::Mat& edge = dome->_right_vertices();

  // The markers on the gel, as the viewer places them.
  const auto viewerUv = [](const cv::Mat& pixels) {
    cv::Mat uv(pixels.rows, 2, CV_64F);
    for (int i = 0; i < pixels.rows; ++i) {
      uv.at<double>(i, 0) = (400 - pixels.at<double>(i, 0)) / 400 * 0.94 + 0.03;
      uv.at<double>(i, 1) = pixels.at<double>(i, 1) / 700 * 0.93 + 0.003;
    }
    return uv;
  };
  const auto onGelAll = [&](const cv::Mat& pixels) {
    const cv::Mat p3 = dome->get_3d_marker(viewerUv(pixels));
    std::vector<cv::Vec2d> out;
    for (int i = 0; i < p3.rows; ++i) out.push_back(onGel(edge, row3(p3, i)));
    return out;
  };
  const std::vector<cv::Vec2d> rest_on_gel = onGelAll(rest.unordered),
                               peak_on_gel = onGelAll(peak.unordered);

  // The pitch: the median distance to the nearest other marker at rest.
  std::vector<double> nearest;
  for (std::size_t i = 0; i < rest_on_gel.size(); ++i) {
    double d = std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < rest_on_gel.size(); ++j) {
      if (i != j) d = std::min(d, cv::norm(rest_on_gel[i] - rest_on_gel[j]));
    }
    nearest.push_back(d);
  }
  std::nth_element(nearest.begin(), nearest.begin() + nearest.size() / 2, nearest.end());
  const double pitch = nearest[nearest.size() / 2];

  // The markers on the contact: within its radius of its centre (the
  // renderer's truth; a press alone moves them less than the detection's
  // own jitter of a few pixels, so their motion cannot pick them).
  const synth::Truth truth = synth::truth(synth::kPeakPressFrame);
  ASSERT_GT(truth.contact_radius_px, 36) << "the contact spans markers";
  cv::Mat contact_uv;
  cv::Vec2d centroid(0, 0);
  const cv::Mat peak_uv = viewerUv(peak.unordered);
  for (int i = 0; i < peak.unordered.rows; ++i) {
    const cv::Point2d p(peak.unordered.at<double>(i, 0), peak.unordered.at<double>(i, 1));
    if (cv::norm(p - truth.centre) >= truth.contact_radius_px) continue;
    centroid += peak_on_gel[static_cast<std::size_t>(i)];
    contact_uv.push_back(peak_uv.row(i));
  }
  ASSERT_GE(contact_uv.rows, 4) << "markers on the contact";
  centroid /= contact_uv.rows;
  cv::Mat mean_uv;
  cv::reduce(contact_uv, mean_uv, 0, cv::REDUCE_AVG);
  const cv::Vec3f centroid3d = row3(dome->get_3d_marker(mean_uv), 0);
  std::printf("markers: %d on the contact, centroid at arc %.4f, y %.4f; pitch %.4f\n",
              contact_uv.rows, centroid[0], centroid[1], pitch);

  // The force model's own say, independent of both mappings: its node that
  // moved deepest along the gel's normal (Mesh3D against Mesh3DInit, mm).
  const cv::Mat& n0 = dome->_init_normals();
  cv::Vec2d node_on_gel;
  double node_depth = 0;
  for (int i = 0; i < peak.mesh_init.rows; ++i) {
    const cv::Vec3d p0 = peak.mesh_init.row(i), p1 = peak.mesh.row(i);
    const cv::Vec3f at(static_cast<float>(p0[0] / 10), static_cast<float>(p0[1] / 10),
                       static_cast<float>(p0[2] / 10));
    const cv::Vec2d on_gel = onGel(edge, at);
    // The rest normal of the profile there: y plays no part.
    const int row = static_cast<int>(
        std::lround(on_gel[0] / onGel(edge, row3(edge, edge.rows - 1))[0] * (edge.rows - 1)));
    const cv::Vec3f n = row3(dome->_right_normals(), std::clamp(row, 0, edge.rows - 1));
    const double into = (p0 - p1).dot(cv::Vec3d(n[0], n[1], n[2]));
    if (into > node_depth) node_depth = into, node_on_gel = on_gel;
  }
  ASSERT_GT(node_depth, 0.3) << "the press shows in the force model (mm)";
  std::printf("force model: deepest node at arc %.4f, y %.4f\n", node_on_gel[0], node_on_gel[1]);

  // The deepest vertex, against the smoothed rest, for the depth as given
  // and laid over the image's part of the gel.
  const cv::Mat& v0 = dome->_init_vertices();
  dome->set_depth(cv::Mat::zeros(peak.depth.size(), CV_32F));
  const cv::Mat flat = dome->_gel_mesh()->_vertexes->data().clone();
  struct Placement {
    const char* name;
    cv::Mat map;
    bool within_half_pitch;
  };
  for (const Placement& placement :
       {Placement{"over the whole gel", peak.depth, false},
        Placement{"over the image's part", depthOverImageExtent(peak.depth, dome->_grid_size()),
                  true}}) {
    SCOPED_TRACE(placement.name);
    dome->set_depth(placement.map);
    const cv::Mat pressed = dome->_gel_mesh()->_vertexes->data();
    int deepest = 0;
    double most = 0;
    for (int k = 0; k < pressed.rows; ++k) {
      const double into = (row3(flat, k) - row3(pressed, k)).dot(row3(n0, k));
      if (into > most) most = into, deepest = k;
    }
    ASSERT_GT(most, 0.05) << "the press shows on the gel";
    const cv::Vec3f vertex = row3(v0, deepest);
    const cv::Vec2d vertex_on_gel = onGel(edge, vertex);
    double closest = std::numeric_limits<double>::infinity();
    for (const cv::Vec2d& m : peak_on_gel) closest = std::min(closest, cv::norm(m - vertex_on_gel));
    const cv::Vec2d offset = centroid - vertex_on_gel;
    const double surface = cv::norm(offset);
    std::printf(
        "depth %s: deepest vertex %d at (%.4f, %.4f, %.4f), arc %.4f, y %.4f; markers' centroid "
        "%+.4f along the profile, %+.4f across: %.4f on the surface (%.2f pitch), %.4f in 3D; "
        "nearest marker %.4f (%.2f pitch)\n",
        placement.name, deepest, vertex[0], vertex[1], vertex[2], vertex_on_gel[0],
        vertex_on_gel[1], offset[0], offset[1], surface, surface / pitch,
        cv::norm(centroid3d - vertex), closest, closest / pitch);
    const double from_node = cv::norm(node_on_gel - vertex_on_gel);
    std::printf("  the force model's deepest node %.4f from it on the surface (%.2f pitch)\n",
                from_node, from_node / pitch);
    if (placement.within_half_pitch) {
      EXPECT_LT(surface, pitch / 2);
      EXPECT_LT(from_node, pitch / 2);
    }
  }
}

TEST_F(DomePress, TexturedGelShowsTheFrameAsGivenColumnZeroOnPlusY) {
  const Frame& peak = frame(synth::kPeakPressFrame);
  ASSERT_EQ(peak.image.type(), CV_8UC3);
  auto dome = GLGraphicsItem::create<OrvoSensorItem>({}, flatLight());
  host->items.addItem(dome);
  dome->set_image(peak.image);
  const int C = dome->_grid_size().width, R = dome->_grid_size().height;

  // Seen straight along the rest normal of the middle of the profile.
  const cv::Mat& v0 = dome->_init_vertices();
  const cv::Mat& n0 = dome->_init_normals();
  const auto [c0, nm, cam, pv, px] = midView(*dome);
  const auto pixelOf = [&](int k) {
    const cv::Vec3f v = row3(v0, k);
    const Eigen::Vector4d clip = pv * Eigen::Vector4d(v[0], v[1], v[2], 1);
    return cv::Point2d((clip.x() / clip.w() + 1) / 2 * px, (1 - clip.y() / clip.w()) / 2 * px);
  };
  const auto texelOf = [&](int k, const cv::Mat& img) {
    // s = 1 - c / (C - 1) across the image's columns, t = r / (R - 1) down
    // its rows.
    const int r = k / C, c = k % C;
    return cv::Point2d((1.0 - double(c) / (C - 1)) * img.cols, double(r) / (R - 1) * img.rows);
  };

  // The frame where it is smooth: the texel's 13 x 13 neighbourhood within
  // two levels of it in every channel.
  cv::Mat shown;
  cam->render().convertTo(shown, CV_32F);
  int checked = 0, ok = 0;
  for (int r = R / 4; r < 3 * R / 4; r += 3) {
    for (int c = C / 4; c < 3 * C / 4; c += 3) {
      const int k = r * C + c;
      if (row3(n0, k).dot(nm) < 0.9) continue;
      const cv::Point2d t = texelOf(k, peak.image);
      const cv::Point ti(static_cast<int>(t.x), static_cast<int>(t.y));
      const cv::Rect around(ti.x - 6, ti.y - 6, 13, 13);
      if ((around & cv::Rect(0, 0, peak.image.cols, peak.image.rows)) != around) continue;
      const cv::Vec3b centre = peak.image.at<cv::Vec3b>(ti);
      bool smooth = true;
      for (int y = around.y; y < around.br().y && smooth; ++y) {
        for (int x = around.x; x < around.br().x && smooth; ++x) {
          const cv::Vec3b q = peak.image.at<cv::Vec3b>(y, x);
          for (int ch = 0; ch < 3; ++ch) smooth &= std::abs(int(q[ch]) - int(centre[ch])) <= 2;
        }
      }
      if (!smooth) continue;
      const cv::Point2d p = pixelOf(k);
      const cv::Vec3f got = shown.at<cv::Vec3f>(static_cast<int>(p.y), static_cast<int>(p.x));
      ++checked;
      bool match = true;
      // Channel 0 of the frame is red, as given (no BGR swap).
      for (int ch = 0; ch < 3; ++ch) match &= std::abs(got[ch] * 255 - centre[ch]) <= 3.5;
      ok += match;
      if (!match) ADD_FAILURE() << "vertex " << k << " texel " << t << " shows " << got * 255 << " for " << centre;
    }
  }
  EXPECT_GE(checked, 10) << "smooth places of the frame";
  EXPECT_EQ(ok, checked);

  // A frame whose column 0 half is red and the other half blue: red on the
  // +y side of the gel.
  cv::Mat halves(700, 400, CV_8UC3, cv::Scalar(0, 0, 255));
  halves.colRange(0, 200).setTo(cv::Scalar(255, 0, 0));
  dome->set_image(halves);
  cam->render().convertTo(shown, CV_32F);
  for (const int c : {C / 8, C - 1 - C / 8}) {
    const cv::Point2d p = pixelOf((R / 2) * C + c);
    const cv::Vec3f got = shown.at<cv::Vec3f>(static_cast<int>(p.y), static_cast<int>(p.x));
    const bool plus_y = v0.at<float>((R / 2) * C + c, 1) > 0;
    EXPECT_NEAR(got[0], plus_y ? 1 : 0, 0.02) << "column " << c;
    EXPECT_NEAR(got[2], plus_y ? 0 : 1, 0.02) << "column " << c;
  }
}

// The spheres at Marker3D / 10, as the viewer places them, read their
// colour (0.3, 0.6, 1.2) times the lit shader's ambient 0.4 under a light of
// ambient 1: a blue of 102 would mean the 1.2 was clamped, grey that the
// sphere lies behind the gel or the shell under it. The depth is laid on the
// gel as the viewer lays it. Judged for the analytic networks' half-depth
// press and the shipped networks' press at its true depth.
TEST_F(DomePress, MarkersShowTheirColourAboveOne) {
  for (const bool shipped : {false, true}) {
    SCOPED_TRACE(shipped ? "shipped networks" : "analytic networks");
    const Frame& peak = shipped ? shippedFrame(synth::kPeakPressFrame) : frame(synth::kPeakPressFrame);
    ASSERT_GT(peak.marker3d.rows, 100);
    auto dome = GLGraphicsItem::create<OrvoSensorItem>({}, flatLight());
    host->items.addItem(dome);
    dome->set_depth(depthOverImageExtent(peak.depth, dome->_grid_size()));
    const cv::Mat centres = peak.marker3d / 10;
    dome->set_3d_marker(centres);

    const auto [c0, nm, cam, pv, px] = midView(*dome);
    cv::Mat shown;
    cam->render().convertTo(shown, CV_32F);
    host->items.removeItem(dome);
    int checked = 0, ok = 0;
    for (int i = 0; i < centres.rows; ++i) {
      const Eigen::Vector3d p(centres.at<double>(i, 0), centres.at<double>(i, 1), centres.at<double>(i, 2));
      // Spheres near the middle of the view, where the gel faces the camera.
      if ((p - Eigen::Vector3d(c0[0], c0[1], c0[2])).norm() > 0.6) continue;
      const Eigen::Vector4d clip = pv * p.homogeneous();
      const int x = static_cast<int>((clip.x() / clip.w() + 1) / 2 * px);
      const int y = static_cast<int>((1 - clip.y() / clip.w()) / 2 * px);
      if (x < 0 || y < 0 || x >= px || y >= px) continue;
      const cv::Vec3f got = shown.at<cv::Vec3f>(y, x) * 255;
      ++checked;
      const cv::Vec3f expected(0.12f * 255, 0.24f * 255, 0.48f * 255);
      const bool match = cv::norm(got - expected, cv::NORM_INF) <= 3;
      ok += match;
      if (!match) ADD_FAILURE() << "marker " << i << " at " << x << ", " << y << " shows " << got;
    }
    EXPECT_GE(checked, 20);
    EXPECT_EQ(ok, checked);
  }
}

// The force arrow, fed the resultant as the viewer feeds it (a copy of its
// first three values), ends where its tilt puts it and grows with the press.
// The family's own tests check the glyph arithmetic; this one the pixels.
TEST_F(DomePress, ForceArrowEndsWhereTheResultantPutsIt) {
  auto dome = GLGraphicsItem::create<OrvoSensorItem>({}, flatLight());
  host->items.addItem(dome);
  for (const std::shared_ptr<GLGraphicsItem>& other : std::vector<std::shared_ptr<GLGraphicsItem>>{
           dome->sensor_base(), dome->sensor_gel(), dome->marker, dome->arrow_plot, dome->torque_plot}) {
    other->setVisible(false, true);
  }
  const Eigen::Vector3d center(1.59, 0, 2.865);
  const Eigen::Matrix3d tilt = Eigen::AngleAxisd(-22 * M_PI / 180, Eigen::Vector3d::UnitY()).toRotationMatrix();
  const auto farEnd = [&](const std::array<double, 6>& r) {
    return Eigen::Vector3d(center + tilt * Eigen::Vector3d(-2 * r[0], r[1], r[2]) / 10);
  };
  // Seen across the peak's arrow.
  const Eigen::Vector3d w = farEnd(frame(synth::kPeakPressFrame).resultant) - center;
  ASSERT_GT(w.norm(), 0.1) << "the press shows in the resultant";
  Eigen::Vector3d other = Eigen::Vector3d::UnitX();
  if (std::abs(w.normalized().dot(other)) > 0.7) other = Eigen::Vector3d::UnitZ();
  const Eigen::Vector3d across = w.cross(other).normalized();
  const Eigen::Vector3d look_at = center + w / 2, eye = look_at + 5 * across;
  const double half = w.norm() / 2 + 0.15;
  const int px = 301;
  auto cam = GLGraphicsItem::create<vi::RGBCamera>(
      {}, host.get(),
      vi::SensorOptions{.img_size = {px, px},
                        .eye = {eye.x(), eye.y(), eye.z()},
                        .center = {look_at.x(), look_at.y(), look_at.z()},
                        .up = {w.x(), w.y(), w.z()},
                        .ortho_space = {-half, half, -half, half, 0.1, 20}});
  const Eigen::Matrix4d pv = cam->get_proj_view_matrix().matrix44();
  const auto pixelOf = [&](const Eigen::Vector3d& p) {
    const Eigen::Vector4d clip = pv * p.homogeneous();
    return Eigen::Vector2d((clip.x() / clip.w() + 1) / 2 * px, (1 - clip.y() / clip.w()) / 2 * px);
  };
  dome->force_plot->setVisible(false, true);
  cv::Mat background;
  cam->render().convertTo(background, CV_32F);
  dome->force_plot->setVisible(true, true);

  std::vector<double> lengths;
  for (const int f : {synth::kRestFrame, kMidFrame, synth::kPeakPressFrame}) {
    SCOPED_TRACE(f);
    const std::array<double, 6>& r = frame(f).resultant;
    std::array<double, 3> force{r[0], r[1], r[2]};
    dome->set_force(force, {r[3], r[4], r[5]});
    EXPECT_EQ(force[0], -2 * r[0]) << "the copy, not the frame's values";
    cv::Mat shown;
    cam->render().convertTo(shown, CV_32F);
    // The arrow item stands its cone (0.02 long) on the end point: the apex
    // is the far end.
    const Eigen::Vector3d vec = farEnd(r) - center;
    const Eigen::Vector2d start = pixelOf(center), end = pixelOf(farEnd(r) + 0.02 * vec.normalized());
    const Eigen::Vector2d dir = (end - start).norm() > 1 ? Eigen::Vector2d((end - start).normalized())
                                                          : Eigen::Vector2d(pixelOf(center + w) - start).normalized();
    // The drawn pixel farthest along the arrow.
    double reach = -1;
    Eigen::Vector2d tip = start;
    for (int y = 0; y < px; ++y) {
      for (int x = 0; x < px; ++x) {
        if (cv::norm(shown.at<cv::Vec3f>(y, x) - background.at<cv::Vec3f>(y, x), cv::NORM_INF) < 0.05) continue;
        const Eigen::Vector2d p(x + 0.5, y + 0.5);
        if ((p - start).dot(dir) > reach) reach = (p - start).dot(dir), tip = p;
      }
    }
    ASSERT_GE(reach, 0) << "the arrow is drawn";
    if ((end - start).norm() > 4) {
      EXPECT_LE((tip - end).norm(), 2.0 + std::sqrt(0.5)) << "tip " << tip.transpose() << ", expected " << end.transpose();
    }
    lengths.push_back(reach);
  }
  EXPECT_LT(lengths[0], lengths[1]);
  EXPECT_LT(lengths[1], lengths[2]);
}

// The pass's program compiles, and its step sets what the item holds: each
// texture bound (in order, on consecutive units of the ring) before its
// sampler, the height table only with has1DTexture.
TEST_F(DomePress, PassStepSetsItsUniformsOnceGivenItsResources) {
  test::EglTestContext ctx;
  auto scope = ctx.scope();
  for (const bool has1d : {true, false}) {
    SCOPED_TRACE(has1d);
    auto dome = GLGraphicsItem::create<OrvoSensorItem>(
        {}, flatLight(), OrvoSensorOptions{.grid_size = {9, 19}, .scale_factor = 2, .has1DTexture = has1d});
    const DomeParamTables tables = dome->get_texture();
    auto shader = std::make_shared<vi::Shader>(xyz_to_param_shader_str, vi::light::empty_fragment_shader);
    auto tex = std::make_shared<vi::Texture2D>(
        tables.tex, vi::Texture2D::Params{.wrap_s = vistane::gl::kClampToEdge, .wrap_t = vistane::gl::kClampToEdge});
    auto y_tex = std::make_shared<vi::Texture1D>(tables.y_tex);
    // Half the resources: still nothing.
    dome->setPassResources(shader, nullptr, y_tex);
    EXPECT_NO_THROW(dome->updateGL());
    dome->setPassResources(shader, tex, has1d ? y_tex : nullptr);
    dome->updateGL();
    ASSERT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    const GLuint program = shader->ID();
    const auto vec2 = [&](const char* name) {
      std::array<float, 2> v{-9, -9};
      glGetUniformfv(program, glGetUniformLocation(program, name), v.data());
      return cv::Vec2d(v[0], v[1]);
    };
    const auto sampler = [&](const char* name) {
      GLint v = -1;
      glGetUniformiv(program, glGetUniformLocation(program, name), &v);
      return v;
    };
    EXPECT_EQ(vec2("x_range"), cv::Vec2d(0.9f, 0));
    EXPECT_EQ(vec2("z_range"), cv::Vec2d(2.5, 0.5));
    EXPECT_EQ(vec2("depth_range"), cv::Vec2d(-0.35f, 0.35f));
    const GLint t_unit = sampler("t_depth_tex");
    if (has1d) {
      EXPECT_EQ(sampler("y_tex"), (t_unit + 1) % 32);
    } else {
      EXPECT_EQ(sampler("y_tex"), 0) << "never set";
    }
    GLint current = -1;
    glGetIntegerv(GL_CURRENT_PROGRAM, &current);
    EXPECT_EQ(current, 0);
  }
}

}  // namespace
}  // namespace tavixsdk::orvo
