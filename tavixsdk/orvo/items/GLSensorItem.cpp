/*
 * Turns sensor readings into the geometry shown around a sensor: marker spheres, flow arrows, a
 * force arrow and a torque ring. A GlyphMember table fixes each sensor kind's numbers;
 * createGlyphs builds the child items from it once, and the setters then push new data into those
 * children, so createGlyphs has to run before any of them. set_force maps one force and torque
 * pair to lengths, ramp colours and transforms, while process_force_for_show works on a whole map
 * of nodal forces and touches no child. The two free marker functions turn image positions into
 * gel points in the shape that the caller's grid had.
 */
#include "tavixsdk/orvo/items/GLSensorItem.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "tavixsdk/orvo/items/detail/sensorArrays.h"
#include "tavixsdk/vistane/experimental/np_compat.h"
#include "tavixsdk/vistane/items/MeshData.h"
#include "tavixsdk/vistane/transform3d.h"
#include "tavixsdk/vistane/utils/colormap.h"

namespace tavixsdk::orvo {

namespace vi = vistane::items;
using vistane::GLGraphicsItem;
using vistane::Matrix4x4;

using detail::shapeText;
using detail::valueCount;
using detail::valuesOf;

namespace {

// Positions are centimetres at scale 1; the glyph sizes are not scaled.
constexpr double kMarkerRadius = 0.02;
constexpr int kMarkerBands = 8;
// Kept as plain numbers because the arrows take it as a Mat row and the ring as a list of three
// doubles.
constexpr double kGlyphRed[3] = {1, 0.2, 0.2};

Matrix4x4 turnAboutY(double angle) { return Matrix4x4::fromAxisAndAngle(0, 1, 0, angle); }

// A 1 x 3 CV_64F row, the form the arrow and sphere items take for a single colour or point.
cv::Mat rgbRow(double r, double g, double b) { return (cv::Mat_<double>(1, 3) << r, g, b); }

std::array<double, 3> rampColour(double value) {
  const cv::Mat c = vistane::utils::cm::yellow_red(value);
  return {c.at<double>(0), c.at<double>(1), c.at<double>(2)};
}

cv::Mat rampRow(const std::array<double, 3>& c) { return rgbRow(c[0], c[1], c[2]); }

cv::Mat pointRow(const std::array<double, 3>& p) { return rgbRow(p[0], p[1], p[2]); }

// A marker grid read as N points of K entries (the last axis), with the
// shape its result takes (the last axis 3).
struct GridPoints {
  cv::Mat points;  // N x K, CV_64F
  // Sizes and channel count are kept apart from the points so that gridResult can rebuild the
  // caller's layout after the points were flattened.
  std::vector<int> out_sizes;
  int out_channels = 1;
};

// Flattens both accepted layouts to one row per point. A 200 x 110 two-channel grid and a 200 x
// 110 x 2 one-channel grid both become 22000 x 2; the first asks for a 200 x 110 three-channel
// result, the second for 200 x 110 x 3. Entries past the second stay in the rows but the mappings
// don't read them.
GridPoints gridPoints(const cv::Mat& grid) {
  GridPoints g;
  int k = 0;
  std::vector<int> sizes(grid.size.p, grid.size.p + grid.dims);
  if (grid.channels() > 1) {
    k = grid.channels();
    g.out_sizes = sizes;
    g.out_channels = 3;
  } else {
    // A Mat without dimensions has no last size to read; k = 0 sends it to the exception below.
    k = grid.dims ? sizes.back() : 0;
    g.out_sizes = sizes;
    if (!g.out_sizes.empty()) g.out_sizes.back() = 3;
  }
  // Has to come before the reshape, which divides by k, and before the callers read columns 0 and
  // 1.
  if (k < 2) {
    throw std::invalid_argument(fmt::format(
        "the marker grid's last axis holds {} entries; px and py need 2 (grid shape {})", k,
        shapeText(grid)));
  }
  const cv::Mat values = valuesOf(grid);
  g.points = values.reshape(1, static_cast<int>(valueCount(grid) / static_cast<std::size_t>(k)));
  return g;
}

// Copies the bytes straight across, so xyz must be continuous float32 with exactly as many values
// as the result: N rows of 3 against the grid's N points of 3. Both callers pass a freshly
// allocated N x 3 Mat.
cv::Mat gridResult(const GridPoints& g, const cv::Mat& xyz) {
  cv::Mat out(static_cast<int>(g.out_sizes.size()), g.out_sizes.data(), CV_MAKETYPE(CV_32F, g.out_channels));
  std::memcpy(out.data, xyz.data, xyz.total() * xyz.elemSize());
  return out;
}

}  // namespace

// The x component is doubled and reversed before the length is taken. A force of (3, 0, 4) becomes
// (-6, 0, 4), so the colour comes from length 7.21 and the arrow reaches (-0.6, 0, 0.4) in its
// tilted frame.
const GlyphMember& domeGlyphs() {
  static const GlyphMember m{.center = {1.59, 0, 2.865},
                             .changed_axis = 0,
                             .change_factor = -2,
                             .change_before_length = true,
                             .force_scale = 10,
                             .tilt = -22,
                             .torque_axis = 0,
                             .tf_negative = 180,
                             .tf_nonnegative = 0,
                             .ring_turn = 0,
                             .show_in_set_force = false,
                             .glyphs_visible_at_start = true,
                             .normal_gain = 4};
  return m;
}

// Reversing z after the length is taken leaves the colour as it was, since a sign doesn't alter
// the length. A force of (3, 0, 4) has length 5 and ramp value 0.5, and its arrow runs from (0,
// 1.5, 0.2) to (0.3, 1.5, -0.2).
const GlyphMember& wedgeGlyphs() {
  static const GlyphMember m{.center = {0, 1.5, 0.2},
                             .changed_axis = 2,
                             .change_factor = -1,
                             .change_before_length = false,
                             .force_scale = 10,
                             .tilt = std::nullopt,
                             .torque_axis = 2,
                             .tf_negative = 0,
                             .tf_nonnegative = 180,
                             .ring_turn = 90,
                             .show_in_set_force = true,
                             .glyphs_visible_at_start = false,
                             .normal_gain = std::nullopt};
  return m;
}

// With no changed axis the caller's force is only read, and the factor and its timing keep their
// unused defaults.
const GlyphMember& fingertipGlyphs() {
  static const GlyphMember m{.center = {0, 1, 1.8},
                             .changed_axis = std::nullopt,
                             .force_scale = 15,
                             .tilt = std::nullopt,
                             .torque_axis = 2,
                             .tf_negative = 90,
                             .tf_nonnegative = -90,
                             .ring_turn = 0,
                             .show_in_set_force = false,
                             .glyphs_visible_at_start = true,
                             .normal_gain = 3,
                             .arrow_tip_size = {0.01, 0.011},
                             .arrow_width = 0.006};
  return m;
}

// Only stores the table. The children need shared_from_this, which works once a shared_ptr owns
// the item, so they are made later by createGlyphs and not here.
GLSensorItem::GLSensorItem(Passkey key, const GlyphMember& member)
    : GLGraphicsItem(key), member_(member) {}

GLSensorItem::~GLSensorItem() = default;

// Call it after construction, when a shared_ptr already owns the item; shared_from_this throws
// otherwise. A second call would replace the handles held in the members.
void GLSensorItem::createGlyphs(const std::vector<std::shared_ptr<vi::PointLight>>& lights) {
  const auto self = shared_from_this();
  const vi::SphereMesh ball = vi::sphere(kMarkerRadius, kMarkerBands, kMarkerBands, true);
  auto ball_mesh = std::make_shared<vi::Mesh>(
      vi::Mesh::Params{.vertexes = ball.verts, .indices = ball.faces, .normals = ball.normals});
  // The blue above 1 reaches the shader as it is: make_color rescales only
  // values above 10.
  marker = GLGraphicsItem::create<vi::GLInstancedMeshItem>(
      {self, 2}, ball_mesh,
      vi::InstancedMeshOptions{.lights = lights, .color = rgbRow(0.3, 0.6, 1.2),
                               .glOptions = std::string("translucent_cull")});

  // Made before the arrows and the ring because their options take it in glyph_lights.
  light1 = GLGraphicsItem::create<vi::PointLight>(
      {}, vi::PointLightOptions{.pos = {5, -5, 10},
                                .ambient = {1.5, 1.5, 1.5},
                                .diffuse = {0.6, 0.6, 0.6},
                                .visible = false,
                                .directional = true,
                                .render_shadow = false});
  const std::vector<std::shared_ptr<vi::PointLight>> glyph_lights{light1};
  // Copying a cv::Mat shares its data, so each arrow item below gets its own clone and can't
  // recolour the other through it.
  const cv::Mat red = rgbRow(kGlyphRed[0], kGlyphRed[1], kGlyphRed[2]);

  arrow_plot = GLGraphicsItem::create<vi::GLArrowMeshItem>(
      {self}, vi::ArrowMeshOptions{.tip_size = {member_.arrow_tip_size[0], member_.arrow_tip_size[1]},
                                   .width = member_.arrow_width,
                                   .color = red.clone(),
                                   .lights = glyph_lights});
  torque_plot = GLGraphicsItem::create<vi::GLCircularArrowItem>(
      {self}, vi::CircularArrowOptions{.length = 0,
                                       .inner_radius = 0.02,
                                       .outer_radius = 0.25,
                                       .color = {kGlyphRed[0], kGlyphRed[1], kGlyphRed[2]},
                                       .lights = glyph_lights});
  force_plot = GLGraphicsItem::create<vi::GLArrowMeshItem>(
      {self}, vi::ArrowMeshOptions{.tip_size = {0.035, 0.02},
                                   .width = 0.02,
                                   .color = red.clone(),
                                   .lights = glyph_lights});
  if (!member_.glyphs_visible_at_start) {
    torque_plot->setVisible(false);
    force_plot->setVisible(false);
  }
}

// Order matters here: the optional change to the force falls either before or after the length is
// measured, but in both cases before the arrow's reach is computed. The drawn arrow therefore
// always shows the changed force.
void GLSensorItem::set_force(std::array<double, 3>& force, const std::array<double, 3>& torque) {
  const GlyphMember& m = member_;
  const auto change = [&] {
    if (m.changed_axis) force[static_cast<std::size_t>(*m.changed_axis)] *= m.change_factor;
  };
  if (m.change_before_length) change();
  const double f_len = std::hypot(force[0], force[1], force[2]);
  const double t = torque[static_cast<std::size_t>(m.torque_axis)];
  // The division by 5 here and by 10 below together make 50. A torque of -25 gives t_len 5, so
  // both the ramp value and the ring's length are 0.5.
  const double t_len = std::abs(t / 5);
  // The ring's length carries no sign, so the sign of the torque shows through this turn alone. A
  // torque of exactly 0 takes the non-negative angle.
  const Matrix4x4 tf = turnAboutY(t < 0 ? m.tf_negative : m.tf_nonnegative);
  const std::array<double, 3> f_color = rampColour(f_len / m.force_scale);
  const std::array<double, 3> t_color = rampColour(t_len / 10);
  if (!m.change_before_length) change();

  // Each glyph is tested on its own, so one that is already visible isn't switched again.
  if (m.show_in_set_force) {
    if (!force_plot->visible()) force_plot->setVisible(true);
    if (!torque_plot->visible()) torque_plot->setVisible(true);
  }
  const std::array<double, 3> reach{force[0] / m.force_scale, force[1] / m.force_scale,
                                    force[2] / m.force_scale};
  const auto& c = m.center;
  // With a tilt the position lives in the transform and the data start at the origin; using the
  // centre in both would shift the arrow twice. Without one the centre goes into the data and the
  // transform isn't touched.
  if (m.tilt) {
    force_plot->setData(pointRow({0, 0, 0}), pointRow(reach), rampRow(f_color));
    force_plot->setTransform(Matrix4x4::fromVector6d(c[0], c[1], c[2], 0, *m.tilt, 0));
  } else {
    force_plot->setData(pointRow(c), pointRow({c[0] + reach[0], c[1] + reach[1], c[2] + reach[2]}),
                        rampRow(f_color));
  }
  // The rightmost turn acts first. All three are about y, so their angles add: the dome's ring
  // stands at -22 + 180 = 158 degrees for a negative torque, the wedge's at 180 + 90 = 270 for a
  // positive one.
  Matrix4x4 ring = turnAboutY(m.tilt.value_or(0)) * tf * turnAboutY(m.ring_turn);
  torque_plot->setTransform(ring.moveto(c[0], c[1], c[2]));
  torque_plot->setData(t_len / 10, t_color);
}

void GLSensorItem::toggle_ft_plot_visible(bool show) {
  torque_plot->setVisible(show, true);
  force_plot->setVisible(show, true);
}

// Subtracts k times each force's part along the gel normal. With a unit normal, k = 4 turns that
// part into -3 times itself and k = 3 into -2 times, while the part across the normal stays. The
// force (1, 0, 2) on normal (0, 0, 1) with k = 4 gives (1, 0, 2 - 8) = (1, 0, -6).
cv::Mat GLSensorItem::process_force_for_show(const cv::Mat& force) const {
  if (!member_.normal_gain || _force_norm_axis.empty()) {
    throw std::logic_error("this sensor item has no gel normals for nodal forces");
  }
  // rows and cols are -1 in a Mat of three dimensions, so that layout is read through size[]
  // instead.
  int fr = 0, fc = 0;
  if (force.dims == 2 && force.channels() == 3) {
    fr = force.rows, fc = force.cols;
  } else if (force.dims == 3 && force.channels() == 1 && force.size[2] == 3) {
    fr = force.size[0], fc = force.size[1];
  } else {
    throw std::invalid_argument(fmt::format(
        "nodal forces must be rows x columns x 3, got shape {}", shapeText(force)));
  }
  const cv::Mat& n = _force_norm_axis;
  // Sizes along an axis must agree or one must be 1, which then stretches: 20 force columns
  // against 1 normal column give 20. The message names both full shapes whichever axis failed.
  const auto broadcast = [&](int a, int b) {
    if (a != b && a != 1 && b != 1) {
      throw std::invalid_argument(fmt::format(
          "operands could not be broadcast together with shapes ({},{},3) ({},{},3)", fr, fc, n.rows,
          n.cols));
    }
    return std::max(a, b);
  };
  const int rows = broadcast(fr, n.rows);
  const int cols = broadcast(fc, n.cols);
  // Matching shapes aren't enough. A 35 x 10 map against one normal per row broadcasts, but its
  // 350 points are refused here with size 1050 in the message.
  if (rows * cols != 35 * 20) {
    throw std::invalid_argument(
        fmt::format("cannot reshape array of size {} into shape (35,20,3)", rows * cols * 3));
  }
  const cv::Mat f = valuesOf(force).reshape(3, fr);
  cv::Mat normals;
  // The normals are float32 while the loop reads Vec3d; without this conversion at() would misread
  // the bytes.
  n.convertTo(normals, CV_64F);
  const double k = *member_.normal_gain;
  cv::Mat out(rows, cols, CV_64FC3);
  for (int r = 0; r < rows; ++r) {
    for (int col = 0; col < cols; ++col) {
      // An axis of size 1 is read at index 0 throughout, which repeats its one entry along the
      // result.
      const cv::Vec3d v = f.at<cv::Vec3d>(fr == 1 ? 0 : r, fc == 1 ? 0 : col);
      const cv::Vec3d nv = normals.at<cv::Vec3d>(n.rows == 1 ? 0 : r, n.cols == 1 ? 0 : col);
      const double along = v[0] * nv[0] + v[1] * nv[1] + v[2] * nv[2];
      out.at<cv::Vec3d>(r, col) = v - k * along * nv;
    }
  }
  // Changes nothing for a 35 x 20 result; another layout of 700 points is regrouped in row-major
  // order.
  return out.reshape(3, 35);
}

// The count is checked before the child is touched, so a refused input leaves the spheres as they
// were. A 4 x 5 three-channel Mat holds 60 values and gives 20 spheres.
void GLSensorItem::set_3d_marker(const cv::Mat& marker_pos) {
  const std::size_t count = valueCount(marker_pos);
  if (count % 3 != 0) {
    throw std::invalid_argument(fmt::format("cannot reshape array of size {} into shape (3)", count));
  }
  if (count == 0) {
    // No points is no spheres; the child takes an empty list of poses, not a
    // Mat without rows.
    const int none[] = {0, 4, 4};
    marker->setData(cv::Mat(3, none, CV_32F));
    return;
  }
  cv::Mat values;
  marker_pos.convertTo(values, CV_32F);
  // The header built next assumes rows without gaps between them.
  if (!values.isContinuous()) values = values.clone();
  // This Mat only borrows the memory of values, which is freed on return; the clone handed to the
  // child owns its data.
  const cv::Mat rows(static_cast<int>(count / 3), 3, CV_32F, values.data);
  marker->setData(rows.clone());
}

void GLSensorItem::set_3d_arrow(const std::optional<cv::Mat>& start_pos,
                                const std::optional<cv::Mat>& end_pos,
                                const std::optional<cv::Mat>& color) {
  arrow_plot->setData(start_pos, end_pos, color);
}

// Finds the edge point at height py, then scales its y by px to cross the gel. With edge y values
// 1, 2, 4 at t = 0, 0.5, 1, a marker at (0.75, 0.25) interpolates to y = 1.5 and lands at 1.5 *
// 0.5 = 0.75.
cv::Mat curvedGelMarkers(const cv::Mat& grid, const cv::Mat& right_vertices) {
  if (right_vertices.empty() || valueCount(right_vertices) % 3 != 0 ||
      (right_vertices.channels() == 1 && right_vertices.cols != 3)) {
    throw std::invalid_argument(fmt::format("the gel's right edge must be N x 3 points, got shape {}",
                                            shapeText(right_vertices)));
  }
  const GridPoints g = gridPoints(grid);
  const cv::Mat edge = valuesOf(right_vertices).reshape(1, static_cast<int>(valueCount(right_vertices) / 3));
  const int n = edge.rows;
  std::vector<double> t;
  for (float v : vistane::experimental::linspace_f32(0, 1, n)) t.push_back(v);
  // interp works on one coordinate at a time, so the edge's rows are split into separate x, y and
  // z lists.
  std::array<std::vector<double>, 3> columns;
  for (int k = 0; k < 3; ++k) {
    for (int r = 0; r < n; ++r) columns[k].push_back(edge.at<double>(r, k));
  }
  cv::Mat xyz(g.points.rows, 3, CV_32F);
  for (int i = 0; i < g.points.rows; ++i) {
    // px = 0.5 gives y = 0, and px = 0 and 1 give the mirrored and the actual edge; values outside
    // that range extend beyond it.
    const double px = g.points.at<double>(i, 0);
    const double py = g.points.at<double>(i, 1);
    for (int k = 0; k < 3; ++k) {
      xyz.at<float>(i, k) = static_cast<float>(vistane::experimental::interp(py, t, columns[k]));
    }
    // The stored float32 y times the float64 factor, stored again as float32.
    xyz.at<float>(i, 1) = static_cast<float>(static_cast<double>(xyz.at<float>(i, 1)) * (2 * px - 1));
  }
  return gridResult(g, xyz);
}

// Image rows run downwards while y runs upwards, hence 1 - py. With the wedge's 1.73 x 2.914 gel,
// (0, 0) maps to (-0.865, 2.914, 0) and (1, 1) to (0.865, 0, 0).
cv::Mat flatGelMarkers(const cv::Mat& grid, double width, double height) {
  const GridPoints g = gridPoints(grid);
  // The zero fill supplies z, which the loop doesn't write.
  cv::Mat xyz(g.points.rows, 3, CV_32F, cv::Scalar(0));
  for (int i = 0; i < g.points.rows; ++i) {
    xyz.at<float>(i, 0) = static_cast<float>((g.points.at<double>(i, 0) - 0.5) * width);
    xyz.at<float>(i, 1) = static_cast<float>((1 - g.points.at<double>(i, 1)) * height);
  }
  return gridResult(g, xyz);
}

}  // namespace tavixsdk::orvo
