/*
 * Turns a dome model into a sensor item whose gel can be deformed and textured, and tabulates the
 * gel's profile for a shader pass. The constructor scales the model, splits off its last mesh and
 * has domeGrid rebuild it as a regular grid, which becomes the rest state. set_depth offsets that
 * rest state along its normals and writes the shared mesh, while get_3d_marker and get_texture
 * read the resting right edge. New shapes are computed first and then swapped in under a write
 * guard, so a refused input leaves the gel as it was.
 */
#include "tavixsdk/orvo/items/GLOrvoItem.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "tavixsdk/orvo/utils.h"
#include "tavixsdk/settings.h"
#include "tavixsdk/vistane/experimental/ellipse_surface.h"
#include "tavixsdk/vistane/experimental/kernels.h"
#include "tavixsdk/vistane/experimental/np_compat.h"
#include "tavixsdk/vistane/items/GLMeshItem.h"
#include "tavixsdk/vistane/items/GLModelItem.h"
#include "tavixsdk/vistane/items/shader.h"
#include "tavixsdk/vistane/items/texture.h"

namespace tavixsdk::orvo {

namespace vi = vistane::items;
namespace vx = vistane::experimental;

namespace {

// Profile samples the right edge is fitted with.
constexpr int kProfilePoints = 100;
// The model's right boundary: its gel vertices beyond this y (model units).
constexpr double kBoundaryY = 0.4;
// Depth maps are shown at a sixth of the sensor's values, whatever the
// scale factor.
constexpr float kDepthDivisor = 6.0f;
// Rows of the force model's nodal grid.
constexpr int kForceRows = 35;

// The parameter-space pass's sampling.
constexpr int kTSamples = 700;
// With 700 x 400 = 280000 samples for 330 x 190 = 62700 texels, a texel gets about 4.5 samples on
// average, though they are not spread evenly.
constexpr int kDSamples = 400;
constexpr int kTexRows = 330;
constexpr int kTexCols = 190;
// Unreached texels near the dome's top read t = 0, elsewhere t = 1.
constexpr int kTopRows = 100;

// contact_region: the untouched gel's colour and how far a pixel may leave it.
const cv::Scalar kContactLow(110 - 18, 110 - 18, 110 - 20);
// cv::inRange includes both bounds, so a first channel of 92 or 128 still counts as untouched,
// while 91 or 129 does not.
const cv::Scalar kContactHigh(110 + 18, 110 + 18, 110 + 20);

const vi::MaterialParams kShellMaterial{.ambient = vistane::Vector3(0.25, 0.25, 0.25),
                                        .diffuse = vistane::Vector3(0.25, 0.25, 0.25),
                                        .specular = vistane::Vector3(0.1, 0.1, 0.1),
                                        .shininess = 5,
                                        .opacity = 0.6};
const vi::MaterialParams kGelMaterial{.ambient = vistane::Vector3(0.45, 0.45, 0.45),
                                      .diffuse = vistane::Vector3(0.9, 0.9, 0.9),
                                      .specular = vistane::Vector3(0.1, 0.1, 0.1),
                                      .shininess = 5};

std::vector<double> pair(cv::Vec2d v) { return {v[0], v[1]}; }

// Widens one column to double for vx::interp. The rows must be single-channel CV_32F, as at<float>
// does not convert.
std::vector<double> column(const cv::Mat& rows, int c) {
  std::vector<double> out(static_cast<std::size_t>(rows.rows));
  for (int r = 0; r < rows.rows; ++r) out[static_cast<std::size_t>(r)] = rows.at<float>(r, c);
  return out;
}

// n x 3 float32 rows of a vertex array given as n x 3 or n x 1 of three
// channels.
cv::Mat vertexRows(const cv::Mat& vertices) {
  cv::Mat rows = vertices;
  // Three channels in one column hold the same floats as three columns, so the header is changed
  // without moving data.
  if (rows.dims == 2 && rows.channels() == 3 && rows.cols == 1) rows = rows.reshape(1, rows.rows);
  if (rows.dims != 2 || rows.channels() != 1 || rows.cols != 3) {
    throw std::invalid_argument(fmt::format("the gel's vertices must be n x 3 rows, got {}",
                                            vx::shapeText(vertices)));
  }
  cv::Mat out;
  // convertTo writes to a fresh matrix even when the type already matches, so the result does not
  // alias the caller's vertices.
  rows.convertTo(out, CV_32F);
  return out;
}

// Counts exact coordinate triples, so a vertex the model repeats counts once. Ten copies of one
// point give 1, too few to fit a curve through.
std::size_t distinctRows(const cv::Mat& rows) {
  std::set<std::tuple<float, float, float>> seen;
  for (int r = 0; r < rows.rows; ++r) {
    seen.emplace(rows.at<float>(r, 0), rows.at<float>(r, 1), rows.at<float>(r, 2));
  }
  return seen.size();
}

// The dome gel's rest grid over the model's gel vertices.
struct DomeGrid {
  cv::Mat vertices;
  cv::Mat indices;
  cv::Mat normals;
  cv::Mat texcoords;
  cv::Mat right_vertices;
  cv::Mat right_normals;
  cv::Mat neighbors;
};

// Computes the whole grid without touching the item, so an exception from here leaves the item's
// state unchanged. vertices, normals and texcoords share one numbering: row r, column c is entry r
// * C + c.
DomeGrid domeGrid(const cv::Mat& gel_mesh_vert, cv::Size grid, double scale_factor) {
  const int C = grid.width, R = grid.height;
  // Refused before any work, so the message is the triangulation's own.
  DomeGrid g;
  // Grid points become cells here: the default 90 x 180 grid has 179 rows of 89 cells, so 2 * 179
  // * 89 = 31862 triangles. A grid size of 1 gives zero cells and is refused.
  g.indices = surface_indices(R - 1, C - 1);

  const cv::Mat verts = vertexRows(gel_mesh_vert);
  // Compared in the vertices' precision, as an array of float32 is compared
  // with a number.
  const float limit = static_cast<float>(kBoundaryY / scale_factor);
  // Starts with no rows but a fixed width and type, so a gel without vertices past the limit
  // reaches the check below as 0 points.
  cv::Mat boundary(0, 3, CV_32F);
  for (int r = 0; r < verts.rows; ++r) {
    if (verts.at<float>(r, 1) > limit) boundary.push_back(verts.row(r));
  }
  if (const std::size_t n = distinctRows(boundary); n < 2) {
    throw std::invalid_argument(fmt::format(
        "the dome gel has {} distinct right-edge point(s) beyond y = {} (at least 2 are needed)", n,
        limit));
  }
  const cv::Mat profile = vi::fit_3d_spline_curve(boundary, kProfilePoints);

  // Arc length in the x-z plane only, in float32 as the stations.
  std::vector<double> arc(kProfilePoints, 0.0);
  float s = 0.0f;
  for (int k = 1; k < kProfilePoints; ++k) {
    const float dx = profile.at<float>(k, 0) - profile.at<float>(k - 1, 0);
    const float dz = profile.at<float>(k, 2) - profile.at<float>(k - 1, 2);
    // Changes in y are left out: a step of dx = 0.3 and dz = 0.4 adds 0.5 whatever y does. The sum
    // never decreases, which keeps arc usable as the abscissa for vx::interp.
    s = s + std::sqrt(dx * dx + dz * dz);
    arc[static_cast<std::size_t>(k)] = s;
  }
  // R evenly spaced lengths from 0 to the full arc, so neighbouring grid rows lie about equally
  // far apart along the profile. get_texture relies on this when it treats a row's index as its
  // fraction of the profile.
  const std::vector<float> stations32 = vx::linspace_f32(0.0, s, R);
  const std::vector<double> stations(stations32.begin(), stations32.end());

  g.right_vertices.create(R, 3, CV_32F);
  for (int c = 0; c < 3; ++c) {
    // x, y and z are interpolated separately over the same stations, so the three results of a row
    // describe one point of the profile.
    const std::vector<double> edge = vx::interp(stations, arc, column(profile, c));
    for (int r = 0; r < R; ++r) g.right_vertices.at<float>(r, c) = static_cast<float>(edge[static_cast<std::size_t>(r)]);
  }

  // Each row runs from the mirrored edge point to the edge point; x and z
  // are the row's own, so every face normal lies in the x-z plane.
  const std::vector<double> across = vx::linspace(0.0, 1.0, C);
  g.vertices.create(R * C, 3, CV_32F);
  for (int r = 0; r < R; ++r) {
    const float* e = g.right_vertices.ptr<float>(r);
    const float left[3] = {e[0], -e[1], e[2]};
    // Just the y component is non-zero. An edge point (1, 0.5, 2) gives left (1, -0.5, 2) and span
    // (0, 1, 0), so column 0 lies at y = -0.5 and the last column at y = 0.5.
    const float span[3] = {e[0] - left[0], e[1] - left[1], e[2] - left[2]};
    for (int c = 0; c < C; ++c) {
      float* v = g.vertices.ptr<float>(r * C + c);
      const double w = across[static_cast<std::size_t>(c)];
      for (int k = 0; k < 3; ++k) v[k] = static_cast<float>(double(left[k]) + double(span[k]) * w);
    }
  }
  g.normals = vx::compute_normals(g.vertices, g.indices);
  g.right_normals.create(R, 3, CV_32F);
  // Takes the normal at column 0 for the whole row, which works because the row is straight in y
  // and its normals have no y part.
  for (int r = 0; r < R; ++r) g.normals.row(r * C).copyTo(g.right_normals.row(r));
  // The table follows from the triangles, which stay the same while the gel deforms, so set_depth
  // can reuse it for each map.
  g.neighbors = orvo::make_neighbors(g.vertices, g.indices);

  const std::vector<double> v_along = vx::linspace(0.0, 1.0, R);
  g.texcoords.create(R * C, 2, CV_32F);
  for (int r = 0; r < R; ++r) {
    for (int c = 0; c < C; ++c) {
      float* t = g.texcoords.ptr<float>(r * C + c);
      // Runs from 1 at column 0 down to 0 at the last column. This is the same mirroring as the
      // column flip in set_depth, so an image and a depth map of the same view line up on the gel.
      t[0] = static_cast<float>(1.0 - across[static_cast<std::size_t>(c)]);
      t[1] = static_cast<float>(v_along[static_cast<std::size_t>(r)]);
    }
  }
  return g;
}

// The force model's node rows: evenly spaced over the grid rows, truncated.
cv::Mat forceNormAxis(const cv::Mat& right_normals) {
  const std::vector<double> at = vx::linspace(0.0, right_normals.rows - 1, kForceRows);
  cv::Mat out(kForceRows, 1, CV_32FC3);
  for (int i = 0; i < kForceRows; ++i) {
    // With 180 grid rows the step is 179 / 34, about 5.26, so node row 1 reads grid row 5 and node
    // row 34 reads row 179. Grids of fewer than 35 rows repeat some normals.
    const int r = vx::truncSaturate<int>(at[static_cast<std::size_t>(i)]);
    const float* n = right_normals.ptr<float>(r);
    out.at<cv::Vec3f>(i) = cv::Vec3f(n[0], n[1], n[2]);
  }
  return out;
}

// Shared check for maps that are read as one float per pixel. what names the argument in the
// message, and emptiness is tested first so that it gets its own wording.
void requireDepthMap(const cv::Mat& depth, const char* what) {
  if (depth.empty() || depth.dims != 2 || depth.channels() != 1) {
    throw std::invalid_argument(fmt::format("{} must be a non-empty two-dimensional map of one channel, got {}",
                                            what, depth.empty() ? std::string("an empty array")
                                                                : vx::shapeText(depth)));
  }
}

}  // namespace

// ---------------------------------------------------------------------------

cv::Mat surface_indices(int nrow, int ncol) {
  if (nrow < 0 || ncol < 0) {
    throw std::invalid_argument(
        fmt::format("cell counts must not be negative, got nrow {} and ncol {}", nrow, ncol));
  }
  if (nrow == 0 || ncol == 0) throw std::invalid_argument("cols or rows is zero");
  // The helper is given counts of grid points, one more than the cell count in both directions.
  return vx::surface_indices(nrow + 1, ncol + 1);
}

// The uniform names must match those set in updateGL. x_range and z_range run from high to low, so
// with a scale factor of 1, x = 1.8 gives u = 0 and x = 0 gives u = 1, the same layout as the
// columns of get_texture. y_max has the opposite sign of the edge's y: with an edge at y = 0.5, a
// point at p.y = 0.5 lands at clip x = -1.
const char* const xyz_to_param_shader_str = R"(#version 330 core
layout (location = 0) in vec3 aPos;
uniform mat4 view;
uniform mat4 proj;
uniform mat4 model;
uniform sampler2D t_depth_tex;
uniform sampler1D y_tex;
uniform vec2 depth_range;
uniform vec2 x_range;
uniform vec2 z_range;
void main() {
    vec4 p = view * model * vec4(aPos, 1.0);
    float u = (p.x - x_range.x) / (x_range.y - x_range.x);
    float v = (p.z - z_range.x) / (z_range.y - z_range.x);
    vec2 td = texture(t_depth_tex, vec2(u, v)).xy;
    float y_max = -texture(y_tex, td.x).x;
    gl_Position = vec4(p.y / y_max,
                       1.0 - 2.0 * td.x,
                       2.0 * (td.y - depth_range.x) / (depth_range.y - depth_range.x) - 1.0,
                       1.0);
}
)";

OrvoSensorItem::OrvoSensorItem(Passkey key, Lights lights, Options options)
    : GLSensorItem(key, domeGlyphs()),
      grid_size_(options.grid_size),
      scale_factor_(options.scale_factor),
      has1DTexture_(options.has1DTexture) {
  if (grid_size_.width < 1 || grid_size_.height < 1) {
    throw std::invalid_argument(fmt::format("grid_size ({}, {}): both sizes must be at least 1",
                                            grid_size_.width, grid_size_.height));
  }
  const double s = scale_factor_;
  // Checked before the first division, since floating-point division by zero would give infinite
  // ranges instead of an error.
  if (s == 0) throw std::invalid_argument("scale_factor 0: float division by zero");
  depth_range_ = cv::Vec2d(options.depth_range[0] / s, options.depth_range[1] / s);
  // Both ranges are stored high end first, which makes their spans negative; get_texture and the
  // shader divide by the signed span. A scale factor of 2 gives x (0.9, 0) and z (2.5, 0.5).
  x_range_ = cv::Vec2d(1.8 / s, 0);
  z_range_ = cv::Vec2d(5 / s, 1.0 / s);

  const auto path = ORVO_DIR() / "assets" / "m2-dome" / "vm_m2-dome.obj";
  auto base = GLGraphicsItem::create<vi::GLModelItem>(
      {}, path, vi::ModelItemOptions{.lights = lights, .glOptions = std::string("translucent_cull")});
  if (base->meshes.size() < 2) {
    throw std::invalid_argument(fmt::format(
        "the dome model {} has {} mesh(es): it needs the shell first and the gel last",
        path.string(), base->meshes.size()));
  }
  base->setPaintOrder({0});
  base->setMaterial(0, std::make_shared<vi::Material>(kShellMaterial));
  const float divisor = static_cast<float>(s);
  // Covers the gel as well, so this must come before the gel is taken out: domeGrid compares its
  // vertices with a limit that is already divided by the scale factor.
  for (const auto& mesh : base->meshes) {
    cv::Mat positions = mesh->_vertexes->data().clone();
    positions.forEach<float>([divisor](float& v, const int*) { v = v / divisor; });
    mesh->_vertexes->set_data(vi::TypedArray(positions));
  }
  gel_texture_ = std::make_shared<vi::Texture2D>();
  gel_material_ = std::make_shared<vi::Material>(kGelMaterial);
  // Leaves the shell in the base model and makes the gel's mesh shared between this item and
  // sensor_gel_. Later writes to its blocks therefore reach what sensor_gel_ draws.
  gel_mesh_ = base->takeMesh(-1);
  // Needs gel_mesh_, grid_size_ and scale_factor_ to be set, and fills right_normals_, which the
  // force normals below are taken from.
  _calc_gel_mesh_grid(gel_mesh_->_vertexes->data());

  sensor_gel_ = GLGraphicsItem::create<vi::GLMeshItem>(
      {}, vi::MeshItemOptions{.lights = lights,
                              .show_edge = false,
                              .mesh = gel_mesh_,
                              .glOptions = options.glOptions});
  sensor_gel_->setMaterial(gel_material_);
  sensor_base_ = std::move(base);
  // One normal per force-model node row, for all 20 nodes of the row.
  _force_norm_axis = forceNormAxis(right_normals_);
  // Moved last because the shell and the gel are given the same list above; created() passes it on
  // to the glyphs.
  lights_ = std::move(lights);
}

OrvoSensorItem::~OrvoSensorItem() = default;

void OrvoSensorItem::created() {
  // Attached in the order of the child table; each insertion sorts by depth
  // value, so the spheres (depth value 2) end up last.
  addChildItem(sensor_base_);
  addChildItem(sensor_gel_);
  createGlyphs(lights_);
  lights_.clear();
}

cv::Mat OrvoSensorItem::get_3d_marker(const cv::Mat& grid) const {
  // Uses the resting edge, so the points do not follow a deformation made by set_depth.
  return curvedGelMarkers(grid, right_vertices_);
}

void OrvoSensorItem::_calc_gel_mesh_grid(const cv::Mat& gel_mesh_vert) {
  // Built before the guard is taken, so the lock is not held during the fit and a failure happens
  // before the first write.
  DomeGrid g = domeGrid(gel_mesh_vert, grid_size_, scale_factor_);
  vistane::ViewWriteGuard guard(*this);
  gel_mesh_->_vertexes->set_data(vi::TypedArray(g.vertices));
  gel_mesh_->_indices->set_data(vi::TypedArray(g.indices));
  gel_mesh_->_normals->set_data(vi::TypedArray(g.normals));
  // The rest state is moved out after the mesh blocks have been given the same matrices; moving
  // first would hand them empty ones.
  init_normals_ = std::move(g.normals);
  init_vertices_ = std::move(g.vertices);
  init_indices_ = std::move(g.indices);
  right_vertices_ = std::move(g.right_vertices);
  right_normals_ = std::move(g.right_normals);
  neighbors_ = std::move(g.neighbors);
  gel_mesh_->_texcoords->set_data(vi::TypedArray(g.texcoords));
}

cv::Mat depthOverImageExtent(const cv::Mat& depth, cv::Size grid_size,
                             const DomeImageExtent& extent) {
  requireDepthMap(depth, "depth");
  // The mapping below divides by R - 1 and C - 1, so a single row or column would divide by zero.
  if (grid_size.width < 2 || grid_size.height < 2) {
    throw std::invalid_argument(fmt::format("grid_size must be at least (2, 2), got ({}, {})",
                                            grid_size.width, grid_size.height));
  }
  cv::Mat src;
  depth.convertTo(src, CV_32F);
  // set_depth mirrors the map's columns onto the grid (map column j on grid
  // column C - 1 - j, at px = 1 - j / (C - 1)); the image's column x lies at
  // px = px1 - (px1 - px0) x / width. Rows run the same way round.
  const int C = grid_size.width, R = grid_size.height;
  cv::Mat map_x(R, C, CV_32F), map_y(R, C, CV_32F);
  for (int r = 0; r < R; ++r) {
    const double py = double(r) / (R - 1);
    // Linear from py0 at 0 to py1 at the map's full height. For 240 map rows and the default
    // extent, py = 0 gives about -0.77, so the first grid row blends the map's first row with the
    // zero border, and py = 1 gives about 257, past the end.
    const double y = (py - extent.py0) / (extent.py1 - extent.py0) * src.rows;
    for (int j = 0; j < C; ++j) {
      const double px = 1 - double(j) / (C - 1);
      // With the default extent px = 0.97 gives 0, px = 0.5 gives half the map's width, and px = 1
      // at j = 0 gives a negative position that reads as 0.
      map_x.at<float>(r, j) =
          static_cast<float>((extent.px1 - px) / (extent.px1 - extent.px0) * src.cols);
      map_y.at<float>(r, j) = static_cast<float>(y);
    }
  }
  cv::Mat out;
  // The constant border keeps the gel outside the image at rest; repeating the edge pixels would
  // carry a press at the image's rim out to the end of the gel.
  cv::remap(src, out, map_x, map_y, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
  return out;
}

void OrvoSensorItem::set_depth(const cv::Mat& depth) {
  requireDepthMap(depth, "depth");
  cv::Mat d;
  depth.convertTo(d, CV_32F);
  // The minus sign makes a positive depth move against the rest normal: 0.6 becomes an offset of
  // -0.1. This works on the converted copy, so the caller's map stays as it is.
  d.forEach<float>([](float& v, const int*) { v = -v / kDepthDivisor; });
  cv::flip(d, d, 1);
  cv::Mat grid;
  cv::resize(d, grid, grid_size_, 0, 0, cv::INTER_LINEAR);

  cv::Mat positions(init_vertices_.size(), CV_32F);
  for (int k = 0; k < positions.rows; ++k) {
    // Undoes the row-by-row numbering of domeGrid: with 90 columns, vertex 185 is row 2, column 5.
    const float offset = grid.at<float>(k / grid_size_.width, k % grid_size_.width);
    const float* v = init_vertices_.ptr<float>(k);
    const float* n = init_normals_.ptr<float>(k);
    float* p = positions.ptr<float>(k);
    // Starts from the rest position and not from the mesh's current one, so repeated maps do not
    // add up and a map of zeros removes earlier offsets.
    for (int c = 0; c < 3; ++c) p[c] = v[c] + n[c] * offset;
  }
  // Taken from the unsmoothed positions, then smoothed separately below; the order of these steps
  // affects the shading.
  const cv::Mat normals = vx::compute_normals(positions, init_indices_);
  const cv::Mat smoothed = orvo::smooth(neighbors_, positions);
  const cv::Mat smoothed_normals = orvo::smooth(neighbors_, normals);

  // Taken after the computation, so that positions and normals change together for a frame while
  // the lock is held briefly.
  vistane::ViewWriteGuard guard(*this);
  gel_mesh_->_vertexes->set_data(vi::TypedArray(smoothed));
  gel_mesh_->_normals->set_data(vi::TypedArray(smoothed_normals));
}

void OrvoSensorItem::set_image(const std::optional<cv::Mat>& img) {
  if (!img) {
    vistane::ViewWriteGuard guard(*this);
    // Empties the material's list but keeps gel_texture_, so a later image goes into the same
    // texture object and attaches it again.
    gel_material_->textures = {};
    return;
  }
  // The texture refuses an image it cannot upload before it changes; only
  // then is it attached, so a refused first image leaves the gel in the
  // material's own colours rather than a texture without image.
  gel_texture_->setTexture(*img);
  vistane::ViewWriteGuard guard(*this);
  // Attaches the texture once; without the test, each new image would add another entry for the
  // same texture.
  if (gel_material_->textures.empty()) gel_material_->textures.push_back(gel_texture_);
}

cv::Mat OrvoSensorItem::convert_depth(const cv::Mat& depth,
                                      const std::variant<double, cv::Mat>& base_depth) const {
  if (depth.empty() || depth.channels() != 1) {
    throw std::invalid_argument("depth must be a non-empty array of one channel");
  }
  const int type = depth.depth() == CV_32F ? CV_32F : CV_64F;
  cv::Mat d;
  depth.convertTo(d, type);
  const double lo = depth_range_[0], span = depth_range_[1] - depth_range_[0];
  cv::Mat base;
  if (const auto* b = std::get_if<cv::Mat>(&base_depth)) {
    // The number of dimensions is compared before the sizes, because std::equal reads b->dims
    // sizes from both arrays.
    if (b->channels() != 1 || b->dims != d.dims ||
        !std::equal(b->size.p, b->size.p + b->dims, d.size.p)) {
      throw std::invalid_argument(fmt::format("base_depth of shape {} does not match depth of shape {}",
                                              vx::shapeText(*b), vx::shapeText(d)));
    }
    b->convertTo(base, CV_64F);
  }
  // An empty base means that a number was given: an empty array cannot match the non-empty depth
  // and has already been refused.
  const double base_value = base.empty() ? std::get<double>(base_depth) : 0.0;
  const auto cap = [&](auto& v, const int* at) {
    using T = std::remove_reference_t<decltype(v)>;
    // In the array's precision, as the depth itself.
    v = static_cast<T>(v * static_cast<T>(span) + static_cast<T>(lo));
    const double limit = base.empty() ? base_value : base.at<double>(at);
    if (static_cast<double>(v) > limit) v = static_cast<T>(limit);
  };
  if (type == CV_32F) {
    d.forEach<float>(cap);
  } else {
    d.forEach<double>(cap);
  }
  return d;
}

cv::Mat OrvoSensorItem::contact_region(const cv::Mat& img) const {
  if (img.dims != 2 || img.type() != CV_8UC3 || img.empty()) {
    throw std::invalid_argument(fmt::format(
        "contact_region takes an 8-bit image of three channels, got {} of type {}",
        img.empty() ? std::string("an empty array") : vx::shapeText(img), cv::typeToString(img.type())));
  }
  cv::Mat half, blurred, mark;
  // Halves both sides, rounding up, so a 640 x 480 image gives a 320 x 240 result. The output is
  // not scaled back to the input's size.
  cv::pyrDown(img, half);
  cv::GaussianBlur(half, blurred, cv::Size(5, 5), 0);
  // A pixel gets 255 when its three channels are all within bounds, otherwise 0; one channel
  // outside is enough to mark contact.
  cv::inRange(blurred, kContactLow, kContactHigh, mark);
  cv::Mat out;
  mark.convertTo(out, CV_32F);
  // Maps 255 to 0 and 0 to -255 / 2550 = -0.1.
  out.forEach<float>([](float& v, const int*) { v = (v - 255.0f) / 2550.0f; });
  return out;
}

// Inverts the map from (t, d) to (x, z) by sampling: points at offset d along the profile's
// normals are dropped into texels, and each texel's samples are averaged. t is the fraction along
// the profile from the first grid row to the last.
DomeParamTables OrvoSensorItem::get_texture() const {
  const std::vector<float> t_pts = vx::linspace_f32(0.0, 1.0, kTSamples);
  // Covers twice the depth range, -1.4 to 1.4 by default, so texels somewhat beyond the range also
  // get sampled values.
  const std::vector<float> d_pts = vx::linspace_f32(2 * depth_range_[0], 2 * depth_range_[1], kDSamples);
  const std::vector<float> xp32 = vx::linspace_f32(0.0, 1.0, right_vertices_.rows);
  const std::vector<double> xp(xp32.begin(), xp32.end());
  const std::vector<double> t(t_pts.begin(), t_pts.end());
  const std::vector<double> x_pts = vx::interp(t, xp, column(right_vertices_, 0));
  const std::vector<double> z_pts = vx::interp(t, xp, column(right_vertices_, 2));
  const std::vector<double> nx_pts = vx::interp(t, xp, column(right_normals_, 0));
  const std::vector<double> nz_pts = vx::interp(t, xp, column(right_normals_, 2));

  // Every sample adds to the texel nearest to it; texels in double.
  cv::Mat sums(kTexRows, kTexCols, CV_64FC2, cv::Scalar::all(0));
  cv::Mat count(kTexRows, kTexCols, CV_32S, cv::Scalar(0));
  const double x0 = x_range_[0], xs = x_range_[1] - x_range_[0];
  const double z0 = z_range_[0], zs = z_range_[1] - z_range_[0];
  for (int i = 0; i < kTSamples; ++i) {
    const auto ii = static_cast<std::size_t>(i);
    for (int j = 0; j < kDSamples; ++j) {
      const double d = d_pts[static_cast<std::size_t>(j)];
      const double x = x_pts[ii] + d * nx_pts[ii];
      const double z = z_pts[ii] + d * nz_pts[ii];
      // With a scale factor of 1, z = 5 gives row 0, z = 1 gives row 329, and z = 3 gives 164.5,
      // which rounds to the even row 164 in the default rounding mode.
      const int row = vx::truncSaturate<int>(std::nearbyint((z - z0) / zs * (kTexRows - 1)));
      const int col = vx::truncSaturate<int>(std::nearbyint((x - x0) / xs * (kTexCols - 1)));
      // Samples that fall outside the table are dropped rather than clamped, which would pile them
      // up in the border texels and distort their averages.
      if (row < 0 || row >= kTexRows || col < 0 || col >= kTexCols) continue;
      count.at<int>(row, col) += 1;
      sums.at<cv::Vec2d>(row, col) += cv::Vec2d(t_pts[ii], d);
    }
  }
  for (int r = 0; r < kTexRows; ++r) {
    for (int c = 0; c < kTexCols; ++c) {
      const int n = count.at<int>(r, c);
      cv::Vec2d& texel = sums.at<cv::Vec2d>(r, c);
      // Also keeps the division below from meeting a zero count. The filled texels get d = 0, the
      // resting surface.
      if (n == 0) {
        texel = r < kTopRows ? cv::Vec2d(0, 0) : cv::Vec2d(1, 0);
      } else {
        texel /= static_cast<double>(n);
      }
    }
  }
  cv::Mat blurred;
  // Runs after the gaps are filled, so fill values blend into their neighbours. With a sigma of 11
  // the 5 x 5 weights are nearly equal, which makes this close to a plain average.
  cv::GaussianBlur(sums, blurred, cv::Size(5, 5), 11, 11);
  DomeParamTables out;
  blurred.convertTo(out.tex, CV_32F);
  // Uses the same t stations as the table above, so the shader can look up the edge's y with the t
  // it reads from the first texture.
  const std::vector<double> y = vx::interp(t, xp, column(right_vertices_, 1));
  out.y_tex.create(kTSamples, 1, CV_32F);
  for (int k = 0; k < kTSamples; ++k) out.y_tex.at<float>(k) = static_cast<float>(y[static_cast<std::size_t>(k)]);
  return out;
}

void OrvoSensorItem::initializeGL() {}

void OrvoSensorItem::paint(vi::Camera& camera) { (void)camera; }

void OrvoSensorItem::paintWithShader(vi::Camera& camera, vi::Shader& shader,
                                     const tavixsdk::utils::ValueDict& kwargs) {
  (void)camera;
  (void)shader;
  (void)kwargs;
  // The uniforms go to shader_, handed in through setPassResources, and not to the program passed
  // to this call.
  updateGL();
}

void OrvoSensorItem::updateGL() {
  // y_tex_ may be null when has1DTexture_ is false; the same flag guards its use below.
  if (!shader_ || !t_depth_tex_ || (has1DTexture_ && !y_tex_)) return;
  shader_->scoped([&](vi::Shader& s) {
    s.set_uniform("t_depth_tex", t_depth_tex_->bindTexUnit(), "sampler2D");
    s.set_uniform("x_range", pair(x_range_), "vec2");
    s.set_uniform("z_range", pair(z_range_), "vec2");
    if (has1DTexture_) s.set_uniform("y_tex", y_tex_->bindTexUnit(), "sampler1D");
    s.set_uniform("depth_range", pair(depth_range_), "vec2");
  });
}

// Replaces the three together, so a null argument drops the resource held before. Without the
// program or a needed texture, updateGL does nothing.
void OrvoSensorItem::setPassResources(std::shared_ptr<vi::Shader> shader,
                                      std::shared_ptr<vi::Texture2D> t_depth_tex,
                                      std::shared_ptr<vi::Texture1D> y_tex) {
  shader_ = std::move(shader);
  t_depth_tex_ = std::move(t_depth_tex);
  y_tex_ = std::move(y_tex);
}

}  // namespace tavixsdk::orvo
