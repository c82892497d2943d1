#include "tools/assetgen/assetgen.h"

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>
#include <vector>

#include "tavixsdk/orvo/fem/gelGeometry.h"
#include "tavixsdk/utils/fileio.h"

namespace tavixsdk::tools::assetgen {
namespace {

namespace geometry = orvo::fem::geometry;
constexpr double kPi = std::numbers::pi;
constexpr double kMmToCm = 0.1;

Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

Vec3 centroidOf(const MeshPart& mesh, const std::array<int, 3>& t) {
  Vec3 c{0, 0, 0};
  for (int i : t) {
    for (int k = 0; k < 3; ++k) c[k] += mesh.vertices[static_cast<std::size_t>(i)][k] / 3;
  }
  return c;
}

Vec3 normalOf(const MeshPart& mesh, const std::array<int, 3>& t) {
  const Vec3& a = mesh.vertices[static_cast<std::size_t>(t[0])];
  return cross(sub(mesh.vertices[static_cast<std::size_t>(t[1])], a),
               sub(mesh.vertices[static_cast<std::size_t>(t[2])], a));
}

// Turns every triangle whose normal points towards the inside around.
void orientOutward(MeshPart& mesh, std::size_t index, const InsidePoint& inside) {
  for (auto& t : mesh.triangles) {
    const Vec3 c = centroidOf(mesh, t);
    if (dot(normalOf(mesh, t), sub(c, inside(index, c))) < 0) std::swap(t[1], t[2]);
  }
}

// Values as the OBJ text holds them (six decimals), so the checks see what
// the importer will read.
void quantize(Model& model) {
  const auto round6 = [](double v) {
    const double r = std::round(v * 1e6) / 1e6;
    return r == 0 ? 0.0 : r;  // no "-0.000000"
  };
  for (auto& mesh : model.meshes) {
    for (auto& v : mesh.vertices) {
      for (double& c : v) c = round6(c);
    }
    for (auto& uv : mesh.texcoords) {
      for (double& c : uv) c = round6(c);
    }
  }
}

// A prism: the convex polygon `outline` (points (p, q)) swept along t from
// t0 to t1, placed by `place(p, q, t)`; sides, then the two caps as fans.
MeshPart prism(std::string name, Material material, const std::vector<Vec2>& outline, double t0,
               double t1, const std::function<Vec3(double, double, double)>& place) {
  MeshPart mesh{std::move(name), std::move(material), {}, {}, {}};
  const int n = static_cast<int>(outline.size());
  for (double t : {t0, t1}) {
    for (const auto& [p, q] : outline) mesh.vertices.push_back(place(p, q, t));
  }
  for (int i = 0; i < n; ++i) {
    const int j = (i + 1) % n;
    mesh.triangles.push_back({i, j, n + j});
    mesh.triangles.push_back({i, n + j, n + i});
  }
  Vec2 centre{0, 0};
  for (const auto& [p, q] : outline) {
    centre[0] += p / n;
    centre[1] += q / n;
  }
  for (int cap = 0; cap < 2; ++cap) {
    const int middle = static_cast<int>(mesh.vertices.size());
    mesh.vertices.push_back(place(centre[0], centre[1], cap == 0 ? t0 : t1));
    for (int i = 0; i < n; ++i) mesh.triangles.push_back({middle, cap * n + i, cap * n + (i + 1) % n});
  }
  return mesh;
}

Vec3 meanVertex(const MeshPart& mesh) {
  Vec3 c{0, 0, 0};
  for (const auto& v : mesh.vertices) {
    for (int k = 0; k < 3; ++k) c[k] += v[k] / static_cast<double>(mesh.vertices.size());
  }
  return c;
}

// The volume a closed mesh encloses; positive when it is wound outwards.
double signedVolume(const MeshPart& mesh) {
  double total = 0;
  for (const auto& t : mesh.triangles) {
    total += dot(mesh.vertices[static_cast<std::size_t>(t[0])],
                 cross(mesh.vertices[static_cast<std::size_t>(t[1])],
                       mesh.vertices[static_cast<std::size_t>(t[2])])) /
             6;
  }
  return total;
}

void requireClosedOutward(const Model& model, std::size_t index) {
  if (!(signedVolume(model.meshes[index]) > 0)) {
    throw CheckError(fmt::format("{}: mesh {} ({}) does not enclose a positive volume", model.file,
                                 index, model.meshes[index].name));
  }
}

Material shellMaterial(std::string name) {
  return {std::move(name), {0.25, 0.25, 0.25}, {0.25, 0.25, 0.25}, {0.1, 0.1, 0.1}, 5, 0.6, {}};
}

Material gelMaterial(std::string name) {
  return {std::move(name), {0.45, 0.45, 0.45}, {0.9, 0.9, 0.9}, {0.1, 0.1, 0.1}, 5, 1.0, {}};
}

std::string encodePng(const cv::Mat& image) {
  std::vector<uchar> bytes;
  if (!cv::imencode(".png", image, bytes)) throw CheckError("a PNG could not be encoded");
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// ---------------------------------------------------------------------------
// Dome

Model domeModel() {
  // The gel's profile in the x-z plane, from the apex down its side, as the
  // force model lays out its nodes; swept along y over the gel's width.
  const double a = geometry::dome::kProfileX * kMmToCm;
  const double z0 = geometry::dome::kProfileZ0 * kMmToCm;
  const double b = geometry::dome::kProfileZ * kMmToCm;
  const double halfWidth = geometry::kCols * geometry::kColSpacing / 2 * kMmToCm;
  const auto profile = [&](double s) { return Vec2{a * std::sin(s), z0 + b * std::cos(s)}; };
  const auto outward = [&](double s) {
    const double nx = b * std::sin(s), nz = a * std::cos(s), len = std::hypot(nx, nz);
    return Vec2{nx / len, nz / len};
  };
  constexpr int kProfilePoints = 64;

  // The shell: the body under the gel, with a rim on either side of it. Its
  // top lies the gel's thickness (the force model's, 4 mm) below the gel's
  // surface: the items draw a press's markers at its depth and the surface
  // deeper still (Depth / 6 against positions / 10), and a translucent
  // shell just under the rest surface hid both behind it once a press was
  // read at its true depth.
  const double kInset = (geometry::kLayers - 1) * geometry::kLayerDepth * kMmToCm;
  constexpr double kBack = -0.3, kRim = 0.2;
  std::vector<Vec2> outline = {{kBack, 0}, {a - kInset, 0}};
  for (int k = kProfilePoints - 1; k >= 0; --k) {
    const double s = k * (kPi / 2) / (kProfilePoints - 1);
    const Vec2 p = profile(s), n = outward(s);
    outline.push_back({p[0] - kInset * n[0], p[1] - kInset * n[1]});
  }
  outline.push_back({kBack, z0 + b - kInset});
  const auto xz = [](double p, double q, double t) { return Vec3{p, t, q}; };
  MeshPart shell = prism("dome_shell", shellMaterial("dome_shell"), outline, -halfWidth - kRim,
                         halfWidth + kRim, xz);

  // The gel: a strip from its left edge (y < 0) to its right edge, one row
  // per profile point; the right edge runs with x strictly increasing.
  MeshPart gel{"dome_gel", gelMaterial("dome_gel"), {}, {}, {}};
  for (int k = 0; k < kProfilePoints; ++k) {
    const Vec2 p = profile(k * (kPi / 2) / (kProfilePoints - 1));
    gel.vertices.push_back({p[0], -halfWidth, p[1]});
    gel.vertices.push_back({p[0], halfWidth, p[1]});
  }
  for (int k = 0; k + 1 < kProfilePoints; ++k) {
    const int l = 2 * k, r = 2 * k + 1, ln = 2 * k + 2, rn = 2 * k + 3;
    gel.triangles.push_back({l, ln, r});
    gel.triangles.push_back({ln, rn, r});
  }

  Model model{"vm_m2-dome.obj", {std::move(shell), std::move(gel)}, {}};
  const Vec3 shellCentre = meanVertex(model.meshes[0]);
  model.inside = [shellCentre, z0](std::size_t mesh, const Vec3& c) {
    return mesh == 0 ? shellCentre : Vec3{0, c[1], z0};
  };
  for (std::size_t i = 0; i < model.meshes.size(); ++i) orientOutward(model.meshes[i], i, model.inside);
  quantize(model);
  return model;
}

// ---------------------------------------------------------------------------
// Wedge

namespace {
// The wedge item places a model vertex (x, y, z) at (z, x - 1.32, y - 2.2).
Vec3 wedgeModelOf(const Vec3& item) { return {item[1] + 1.32, item[2] + 2.2, item[0]}; }
}  // namespace

Model wedgeModel() {
  const double x0 = geometry::wedge::kXMin * kMmToCm, x1 = geometry::wedge::kXMax * kMmToCm;
  const double yLow = geometry::wedge::kYLast * kMmToCm, yHigh = geometry::wedge::kYFirst * kMmToCm;
  const double gelDepth = (geometry::kLayers - 1) * geometry::kLayerDepth * kMmToCm;
  // In the item's frame: the gel's top at z = 0 over x0..x1, yLow..yHigh.
  const auto place = [](double y, double z, double x) { return wedgeModelOf({x, y, z}); };
  // The shell: a wedge under the gel, thick at the camera's end (y < 0),
  // thin at the tip; its top 0.2 mm under the gel's surface.
  const std::vector<Vec2> side = {{-1.32, -2.2}, {0.3, -2.2}, {yHigh + 0.3, -0.7},
                                  {yHigh + 0.3, -0.02}, {-1.32, -0.02}};
  MeshPart shell = prism("wedge_shell", shellMaterial("wedge_shell"), side, x0 - 0.15, x1 + 0.15, place);
  const std::vector<Vec2> pad = {{yLow, -gelDepth}, {yHigh, -gelDepth}, {yHigh, 0}, {yLow, 0}};
  MeshPart gel = prism("wedge_gel", gelMaterial("wedge_gel"), pad, x0, x1, place);
  Model model{"vm_m2-wedge.obj", {std::move(shell), std::move(gel)}, {}};
  const Vec3 shellCentre = meanVertex(model.meshes[0]), gelCentre = meanVertex(model.meshes[1]);
  model.inside = [shellCentre, gelCentre](std::size_t mesh, const Vec3&) {
    return mesh == 0 ? shellCentre : gelCentre;
  };
  for (std::size_t i = 0; i < model.meshes.size(); ++i) orientOutward(model.meshes[i], i, model.inside);
  quantize(model);
  return model;
}

// ---------------------------------------------------------------------------
// Fingertip

namespace {
// The fingertip item turns its shell by 90 degrees about z: a model vertex
// (x, y, z) lies at (-y, x, z).
Vec3 fingerModelOf(const Vec3& item) { return {item[1], -item[0], item[2]}; }
Vec3 fingerItemOf(const Vec3& model) { return {-model[1], model[0], model[2]}; }
constexpr double kFingerBody = 2.4;
}  // namespace

Model fingerModel() {
  // The gel covers the upper half (z >= 0) of the front of an ellipsoid of
  // revolution about y (semi-axes 1.1 across, 1.8 to the tip); the shell is
  // its lower half, just inside the gel, and the finger's round body behind.
  constexpr double kAcross = 1.08, kAlong = 1.78;
  constexpr int kRings = 18, kAround = 36;
  MeshPart shell{"finger_shell", shellMaterial("finger_shell"), {}, {}, {}};
  const auto add = [&](const Vec3& item) {
    shell.vertices.push_back(fingerModelOf(item));
    return static_cast<int>(shell.vertices.size()) - 1;
  };
  // The tip's lower half: a pole and rings of half circles (phi from pi to 2 pi).
  const int pole = add({0, kAlong, 0});
  std::vector<std::vector<int>> rings;
  for (int i = 1; i <= kRings; ++i) {
    const double theta = i * (kPi / 2) / kRings;
    std::vector<int> ring;
    for (int j = 0; j <= kAround / 2; ++j) {
      const double phi = kPi + j * kPi / (kAround / 2);
      ring.push_back(add({kAcross * std::sin(theta) * std::cos(phi), kAlong * std::cos(theta),
                          kAcross * std::sin(theta) * std::sin(phi)}));
    }
    rings.push_back(ring);
  }
  for (std::size_t j = 0; j + 1 < rings[0].size(); ++j) {
    shell.triangles.push_back({pole, rings[0][j], rings[0][j + 1]});
  }
  for (std::size_t i = 0; i + 1 < rings.size(); ++i) {
    for (std::size_t j = 0; j + 1 < rings[i].size(); ++j) {
      shell.triangles.push_back({rings[i][j], rings[i + 1][j], rings[i + 1][j + 1]});
      shell.triangles.push_back({rings[i][j], rings[i + 1][j + 1], rings[i][j + 1]});
    }
  }
  // The body: a round tube from y = 0 back to the finger's base, closed there.
  std::vector<int> front, back;
  for (int j = 0; j < kAround; ++j) {
    const double phi = j * 2 * kPi / kAround;
    front.push_back(add({kAcross * std::cos(phi), 0, kAcross * std::sin(phi)}));
    back.push_back(add({kAcross * std::cos(phi), -kFingerBody, kAcross * std::sin(phi)}));
  }
  const int base = add({0, -kFingerBody, 0});
  for (int j = 0; j < kAround; ++j) {
    const int k = (j + 1) % kAround;
    shell.triangles.push_back({front[j], back[j], back[k]});
    shell.triangles.push_back({front[j], back[k], front[k]});
    shell.triangles.push_back({base, back[k], back[j]});
  }
  Model model{"shell.obj", {std::move(shell)}, {}};
  // Inside: the axis next to a face, just in front of the base.
  model.inside = [](std::size_t, const Vec3& c) {
    const Vec3 item = fingerItemOf(c);
    return fingerModelOf({0, std::max(item[1], -kFingerBody + 0.05), 0});
  };
  orientOutward(model.meshes[0], 0, model.inside);
  quantize(model);
  return model;
}

// ---------------------------------------------------------------------------
// Gel slab

namespace {
// The label plate on the body's -y face, and the texture coordinates it
// has once loaded (the import turns v over: v becomes 1 - v).
constexpr double kLabelX = 4.5, kLabelTop = -0.45, kLabelBottom = -2.6, kLabelY = -8.02;
constexpr double kLabelRepeat = 10;
}  // namespace

Model gelSlabModel() {
  // Model units of a tenth of the item's (the item scales the body by 0.1):
  // a slab under the gel surface, which spans about 1.01 x 1.35 there.
  Material body{"gelslim_body", {0.3, 0.3, 0.3}, {0.75, 0.75, 0.78}, {0.3, 0.3, 0.3}, 20, 0.85, {}};
  const std::vector<Vec2> outline = {{-6.0, -8.0}, {6.0, -8.0}, {6.0, 8.0}, {-6.0, 8.0}};
  MeshPart slab = prism("gelslim_body", body, outline, -3.0, -0.05,
                        [](double x, double y, double z) { return Vec3{x, y, z}; });
  Material labelMaterial{"gelslim_label", {0.4, 0.4, 0.4}, {1, 1, 1}, {0.2, 0.2, 0.2}, 10, 1, "label.png"};
  MeshPart label{"gelslim_label", labelMaterial, {}, {}, {}};
  label.vertices = {{-kLabelX, kLabelY, kLabelBottom},
                    {kLabelX, kLabelY, kLabelBottom},
                    {kLabelX, kLabelY, kLabelTop},
                    {-kLabelX, kLabelY, kLabelTop}};
  // As written: v runs from 1 at the top to 1 - 10 at the bottom, so that
  // the loaded coordinates run 0..10 and the label reads upright.
  label.texcoords = {{0, 1 - kLabelRepeat}, {kLabelRepeat, 1 - kLabelRepeat}, {kLabelRepeat, 1}, {0, 1}};
  label.triangles = {{0, 1, 2}, {0, 2, 3}};
  Model model{"GelSlim.obj", {std::move(slab), std::move(label)}, {}};
  const Vec3 centre = meanVertex(model.meshes[0]);
  model.inside = [centre](std::size_t, const Vec3&) { return centre; };
  for (std::size_t i = 0; i < model.meshes.size(); ++i) orientOutward(model.meshes[i], i, model.inside);
  quantize(model);
  return model;
}

// ---------------------------------------------------------------------------
// Checks and texts

void checkModel(const Model& model) {
  std::set<std::string> materials;
  for (std::size_t m = 0; m < model.meshes.size(); ++m) {
    const MeshPart& mesh = model.meshes[m];
    if (!materials.insert(mesh.material.name).second) {
      throw CheckError(fmt::format("{}: material {} is used by more than one mesh", model.file,
                                   mesh.material.name));
    }
    if (!mesh.texcoords.empty() && mesh.texcoords.size() != mesh.vertices.size()) {
      throw CheckError(fmt::format("{}: mesh {} has texture coordinates for some vertices only",
                                   model.file, m));
    }
    if (mesh.triangles.empty()) throw CheckError(fmt::format("{}: mesh {} is empty", model.file, m));
    for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
      for (int i : mesh.triangles[t]) {
        if (i < 0 || static_cast<std::size_t>(i) >= mesh.vertices.size()) {
          throw CheckError(fmt::format("{}: mesh {} triangle {} names vertex {}", model.file, m, t, i));
        }
      }
      const Vec3 n = normalOf(mesh, mesh.triangles[t]);
      const Vec3 c = centroidOf(mesh, mesh.triangles[t]);
      if (!(dot(n, n) > 1e-16)) {
        throw CheckError(fmt::format("{}: mesh {} triangle {} has no area", model.file, m, t));
      }
      if (!(dot(n, sub(c, model.inside(m, c))) > 0)) {
        throw CheckError(fmt::format("{}: mesh {} triangle {} faces inwards", model.file, m, t));
      }
    }
  }
}

std::string objText(const Model& model) {
  const std::string stem = model.file.substr(0, model.file.rfind('.'));
  std::string out = fmt::format("# {}: generated by the kit's asset tool\nmtllib {}.mtl\n", model.file, stem);
  std::size_t vertexBase = 1, uvBase = 1;
  for (const auto& mesh : model.meshes) {
    out += fmt::format("o {}\n", mesh.name);
    for (const auto& v : mesh.vertices) out += fmt::format("v {:.6f} {:.6f} {:.6f}\n", v[0], v[1], v[2]);
    for (const auto& uv : mesh.texcoords) out += fmt::format("vt {:.6f} {:.6f}\n", uv[0], uv[1]);
    out += fmt::format("usemtl {}\n", mesh.material.name);
    for (const auto& t : mesh.triangles) {
      out += "f";
      for (int i : t) {
        out += mesh.texcoords.empty()
                   ? fmt::format(" {}", vertexBase + static_cast<std::size_t>(i))
                   : fmt::format(" {}/{}", vertexBase + static_cast<std::size_t>(i),
                                 uvBase + static_cast<std::size_t>(i));
      }
      out += "\n";
    }
    vertexBase += mesh.vertices.size();
    uvBase += mesh.texcoords.size();
  }
  return out;
}

std::string mtlText(const Model& model) {
  std::string out = fmt::format("# Materials of {}, one per mesh, in mesh order\n", model.file);
  for (const auto& mesh : model.meshes) {
    const Material& m = mesh.material;
    out += fmt::format(
        "newmtl {}\nKa {:.4f} {:.4f} {:.4f}\nKd {:.4f} {:.4f} {:.4f}\nKs {:.4f} {:.4f} {:.4f}\n"
        "Ns {:.4f}\nd {:.4f}\nillum 2\n",
        m.name, m.ambient[0], m.ambient[1], m.ambient[2], m.diffuse[0], m.diffuse[1], m.diffuse[2],
        m.specular[0], m.specular[1], m.specular[2], m.shininess, m.opacity);
    if (m.diffuse_map) out += fmt::format("map_Kd {}\n", *m.diffuse_map);
    out += "\n";
  }
  return out;
}

// ---------------------------------------------------------------------------
// Textures

std::string labelPng() {
  // Odd sizes on purpose: rows of no multiple of 4 bytes.
  cv::Mat label(61, 283, CV_8UC3, cv::Scalar(245, 245, 245));
  cv::rectangle(label, {3, 3}, {279, 57}, cv::Scalar(60, 60, 60), 3);
  const std::string text = "GEL SLAB";
  int baseline = 0;
  const cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, 1.2, 2, &baseline);
  cv::putText(label, text, {(label.cols - size.width) / 2, (label.rows + size.height) / 2},
              cv::FONT_HERSHEY_SIMPLEX, 1.2, cv::Scalar(40, 40, 40), 2, cv::LINE_AA);
  return encodePng(label);
}

std::string boxPng() {
  // A crate face: planks framed by a darker border, braced diagonally.
  cv::Mat box(129, 129, CV_8UC3, cv::Scalar(70, 130, 185));
  for (int y = 16; y < 112; y += 24) {
    cv::line(box, {12, y}, {116, y}, cv::Scalar(45, 90, 140), 2);
  }
  cv::line(box, {12, 116}, {116, 12}, cv::Scalar(40, 80, 125), 9);
  cv::rectangle(box, {0, 0}, {128, 128}, cv::Scalar(30, 60, 95), 12);
  return encodePng(box);
}

std::string trianglePng() {
  cv::Mat icon(64, 64, CV_8UC4, cv::Scalar(0, 0, 0, 0));
  const std::vector<cv::Point> corners = {{32, 5}, {59, 57}, {5, 57}};
  cv::fillConvexPoly(icon, corners, cv::Scalar(210, 130, 30, 255), cv::LINE_AA);
  cv::polylines(icon, corners, true, cv::Scalar(120, 60, 10, 255), 3, cv::LINE_AA);
  return encodePng(icon);
}

// ---------------------------------------------------------------------------

namespace {

void checkDomeGel(const Model& dome) {
  // The dome item rebuilds its gel from the last mesh's vertices beyond
  // y = 0.4, taken in lexicographic order: they must be the right edge, one
  // per profile row, with x strictly increasing along the profile.
  const MeshPart& gel = dome.meshes.back();
  std::vector<Vec3> edge;
  for (const auto& v : gel.vertices) {
    if (v[1] > 0.4) edge.push_back(v);
  }
  if (edge.size() < 4) throw CheckError("the dome gel has too few right-edge points");
  for (std::size_t k = 1; k < edge.size(); ++k) {
    if (!(edge[k][0] > edge[k - 1][0])) {
      throw CheckError(fmt::format("the dome gel's right edge is not strictly increasing in x at {}", k));
    }
    if (!(edge[k][2] < edge[k - 1][2])) {
      throw CheckError(fmt::format("the dome gel's right edge does not run down the profile at {}", k));
    }
  }
}

void checkGelSlabLabel(const Model& slab) {
  for (const auto& uv : slab.meshes[1].texcoords) {
    const double u = uv[0], loadedV = 1 - uv[1];
    if (u < 0 || u > kLabelRepeat || loadedV < 0 || loadedV > kLabelRepeat) {
      throw CheckError("the gel slab label's coordinates leave 0..10 once loaded");
    }
  }
  if (!slab.meshes[0].texcoords.empty()) throw CheckError("the gel slab body has texture coordinates");
}

void writeModel(const std::filesystem::path& dir, const Model& model, std::vector<std::pair<std::filesystem::path, std::string>>& files) {
  const std::string stem = model.file.substr(0, model.file.rfind('.'));
  files.emplace_back(dir / model.file, objText(model));
  files.emplace_back(dir / (stem + ".mtl"), mtlText(model));
}

}  // namespace

void writeAssets(const std::filesystem::path& root) {
  const Model dome = domeModel(), wedge = wedgeModel(), finger = fingerModel(), slab = gelSlabModel();
  for (const Model* model : {&dome, &wedge, &finger, &slab}) checkModel(*model);
  requireClosedOutward(dome, 0);
  requireClosedOutward(wedge, 0);
  requireClosedOutward(wedge, 1);
  requireClosedOutward(slab, 0);
  checkDomeGel(dome);
  checkGelSlabLabel(slab);

  std::vector<std::pair<std::filesystem::path, std::string>> files;
  writeModel(root / "orvo/assets/m2-dome", dome, files);
  writeModel(root / "orvo/assets/m2-wedge", wedge, files);
  writeModel(root / "orvo/assets/finger", finger, files);
  const auto slabDir = root / "vistane/resources/objects/GelSlim_obj";
  writeModel(slabDir, slab, files);
  files.emplace_back(slabDir / "label.png", labelPng());
  files.emplace_back(root / "vistane/resources/textures/box.png", boxPng());
  files.emplace_back(root / "vistane/resources/textures/triangle.png", trianglePng());
  for (const auto& [path, bytes] : files) {
    std::filesystem::create_directories(path.parent_path());
    utils::writeFileAtomic(path, bytes);
  }
}

}  // namespace tavixsdk::tools::assetgen
