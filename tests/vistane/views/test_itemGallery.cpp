// The item gallery example run as a user runs it, on this executable's X
// server: it writes its three pictures. In all the corners show the
// background. In the lit items' picture the force arrow lies where the
// camera projects it; in the data items' picture the pixel over the deepest
// point of the press's depth shows the colour the cool-warm map gives it
// there; in the scene items' picture the pinned axis shows its colours
// where its own lens puts them, the recorded frame and the viewport label
// come out pixel for pixel, the boxes in the colours their fixed light
// gives them, and each other item where it belongs. Projections are
// computed here from the scene's camera, not through the kit; the depth
// comes from a sensor replaying the same recording here, the frame from
// the recording itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <Eigen/Dense>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "item_gallery/gallery.h"
#include "item_gallery/scene_items.h"
#include "tavixsdk/orvo/camera/virtualCamera.h"
#include "tavixsdk/vistane/functions/paths.h"
#include "tavixsdk/vistane/items/GLColorSurfaceItem.h"
#include "tavixsdk/vistane/items/GLMeshItem.h"
#include "tavixsdk/vistane/items/MeshData.h"
#include "tests/support/kit_program.h"
#include "tests/support/press_replay.h"
#include "tests/support/support.h"
#include "tools/synth/pressScene.h"
#include "tavix_paths.h"

namespace tavixsdk::examples::gallery {
namespace {

using Vec = std::array<double, 3>;

Vec minus(const Vec& a, const Vec& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot(const Vec& a, const Vec& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec cross(const Vec& a, const Vec& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
Vec unit(const Vec& a) {
  const double n = std::sqrt(dot(a, a));
  return {a[0] / n, a[1] / n, a[2] / n};
}

// Where a point lands in the picture (column, row from the top) under a
// look-at camera from `eye` at `center` with the gallery's vertical field of
// view.
cv::Point2d project(const Vec& p, const Vec& eye = kEye, const Vec& center = kCenter) {
  const Vec f = unit(minus(center, eye));
  const Vec s = unit(cross(f, kUp));
  const Vec u = cross(s, f);
  const Vec d = minus(p, eye);
  const double t = std::tan(kFovDeg / 2 * std::numbers::pi / 180);
  const double aspect = static_cast<double>(kWidth) / kHeight;
  const double x = dot(d, s) / (dot(d, f) * t * aspect);
  const double y = dot(d, u) / (dot(d, f) * t);
  return {(x + 1) / 2 * kWidth, (1 - y) / 2 * kHeight};
}

// The picture at `png`, 800 x 600, its corners the background; empty when
// it is missing or of another size.
cv::Mat picture(const std::filesystem::path& png) {
  const cv::Mat image = cv::imread(png.string(), cv::IMREAD_COLOR);
  EXPECT_EQ(image.size(), cv::Size(kWidth, kHeight)) << png;
  if (image.size() != cv::Size(kWidth, kHeight)) return {};
  const cv::Vec3b bg(static_cast<uchar>(kBackground[2]), static_cast<uchar>(kBackground[1]),
                     static_cast<uchar>(kBackground[0]));
  for (const cv::Point corner : {cv::Point(0, 0), cv::Point(kWidth - 1, 0), cv::Point(0, kHeight - 1),
                                  cv::Point(kWidth - 1, kHeight - 1)}) {
    EXPECT_LE(cv::norm(image.at<cv::Vec3b>(corner), bg, cv::NORM_INF), 1) << png << " " << corner;
  }
  return image;
}

// Along the force arrow's shaft: lit red (red above the background's and
// twice green and blue; the ground and the background are grey), within a
// pixel of the projection.
void expectForceArrow(const cv::Mat& image) {
  for (double along : {0.25, 0.5, 0.75}) {
    Vec p;
    for (int c = 0; c < 3; ++c) {
      p[static_cast<std::size_t>(c)] = kArrowStart[static_cast<std::size_t>(c)] +
                                       along * kForce[static_cast<std::size_t>(c)];
    }
    const cv::Point2d at = project(p);
    bool red = false;
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        const cv::Vec3b px = image.at<cv::Vec3b>(static_cast<int>(at.y) + dy,
                                                 static_cast<int>(at.x) + dx);
        red = red || (px[2] > 50 && px[2] > 2 * px[1] && px[2] > 2 * px[0]);
      }
    }
    EXPECT_TRUE(red) << "the force arrow at " << along << " of its length, pixel " << at << ": "
                     << image.at<cv::Vec3b>(static_cast<int>(at.y), static_cast<int>(at.x));
  }
}

// The colour surface of `depth` placed as the gallery places it: the pixel
// over the map's maximum shows the cool-warm colour of the maximum, or one
// between it and those of the vertices around it whose triangles may cover
// that pixel.
void expectDeepestPointColour(const cv::Mat& image, const cv::Mat& depth) {
  const auto [at, peak, colours] = test::coolwarmPeak(depth);

  using vistane::GLGraphicsItem;
  using vistane::items::GLColorSurfaceItem;
  auto surface = GLGraphicsItem::create<GLColorSurfaceItem>(
      {}, vistane::items::ColorSurfaceOptions{.zmap = depth, .x_size = kSurfaceWidth});
  surface->scale(1, 1, kSurfaceRelief);
  surface->translate(kSurfaceAt[0], kSurfaceAt[1], kSurfaceAt[2]);
  surface->update_model_matrix();
  const Eigen::Matrix4d model = surface->model_matrix().matrix44();
  const cv::Mat vertices = surface->vertexes().data();  // rows * cols x 3, float32
  const auto pixelOf = [&](cv::Point cell) {
    const int i = cell.y * depth.cols + cell.x;
    const Eigen::Vector4d world = model * Eigen::Vector4d(vertices.at<float>(i, 0), vertices.at<float>(i, 1),
                                                          vertices.at<float>(i, 2), 1);
    return project({world.x(), world.y(), world.z()}, kPlotEye, kPlotCenter);
  };
  const cv::Point2d centre = pixelOf(at);
  ASSERT_TRUE(centre.x > 0 && centre.x < kWidth && centre.y > 0 && centre.y < kHeight) << centre;
  const cv::Point px(static_cast<int>(centre.x), static_cast<int>(centre.y));
  const cv::Point2d px_centre(px.x + 0.5, px.y + 0.5);

  // The vertices near the maximum and the longest projected cell side among
  // them; a point inside a triangle lies within its longest side (at most
  // two cell sides) of each of its corners. The colour range of the
  // vertices that project that close to the pixel's centre.
  const int reach = 6;
  const cv::Rect cells = cv::Rect(at.x - reach, at.y - reach, 2 * reach + 1, 2 * reach + 1) &
                         cv::Rect(0, 0, depth.cols, depth.rows);
  double edge = 0;
  for (int y = cells.y; y < cells.br().y; ++y) {
    for (int x = cells.x; x < cells.br().x; ++x) {
      if (x + 1 < cells.br().x) edge = std::max(edge, cv::norm(pixelOf({x + 1, y}) - pixelOf({x, y})));
      if (y + 1 < cells.br().y) edge = std::max(edge, cv::norm(pixelOf({x, y + 1}) - pixelOf({x, y})));
    }
  }
  cv::Vec3d lo(255, 255, 255), hi(0, 0, 0);
  int near = 0;
  for (int y = cells.y; y < cells.br().y; ++y) {
    for (int x = cells.x; x < cells.br().x; ++x) {
      if (cv::norm(pixelOf({x, y}) - px_centre) > 2 * edge + std::sqrt(0.5)) continue;
      ++near;
      const cv::Vec3f c = colours.at<cv::Vec3f>(y, x);
      for (int k = 0; k < 3; ++k) {
        lo[k] = std::min(lo[k], 255.0 * c[k]);
        hi[k] = std::max(hi[k], 255.0 * c[k]);
      }
    }
  }
  ASSERT_GT(near, 0);
  const cv::Vec3b bgr = image.at<cv::Vec3b>(px);
  const cv::Vec3d got(bgr[2], bgr[1], bgr[0]);
  // A byte's rounding and a half float's step on top.
  const double slack = 1.5;
  for (int k = 0; k < 3; ++k) {
    EXPECT_GE(got[k], lo[k] - slack) << "channel " << k << " at " << px << ": got " << got << ", range "
                                     << lo << " .. " << hi << " from " << near << " vertices";
    EXPECT_LE(got[k], hi[k] + slack) << "channel " << k << " at " << px << ": got " << got << ", range "
                                     << lo << " .. " << hi << " from " << near << " vertices";
  }
  // The cool-warm map's warm end: red over blue.
  EXPECT_GT(got[0], got[2] + 50);
}

// ---- The scene items' picture.

cv::Point2d sceneProject(const Vec& p) { return project(p, kSceneEye, kSceneCenter); }

// The pixel that holds a point of the picture.
cv::Point pixelAt(const cv::Point2d& at) {
  return {static_cast<int>(std::floor(at.x)), static_cast<int>(std::floor(at.y))};
}

cv::Vec3d rgbAt(const cv::Mat& image, cv::Point px) {
  const cv::Vec3b bgr = image.at<cv::Vec3b>(px);
  return {static_cast<double>(bgr[2]), static_cast<double>(bgr[1]), static_cast<double>(bgr[0])};
}

double luminance(const cv::Vec3d& rgb) { return 0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2]; }

const cv::Vec3d kBackgroundRgb(kBackground[0], kBackground[1], kBackground[2]);

// Whether a pixel within `reach` pixels of `at` passes `test`.
template <class Test>
bool anyNear(const cv::Mat& image, const cv::Point2d& at, int reach, Test test) {
  const cv::Point centre = pixelAt(at);
  for (int dy = -reach; dy <= reach; ++dy) {
    for (int dx = -reach; dx <= reach; ++dx) {
      const cv::Point px = centre + cv::Point(dx, dy);
      if (px.inside(cv::Rect(0, 0, image.cols, image.rows)) && test(rgbAt(image, px))) return true;
    }
  }
  return false;
}

// The pinned axis through a lens of its own: 20 degrees of the view's
// aspect, near 1 and far 200; the camera's turn without its place; its
// origin the eye-space point that lens maps to the corner at normalised
// device depth 0.96. Each line shows its colour where that lens puts it.
void expectPinnedAxis(const cv::Mat& image) {
  const double aspect = static_cast<double>(kWidth) / kHeight;
  const double c = 1 / std::tan(10 * std::numbers::pi / 180);
  Eigen::Matrix4d lens = Eigen::Matrix4d::Zero();
  lens(0, 0) = c / aspect;
  lens(1, 1) = c;
  lens(2, 2) = -201.0 / 199;
  lens(2, 3) = -400.0 / 199;
  lens(3, 2) = -1;
  const Eigen::Vector4d corner =
      lens.inverse() * Eigen::Vector4d(kPinnedCorner[0], kPinnedCorner[1], 0.96, 1);
  const Eigen::Vector3d origin = corner.head<3>() / corner.w();
  const Vec f = unit(minus(kSceneCenter, kSceneEye));
  const Vec s = unit(cross(f, kUp));
  const Vec u = cross(s, f);
  Eigen::Matrix3d turn;
  turn << s[0], s[1], s[2], u[0], u[1], u[2], -f[0], -f[1], -f[2];
  const auto pixelOf = [&](const Eigen::Vector3d& local) {
    const Eigen::Vector4d clip = lens * (turn * local + origin).homogeneous();
    return cv::Point2d((clip.x() / clip.w() + 1) / 2 * kWidth, (1 - clip.y() / clip.w()) / 2 * kHeight);
  };
  const cv::Point2d centre = pixelOf(Eigen::Vector3d::Zero());
  EXPECT_NEAR(centre.x, (kPinnedCorner[0] + 1) / 2 * kWidth, 1e-6);
  EXPECT_NEAR(centre.y, (1 - kPinnedCorner[1]) / 2 * kHeight, 1e-6);
  const char* const names[] = {"x (red)", "y (green)", "z (blue)"};
  for (int k = 0; k < 3; ++k) {
    const Eigen::Vector3d end = kPinnedAxisSize * Eigen::Vector3d::Unit(k);
    ASSERT_GT(cv::norm(pixelOf(end) - centre), 10) << names[k] << " seen end on";
    for (double along : {0.3, 0.5, 0.7}) {
      const cv::Point2d at = pixelOf(along * end);
      const bool shown = anyNear(image, at, 1, [k](const cv::Vec3d& rgb) {
        for (int j = 0; j < 3; ++j) {
          if (j != k && rgb[j] > rgb[k] - 80) return false;
        }
        return rgb[k] >= 120;
      });
      EXPECT_TRUE(shown) << "pinned " << names[k] << " axis at " << along << " of its length, pixel "
                         << at << ": " << rgbAt(image, pixelAt(at));
    }
  }
}

// The recording's frame `index` as it is stored (8-bit BGR).
cv::Mat recordedFrame(const std::filesystem::path& dir, int index) {
  orvo::VirtualCamera camera(dir / "press.h5");
  cv::Mat frame;
  for (int at = 0; at <= index; ++at) {
    auto [ok, image] = camera.get_raw_frame();
    if (!ok || image.empty()) return {};
    frame = image;
  }
  return frame;
}

// The overlay draws its image texel for pixel: the frame as shown, exactly.
void expectOverlay(const cv::Mat& image, const cv::Mat& frame) {
  const cv::Mat shown = overlayFrame(frame);
  const cv::Mat drawn = image(cv::Rect(kOverlayMargin, kOverlayMargin, kOverlayWidth, kOverlayHeight));
  cv::Mat diff;
  cv::absdiff(drawn, shown, diff);
  double worst = 0;
  cv::Point where;
  cv::minMaxLoc(diff.reshape(1), nullptr, &worst, nullptr, &where);
  EXPECT_LE(worst, 1) << "overlay row " << where.y << ", column " << where.x / 3 << ": drawn "
                      << drawn.at<cv::Vec3b>(where.y, where.x / 3) << ", frame "
                      << shown.at<cv::Vec3b>(where.y, where.x / 3);
}

// The viewport label: its image one texel to a pixel from its corner,
// blended over the background as its alpha says.
void expectViewportLabel(const cv::Mat& image) {
  const SceneLabel& label = kLabels[2];
  ASSERT_STREQ(label.mode, "viewport");
  const auto state = makeLabel(label)->state();
  ASSERT_TRUE(state->image);
  const cv::Mat& text = *state->image;  // RGBA from the top row down
  ASSERT_GT(cv::countNonZero(cv::Mat(text.reshape(1, static_cast<int>(text.total())).col(3))), 50);
  const int left = static_cast<int>(std::lround(label.at[0] * kWidth));
  const int top = kHeight - static_cast<int>(std::lround(label.at[1] * kHeight)) - text.rows;
  int wrong = 0;
  std::string first;
  for (int r = 0; r < text.rows; ++r) {
    for (int c = 0; c < text.cols; ++c) {
      const cv::Vec4b t = text.at<cv::Vec4b>(r, c);
      const double a = t[3] / 255.0;
      const cv::Vec3d got = rgbAt(image, {left + c, top + r});
      for (int k = 0; k < 3; ++k) {
        const double want = t[k] * a + kBackgroundRgb[k] * (1 - a);
        if (std::abs(got[k] - want) > 1 && !wrong++) {
          std::ostringstream out;
          out << "text pixel (" << c << ", " << r << ") " << t << ": got " << got << ", channel " << k
              << " should be " << want;
          first = out.str();
        }
      }
    }
  }
  EXPECT_EQ(wrong, 0) << first;
}

// Pixels within 60 of a label's colour in every channel, inside `area`.
int labelInk(const cv::Mat& image, cv::Rect area, const std::array<double, 4>& colour) {
  area &= cv::Rect(0, 0, image.cols, image.rows);
  int n = 0;
  for (int y = area.y; y < area.br().y; ++y) {
    for (int x = area.x; x < area.br().x; ++x) {
      const cv::Vec3d rgb = rgbAt(image, {x, y});
      n += std::abs(rgb[0] - colour[0]) <= 60 && std::abs(rgb[1] - colour[1]) <= 60 &&
           std::abs(rgb[2] - colour[2]) <= 60;
    }
  }
  return n;
}

// The adaptive label: about one pixel a texel, its lower-left corner at its
// anchor's projection, so at least half its opaque texels show its colour
// there. The world label, lying on the ground: its colour inside the
// projection of its quad (40 texels a unit of the item).
void expectPlacedLabels(const cv::Mat& image) {
  {
    const SceneLabel& label = kLabels[1];
    ASSERT_STREQ(label.mode, "adaptive");
    const cv::Mat text = *makeLabel(label)->state()->image;
    std::vector<cv::Mat> planes;
    cv::split(text, planes);
    const int opaque = cv::countNonZero(planes[3] >= 250);
    ASSERT_GT(opaque, 50);
    const cv::Point anchor = pixelAt(sceneProject({label.at[0], label.at[1], label.at[2]}));
    const cv::Rect area(anchor.x - 3, anchor.y - text.rows - 3, text.cols + 7, text.rows + 7);
    EXPECT_GE(labelInk(image, area, label.color), opaque / 2) << "adaptive label in " << area;
  }
  {
    const SceneLabel& label = kLabels[0];
    ASSERT_STREQ(label.mode, "world");
    auto item = makeLabel(label);
    const cv::Mat text = *item->state()->image;
    item->update_model_matrix();
    const Eigen::Matrix4d model = item->model_matrix().matrix44();
    std::vector<cv::Point2f> corners;
    for (const auto& [x, y] : {std::pair{0, 0}, std::pair{1, 0}, std::pair{1, 1}, std::pair{0, 1}}) {
      const Eigen::Vector4d world = model * Eigen::Vector4d(x * text.cols / 40.0, y * text.rows / 40.0, 0, 1);
      const cv::Point2d at = sceneProject({world.x(), world.y(), world.z()});
      corners.emplace_back(static_cast<float>(at.x), static_cast<float>(at.y));
    }
    const cv::Rect area = cv::boundingRect(corners);
    EXPECT_GE(labelInk(image, area, label.color), 20) << "world label in " << area;
  }
}

// The boxes' own light on a face: ambient 0.2 plus the diffuse factor
// towards the light fixed in the world.
double boxLight(const Vec& point, const Vec& normal) {
  return 0.2 + std::max(0.0, dot(normal, unit(minus(kBoxLight, point))));
}

Vec plus(const Vec& a, const Vec& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }

// The plain box's lit top and unlit front in its colour; the textured
// box's top in its image's colours near the middle, lit the same way.
void expectBoxes(const cv::Mat& image) {
  for (const auto& [name, centre, normal] :
       {std::tuple{"top", plus(kBoxAt, {0, 0, 0.5}), Vec{0, 0, 1}},
        std::tuple{"front", plus(kBoxAt, {0, -0.5, 0}), Vec{0, -1, 0}}}) {
    const double light = boxLight(centre, normal);
    const cv::Point2d at = sceneProject(centre);
    const cv::Vec3d got = rgbAt(image, pixelAt(at));
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(got[k], 255 * kBoxColor[static_cast<std::size_t>(k)] * light, 2)
          << "box " << name << " at " << at << ", channel " << k << ": " << got;
    }
  }
  const cv::Mat crate = cv::imread((vistane::get_path() / "resources/textures/box.png").string(), cv::IMREAD_COLOR);
  ASSERT_FALSE(crate.empty());
  const Vec top = plus(kTexturedBoxAt, {0, 0, kTexturedBoxSize / 2});
  const double light = boxLight(top, {0, 0, 1});
  const cv::Mat middle = crate(cv::Rect(crate.cols / 2 - 8, crate.rows / 2 - 8, 17, 17));
  std::vector<cv::Mat> planes;
  cv::split(middle, planes);
  const cv::Point2d at = sceneProject(top);
  const cv::Vec3d got = rgbAt(image, pixelAt(at));
  for (int k = 0; k < 3; ++k) {
    double lo = 0, hi = 0;
    cv::minMaxLoc(planes[static_cast<std::size_t>(2 - k)], &lo, &hi);
    EXPECT_GE(got[k], lo * light - 3) << "textured box top at " << at << ", channel " << k << ": " << got;
    EXPECT_LE(got[k], hi * light + 3) << "textured box top at " << at << ", channel " << k << ": " << got;
  }
}

// The ground grid covers the background, its lines darker than its cells;
// the shadowed grid's plane is its own blue, and its border strip darkens
// the ground just outside its edge against the ground beyond the strip.
void expectGrids(const cv::Mat& image) {
  const cv::Vec3d cell = rgbAt(image, pixelAt(sceneProject({-4.5, 0.5, 0})));
  EXPECT_GT(cv::norm(cell - kBackgroundRgb, cv::NORM_INF), 15) << "ground cell " << cell;
  EXPECT_TRUE(anyNear(image, sceneProject({-4, 0.5, 0}), 1, [&](const cv::Vec3d& rgb) {
    return luminance(rgb) < luminance(cell) - 10;
  })) << "no ground line darker than its cell " << cell;

  const cv::Vec3d plane = rgbAt(image, pixelAt(sceneProject({kMatAt[0] + 0.175, kMatAt[1], kMatAt[2]})));
  EXPECT_GT(plane[2], plane[0] + 10) << "shadowed grid's plane " << plane;
  const double edge = kMatAt[1] - kMatSize[1] / 2;
  const cv::Vec3d strip = rgbAt(image, pixelAt(sceneProject({kMatAt[0], edge - 0.2 * kMatShadowWidth, 0})));
  const cv::Vec3d beyond = rgbAt(image, pixelAt(sceneProject({kMatAt[0], edge - 1.6 * kMatShadowWidth, 0})));
  EXPECT_LT(luminance(strip), luminance(beyond) - 15) << "strip " << strip << ", ground " << beyond;
}

// A gel's surface (`vertices`, nrow x ncol, placed by `model`): the pixels
// over an inner 6 x 6 grid of its vertices, most of them, and the one over
// its deepest vertex show its colour.
template <class IsGel>
void expectGel(const cv::Mat& image, const char* name, const cv::Mat& vertices, int nrow, int ncol,
               const Eigen::Matrix4d& model, int deepest, IsGel isGel) {
  ASSERT_EQ(vertices.rows, nrow * ncol) << name;
  const auto pixelOf = [&](int k) {
    const cv::Vec3f v = vertices.at<cv::Vec3f>(k);
    const Eigen::Vector4d world = model * Eigen::Vector4d(v[0], v[1], v[2], 1);
    return sceneProject({world.x(), world.y(), world.z()});
  };
  int shown = 0;
  for (int i = 1; i < 7; ++i) {
    for (int j = 1; j < 7; ++j) {
      shown += isGel(rgbAt(image, pixelAt(pixelOf(nrow * i / 7 * ncol + ncol * j / 7))));
    }
  }
  EXPECT_GE(shown, 29) << name << ": of 36 vertices";
  const cv::Point2d at = pixelOf(deepest);
  EXPECT_TRUE(isGel(rgbAt(image, pixelAt(at))))
      << name << "'s deepest vertex " << deepest << " at " << at << ": " << rgbAt(image, pixelAt(at));
}

// Both gels at the press's deepest frame, rebuilt from the same depth.
void expectGels(const cv::Mat& image, const cv::Mat& depth) {
  {
    auto gel = fingertipGel(depth);
    const cv::Mat pressed = gel->_mesh_item()->mesh()->_vertexes->data().clone();
    const cv::Mat rest = gel->gel().deform().vertices;
    int deepest = 0;
    double most = 0;
    for (int k = 0; k < pressed.rows; ++k) {
      const double d = cv::norm(rest.at<cv::Vec3f>(k) - pressed.at<cv::Vec3f>(k));
      if (d > most) most = d, deepest = k;
    }
    ASSERT_GT(most, 0) << "the fingertip's gel is not pressed";
    gel->update_model_matrix();
    expectGel(image, "fingertip gel", pressed, 160, 120, gel->model_matrix().matrix44(), deepest,
              [](const cv::Vec3d& rgb) { return rgb[1] > 20 && rgb[1] > 1.3 * rgb[0] && rgb[1] > 1.3 * rgb[2]; });
  }
  {
    auto gel = wedgeGel(depth);
    const cv::Mat pressed = gel->mesh_item->mesh()->_vertexes->data().clone();
    double lowest = 0;
    cv::Point at;
    cv::minMaxLoc(pressed.col(2), &lowest, nullptr, &at, nullptr);
    ASSERT_LT(lowest, 0) << "the wedge's gel is not pressed";
    gel->update_model_matrix();
    expectGel(image, "wedge gel", pressed, 200, 110, gel->model_matrix().matrix44(), at.y,
              [](const cv::Vec3d& rgb) { return rgb[2] > 20 && rgb[2] > 1.3 * rgb[1] && rgb[0] > 1.2 * rgb[1]; });
  }
}

TEST(ItemGallery, WritesThreePicturesWithTheirItemsWhereTheCameraPutsThem) {
  const std::filesystem::path lit_png = TAVIX_GALLERY_PNG;
  // Beside the lit items' picture, where the example puts them by default.
  const std::filesystem::path plot_png = lit_png.parent_path() / "plot_items.png";
  const std::filesystem::path scene_png = lit_png.parent_path() / "scene_items.png";
  std::filesystem::create_directories(lit_png.parent_path());
  for (const auto& png : {lit_png, plot_png, scene_png}) std::filesystem::remove(png);
  // Leak-checked as the test programs are: its GL driver stays loaded.
  test::Subprocess gallery(TAVIX_ITEM_GALLERY, {"--screenshot", lit_png.string()}, test::kitProgramEnvironment());
  // The same recording's deepest press, replayed here while the example
  // draws.
  const cv::Mat depth = test::replayedDepth(TAVIX_PRESS_DIR, synth::kPeakPressFrame);
  const cv::Mat frame = recordedFrame(TAVIX_PRESS_DIR, synth::kPeakPressFrame);
  const auto exit = gallery.wait(std::chrono::seconds(300));
  ASSERT_TRUE(exit.has_value()) << "the gallery did not end";
  ASSERT_EQ(exit->code, 0) << gallery.err();
  // The sensor's own console lines come first.
  const std::string wrote = "wrote " + lit_png.string() + "\nwrote " + plot_png.string() + "\nwrote " +
                            scene_png.string() + "\n";
  EXPECT_TRUE(gallery.out() == wrote || gallery.out().ends_with("\n" + wrote)) << gallery.out();

  {
    SCOPED_TRACE("lit items");
    const cv::Mat image = picture(lit_png);
    if (!image.empty()) expectForceArrow(image);
  }
  {
    SCOPED_TRACE("data items");
    const cv::Mat image = picture(plot_png);
    if (!image.empty()) expectDeepestPointColour(image, depth);
  }
  {
    SCOPED_TRACE("scene items");
    ASSERT_FALSE(frame.empty()) << "the recording gave no frame " << synth::kPeakPressFrame;
    const cv::Mat image = picture(scene_png);
    if (image.empty()) return;
    expectPinnedAxis(image);
    expectOverlay(image, frame);
    expectViewportLabel(image);
    expectPlacedLabels(image);
    expectBoxes(image);
    expectGrids(image);
    expectGels(image, depth);
  }
}

}  // namespace
}  // namespace tavixsdk::examples::gallery
