// The mesh generators. They follow numpy's arithmetic where the callers rely
// on it: sphere and cube in float32, cylinder in double stored as float,
// half-float colours computed in float and rounded to half.

#include "tavixsdk/vistane/items/MeshData.h"

#include <Eigen/Dense>
#include <fmt/format.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "tavixsdk/vistane/experimental/np_kernel.h"

namespace tavixsdk::vistane::items {
namespace {

using experimental::np_kernel::compute_normals;
using experimental::np_kernel::compute_normals_quad;

constexpr double kPi = std::numbers::pi;

// Zero passes, so the generators have to cope with empty rings and bands themselves; a negative
// count is stopped here, before it reaches a Mat size or a loop bound.
void requireCount(int n, const char* what) {
  if (n < 0) {
    throw std::invalid_argument(fmt::format("negative dimensions are not allowed ({} = {})", what, n));
  }
}

// numpy's linspace: start + i * step, the last value set to `stop` exactly.
std::vector<double> linspace(double start, double stop, int num) {
  // Clamping comes before the cast, because a negative count turned into size_t would ask for an
  // enormous vector.
  std::vector<double> out(static_cast<std::size_t>(std::max(num, 0)));
  if (num <= 0) return out;
  const int div = num - 1;
  const double delta = stop - start;
  // A single sample has no interval to divide, so the step is 0 and the result is just `start`;
  // `stop` goes unused. With linspace(0, 10, 5), div is 4 and step 2.5, giving 0, 2.5, 5, 7.5, 10.
  const double step = div > 0 ? delta / div : 0.0;
  for (int i = 0; i < num; ++i) {
    // The first branch covers a step that underflowed to zero, or a zero delta: dividing i by div
    // first keeps the fraction, which i * step would lose.
    out[static_cast<std::size_t>(i)] =
        (div > 0 && step == 0.0) ? i / static_cast<double>(div) * delta + start : i * step + start;
  }
  // (num - 1) * step can miss `stop` by a rounding error, and the sphere and spline code expect
  // the end value itself.
  if (num > 1) out.back() = stop;
  return out;
}

// The samples are computed in double and narrowed at the end, so a float sample carries one final
// rounding and not the accumulated error of float arithmetic.
std::vector<float> linspacef(double start, double stop, int num) {
  const std::vector<double> d = linspace(start, stop, num);
  return std::vector<float>(d.begin(), d.end());
}

// The elements of a Mat, channels included, in row-major order, as doubles.
std::vector<double> valuesOf(const cv::Mat& m) {
  if (m.total() == 0) return {};
  // A submatrix has gaps between its rows and cannot be viewed as one long row, so it is cloned
  // first; a continuous Mat is used without copying.
  cv::Mat flat = m.isContinuous() ? m : m.clone();
  cv::Mat asDouble;
  flat.reshape(1, 1).convertTo(asDouble, CV_64F);
  return std::vector<double>(asDouble.begin<double>(), asDouble.end<double>());
}

// The length of an array's last axis, numpy's way: its channels when it has
// several, else its last dimension (the columns of a 2-D Mat).
int rowWidth(const cv::Mat& m) {
  // A 10 x 1 Mat with three channels and a 10 x 3 Mat with one channel both give 3, which lets the
  // callers accept either layout for a list of points.
  if (m.channels() > 1) return m.channels();
  return m.dims <= 2 ? m.cols : m.size[m.dims - 1];
}

// Face values as uint32 read from any integer Mat: CV_32S carries uint32 bits.
std::vector<std::uint32_t> faceValues(const cv::Mat& m) {
  // Channels are folded into one flat row, so the result is a plain index sequence; the caller has
  // to know how many indices make up a face.
  cv::Mat flat = (m.isContinuous() ? m : m.clone()).reshape(1, 1);
  std::vector<std::uint32_t> out(flat.total());
  switch (flat.depth()) {
    // The bits are reinterpreted without a trip through floating point, matching how setFace
    // stores them. An index above 2^31 - 1 appears negative in the Mat and comes back as its
    // unsigned value here.
    case CV_32S:
      for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint32_t>(flat.ptr<std::int32_t>()[i]);
      break;
    case CV_32F:
    case CV_64F:
    case CV_16F: {
      cv::Mat d;
      flat.convertTo(d, CV_64F);
      for (std::size_t i = 0; i < out.size(); ++i) {
        const double v = d.ptr<double>()[i];
        // The detour through int64 gives negative values a defined wrap: -1.0 becomes 4294967295,
        // whereas casting a negative double straight to uint32 is undefined. Fractions are cut
        // toward zero, so 2.9 becomes 2, and NaN or infinity becomes 0.
        out[i] = std::isfinite(v) ? static_cast<std::uint32_t>(static_cast<std::int64_t>(v)) : 0u;
      }
      break;
    }
    default: {
      cv::Mat d;
      flat.convertTo(d, CV_64F);
      // The remaining narrow integer depths fit in a double exactly, so no index changes on the
      // way; a negative one wraps as in the floating-point case.
      for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint32_t>(static_cast<std::int64_t>(d.ptr<double>()[i]));
    }
  }
  return out;
}

// The elements are left uninitialised, so a caller must write exactly as many rows as it asks for.
cv::Mat facesMat(int rows, int cols) { return cv::Mat(rows, cols, CV_32S); }

// The list must have as many values as `faces` has columns, three for triangles and four for
// quads. The uint32 bits go into a signed slot because OpenCV's classic depths have no unsigned
// 32-bit type.
void setFace(cv::Mat& faces, int row, std::initializer_list<std::uint32_t> values) {
  int c = 0;
  for (std::uint32_t v : values) faces.at<std::int32_t>(row, c++) = static_cast<std::int32_t>(v);
}

// The unit cube's rows: position, normal, texture coordinate.
constexpr float kCube[36][8] = {
    {-0.5f, -0.5f, -0.5f, 0, 0, -1, 0, 0}, {0.5f, 0.5f, -0.5f, 0, 0, -1, 1, 1},
    {0.5f, -0.5f, -0.5f, 0, 0, -1, 1, 0},  {0.5f, 0.5f, -0.5f, 0, 0, -1, 1, 1},
    {-0.5f, -0.5f, -0.5f, 0, 0, -1, 0, 0}, {-0.5f, 0.5f, -0.5f, 0, 0, -1, 0, 1},
    {-0.5f, -0.5f, 0.5f, 0, 0, 1, 0, 0},   {0.5f, -0.5f, 0.5f, 0, 0, 1, 1, 0},
    {0.5f, 0.5f, 0.5f, 0, 0, 1, 1, 1},     {0.5f, 0.5f, 0.5f, 0, 0, 1, 1, 1},
    {-0.5f, 0.5f, 0.5f, 0, 0, 1, 0, 1},    {-0.5f, -0.5f, 0.5f, 0, 0, 1, 0, 0},
    {-0.5f, 0.5f, 0.5f, -1, 0, 0, 1, 0},   {-0.5f, 0.5f, -0.5f, -1, 0, 0, 1, 1},
    {-0.5f, -0.5f, -0.5f, -1, 0, 0, 0, 1}, {-0.5f, -0.5f, -0.5f, -1, 0, 0, 0, 1},
    {-0.5f, -0.5f, 0.5f, -1, 0, 0, 0, 0},  {-0.5f, 0.5f, 0.5f, -1, 0, 0, 1, 0},
    {0.5f, 0.5f, 0.5f, 1, 0, 0, 1, 0},     {0.5f, -0.5f, -0.5f, 1, 0, 0, 0, 1},
    {0.5f, 0.5f, -0.5f, 1, 0, 0, 1, 1},    {0.5f, -0.5f, -0.5f, 1, 0, 0, 0, 1},
    {0.5f, 0.5f, 0.5f, 1, 0, 0, 1, 0},     {0.5f, -0.5f, 0.5f, 1, 0, 0, 0, 0},
    {-0.5f, -0.5f, -0.5f, 0, -1, 0, 0, 1}, {0.5f, -0.5f, -0.5f, 0, -1, 0, 1, 1},
    {0.5f, -0.5f, 0.5f, 0, -1, 0, 1, 0},   {0.5f, -0.5f, 0.5f, 0, -1, 0, 1, 0},
    {-0.5f, -0.5f, 0.5f, 0, -1, 0, 0, 0},  {-0.5f, -0.5f, -0.5f, 0, -1, 0, 0, 1},
    {-0.5f, 0.5f, -0.5f, 0, 1, 0, 0, 1},   {0.5f, 0.5f, 0.5f, 0, 1, 0, 1, 0},
    {0.5f, 0.5f, -0.5f, 0, 1, 0, 1, 1},    {0.5f, 0.5f, 0.5f, 0, 1, 0, 1, 0},
    {-0.5f, 0.5f, -0.5f, 0, 1, 0, 0, 1},   {-0.5f, 0.5f, 0.5f, 0, 1, 0, 0, 0},
};

// The plane's rows: position, normal, texture coordinate.
constexpr float kPlane[6][8] = {
    {-0.5f, -0.5f, 0, 0, 0, 1, 0, 0}, {0.5f, -0.5f, 0, 0, 0, 1, 1, 0},
    {0.5f, 0.5f, 0, 0, 0, 1, 1, 1},   {0.5f, 0.5f, 0, 0, 0, 1, 1, 1},
    {-0.5f, 0.5f, 0, 0, 0, 1, 0, 1},  {-0.5f, -0.5f, 0, 0, 0, 1, 0, 0},
};

// N is deduced from the table, so the row count cannot drift from the data. Three consecutive rows
// make one triangle and no index array is needed: 36 rows are 12 triangles. Only positions are
// scaled; the normals lie along the axes with unit length and are copied as they are.
template <std::size_t N>
TriangleList scaledTable(const float (&table)[N][8], float sx, float sy, float sz) {
  TriangleList out{cv::Mat(static_cast<int>(N), 3, CV_32F), cv::Mat(static_cast<int>(N), 3, CV_32F),
                   cv::Mat(static_cast<int>(N), 2, CV_32F)};
  for (std::size_t r = 0; r < N; ++r) {
    const int i = static_cast<int>(r);
    out.verts.at<float>(i, 0) = table[r][0] * sx;
    out.verts.at<float>(i, 1) = table[r][1] * sy;
    out.verts.at<float>(i, 2) = table[r][2] * sz;
    for (int c = 0; c < 3; ++c) out.normals.at<float>(i, c) = table[r][3 + c];
    for (int c = 0; c < 2; ++c) out.texcoords.at<float>(i, c) = table[r][6 + c];
  }
  return out;
}

// The result is the nearest half-float value held in a float: 0.1 comes back as 0.0999755859375.
float toHalfAndBack(float v) { return static_cast<float>(cv::float16_t(v)); }

}  // namespace

// ---------------------------------------------------------------------------
// Colours and joining

std::optional<cv::Mat> make_color(const cv::Mat& color, std::optional<double> opacity) {
  // No colour at all is reported as nullopt and not as an empty Mat, and returning here also keeps
  // the division by `channels` below away from an empty input.
  if (color.empty() || color.dims == 0 || color.size[0] == 0) return std::nullopt;
  const int channels = rowWidth(color);
  const std::vector<double> values = valuesOf(color);
  // The row count comes from the flattened data, so an image-like input turns into one row per
  // pixel.
  const int rows = static_cast<int>(values.size() / static_cast<std::size_t>(channels));
  // Half floats, computed in float: the range test sees the rounded values.
  std::vector<float> halves(values.size());
  // Starting at minus infinity lets all-negative input find its true maximum; a NaN fails the
  // comparison and does not affect the range test.
  float largest = -std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < values.size(); ++i) {
    halves[i] = toHalfAndBack(static_cast<float>(values[i]));
    if (halves[i] > largest) largest = halves[i];
  }
  // One value above 10 marks the whole array as 0..255 data, and every entry is then divided, an
  // alpha column included. {255, 128, 0} becomes {1, 0.501953125, 0} after rounding to half, while
  // an array whose largest value is exactly 10 stays unscaled. The opacity argument is not part of
  // this and is written later as given.
  if (largest > 10.0f) {
    for (float& h : halves) h = toHalfAndBack(h / 255.0f);
  }
  // One or two columns are accepted when no opacity is given and pass through with their width
  // unchanged; with an opacity there would be no fourth column to write it to.
  if (channels != 3 && opacity && channels < 4) {
    throw std::invalid_argument(fmt::format(
        "index 3 is out of bounds for axis 1 with size {}: no alpha column to set the opacity in",
        channels));
  }
  const int outChannels = channels == 3 ? 4 : channels;
  cv::Mat out(rows, outChannels, CV_16F);
  for (int r = 0; r < rows; ++r) {
    auto* row = out.ptr<cv::float16_t>(r);
    for (int c = 0; c < channels; ++c) {
      row[c] = cv::float16_t(halves[static_cast<std::size_t>(r) * channels + c]);
    }
    // Three-channel input gains an alpha column, filled with 1 when no opacity is given. Wider
    // input keeps its own alpha unless an opacity is passed, which then replaces column 3 in every
    // row.
    if (channels == 3) {
      row[3] = cv::float16_t(static_cast<float>(opacity.value_or(1.0)));
    } else if (opacity) {
      row[3] = cv::float16_t(static_cast<float>(*opacity));
    }
  }
  return out;
}

// The vector is one colour, so it becomes a single row. The Mat is only a header over the vector's
// memory, and the const_cast is there because that constructor takes a mutable pointer; the
// overload it calls reads the data and returns a Mat with storage of its own.
std::optional<cv::Mat> make_color(const std::vector<double>& color, std::optional<double> opacity) {
  if (color.empty()) return std::nullopt;
  return make_color(cv::Mat(1, static_cast<int>(color.size()), CV_64F,
                            const_cast<double*>(color.data())),
                    opacity);
}

std::optional<cv::Mat> make_color(const std::vector<std::vector<double>>& colors,
                                  std::optional<double> opacity) {
  if (colors.empty()) return std::nullopt;
  const std::size_t width = colors.front().size();
  // Lengths are compared before the copy because the copy indexes every row up to the first row's
  // width, and a shorter row would be read past its end.
  for (const auto& c : colors) {
    if (c.size() != width) {
      throw std::invalid_argument(
          "setting an array element with a sequence: the colours have unequal lengths");
    }
  }
  if (width == 0) return std::nullopt;
  cv::Mat m(static_cast<int>(colors.size()), static_cast<int>(width), CV_64F);
  for (int r = 0; r < m.rows; ++r) {
    for (int c = 0; c < m.cols; ++c) m.at<double>(r, c) = colors[r][c];
  }
  return make_color(m, opacity);
}

// Joins the meshes into one vertex array and one face array. Face array i is taken to index vertex
// array i, so both lists must be in the same order.
MeshArrays mesh_concat(const std::vector<cv::Mat>& verts, const std::vector<cv::Mat>& faces) {
  if (verts.empty() || faces.empty()) {
    throw std::invalid_argument("need at least one array to concatenate");
  }
  // Each face array needs the vertex array at its position for the running offset. Having more
  // vertex arrays than face arrays is accepted: the extra vertices are appended with no faces
  // pointing at them.
  if (faces.size() > verts.size()) {
    throw std::out_of_range(fmt::format("index {} is out of bounds for axis 0 with size {}",
                                        verts.size(), verts.size()));
  }
  const int vWidth = rowWidth(verts.front());
  const int fWidth = rowWidth(faces.front());
  bool allFloat = true;
  int vRows = 0;
  for (const auto& v : verts) {
    if (rowWidth(v) != vWidth) {
      throw std::invalid_argument(fmt::format(
          "all the input array dimensions except for the concatenation axis must match exactly, "
          "but along dimension 1 the arrays have sizes {} and {}",
          vWidth, rowWidth(v)));
    }
    // One input of another depth is enough to make the joined vertices double, so float32 survives
    // only if every part is float32.
    allFloat = allFloat && v.depth() == CV_32F;
    // Dividing the element count by the row width counts points the same way for N x 3 and for
    // three-channel input; the max keeps a zero width from dividing by zero.
    vRows += static_cast<int>(v.total() * v.channels() / std::max(vWidth, 1));
  }
  int fRows = 0;
  for (const auto& f : faces) {
    if (rowWidth(f) != fWidth) {
      throw std::invalid_argument(fmt::format(
          "all the input array dimensions except for the concatenation axis must match exactly, "
          "but along dimension 1 the arrays have sizes {} and {}",
          fWidth, rowWidth(f)));
    }
    fRows += static_cast<int>(f.total() * f.channels() / std::max(fWidth, 1));
  }
  MeshArrays out{cv::Mat(vRows, vWidth, allFloat ? CV_32F : CV_64F), facesMat(fRows, fWidth)};
  int row = 0;
  for (const auto& v : verts) {
    cv::Mat part = (v.isContinuous() ? v : v.clone()).reshape(1, static_cast<int>(v.total() * v.channels() / std::max(vWidth, 1)));
    // The target slice already has the right size and depth, so convertTo writes into out.verts in
    // place. Asking for another depth would make it allocate a separate buffer and leave the slice
    // unfilled.
    part.convertTo(out.verts.rowRange(row, row + part.rows), out.verts.depth());
    row += part.rows;
  }
  // `bias` is the number of vertices placed before the current part. In arrow_mesh the shaft has
  // 50 vertices, so the head's index 0 becomes 50. It must grow after a part's faces are written,
  // since the first part is not shifted.
  std::uint32_t bias = 0;
  std::size_t written = 0;
  for (std::size_t i = 0; i < faces.size(); ++i) {
    const std::vector<std::uint32_t> values = faceValues(faces[i]);
    for (std::uint32_t v : values) {
      // The freshly allocated face Mat is continuous, so one running counter can fill it across
      // row ends.
      out.faces.ptr<std::int32_t>()[written++] = static_cast<std::int32_t>(v + bias);
    }
    bias += static_cast<std::uint32_t>(verts[i].total() * verts[i].channels() / std::max(vWidth, 1));
  }
  return out;
}

cv::Mat vertex_normal(const cv::Mat& vert, const cv::Mat& ind) {
  const int n = vert.empty() ? 0 : static_cast<int>(vert.total() * vert.channels() / 3);
  // A default-constructed `ind` has no dimensions to ask for and counts as width 0. An empty Mat
  // that still has three or four columns keeps its width and goes to the matching kernel.
  const int width = ind.empty() && ind.dims == 0 ? 0 : rowWidth(ind);
  if (width == 3) return compute_normals(vert, ind);
  if (width == 4) return compute_normals_quad(vert, ind);
  // With neither triangles nor quads there is nothing to derive a normal from, so each vertex gets
  // a zero vector and the result still has one row per vertex.
  return cv::Mat::zeros(n, 3, CV_32F);
}

// ---------------------------------------------------------------------------
// Sphere, cylinder, cube, cone

SphereMesh sphere(double radius, int rows, int cols, bool calc_uv_norm) {
  requireCount(rows, "rows");
  requireCount(cols, "cols");
  // phi runs from the +z pole down to the -z pole. Both angle lists include their two ends, so the
  // first and last columns of the grid coincide in space; that seam lets the texture coordinate
  // reach both 0 and 1.
  const std::vector<float> phi = linspacef(0.0, kPi, rows + 1);
  const std::vector<float> th = linspacef(0.0, 2.0 * kPi, cols + 1);
  const auto r = static_cast<float>(radius);
  const int W = cols + 1;
  const int N = (rows + 1) * W;
  // The full grid, pole copies included; the ends are dropped below.
  std::vector<float> grid(static_cast<std::size_t>(N) * 3);
  for (int i = 0; i <= rows; ++i) {
    const float s = r * std::sin(phi[i]);
    const float z = r * std::cos(phi[i]);
    for (int j = 0; j <= cols; ++j) {
      float* p = &grid[(static_cast<std::size_t>(i) * W + j) * 3];
      p[0] = s * std::cos(th[j]);
      p[1] = s * std::sin(th[j]);
      p[2] = z;
    }
  }
  // numpy's [cols:-cols] keeps nothing for cols 0 ([0:-0] is empty).
  const int kept = cols == 0 ? 0 : std::max(N - 2 * cols, 0);
  SphereMesh out;
  out.verts = cv::Mat(kept, 3, CV_32F);
  for (int k = 0; k < kept; ++k) {
    std::copy_n(&grid[static_cast<std::size_t>(k + cols) * 3], 3, out.verts.ptr<float>(k));
  }
  // Triangles band by band (first kinds, then second kinds), the first
  // triangles of band 0 and the second ones of the last band dropped.
  const int total = 2 * rows * cols;
  const int keptFaces = std::max(total - 2 * cols, 0);
  out.faces = facesMat(keptFaces, 3);
  // lo and hi are the grid indices of the two surviving pole points: 4 and 10 in the example with
  // rows 2 and cols 4.
  const int lo = cols, hi = N - cols - 1;
  int f = 0;
  for (int i = 0; i < rows; ++i) {
    for (int kind = 0; kind < 2; ++kind) {
      for (int j = 0; j < cols; ++j) {
        const int index = (i * 2 + kind) * cols + j;
        // The skipped triangles have two corners on the same pole and so no area. The test must
        // select exactly keptFaces triangles, because `f` walks through a Mat of that size.
        if (index < cols || index >= total - cols) continue;
        const int a = i * W + j;
        const int tri[2][3] = {{a, a + W, a + 1}, {a + W, a + W + 1, a + 1}};
        for (int c = 0; c < 3; ++c) {
          // Clamping sends any index of a dropped pole copy to the copy that was kept, and
          // subtracting `cols` renumbers for the removed front rows. With rows 2 and cols 4, grid
          // triangle (5, 6, 1) becomes (5, 6, 4) and then (1, 2, 0).
          out.faces.at<std::int32_t>(f, c) = std::clamp(tri[kind][c], lo, hi) - cols;
        }
        ++f;
      }
    }
  }
  if (calc_uv_norm) {
    out.texcoords = cv::Mat(kept, 2, CV_32F);
    out.normals = cv::Mat(kept, 3, CV_32F);
    const auto twoPi = static_cast<float>(2.0 * kPi);
    const auto pi = static_cast<float>(kPi);
    for (int k = 0; k < kept; ++k) {
      // The kept row is mapped back to its grid index, whose remainder and quotient by W give the
      // column and the row. The first pole thus gets u = 1 and the last one u = 0, from the
      // columns their kept copies came from.
      const int g = k + cols;
      out.texcoords.at<float>(k, 0) = th[g % W] / twoPi;
      out.texcoords.at<float>(k, 1) = phi[g / W] / pi;
      // The sphere is centred on the origin, so a position divided by the radius is its outward
      // unit normal.
      for (int c = 0; c < 3; ++c) out.normals.at<float>(k, c) = out.verts.at<float>(k, c) / r;
    }
  }
  return out;
}

// The radius is taken from the first point alone, so all points must lie on one sphere around the
// origin. The layout differs from the coordinates made by sphere(): here u is measured from the y
// axis and v rises with z, so (0, 1, 0) maps to (0.5, 0.5), (1, 0, 0) to (0.75, 0.5), and the +z
// pole has v = 1.
cv::Mat get_sphere_uv(const cv::Mat& verts) {
  if (verts.empty()) {
    throw std::invalid_argument("index 0 is out of bounds for axis 0 with size 0");
  }
  if (rowWidth(verts) != 3) throw std::invalid_argument("get_sphere_uv takes rows of 3 values");
  const std::vector<double> v = valuesOf(verts);
  const std::size_t n = v.size() / 3;
  const bool single = verts.depth() == CV_32F;
  cv::Mat uv(static_cast<int>(n), 2, CV_32F);
  // float32 input is computed in float throughout and everything else in double, so that the
  // rounding follows the input's precision; the result is float32 either way.
  if (single) {
    const float r = std::sqrt(float(v[0]) * float(v[0]) + float(v[1]) * float(v[1]) +
                              float(v[2]) * float(v[2]));
    for (std::size_t i = 0; i < n; ++i) {
      const float x = float(v[3 * i]) / r, y = float(v[3 * i + 1]) / r, z = float(v[3 * i + 2]) / r;
      uv.at<float>(int(i), 0) = std::atan2(x, y) / static_cast<float>(2 * kPi) + 0.5f;
      uv.at<float>(int(i), 1) = std::asin(z) / static_cast<float>(kPi) + 0.5f;
    }
  } else {
    const double r = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    for (std::size_t i = 0; i < n; ++i) {
      const double x = v[3 * i] / r, y = v[3 * i + 1] / r, z = v[3 * i + 2] / r;
      uv.at<float>(int(i), 0) = static_cast<float>(std::atan2(x, y) / (2 * kPi) + 0.5);
      uv.at<float>(int(i), 1) = static_cast<float>(std::asin(z) / kPi + 0.5);
    }
  }
  return uv;
}

MeshArrays cylinder(CylinderRadius radius, double length, int rows, int cols, bool offset) {
  // Zero columns must be caught before the angle list, which divides a full turn by n.
  if (cols == 0) throw std::domain_error("float division by zero");
  requireCount(rows, "rows");
  requireCount(cols, "cols");
  const int n = cols, R = rows;
  // The angles descend and stop one step short of zero, so no seam point is repeated: n = 4 gives
  // 2pi, 3pi/2, pi, pi/2. The descending order also decides the winding of the faces below.
  const std::vector<double> angles = linspace(2 * kPi, 2 * kPi / n, n);
  const std::vector<double> radii = linspace(radius.r0, radius.r1, R + 1);
  const std::vector<double> heights = linspace(0.0, length, R + 1);
  // Vertices are R + 1 side rings, a copy of the top ring, a copy of the bottom ring, then the two
  // cap centres. For one row and 12 columns that is 50 vertices and 48 faces.
  MeshArrays out{cv::Mat((R + 3) * n + 2, 3, CV_32F), facesMat(2 * n * (R + 1), 3)};
  for (int k = 0; k <= R; ++k) {
    for (int j = 0; j < n; ++j) {
      // With `offset`, each ring is turned half a column further than the one below it, which
      // staggers the side triangles.
      const double theta = offset ? angles[j] + k * kPi / n : angles[j];
      float* p = out.verts.ptr<float>(k * n + j);
      p[0] = static_cast<float>(radii[k] * std::cos(theta));
      p[1] = static_cast<float>(radii[k] * std::sin(theta));
      p[2] = static_cast<float>(heights[k]);
    }
  }
  // The caps use their own copies of the rim points, so per-vertex normals on the side and on a
  // flat cap are not averaged together. The top ring must go first and the bottom second, as T and
  // B below rely on it.
  out.verts.rowRange(R * n, (R + 1) * n).copyTo(out.verts.rowRange((R + 1) * n, (R + 2) * n));
  out.verts.rowRange(0, n).copyTo(out.verts.rowRange((R + 2) * n, (R + 3) * n));
  const int centre = (R + 3) * n;
  out.verts.row(centre).setTo(0);
  out.verts.at<float>(centre + 1, 0) = 0;
  out.verts.at<float>(centre + 1, 1) = 0;
  out.verts.at<float>(centre + 1, 2) = static_cast<float>(length);
  const auto u = [](int v) { return static_cast<std::uint32_t>(v); };
  for (int k = 0; k < R; ++k) {
    for (int j = 0; j < n; ++j) {
      const int next = (j + 1) % n;
      // Within a band all n first triangles come before the n second ones. The modulo in `next`
      // joins the last column to the first, which is needed because the rings have no seam point.
      setFace(out.faces, 2 * k * n + j, {u(k * n + j), u((k + 1) * n + j), u(k * n + next)});
      setFace(out.faces, 2 * k * n + n + j,
              {u((k + 1) * n + j), u((k + 1) * n + next), u(k * n + next)});
    }
  }
  const int B = (R + 2) * n, T = (R + 1) * n;
  for (int j = 0; j < n; ++j) {
    const int next = (j + 1) % n;
    // The angles descend with j, so for positive sizes this order faces the bottom cap toward -z
    // by the right-hand rule; the top cap swaps its two rim points to face +z.
    setFace(out.faces, 2 * R * n + j, {u(B + j), u(B + next), u(centre)});
    setFace(out.faces, 2 * R * n + n + j, {u(T + next), u(T + j), u(centre + 1)});
  }
  return out;
}

// The sizes are narrowed to float before scaling to keep the products in float32. They are full
// edge lengths: cube(2, 4, 6) spans -1..1, -2..2 and -3..3.
TriangleList cube(double x, double y, double z) {
  return scaledTable(kCube, static_cast<float>(x), static_cast<float>(y), static_cast<float>(z));
}

// The table is flat at z = 0, so the third factor has no effect.
TriangleList plane(double x, double y) {
  return scaledTable(kPlane, static_cast<float>(x), static_cast<float>(y), 1.0f);
}

MeshArrays cone(double radius, double height, int slices) {
  // Fewer than three slices cannot enclose an area, so smaller values, zero and negatives
  // included, are raised to 3 and not rejected.
  slices = std::max(slices, 3);
  // Row `slices` is the apex and row slices + 1 the base centre. Zero-filling already puts the
  // base centre at the origin and the rim at z = 0, leaving just the apex height to set.
  MeshArrays out{cv::Mat::zeros(slices + 2, 3, CV_32F), facesMat(2 * slices, 3)};
  out.verts.at<float>(slices, 2) = static_cast<float>(height);
  const double step = 360.0 / slices;
  for (int i = 0; i < slices; ++i) {
    // The rim's angles take pi as 3.14159, as the arrow items always have.
    const double theta = step * i * 3.14159 / 180;
    out.verts.at<float>(i, 0) = static_cast<float>(radius * std::cos(theta));
    out.verts.at<float>(i, 1) = static_cast<float>(radius * std::sin(theta));
  }
  const auto u = [](int v) { return static_cast<std::uint32_t>(v); };
  for (int i = 0; i < slices; ++i) {
    const int next = (i + 1) % slices;
    // Side and base triangles alternate, two per slice, and share the rim vertices. The base lists
    // its corners in the opposite turning direction so that it faces down while the side faces
    // outward.
    setFace(out.faces, 2 * i, {u(i), u(next), u(slices)});
    setFace(out.faces, 2 * i + 1, {u(i), u(slices + 1), u(next)});
  }
  return out;
}

// ---------------------------------------------------------------------------
// Arrows

namespace {

// T is the precision of all the vector arithmetic and also the element type of arrow_lens; the
// transforms are float32 in both cases. The caller must already have checked that the sizes pair
// up.
template <typename T>
ArrowPlacement placeArrows(const std::vector<double>& starts, const std::vector<double>& ends,
                           bool move_to_ends) {
  // One point pairs with every point of the other set.
  const std::size_t count = starts.size() == ends.size() ? starts.size()
                            : starts.size() == 3         ? ends.size()
                                                         : starts.size();
  const std::size_t n = count / 3;
  // A set with a single point repeats it through i % 3; `count` and the indices here count
  // numbers, not points.
  const auto at = [](const std::vector<double>& v, std::size_t i) {
    return static_cast<T>(v.size() == 3 ? v[i % 3] : v[i]);
  };
  ArrowPlacement out;
  const int sizes[] = {static_cast<int>(n), 4, 4};
  out.transforms = cv::Mat(3, sizes, CV_32F, cv::Scalar(0));
  out.arrow_lens = cv::Mat(static_cast<int>(n), 1, cv::DataType<T>::type);
  const std::vector<double>& anchors = move_to_ends ? ends : starts;
  // Anchors are not repeated the way `at` repeats a single point. One start with ten ends
  // therefore works when the arrows move to the ends, and throws when they stay at the starts;
  // without the check, the anchor read below would run past three values.
  if (anchors.size() != count) {
    throw std::invalid_argument(fmt::format(
        "all the input array dimensions except for the concatenation axis must match exactly: "
        "{} arrows, {} anchor points",
        n, anchors.size() / 3));
  }
  for (std::size_t k = 0; k < n; ++k) {
    T vec[3];
    for (int c = 0; c < 3; ++c) vec[c] = at(ends, 3 * k + c) - at(starts, 3 * k + c);
    const T len = std::sqrt(vec[0] * vec[0] + vec[1] * vec[1] + vec[2] * vec[2]);
    // The measured length is stored before the short-arrow case changes the vector, so a very
    // short arrow still reports its real length.
    out.arrow_lens.template at<T>(static_cast<int>(k)) = len;
    T divisor = len;
    // A near-zero vector has no usable direction; it is pointed along +z with divisor 1, which
    // avoids dividing by a length that may be 0.
    if (len < static_cast<T>(0.001)) {
      vec[0] = 0;
      vec[1] = 0;
      vec[2] = 1;
      divisor = 1;
    }
    const T d[3] = {vec[0] / divisor, vec[1] / divisor, vec[2] / divisor};
    T u[3], v[3];
    // The general formula divides by 1 + d[2], which goes to zero as the direction approaches -z,
    // so a fixed basis is used there.
    if (d[2] < static_cast<T>(-0.99999)) {
      u[0] = 0, u[1] = -1, u[2] = 0;
      v[0] = -1, v[1] = 0, v[2] = 0;
    } else {
      // Frisvad's orthonormal basis from a unit vector.
      const T a = T(1) / (T(1) + d[2]);
      const T b = -d[0] * d[1] * a;
      u[0] = T(1) - d[0] * d[0] * a, u[1] = b, u[2] = -d[0];
      v[0] = b, v[1] = T(1) - d[1] * d[1] * a, v[2] = -d[1];
    }
    // The rows of each 4 x 4 block are u, v, d and the anchor, which is the layout for row vectors
    // multiplied from the left: local z maps to the arrow's direction and the origin to the
    // anchor. Elements 3, 7 and 11 keep the zeros from the allocation.
    float* block = out.transforms.ptr<float>(static_cast<int>(k));
    for (int c = 0; c < 3; ++c) {
      block[c] = static_cast<float>(u[c]);
      block[4 + c] = static_cast<float>(v[c]);
      block[8 + c] = static_cast<float>(d[c]);
      block[12 + c] = static_cast<float>(anchors[3 * k + c]);
    }
    block[15] = 1.0f;
  }
  return out;
}

}  // namespace

ArrowPlacement direction_matrixs(const cv::Mat& starts, const cv::Mat& ends, bool move_to_ends) {
  const std::vector<double> s = starts.empty() ? std::vector<double>{} : valuesOf(starts);
  const std::vector<double> e = ends.empty() ? std::vector<double>{} : valuesOf(ends);
  for (const auto* v : {&s, &e}) {
    if (v->size() % 3 != 0) {
      throw std::invalid_argument(
          fmt::format("cannot reshape array of size {} into shape (3)", v->size()));
    }
  }
  // Sizes must match unless one side is a single point. This has to run before placeArrows, which
  // indexes both lists by the larger count without checking.
  if (s.size() != e.size() && s.size() != 3 && e.size() != 3) {
    throw std::invalid_argument(fmt::format(
        "operands could not be broadcast together: {} start points, {} end points", s.size() / 3,
        e.size() / 3));
  }
  // A mix of float32 and any other depth is computed in double, and so are the lengths it returns.
  if (starts.depth() == CV_32F && ends.depth() == CV_32F) {
    return placeArrows<float>(s, e, move_to_ends);
  }
  return placeArrows<double>(s, e, move_to_ends);
}

MeshArrays arrow_mesh(double length, double width, double tip_width, double tip_length) {
  // tip_length is a fraction of the whole length and tip_width a multiple of the shaft radius. For
  // length 10, width 0.5, tip_width 2 and tip_length 0.25, the shaft is 7.5 long and the head 2.5
  // long with a base radius of 1.
  const double s = length * (1 - tip_length);
  const double h = length * tip_length;
  const double R = width * tip_width;
  const MeshArrays shaft = cylinder({width, width}, s, 1, 12);
  // The head is a cylinder whose upper radius is 0. It is built from z = 0 and then lifted by the
  // shaft's length, so it has to be moved before the two parts are joined.
  MeshArrays head = cylinder({R, 0.0}, h, 1, 20);
  const auto lift = static_cast<float>(length * (1 - tip_length));
  for (int r = 0; r < head.verts.rows; ++r) head.verts.at<float>(r, 2) += lift;
  return mesh_concat({shaft.verts, head.verts}, {shaft.faces, head.faces});
}

// One arrow along z is built once and turned for the other two axes, so all three arms have the
// same vertex count and can share one face array.
AxisMesh axis_mesh(double length, double width, double tip_width, double tip_length) {
  const MeshArrays z = arrow_mesh(length, width, tip_width, tip_length);
  Matrix4x4::Points points(z.verts.rows, 3);
  for (int r = 0; r < z.verts.rows; ++r) {
    for (int c = 0; c < 3; ++c) points(r, c) = z.verts.at<float>(r, c);
  }
  const auto toMat = [](const Matrix4x4::Points& p) {
    cv::Mat m(static_cast<int>(p.rows()), 3, CV_64F);
    for (int r = 0; r < m.rows; ++r) {
      for (int c = 0; c < 3; ++c) m.at<double>(r, c) = p(r, c);
    }
    return m;
  };
  // By the right-hand rule, +90 degrees about y carries +z to +x, and -90 degrees about x carries
  // +z to +y.
  const cv::Mat x = toMat(Matrix4x4::fromAxisAndAngle(0, 1, 0, 90) * points);
  const cv::Mat y = toMat(Matrix4x4::fromAxisAndAngle(1, 0, 0, -90) * points);
  // The arms are joined in the order x, y, z, and the colour loop below depends on it. All three
  // parts are double, so the joined vertices are double as well.
  const MeshArrays joined = mesh_concat({x, y, toMat(points)}, {z.faces, z.faces, z.faces});
  const int k = z.verts.rows;
  cv::Mat color(3 * k, 4, CV_32S, cv::Scalar(0));
  // Arm number `axis` owns rows axis * k up to (axis + 1) * k and gets a 1 in its own colour
  // channel and in the alpha channel: red for x, green for y, blue for z. These are int32 zeros
  // and ones, not the half floats of make_color.
  for (int axis = 0; axis < 3; ++axis) {
    for (int r = axis * k; r < (axis + 1) * k; ++r) {
      color.at<std::int32_t>(r, axis) = 1;
      color.at<std::int32_t>(r, 3) = 1;
    }
  }
  return {joined.verts, joined.faces, color};
}

// ---------------------------------------------------------------------------
// Surfaces and grids

MeshArrays surface(cv::Mat& zmap, std::array<double, 2> xy_size) {
  if (zmap.dims != 2 || zmap.channels() != 1) {
    throw std::invalid_argument("zmap must be a two-dimensional array of heights");
  }
  const int h = zmap.rows, w = zmap.cols;
  const double x_size = xy_size[0], y_size = xy_size[1];
  if (w == 0) throw std::domain_error("float division by zero");
  if (zmap.depth() != CV_32F && zmap.depth() != CV_64F) {
    throw std::invalid_argument(
        "zmap must hold floating-point heights: the scaled heights cannot be stored in place");
  }
  // Heights are taken to be in units of one column's width. With x_size 2 and w 4 the factor is
  // 0.5, and a height of 3 becomes 1.5.
  const double scale = x_size / w;
  if (zmap.depth() == CV_32F) {
    const auto s = static_cast<float>(scale);
    for (int r = 0; r < h; ++r) {
      float* row = zmap.ptr<float>(r);
      for (int c = 0; c < w; ++c) row[c] *= s;
    }
  } else {
    for (int r = 0; r < h; ++r) {
      double* row = zmap.ptr<double>(r);
      for (int c = 0; c < w; ++c) row[c] *= scale;
    }
  }
  const int ncol = w - 1, nrow = h - 1;
  if (ncol == 0 || nrow == 0) throw std::runtime_error("cols or rows is zero");
  // Only an empty map with zero rows gets this far with a negative nrow, and requireCount then
  // throws for it.
  if (nrow < 0) requireCount(nrow, "rows");
  const std::vector<float> xs = linspacef(-x_size / 2, x_size / 2, w);
  // y descends, so row 0 of the map lies at the +y edge, as in an image seen from above.
  const std::vector<float> ys = linspacef(y_size / 2, -y_size / 2, h);
  MeshArrays out{cv::Mat(h * w, 3, CV_32F), facesMat(2 * nrow * ncol, 3)};
  for (int i = 0; i < h; ++i) {
    for (int j = 0; j < w; ++j) {
      float* p = out.verts.ptr<float>(i * w + j);
      p[0] = xs[j];
      p[1] = ys[i];
      p[2] = zmap.depth() == CV_32F ? zmap.at<float>(i, j)
                                    : static_cast<float>(zmap.at<double>(i, j));
    }
  }
  const auto u = [](int v) { return static_cast<std::uint32_t>(v); };
  for (int r = 0; r < nrow; ++r) {
    for (int c = 0; c < ncol; ++c) {
      const int b = r * w + c;
      // b + w is the point one row down and b + 1 the one to the right, a winding that faces +z
      // for positive sizes. Each map row stores its ncol first triangles, then its ncol second
      // ones: a 2 x 3 map starts with (0, 3, 1) and (1, 4, 2), followed by (3, 4, 1).
      setFace(out.faces, r * 2 * ncol + c, {u(b), u(b + w), u(b + 1)});
      setFace(out.faces, r * 2 * ncol + ncol + c, {u(b + w), u(b + w + 1), u(b + 1)});
    }
  }
  return out;
}

MeshArrays grid3d(const cv::Mat& grid) {
  int h = 0, w = 0, c = 0;
  if (grid.dims == 2 && grid.channels() > 1) {
    h = grid.rows, w = grid.cols, c = grid.channels();
  } else if (grid.dims == 3 && grid.channels() == 1) {
    h = grid.size[0], w = grid.size[1], c = grid.size[2];
  }
  // `c` is still 0 if neither layout matched, so this one test rejects unsupported shapes as well
  // as a wrong number of coordinates.
  if (c != 3) {
    throw std::invalid_argument("grid must be an h x w x 3 array of points");
  }
  MeshArrays out;
  if (h * w == 0) {
    out.verts = cv::Mat(0, 3, CV_32F);
  } else {
    const cv::Mat flat = (grid.isContinuous() ? grid : grid.clone()).reshape(1, h * w);
    flat.convertTo(out.verts, CV_32F);
  }
  // A grid with a single row or column keeps its points but has no cells, hence no faces.
  const int ncol = std::max(w - 1, 0), nrow = std::max(h - 1, 0);
  out.faces = facesMat(nrow * ncol, 4);
  const auto u = [](int v) { return static_cast<std::uint32_t>(v); };
  for (int r = 0; r < nrow; ++r) {
    for (int col = 0; col < ncol; ++col) {
      const int b = r * w + col;
      // Faces are quads, one per cell, going round the cell's corners: a 2 x 3 grid gives (0, 3,
      // 4, 1) and (1, 4, 5, 2). vertex_normal picks its quad kernel from this width of 4.
      setFace(out.faces, r * ncol + col, {u(b), u(b + w), u(b + w + 1), u(b + 1)});
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Splines

namespace {

// The spline in the points' precision P: t, values and the right-hand side
// in P (stored in doubles), the system and the pieces in double.
template <typename P>
std::vector<double> splineValues(const std::vector<P>& t, const std::vector<P>& values,
                                 const std::vector<double>& t_new) {
  const std::size_t n = t.size();
  std::vector<double> fit(t_new.size(), 0.0);
  // One knot defines no interval, so every sample takes its value. At least one knot is required,
  // because n - 1 is used as an index and a size below.
  if (n == 1) {
    std::fill(fit.begin(), fit.end(), static_cast<double>(values[0]));
    return fit;
  }
  Eigen::MatrixXd A = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
  Eigen::VectorXd B = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(n));
  // The first and last equations fix the quadratic coefficient to 0 at both ends, which makes this
  // a natural spline.
  A(0, 0) = 1;
  A(static_cast<Eigen::Index>(n - 1), static_cast<Eigen::Index>(n - 1)) = 1;
  // Each interior row demands that the slopes of the two neighbouring pieces agree at knot i. The
  // steps h1 and h2 are divisors, so neighbouring knots must differ.
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const P h1 = t[i] - t[i - 1];
    const P h2 = t[i + 1] - t[i];
    const auto ii = static_cast<Eigen::Index>(i);
    A(ii, ii - 1) = h1;
    A(ii, ii) = P(2) * (h1 + h2);
    A(ii, ii + 1) = h2;
    B(ii) = P(3) * ((values[i + 1] - values[i]) / h2 - (values[i] - values[i - 1]) / h1);
  }
  // A general dense solve; Eigen reports no singular matrix, so the pivots
  // are checked.
  const Eigen::PartialPivLU<Eigen::MatrixXd> lu(A);
  const Eigen::VectorXd diagonal = lu.matrixLU().diagonal();
  for (Eigen::Index i = 0; i < diagonal.size(); ++i) {
    if (diagonal(i) == 0.0 || !std::isfinite(diagonal(i))) {
      throw std::runtime_error("Singular matrix");
    }
  }
  const Eigen::VectorXd c = lu.solve(B);
  std::vector<double> a(n - 1), b(n - 1), cc(n - 1), d(n - 1);
  for (std::size_t k = 0; k + 1 < n; ++k) {
    const P h = t[k + 1] - t[k];
    const auto kk = static_cast<Eigen::Index>(k);
    // Piece k is a + b dx + c dx^2 + d dx^3 with dx measured from t[k]. For knots 0, 1, 2 and
    // values 0, 1, 0 the solve gives c = (0, -1.5, 0), so piece 0 has a = 0, b = 1.5, d = -0.5 and
    // reaches 0.6875 at dx = 0.5.
    a[k] = static_cast<double>(values[k]);
    b[k] = static_cast<double>((values[k + 1] - values[k]) / h) -
           static_cast<double>(h) * (c(kk + 1) + 2 * c(kk)) / 3;
    d[k] = (c(kk + 1) - c(kk)) / static_cast<double>(P(3) * h);
    cc[k] = c(kk);
  }
  // A later piece overwrites an earlier one at a shared knot.
  for (std::size_t k = 1; k < n; ++k) {
    const auto lo = static_cast<double>(t[k - 1]), hi = static_cast<double>(t[k]);
    for (std::size_t j = 0; j < t_new.size(); ++j) {
      // Both ends of a piece are inclusive so that the very first and last samples are covered. A
      // sample that falls in no piece keeps its initial 0.
      if (!(lo <= t_new[j] && t_new[j] <= hi)) continue;
      const double dx = t_new[j] - lo;
      fit[j] = a[k - 1] + b[k - 1] * dx + cc[k - 1] * std::pow(dx, 2.0) +
               d[k - 1] * std::pow(dx, 3.0);
    }
  }
  return fit;
}

void requireSamples(int num_points) {
  if (num_points < 0) {
    throw std::invalid_argument(
        fmt::format("Number of samples, {}, must be non-negative.", num_points));
  }
}

// The values pass through double, which holds every float exactly, so float32 input comes back
// unchanged.
template <typename P>
std::vector<P> typedValues(const cv::Mat& m) {
  const std::vector<double> v = valuesOf(m);
  return std::vector<P>(v.begin(), v.end());
}

// `true` makes the Mat copy the data; without it the result would point into a vector that goes
// away when the caller returns.
cv::Mat column(const std::vector<double>& v) {
  return cv::Mat(v, true).reshape(1, static_cast<int>(v.size()));
}

}  // namespace

SplineSamples cubic_spline(const cv::Mat& t, const cv::Mat& values, int num_points) {
  const std::size_t n = t.empty() ? 0 : t.total() * t.channels();
  if (n == 0) throw std::out_of_range("index 0 is out of bounds for axis 0 with size 0");
  if ((values.empty() ? 0 : values.total() * values.channels()) != n) {
    throw std::invalid_argument(fmt::format("t has {} entries but values has {}", n,
                                            values.empty() ? 0 : values.total() * values.channels()));
  }
  requireSamples(num_points);
  const std::vector<double> td = valuesOf(t);
  // The samples run evenly from the first to the last knot as given. Nothing sorts `t` here, and
  // the pieces are matched by t[k - 1] <= x <= t[k], so it has to arrive in ascending order.
  const std::vector<double> t_new = linspace(td.front(), td.back(), num_points);
  std::vector<double> fit;
  if (t.depth() == CV_32F && values.depth() == CV_32F) {
    fit = splineValues(typedValues<float>(t), typedValues<float>(values), t_new);
  } else {
    fit = splineValues(td, valuesOf(values), t_new);
  }
  return {column(t_new), column(fit)};
}

namespace {

template <typename P>
cv::Mat fitCurve(const std::vector<std::vector<P>>& rows, int dims, int num_points) {
  cv::Mat out(num_points, dims, CV_32F, cv::Scalar(0));
  // With no points the curve is all zeros but keeps its requested shape.
  if (rows.empty()) return out;
  // Cumulative chord length in the points' precision.
  std::vector<P> t(rows.size(), P(0));
  for (std::size_t k = 1; k < rows.size(); ++k) {
    P sum = 0;
    for (int j = 0; j < dims; ++j) {
      const P diff = rows[k][j] - rows[k - 1][j];
      sum += diff * diff;
    }
    // Each point's parameter is the distance travelled to reach it: (0, 0, 0), (3, 4, 0), (3, 4,
    // 12) give 0, 5, 17. A repeated point would add a zero step, by which splineValues divides,
    // hence the need for distinct rows.
    t[k] = t[k - 1] + std::sqrt(sum);
  }
  const std::vector<double> t_new =
      linspace(static_cast<double>(t.front()), static_cast<double>(t.back()), num_points);
  // Each coordinate is fitted as its own spline over the same parameter, so row i of the output
  // combines values taken at one position along the path.
  for (int j = 0; j < dims; ++j) {
    std::vector<P> values(rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) values[k] = rows[k][j];
    const std::vector<double> fit = splineValues(t, values, t_new);
    for (int i = 0; i < num_points; ++i) out.at<float>(i, j) = static_cast<float>(fit[i]);
  }
  return out;
}

template <typename P>
std::vector<std::vector<P>> distinctSortedRows(const cv::Mat& pts, int dims) {
  const std::vector<double> v = valuesOf(pts);
  const std::size_t n = dims > 0 ? v.size() / static_cast<std::size_t>(dims) : 0;
  std::vector<std::vector<P>> rows(n, std::vector<P>(static_cast<std::size_t>(dims)));
  for (std::size_t k = 0; k < n; ++k) {
    for (int j = 0; j < dims; ++j) rows[k][j] = static_cast<P>(v[k * dims + j]);
  }
  // Sorting compares rows column by column and puts equal rows next to each other, which
  // std::unique needs. The curve therefore visits the points in sorted order, not in input order:
  // (2, 0, 0), (1, 5, 0), (2, 0, 0) becomes (1, 5, 0), (2, 0, 0).
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

}  // namespace

cv::Mat fit_3d_spline_curve(const cv::Mat& pts, int num_points) {
  requireSamples(num_points);
  // Empty input has no width to read, so three columns are assumed and fitCurve returns num_points
  // rows of zeros.
  const int dims = pts.empty() ? 3 : rowWidth(pts);
  if (pts.depth() == CV_32F) {
    return fitCurve(distinctSortedRows<float>(pts, dims), dims, num_points);
  }
  return fitCurve(distinctSortedRows<double>(pts, dims), dims, num_points);
}

}  // namespace tavixsdk::vistane::items
