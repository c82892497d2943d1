// A stand-in for the scene generator's implementation while it is written:
// spheres only, the press recording's optics, a simple drag. Built only when
// tools/synth has no sceneGen.cpp. Not for weights that ship.

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <array>
#include <cmath>
#include <random>
#include <stdexcept>

#include "tavixsdk/tavixInfer/inference/tools/gelOptics.h"
#include "tools/synth/sceneGen.h"

namespace tavixsdk::synth {

namespace optics = tavixInfer::optics;

// Turns a sensor name and an index into repeatable press and rest frames with their ground truth.
// gelType supplies the frame size and dot layout, and sampleScene draws contacts and camera
// settings from a seed made of split and index. render and renderReference both go through draw,
// which shades a depth map, paints the dots over it, adds noise and passes the result through
// JPEG. The functions share one convention: a contact's centre_px is where it ends up after shear,
// so displacementAt has to subtract the shear to find where it began.
const std::vector<std::string>& gelTypeNames() {
  static const std::vector<std::string> n = {"Orvo", "OrvoB", "Quillon", "Finger"};
  return n;
}

GelType gelType(std::string_view name) {
  GelType g;
  g.name = std::string(name);
  // The commas make the three assignments one statement; semicolons would detach the else that
  // follows.
  if (name == "Orvo") g.rectified = {400, 700}, g.binary_threshold = -0.025, g.fineness = 0.6;
  else if (name == "OrvoB") g.rectified = {400, 700}, g.binary_threshold = -0.03, g.fineness = 0.65;
  else if (name == "Quillon") g.rectified = {400, 600}, g.binary_threshold = -0.02, g.fineness = 0.5;
  else if (name == "Finger") g.rectified = {320, 560}, g.binary_threshold = -0.02, g.fineness = 0.7;
  else throw std::invalid_argument("unknown sensor type");
  g.markers.width = g.rectified.width;
  g.markers.height = g.rectified.height;
  // Integer division keeps just the whole 36 px steps between the 59 px margins: a height of 700
  // gives 582 / 36 = 16 steps, so 17 rows. A width of 400 gives 346 / 43 = 8 steps, so 9 columns.
  g.markers.nrow = (g.rectified.height - 2 * 59) / 36 + 1;
  g.markers.ncol = (g.rectified.width - 2 * 27) / 43 + 1;
  return g;
}

bool Scene::purePress() const { return false; }

Scene sampleScene(const GelType& gel, Split split, std::uint64_t index) {
  Scene s;
  s.type = gel.name;
  s.split = split;
  s.index = index;
  // The product wraps modulo 2^64, and the held-out split flips the top bit, so one index gives
  // different seeds in the two splits.
  s.seed = index * 2654435761u + (split == Split::HeldOut ? (1ull << 63) : 0);
  std::mt19937_64 rng(s.seed);
  std::uniform_real_distribution<double> u(0, 1);
  // About one scene in ten has no contact. Otherwise the second draw is truncated: 0.3 gives 1
  // contact, 0.6 gives 2 and 0.95 gives 3. Every value comes from one generator in sequence, so
  // adding or moving a draw changes all that follow for the same index.
  const int n = u(rng) < 0.1 ? 0 : 1 + static_cast<int>(u(rng) * 2.2);
  for (int i = 0; i < n; ++i) {
    Contact c;
    c.radius_mm = 2 + 8 * u(rng);
    c.depth_mm = 0.05 + 1.45 * u(rng);
    c.centre_px = {20 + u(rng) * (gel.rectified.width - 40), 20 + u(rng) * (gel.rectified.height - 40)};
    const double a = u(rng) * 2 * M_PI, m = u(rng) < 0.5 ? 0 : 20 * u(rng);
    c.shear_px = {m * std::cos(a), m * std::sin(a)};
    // The shear stays below 20 px, the margin used for the starting centre, so the moved centre
    // remains inside the frame.
    c.centre_px += cv::Point2d(c.shear_px[0], c.shear_px[1]);
    s.contacts.push_back(c);
  }
  s.reference.exposure = 0.9 + 0.2 * u(rng);
  s.reference.white_balance = {0.95 + 0.1 * u(rng), 0.95 + 0.1 * u(rng), 0.95 + 0.1 * u(rng)};
  // Copied once the reference's exposure and white balance are set, so both shots share them and
  // the press exposure drifts by at most 2 %.
  s.camera = s.reference;
  s.camera.exposure *= 0.98 + 0.04 * u(rng);
  s.camera.noise_sigma = 1 + 1.5 * u(rng);
  s.camera.jpeg_quality = 80 + static_cast<int>(20 * u(rng));
  return s;
}

cv::Vec2d displacementAt(const Scene& scene, cv::Point2d p) {
  cv::Vec2d out(0, 0);
  for (const auto& c : scene.contacts) {
    const cv::Point2d rest = c.centre_px - cv::Point2d(c.shear_px[0], c.shear_px[1]);
    // Radius of the circle where the sphere cuts the gel surface: radius 5 mm and depth 1 mm give
    // sqrt(10 - 1) = 3 mm, then converted to pixels.
    const double a = std::sqrt(std::max(0.0, 2 * c.radius_mm * c.depth_mm - c.depth_mm * c.depth_mm)) /
                     optics::kRectifiedPixelMm;
    const double r = std::hypot(p.x - rest.x, p.y - rest.y);
    // Gel under the contact moves with the full shear; outside, the share falls smoothly from 1,
    // reaching about 0.61 at 35 px past the edge. Shares of several contacts add up.
    const double share = r <= a ? 1.0 : std::exp(-0.5 * std::pow((r - a) / 35.0, 2));
    out += c.shear_px * share;
  }
  return out;
}

namespace {

cv::Mat depthOf(const GelType& gel, const Scene& scene) {
  cv::Mat depth(gel.rectified, CV_32F, cv::Scalar(0));
  for (const auto& c : scene.contacts) {
    const double r2 = c.radius_mm * c.radius_mm;
    for (int y = 0; y < depth.rows; ++y) {
      for (int x = 0; x < depth.cols; ++x) {
        const double dx = (x - c.centre_px.x) * 0.05, dy = (y - c.centre_px.y) * 0.05;
        const double rho2 = dx * dx + dy * dy;
        if (rho2 >= r2) continue;
        // Height of the sphere's surface below the flat gel. With radius 5, depth 1 and rho 3 it
        // is 1 - (5 - 4) = 0, the contact's edge; beyond that it is negative and loses to the
        // initial 0. Overlapping contacts keep the deeper value.
        const double d = c.depth_mm - (c.radius_mm - std::sqrt(r2 - rho2));
        if (d > depth.at<float>(y, x)) depth.at<float>(y, x) = static_cast<float>(d);
      }
    }
  }
  return depth;
}

Rendered draw(const GelType& gel, const Scene& scene, const Camera& cam, std::uint64_t noise_seed, bool rest) {
  Rendered out;
  const int W = gel.rectified.width, H = gel.rectified.height;
  out.depth_mm = rest ? cv::Mat(gel.rectified, CV_32F, cv::Scalar(0)) : depthOf(gel, scene);
  const cv::Mat& depth = out.depth_mm;
  std::array<std::array<double, 3>, 3> light{};
  for (int c = 0; c < 3; ++c) light[c] = optics::lightDirection(c);
  cv::Mat shade(H, W, CV_64FC3);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      // Neighbours are clamped at the border, so the slope there is one-sided and is divided by
      // the actual span of one pixel instead of two.
      const int xl = std::max(x - 1, 0), xr = std::min(x + 1, W - 1), yu = std::max(y - 1, 0), yd = std::min(y + 1, H - 1);
      const double gx = (depth.at<float>(y, xr) - depth.at<float>(y, xl)) / ((xr - xl) * 0.05);
      const double gy = (depth.at<float>(yd, x) - depth.at<float>(yu, x)) / ((yd - yu) * 0.05);
      const double norm = std::sqrt(gx * gx + gy * gy + 1.0);
      for (int c = 0; c < 3; ++c) {
        const double l = (-gx * light[c][0] - gy * light[c][1] + light[c][2]) / norm;
        shade.at<cv::Vec3d>(y, x)[c] =
            (optics::kLights[c].ambient + optics::kLights[c].strength * std::max(0.0, l)) * cam.exposure *
            cam.white_balance[c];
      }
    }
  }
  out.displacement_px = cv::Mat(gel.rectified, CV_32FC2, cv::Scalar(0, 0));
  cv::Mat cover(H, W, CV_64F, cv::Scalar(0));
  const cv::Mat grid = gel.markers.get_grid();
  for (int i = 0; i < grid.rows; ++i) {
    for (int j = 0; j < grid.cols; ++j) {
      const cv::Vec3d g = grid.at<cv::Vec3d>(i, j);
      const cv::Vec2d d = rest ? cv::Vec2d(0, 0) : displacementAt(scene, {g[0], g[1]});
      const cv::Point2d at(g[0] + d[0], g[1] + d[1]);
      // Clamped just for the depth lookup; the dot itself is still drawn around the unclamped
      // position, and the loops clip it to the frame.
      const int ix = std::clamp(static_cast<int>(std::lround(at.x)), 0, W - 1);
      const int iy = std::clamp(static_cast<int>(std::lround(at.y)), 0, H - 1);
      const double radius = 5.0 * std::sqrt(1.0 + 0.5 * depth.at<float>(iy, ix));
      for (int y = std::max(0, int(at.y - radius - 2)); y <= std::min(H - 1, int(at.y + radius + 2)); ++y) {
        for (int x = std::max(0, int(at.x - radius - 2)); x <= std::min(W - 1, int(at.x + radius + 2)); ++x) {
          // Coverage fades over one pixel at the rim: with radius 5, a pixel 4.5 away is fully
          // covered, one at 5 is half covered and one at 5.5 is clear.
          const double c = std::clamp(radius + 0.5 - std::hypot(x - at.x, y - at.y), 0.0, 1.0);
          // The maximum keeps overlapping dots from darkening a pixel twice.
          cover.at<double>(y, x) = std::max(cover.at<double>(y, x), c);
        }
      }
    }
  }
  cv::Mat noise(H, W, CV_64FC3);
  cv::RNG rng(noise_seed);
  rng.fill(noise, cv::RNG::NORMAL, 0.0, cam.noise_sigma);
  cv::Mat image(H, W, CV_8UC3);
  out.marker_free = cv::Mat(H, W, CV_32FC3);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      for (int c = 0; c < 3; ++c) {
        const double s = shade.at<cv::Vec3d>(y, x)[c];
        // Taken before dots, noise and JPEG, so it holds the pure shading, capped at 1.
        out.marker_free.at<cv::Vec3f>(y, x)[c] = static_cast<float>(std::min(1.0, s));
        // A fully covered pixel keeps 22 % of its shading. Noise is added after scaling to 255, so
        // noise_sigma is in grey levels.
        const double v = s * (1.0 - cover.at<double>(y, x) * 0.78);
        image.at<cv::Vec3b>(y, x)[c] = cv::saturate_cast<uchar>(v * 255.0 + noise.at<cv::Vec3d>(y, x)[c]);
      }
    }
  }
  cv::imencode(".jpg", image, out.jpeg, {cv::IMWRITE_JPEG_QUALITY, cam.jpeg_quality});
  // Decoding the encoded bytes gives the frame the same compression losses as out.jpeg.
  out.frame = cv::imdecode(out.jpeg, cv::IMREAD_COLOR);
  if (!rest) {
    for (const auto& c : scene.contacts) out.centres.push_back(c.centre_px);
  }
  return out;
}

}  // namespace

Rendered render(const GelType& gel, const Scene& scene) { return draw(gel, scene, scene.camera, scene.seed, false); }

Rendered renderReference(const GelType& gel, const Scene& scene, std::uint64_t d) {
  // Changing d alters the noise alone: the gel stays flat and the camera is the scene's reference.
  return draw(gel, scene, scene.reference, scene.seed ^ (0x9e3779b97f4a7c15ull + d), true);
}

}  // namespace tavixsdk::synth
