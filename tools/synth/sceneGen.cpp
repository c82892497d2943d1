#include "tools/synth/sceneGen.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <ostream>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>

#include "tavixsdk/tavixInfer/inference/tools/gelOptics.h"
#include "tavixsdk/utils/floatRepr.h"
#include "tools/synth/gelRender.h"

namespace tavixsdk::synth {

namespace {

using tavixInfer::optics::PixelScale;
constexpr double kPi = std::numbers::pi;

// ---- the types ------------------------------------------------------------

struct TypeSource {
  const char* name;
  int width;
  int height;
  double binary_threshold;
  double fineness;
};

// Generated from the model sources of the types that ship a store.
constexpr TypeSource kTypeSources[] = {
#include "gelTypes.inc"
};

// The lattice a type's calibration carries: the kit's default lattice for
// the 400 x 700 gels, and for another size the default pitches centred with
// as many markers as fit. (Not Finger's default calibration, 7 x 13 dots: a
// sensor believes its gel carries markers only when it finds more than 100.)
tavixInfer::MarkerConfig latticeFor(const TypeSource& type) {
  tavixInfer::MarkerConfig m;
  if (type.width != m.width || type.height != m.height) {
    const int dx = static_cast<int>(utils::toDouble(m.dx));
    const int dy = static_cast<int>(utils::toDouble(m.dy));
    constexpr int kMargin = 27;
    m.ncol = std::max(1, (type.width - 2 * kMargin) / dx + 1);
    m.nrow = std::max(1, (type.height - 2 * kMargin) / dy + 1);
    m.x0 = (type.width - (m.ncol - 1) * dx) / 2;
    m.y0 = (type.height - (m.nrow - 1) * dy) / 2;
  }
  m.width = type.width;
  m.height = type.height;
  return m;
}

// ---- random numbers -------------------------------------------------------

std::uint64_t mix64(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

// splitmix64: tiny, fast and the same everywhere.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    state_ += 0x9e3779b97f4a7c15ULL;
    return mix64(state_);
  }
  /// [0, 1)
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
  /// 0 .. n - 1
  int below(int n) { return static_cast<int>(((next() >> 32) * static_cast<std::uint64_t>(n)) >> 32); }
  bool chance(double p) { return uniform() < p; }

 private:
  std::uint64_t state_;
};

// Standard normal quantiles at (i + 0.5) / 4096, scaled to unit variance: a
// 12-bit draw picks one. Five draws per 64-bit number make the noise of a
// frame cheap, and the table is the same on every library.
constexpr int kNormalBits = 12;
const std::array<float, 1 << kNormalBits>& normalTable() {
  static const auto table = [] {
    std::array<double, 1 << kNormalBits> q{};
    const int n = static_cast<int>(q.size());
    for (int i = 0; i < n; ++i) {
      const double p = (i + 0.5) / n;
      // The quantile by bisection on the normal's distribution function.
      double lo = -10, hi = 10;
      for (int k = 0; k < 80; ++k) {
        const double mid = 0.5 * (lo + hi);
        (0.5 * std::erfc(-mid / std::numbers::sqrt2) < p ? lo : hi) = mid;
      }
      q[i] = 0.5 * (lo + hi);
    }
    double var = 0;
    for (double v : q) var += v * v;
    const double scale = 1.0 / std::sqrt(var / n);
    std::array<float, 1 << kNormalBits> t{};
    for (int i = 0; i < n; ++i) t[i] = static_cast<float>(q[i] * scale);
    return t;
  }();
  return table;
}

class PixelNoise {
 public:
  PixelNoise(std::uint64_t seed, double sigma) : random_(seed), sigma_(sigma), table_(normalTable().data()) {}
  double operator()() {
    if (left_ == 0) {
      bits_ = random_.next();
      left_ = 64 / kNormalBits;
    }
    const int i = static_cast<int>(bits_ & ((1u << kNormalBits) - 1));
    bits_ >>= kNormalBits;
    --left_;
    return sigma_ * table_[i];
  }

 private:
  Random random_;
  double sigma_;
  const float* table_;
  std::uint64_t bits_ = 0;
  int left_ = 0;
};

constexpr std::uint64_t kSplitBit = std::uint64_t{1} << 63;
constexpr std::uint64_t kNoiseSalt = 0x6e6f697365ULL;
constexpr std::uint64_t kReferenceSalt = 0x7265666572656eULL;
constexpr std::uint64_t kTrainDriftSalt = 0x6472696674ULL;
constexpr std::uint64_t kHeldOutDriftSalt = 0x686f6472696674ULL;
constexpr std::uint64_t kHeldOutLatticeSalt = 0x686f6c617474ULL;
constexpr std::uint64_t kConditionSalt = 0x636f6e64ULL;
constexpr std::uint64_t kRefilmSalt = 0x726566696c6dULL;
constexpr std::uint64_t kTrainHaloSalt = 0x68616c6fULL;
constexpr std::uint64_t kRefilmDriftSalt = 0x7265647269667454ULL;
constexpr std::uint64_t kTrainEdgeDriftSalt = 0x65646765ULL;
constexpr std::uint64_t kEdgeDriftSalt = 0x6564676554ULL;
constexpr std::uint64_t kBeyondDriftSalt = 0x6265796f6e64ULL;
constexpr std::uint64_t kOuterBandSalt = 0x6f75746572ULL;

std::uint64_t sceneSeed(std::string_view type, Split split, std::uint64_t index) {
  const std::uint64_t s = mix64(mix64(fnv1a(type)) + index);
  return split == Split::HeldOut ? (s | kSplitBit) : (s & ~kSplitBit);
}

// ---- what the generator draws ---------------------------------------------

constexpr double kRestShare = 0.15;
constexpr double kPureShare = 0.35;
constexpr double kTwistShare = 0.6;
constexpr double kMaxDepthMm = 1.5;
constexpr double kMinDepthMm = 0.02;
constexpr double kMaxShearPx = 20.0;
constexpr double kMaxTwistDeg = 10.0;
// Shear and twist need a load to hold: full from this depth on.
constexpr double kFullGripDepthMm = 0.5;
// Bands per kind's size range; the training part of each band, then the
// held-out part, with a gap on either side of it (the next band's training
// part follows).
constexpr int kBands = 6;
constexpr double kTrainPart = 0.70;
constexpr double kHeldOutFrom = 0.75;
constexpr double kHeldOutTo = 0.95;
// Keeps the splits' places a few pixels apart at the cells' borders.
constexpr double kPlaceMarginPx = 2.0;

struct Range {
  double lo, hi;
};

Range bandedRange(Indenter kind) {
  switch (kind) {
    case Indenter::Sphere: return {2.0, 10.0};
    case Indenter::Cylinder: return {1.0, 4.0};
    case Indenter::LyingCylinder: return {2.0, 10.0};
    case Indenter::FlatPunch: return {2.0, 6.0};
    case Indenter::Cone: return {10.0, 35.0};
    case Indenter::Ridge: return {10.0, 35.0};
    case Indenter::Ring: return {1.5, 4.0};
  }
  throw std::logic_error("unknown indenter");
}

double drawBanded(Random& r, Indenter kind, Split split) {
  const Range range = bandedRange(kind);
  const int band = r.below(kBands);
  const double f = r.uniform();
  const double at = split == Split::Train ? f * kTrainPart : kHeldOutFrom + f * (kHeldOutTo - kHeldOutFrom);
  return range.lo + (band + at) / kBands * (range.hi - range.lo);
}

Camera heldOutReferenceCamera() { return Camera{}; }

Camera drawReferenceCamera(Random& r) {
  Camera c;
  c.noise_sigma = r.uniform(0.8, 2.5);
  c.exposure = r.uniform(0.85, 1.15);
  for (int k = 0; k < 3; ++k) c.white_balance[k] = r.uniform(0.93, 1.07);
  return c;
}

Camera drift(Random& r, const Camera& reference) {
  Camera c = reference;
  c.noise_sigma = reference.noise_sigma * r.uniform(0.85, 1.2);
  c.exposure = reference.exposure * (1.0 + r.uniform(-0.04, 0.04));
  for (int k = 0; k < 3; ++k) c.white_balance[k] = reference.white_balance[k] * (1.0 + r.uniform(-0.02, 0.02));
  c.jpeg_quality = 75 + r.below(23);  // 75 .. 97 about the recorder's 90
  return c;
}

cv::Point2d drawPlace(Random& r, const GelType& gel, Split split) {
  const double cx = gel.rectified.width / 2.0, cy = gel.rectified.height / 2.0;
  const double margin = kPlaceMarginPx / kPlaceCellPx;
  for (;;) {
    const double x = r.uniform(0, gel.rectified.width);
    const double y = r.uniform(0, gel.rectified.height);
    const double u = (x - cx) / kPlaceCellPx + 0.5, v = (y - cy) / kPlaceCellPx + 0.5;
    const double i = std::floor(u), j = std::floor(v);
    if (u - i < margin || u - i > 1 - margin || v - j < margin || v - j > 1 - margin) continue;
    const bool held_out = (static_cast<long long>(i + j) & 1) == 0;
    if (held_out == (split == Split::HeldOut)) return {x, y};
  }
}

// A lattice of the calibration's count with each pitch (1 + p) times its
// own, |p| in [lo, hi] (its sign drawn too), placed anywhere that keeps
// every dot kLatticeMarginPx inside the frame. A pitch too wide for the
// count to fit so is narrowed until it fits (a gel carries its dots).
tavixInfer::MarkerConfig drawLattice(Random& r, const GelType& gel, double lo, double hi) {
  tavixInfer::MarkerConfig m = gel.markers;
  const auto pitch = [&](double base, int frame, int count) {
    const double p = r.uniform(lo, hi) * (r.chance(0.5) ? 1.0 : -1.0);
    const double widest = count > 1 ? double(frame - 1 - 2 * kLatticeMarginPx) / (count - 1) : base;
    // Quarter pixels: exact in the calibration's text.
    return std::floor(std::min(base * (1.0 + p), widest) * 4.0) / 4.0;
  };
  const double dx = pitch(utils::toDouble(m.dx), m.width, m.ncol);
  const double dy = pitch(utils::toDouble(m.dy), m.height, m.nrow);
  m.dx = dx;
  m.dy = dy;
  const auto offset = [&](int frame, int count, double step) {
    const double span = (count - 1) * step;
    const double lo_at = kLatticeMarginPx, hi_at = frame - 1 - kLatticeMarginPx - span;
    if (hi_at <= lo_at) return static_cast<int>(std::lround((frame - 1 - span) / 2));
    return static_cast<int>(std::floor(r.uniform(lo_at, hi_at + 1)));
  };
  m.x0 = offset(m.width, m.ncol, dx);
  m.y0 = offset(m.height, m.nrow, dy);
  return m;
}

// ---- the gel's mechanics ----------------------------------------------------

double capHeight(double radius, double rho) { return radius - std::sqrt(std::max(0.0, radius * radius - rho * rho)); }
double capSlope(double radius, double rho) {
  const double s = std::sqrt(std::max(0.0, radius * radius - rho * rho));
  return s > 0 ? rho / s : std::numeric_limits<double>::infinity();
}

// 1 below 0, 0 above 1, C1 between.
double smoothFall(double t) {
  if (t <= 0) return 1;
  if (t >= 1) return 0;
  return 1 - t * t * (3 - 2 * t);
}
double smoothFallSlope(double t) {
  if (t <= 0 || t >= 1) return 0;
  return -6 * t * (1 - t);
}

constexpr double kHaloStartTaper = 3.0;  // halo lengths
constexpr double kHaloEnd = 5.0;
constexpr double kDragStartTaper = 3.0;  // drag reaches
constexpr double kDragEnd = 4.0;

// A falling profile of one variable, zero from `end` on, and its slope,
// tabulated finely once: the halo and the drag are evaluated at every pixel
// around a contact, where exp would cost more than all the rest. Linear
// between samples 1/4096 apart: off by less than 1e-8 of the value.
class Falloff {
 public:
  template <class F, class D>
  Falloff(double end, F value, D slope) : end_(end) {
    const int n = static_cast<int>(end * kPerUnit) + 2;
    value_.resize(n);
    slope_.resize(n);
    for (int i = 0; i < n; ++i) {
      const double x = std::min(end, static_cast<double>(i) / kPerUnit);
      value_[i] = x >= end ? 0.0 : value(x);
      slope_[i] = x >= end ? 0.0 : slope(x);
    }
  }
  double value(double x) const { return lerp(value_, x); }
  double slope(double x) const { return lerp(slope_, x); }

 private:
  static constexpr double kPerUnit = 4096;
  double lerp(const std::vector<double>& t, double x) const {
    if (x >= end_) return 0.0;
    const double at = x * kPerUnit;
    const int i = static_cast<int>(at);
    const double f = at - i;
    return f == 0 ? t[i] : t[i] + f * (t[i + 1] - t[i]);
  }
  double end_;
  std::vector<double> value_, slope_;
};

// exp(-s), tapered from 3 to 5 (in halo lengths).
const Falloff& haloFalloff() {
  static const Falloff f(
      kHaloEnd,
      [](double s) { return std::exp(-s) * smoothFall((s - kHaloStartTaper) / (kHaloEnd - kHaloStartTaper)); },
      [](double s) {
        const double t = (s - kHaloStartTaper) / (kHaloEnd - kHaloStartTaper);
        return std::exp(-s) * (-smoothFall(t) + smoothFallSlope(t) / (kHaloEnd - kHaloStartTaper));
      });
  return f;
}

// exp(-q^2 / 2), tapered from 3 to 4 (in drag reaches).
const Falloff& dragFalloff() {
  static const Falloff f(
      kDragEnd,
      [](double q) { return std::exp(-0.5 * q * q) * smoothFall((q - kDragStartTaper) / (kDragEnd - kDragStartTaper)); },
      [](double) { return 0.0; });
  return f;
}
// Smooths the ring's distance at its centre, mm.
constexpr double kRingCentreMm = 0.5;

// One indenter as the gel meets it: where its skeleton lies and how its
// surface rises from it. Lengths on the gel are in mm (a type's pixels need
// not be square); positions come and go in the frame's pixels, `scale` mm
// apart.
class Body {
 public:
  Body(const Contact& c, bool at_rest, PixelScale scale) : kind_(c.kind), depth_(c.depth_mm), scale_(scale) {
    const double twist = at_rest ? c.twist_deg : 0.0;
    centre_ = at_rest ? c.centre_px - cv::Point2d(c.shear_px[0], c.shear_px[1]) : c.centre_px;
    const double phi = (c.orientation_deg - twist) * kPi / 180.0;
    axis_ = {std::cos(phi), std::sin(phi)};
    switch (kind_) {
      case Indenter::Sphere:
        radius_ = c.radius_mm;
        break;
      case Indenter::LyingCylinder:
        radius_ = c.radius_mm;
        half_mm_ = c.length_mm / 2;
        break;
      case Indenter::Cylinder:
      case Indenter::FlatPunch:
        radius_ = c.radius_mm;
        rim_ = std::min(c.rim_mm, c.radius_mm);
        break;
      case Indenter::Cone:
      case Indenter::Ridge:
        rim_ = c.rim_mm;
        tan_ = std::tan(c.slope_deg * kPi / 180.0);
        tip_rho_ = rim_ * std::sin(c.slope_deg * kPi / 180.0);
        if (kind_ == Indenter::Ridge) half_mm_ = c.length_mm / 2;
        break;
      case Indenter::Ring:
        radius_ = c.rim_mm;  // the tube
        ring_mm_ = c.radius_mm;
        break;
    }
    solveContactEdge(c.halo_share);
  }

  /// Height of the indenter's surface above its lowest point, mm.
  double h(double rho) const {
    switch (kind_) {
      case Indenter::Sphere:
      case Indenter::LyingCylinder:
      case Indenter::Ring:
        return capHeight(radius_, rho);
      case Indenter::Cylinder:
      case Indenter::FlatPunch:
        return rho <= radius_ - rim_ ? 0.0 : capHeight(rim_, rho - (radius_ - rim_));
      case Indenter::Cone:
      case Indenter::Ridge:
        return rho <= tip_rho_ ? capHeight(rim_, rho) : capHeight(rim_, tip_rho_) + (rho - tip_rho_) * tan_;
    }
    return 0;
  }
  double dh(double rho) const {
    switch (kind_) {
      case Indenter::Sphere:
      case Indenter::LyingCylinder:
      case Indenter::Ring:
        return capSlope(radius_, rho);
      case Indenter::Cylinder:
      case Indenter::FlatPunch:
        return rho <= radius_ - rim_ ? 0.0 : capSlope(rim_, rho - (radius_ - rim_));
      case Indenter::Cone:
      case Indenter::Ridge:
        return rho <= tip_rho_ ? capSlope(rim_, rho) : tan_;
    }
    return 0;
  }

  /// Indentation of the gel at distance rho (mm) from the skeleton, and its
  /// slope along rho.
  double w(double rho) const {
    if (rho <= a_) return depth_ - h(rho);
    if (halo_ <= 0) return 0.0;
    return w_a_ * halo_falloff_->value((rho - a_) / halo_);
  }
  double dw(double rho) const {
    if (rho <= a_) return -dh(rho);
    if (halo_ <= 0) return 0.0;
    return w_a_ / halo_ * halo_falloff_->slope((rho - a_) / halo_);
  }

  /// Share of a stuck contact's motion the gel at rho (mm) follows.
  double drag(double rho) const {
    if (rho <= a_) return 1.0;
    return drag_falloff_->value((rho - a_) / kDragReachMm);
  }

  /// Distance on the gel (mm) of pixel position (x, y) from the skeleton,
  /// and its gradient on the gel (a unit vector, mm per mm).
  double distance(double x, double y, double& gx, double& gy) const {
    double px = (x - centre_.x) * scale_.x, py = (y - centre_.y) * scale_.y;
    if (ring_mm_ > 0) {
      const double eps = kRingCentreMm;
      const double r = std::sqrt(px * px + py * py + eps * eps);
      const double sign = r >= ring_mm_ ? 1.0 : -1.0;
      gx = sign * px / r;
      gy = sign * py / r;
      return std::abs(r - ring_mm_);
    }
    if (half_mm_ > 0) {
      const double t = std::clamp(px * axis_[0] + py * axis_[1], -half_mm_, half_mm_);
      px -= t * axis_[0];
      py -= t * axis_[1];
    }
    const double d = std::sqrt(px * px + py * py);
    if (d > 0) {
      gx = px / d;
      gy = py / d;
    } else {
      gx = gy = 0;
    }
    return d;
  }

  /// The part of the frame within `reach_mm` of the skeleton.
  cv::Rect box(double reach_mm, cv::Size frame) const {
    const double r = reach_mm + ring_mm_;
    const double ex = (std::abs(axis_[0]) * half_mm_ + r) / scale_.x + 1;
    const double ey = (std::abs(axis_[1]) * half_mm_ + r) / scale_.y + 1;
    const int x0 = std::max(0, static_cast<int>(std::floor(centre_.x - ex)));
    const int y0 = std::max(0, static_cast<int>(std::floor(centre_.y - ey)));
    const int x1 = std::min(frame.width, static_cast<int>(std::ceil(centre_.x + ex)) + 1);
    const int y1 = std::min(frame.height, static_cast<int>(std::ceil(centre_.y + ey)) + 1);
    if (x1 <= x0 || y1 <= y0) return {};
    return {x0, y0, x1 - x0, y1 - y0};
  }

  /// Points along the skeleton, px (for keeping contacts apart).
  std::vector<cv::Point2d> skeletonPoints() const {
    std::vector<cv::Point2d> out;
    if (ring_mm_ > 0) {
      for (int k = 0; k < 32; ++k) {
        const double t = 2 * kPi * k / 32;
        out.emplace_back(centre_.x + ring_mm_ * std::cos(t) / scale_.x, centre_.y + ring_mm_ * std::sin(t) / scale_.y);
      }
    } else if (half_mm_ > 0) {
      for (int k = 0; k <= 32; ++k) {
        const double t = -half_mm_ + 2 * half_mm_ * k / 32;
        out.emplace_back(centre_.x + t * axis_[0] / scale_.x, centre_.y + t * axis_[1] / scale_.y);
      }
    } else {
      out.push_back(centre_);
    }
    return out;
  }

  double contactEdge() const { return a_; }
  double haloLength() const { return halo_; }
  double haloEnd() const { return a_ + kHaloEnd * halo_; }
  double dragEnd() const { return a_ + kDragEnd * kDragReachMm; }
  const cv::Point2d& centre() const { return centre_; }

 private:
  // The halo's length: a share of the indenter's half-width at the rest
  // surface (where h reaches the depth, or the profile's end), so a small
  // dent keeps its shape at any scale as Hertz's does; bounded by the gel
  // layer. Then where the halo leaves the indenter tangentially: h'(a) halo =
  // depth - h(a). The left side grows and the right side falls with a, so one
  // bisection finds it. Without a halo (a share of 0) the surface follows
  // the indenter out to the rest surface: a = r0, w_a = 0.
  void solveContactEdge(double halo_share) {
    double end;
    if (kind_ == Indenter::Cone || kind_ == Indenter::Ridge) {
      end = tip_rho_ + std::max(0.0, depth_ - h(tip_rho_)) / tan_ + rim_;
    } else {
      end = radius_;
    }
    double lo = 0, hi = end;
    for (int k = 0; k < 200 && hi - lo > 1e-13; ++k) {
      const double mid = 0.5 * (lo + hi);
      (h(mid) < depth_ ? lo : hi) = mid;
    }
    halo_ = std::min(kHaloLengthMm, halo_share * lo);
    lo = 0;
    hi = end;
    for (int k = 0; k < 200 && hi - lo > 1e-13; ++k) {
      const double mid = 0.5 * (lo + hi);
      const double f = dh(mid) * halo_ + h(mid) - depth_;
      (f < 0 ? lo : hi) = mid;
    }
    a_ = lo;
    w_a_ = depth_ - h(a_);
  }

  const Falloff* halo_falloff_ = &haloFalloff();
  const Falloff* drag_falloff_ = &dragFalloff();
  Indenter kind_;
  double depth_;
  cv::Point2d centre_;
  cv::Vec2d axis_{1, 0};
  PixelScale scale_;
  double half_mm_ = 0;
  double ring_mm_ = 0;
  double radius_ = 0;
  double rim_ = 0;
  double tan_ = 0;
  double tip_rho_ = 0;
  double halo_ = kHaloLengthMm;
  double a_ = 0;
  double w_a_ = 0;
};

// A contact's part of the in-plane displacement at rest position (x, y).
struct Motion {
  Body rest;
  PixelScale scale;
  cv::Vec2d shear;
  double cos_m1, sin_t;  // the twist
  bool moving;
  double reach_mm;

  Motion(const Contact& c, PixelScale scale)
      : rest(c, true, scale),
        scale(scale),
        shear(c.shear_px),
        cos_m1(std::cos(c.twist_deg * kPi / 180.0) - 1.0),
        sin_t(std::sin(c.twist_deg * kPi / 180.0)),
        moving(c.shear_px != cv::Vec2d(0, 0) || c.twist_deg != 0),
        reach_mm(moving ? std::max(rest.dragEnd(), rest.haloEnd()) : rest.haloEnd()) {}

  void add(double x, double y, double& ux, double& uy) const {
    double gx, gy;
    const double rho = rest.distance(x, y, gx, gy);
    if (rho >= reach_mm) return;
    if (moving) {
      // The twist turns the gel on the gel (mm), whatever the pixels' shape.
      const double g = rest.drag(rho);
      const double rx = (x - rest.centre().x) * scale.x, ry = (y - rest.centre().y) * scale.y;
      ux += g * (shear[0] + (cos_m1 * rx - sin_t * ry) / scale.x);
      uy += g * (shear[1] + (sin_t * rx + cos_m1 * ry) / scale.y);
    }
    const double slope = rest.dw(rho);
    ux -= kSpreadMm * slope * gx / scale.x;
    uy -= kSpreadMm * slope * gy / scale.y;
  }
};

std::vector<Motion> motionsOf(const Scene& scene) {
  std::vector<Motion> out;
  out.reserve(scene.contacts.size());
  const PixelScale scale = tavixInfer::optics::rectifiedPixelMm(scene.type);
  for (const Contact& c : scene.contacts) out.emplace_back(c, scale);
  return out;
}

cv::Vec2d displacementWith(const std::vector<Motion>& motions, double x, double y) {
  double ux = 0, uy = 0;
  for (const Motion& m : motions) m.add(x, y, ux, uy);
  return {ux, uy};
}

// ---- drawing a scene ------------------------------------------------------------

double geometricReachMm(const Body& b) { return b.contactEdge(); }

bool apart(const Body& a, const Body& b) {
  const double need = geometricReachMm(a) + geometricReachMm(b) + a.haloLength() + b.haloLength();
  double gx, gy;
  for (const cv::Point2d& p : a.skeletonPoints()) {
    if (b.distance(p.x, p.y, gx, gy) < need) return false;
  }
  for (const cv::Point2d& p : b.skeletonPoints()) {
    if (a.distance(p.x, p.y, gx, gy) < need) return false;
  }
  return true;
}

Contact drawContact(Random& r, const GelType& gel, Split split) {
  const std::vector<Indenter>& kinds = indenterKinds(split);
  Contact c;
  c.kind = kinds[r.below(static_cast<int>(kinds.size()))];
  const double size = drawBanded(r, c.kind, split);
  switch (c.kind) {
    case Indenter::Sphere:
      c.radius_mm = size;
      break;
    case Indenter::Cylinder:
      c.radius_mm = size;
      c.rim_mm = r.uniform(0.05, 0.15);
      break;
    case Indenter::LyingCylinder:
      c.radius_mm = size;
      c.length_mm = r.uniform(4.0, 20.0);
      break;
    case Indenter::FlatPunch:
      c.radius_mm = size;
      c.rim_mm = r.uniform(0.3, std::min(1.5, 0.5 * size));
      break;
    case Indenter::Cone:
      c.slope_deg = size;
      c.rim_mm = r.uniform(0.2, 1.0);
      break;
    case Indenter::Ridge:
      c.slope_deg = size;
      c.rim_mm = r.uniform(0.2, 1.5);
      c.length_mm = r.uniform(6.0, 45.0);
      break;
    case Indenter::Ring:
      c.radius_mm = size;
      c.rim_mm = r.uniform(0.3, 0.8);
      break;
  }
  c.depth_mm = r.uniform(kMinDepthMm, kMaxDepthMm);
  c.orientation_deg = r.uniform(0.0, 180.0);
  c.centre_px = drawPlace(r, gel, split);
  return c;
}

void checkScene(const GelType& gel, const Scene& scene) {
  if (scene.type != gel.name) {
    throw std::invalid_argument("scene of sensor type '" + scene.type + "' rendered on '" + gel.name + "'");
  }
  const auto finite = [](double v) { return std::isfinite(v); };
  const Camera* cameras[] = {&scene.camera, &scene.reference};
  for (const Camera* c : cameras) {
    if (!(finite(c->noise_sigma) && c->noise_sigma >= 0 && c->noise_sigma <= 50)) {
      throw std::invalid_argument("camera noise_sigma outside 0..50 grey levels");
    }
    if (!(finite(c->exposure) && c->exposure > 0 && c->exposure <= 4)) {
      throw std::invalid_argument("camera exposure outside (0, 4]");
    }
    for (int k = 0; k < 3; ++k) {
      if (!(finite(c->white_balance[k]) && c->white_balance[k] > 0 && c->white_balance[k] <= 4)) {
        throw std::invalid_argument("camera white_balance outside (0, 4]");
      }
    }
    if (c->jpeg_quality < 1 || c->jpeg_quality > 100) {
      throw std::invalid_argument("camera jpeg_quality outside 1..100");
    }
    for (int k = 0; k < 2; ++k) {
      if (!(finite(c->ramp[k]) && std::abs(c->ramp[k]) <= 0.5)) {
        throw std::invalid_argument("camera ramp outside -0.5..0.5");
      }
    }
  }
  if (scene.lattice) {
    scene.lattice->checkRanges();
    if (scene.lattice->width != gel.markers.width || scene.lattice->height != gel.markers.height) {
      throw std::invalid_argument("scene lattice laid out for another frame than the type's calibration");
    }
  }
  for (const Contact& c : scene.contacts) {
    const double values[] = {c.centre_px.x, c.centre_px.y, c.depth_mm, c.radius_mm, c.length_mm,
                             c.rim_mm, c.slope_deg, c.orientation_deg, c.shear_px[0], c.shear_px[1],
                             c.twist_deg};
    if (!std::all_of(std::begin(values), std::end(values), finite)) {
      throw std::invalid_argument("contact with a value that is not finite");
    }
    if (std::abs(c.centre_px.x - gel.rectified.width / 2.0) > 1.5 * gel.rectified.width ||
        std::abs(c.centre_px.y - gel.rectified.height / 2.0) > 1.5 * gel.rectified.height) {
      throw std::invalid_argument("contact centre_px far outside the gel");
    }
    if (c.depth_mm <= 0 || c.depth_mm > 5) throw std::invalid_argument("contact depth_mm outside (0, 5]");
    if (!(finite(c.halo_share) && c.halo_share >= 0 && c.halo_share <= 1)) {
      throw std::invalid_argument("contact halo_share outside 0..1");
    }
    if (std::abs(c.twist_deg) > 45) throw std::invalid_argument("contact twist_deg outside -45..45");
    if (cv::norm(c.shear_px) > 200) throw std::invalid_argument("contact shear_px longer than 200 px");
    bool ok = true;
    switch (c.kind) {
      case Indenter::Sphere:
      case Indenter::LyingCylinder:
        ok = c.radius_mm > 0 && c.radius_mm <= 100 && c.length_mm >= 0 && c.length_mm <= 1000;
        break;
      case Indenter::Cylinder:
      case Indenter::FlatPunch:
        ok = c.radius_mm > 0 && c.radius_mm <= 100 && c.rim_mm > 0 && c.rim_mm <= c.radius_mm;
        break;
      case Indenter::Cone:
      case Indenter::Ridge:
        ok = c.slope_deg > 0 && c.slope_deg < 80 && c.rim_mm > 0 && c.rim_mm <= 100 && c.length_mm >= 0 &&
             c.length_mm <= 1000;
        break;
      case Indenter::Ring:
        ok = c.rim_mm > 0 && c.radius_mm > 0 && c.radius_mm <= 100 && c.rim_mm <= 100;
        break;
      default:
        ok = false;
    }
    if (!ok) throw std::invalid_argument("contact of kind " + std::string(name(c.kind)) + " with impossible sizes");
  }
}

}  // namespace

// ---- the public functions -------------------------------------------------------

const std::vector<std::string>& gelTypeNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const TypeSource& t : kTypeSources) out.emplace_back(t.name);
    return out;
  }();
  return names;
}

GelType gelType(std::string_view type) {
  for (const TypeSource& t : kTypeSources) {
    if (type == t.name) {
      return GelType{t.name, {t.width, t.height}, tavixInfer::optics::rectifiedPixelMm(t.name), t.binary_threshold,
                     t.fineness, latticeFor(t)};
    }
  }
  std::string known;
  for (const std::string& n : gelTypeNames()) known += (known.empty() ? "" : ", ") + n;
  throw std::invalid_argument("unknown sensor type '" + std::string(type) + "' (known: " + known + ")");
}

std::string_view name(Split split) { return split == Split::Train ? "train" : "heldout"; }

std::string_view name(Indenter kind) {
  switch (kind) {
    case Indenter::Sphere: return "sphere";
    case Indenter::Cylinder: return "cylinder";
    case Indenter::LyingCylinder: return "lying_cylinder";
    case Indenter::FlatPunch: return "flat_punch";
    case Indenter::Cone: return "cone";
    case Indenter::Ridge: return "ridge";
    case Indenter::Ring: return "ring";
  }
  return "unknown";
}

std::ostream& operator<<(std::ostream& out, Split split) { return out << name(split); }
std::ostream& operator<<(std::ostream& out, Indenter kind) { return out << name(kind); }

const std::vector<Indenter>& indenterKinds(Split split) {
  static const std::vector<Indenter> train = {Indenter::Sphere,    Indenter::Cylinder, Indenter::LyingCylinder,
                                              Indenter::FlatPunch, Indenter::Cone,     Indenter::Ridge};
  static const std::vector<Indenter> held_out = {Indenter::Sphere, Indenter::Cylinder, Indenter::LyingCylinder,
                                                 Indenter::FlatPunch, Indenter::Cone, Indenter::Ridge,
                                                 Indenter::Ring};
  return split == Split::Train ? train : held_out;
}

double bandedSize(const Contact& contact) {
  return contact.kind == Indenter::Cone || contact.kind == Indenter::Ridge ? contact.slope_deg : contact.radius_mm;
}

bool Scene::purePress() const {
  return !rest() && std::all_of(contacts.begin(), contacts.end(), [](const Contact& c) {
    return c.shear_px == cv::Vec2d(0, 0) && c.twist_deg == 0;
  });
}

Scene sampleScene(const GelType& gel, Split split, std::uint64_t index) {
  Scene s;
  s.type = gel.name;
  s.split = split;
  s.index = index;
  s.seed = sceneSeed(gel.name, split, index);
  Random r(s.seed);
  s.reference = split == Split::HeldOut ? heldOutReferenceCamera() : drawReferenceCamera(r);
  s.camera = drift(r, s.reference);
  if (r.chance(kRestShare)) return s;

  const double u = r.uniform();
  const int count = u < 0.6 ? 1 : u < 0.85 ? 2 : 3;
  const bool pure = r.chance(kPureShare);
  std::vector<Body> placed;
  for (int k = 0; k < count; ++k) {
    // A few tries to find room beside the contacts already there; none: the
    // scene has fewer.
    for (int attempt = 0; attempt < 30; ++attempt) {
      Contact c = drawContact(r, gel, split);
      const Body body(c, false, gel.pixel_mm);
      if (!std::all_of(placed.begin(), placed.end(), [&](const Body& b) { return apart(b, body); })) continue;
      if (!pure) {
        const double grip = std::min(1.0, c.depth_mm / kFullGripDepthMm);
        const double angle = r.uniform(0.0, 2 * kPi);
        const double shear = r.uniform(0.0, kMaxShearPx) * grip;
        c.shear_px = {shear * std::cos(angle), shear * std::sin(angle)};
        if (r.chance(kTwistShare)) c.twist_deg = r.uniform(-kMaxTwistDeg, kMaxTwistDeg) * grip;
      }
      placed.push_back(body);
      s.contacts.push_back(c);
      break;
    }
  }
  return s;
}

namespace {

// The frame's exposure, each channel's white balance and the ramp each
// moved against the reference by `from` to all of training's most
// (kTrainExposure, kTrainWhiteBalance, kTrainRamp), either way: the light
// moved in every way at once, as far as training shows it.
void driftTowardEdge(Random& r, double from, const Camera& reference, Camera& camera) {
  const auto away = [&](double most) {
    const double size = r.uniform(from * most, most);  // before the sign: one order on every compiler
    return r.chance(0.5) ? size : -size;
  };
  camera.exposure = reference.exposure * (1.0 + away(kTrainExposure));
  for (int k = 0; k < 3; ++k) camera.white_balance[k] = reference.white_balance[k] * (1.0 + away(kTrainWhiteBalance));
  const double ramp_x = away(kTrainRamp);  // drawn in turn: the order of a call's arguments is the compiler's
  camera.ramp = {ramp_x, away(kTrainRamp)};
}

}  // namespace

Scene trainingSample(const GelType& gel, std::uint64_t index) {
  Scene s = sampleScene(gel, Split::Train, index);
  // A stream of its own: the scene's contacts stay sampleScene's.
  Random r(mix64(s.seed ^ kTrainDriftSalt));
  if (r.chance(0.5)) s.camera.exposure = s.reference.exposure * (1.0 + r.uniform(-kTrainExposure, kTrainExposure));
  if (r.chance(0.5)) {
    for (int k = 0; k < 3; ++k) {
      s.camera.white_balance[k] = s.reference.white_balance[k] * (1.0 + r.uniform(-kTrainWhiteBalance, kTrainWhiteBalance));
    }
  }
  if (r.chance(0.4)) s.camera.ramp = {r.uniform(-kTrainRamp, kTrainRamp), r.uniform(-kTrainRamp, kTrainRamp)};
  if (r.chance(0.4)) s.lattice = drawLattice(r, gel, 0.0, kTrainPitch);
  // Drawn one factor at a time, the drifts above almost never reach the
  // corner of their range, where every factor is near its most at once;
  // yet there the depth network, unshown, reads the shading of the whole
  // gel as a press. A stream of its own, so every other scene keeps the
  // drift above.
  Random edge(mix64(s.seed ^ kTrainEdgeDriftSalt));
  if (edge.chance(kTrainEdgeDriftShare)) driftTowardEdge(edge, kTrainEdgeDriftFrom, s.reference, s.camera);
  // How far the gel relaxes outside a contact depends on its layer's
  // thickness and backing, which differ between gels; a depth network that
  // only saw the thick layer's halo reads a dent of the same depth with a
  // steeper, sharper rim as a deeper one. Indenters with a sharp rim keep
  // their halo: without one the gel would stand as a cliff at the rim, whose
  // height no shading shows. A stream of its own, so the drift and lattice
  // above stay what they were.
  Random g(mix64(s.seed ^ kTrainHaloSalt));
  if (g.chance(kTrainShortHaloShare)) {
    const double share = g.chance(0.25) ? 0.0 : g.uniform(0.0, kHaloShare);
    for (Contact& c : s.contacts) {
      if (c.kind != Indenter::Cylinder && c.kind != Indenter::FlatPunch) c.halo_share = share;
    }
  }
  return s;
}

Scene refilmed(const Scene& scene, double slip_px) {
  Scene s = scene;
  s.noise_draw = scene.noise_draw + 1;
  Random r(mix64(scene.seed ^ kRefilmSalt) + scene.noise_draw);
  for (Contact& c : s.contacts) {
    // Drawn in turn (y first): the order of a call's arguments is the
    // compiler's.
    const double y = r.uniform(-slip_px, slip_px);
    const double x = r.uniform(-slip_px, slip_px);
    c.shear_px += cv::Vec2d(x, y);
  }
  return s;
}

Scene refilmedUnderDrift(const Scene& scene, double slip_px) {
  Scene s = refilmed(scene, slip_px);
  Random r(mix64(scene.seed ^ kRefilmDriftSalt) + scene.noise_draw);
  driftTowardEdge(r, 0.25, s.reference, s.camera);
  return s;
}

Scene driftedToEdge(const Scene& scene) {
  Scene s = scene;
  Random r(mix64(scene.seed ^ kEdgeDriftSalt) + scene.noise_draw);
  driftTowardEdge(r, 1.0, scene.reference, s.camera);
  return s;
}

Scene driftedToOuterBand(const Scene& scene) {
  Scene s = scene;
  Random r(mix64(scene.seed ^ kOuterBandSalt) + scene.noise_draw);
  driftTowardEdge(r, kOuterBandFrom, scene.reference, s.camera);
  return s;
}

namespace {

Camera drawnInBand(Random& r, const Camera& reference, const DriftBand& band) {
  const auto away = [&](DriftBand::Size size) {
    return r.uniform(size.from, size.to) * (r.chance(0.5) ? 1.0 : -1.0);
  };
  Camera c = reference;
  c.noise_sigma = reference.noise_sigma * r.uniform(0.85, 1.2);
  c.exposure = reference.exposure * (1.0 + away(band.exposure));
  for (int k = 0; k < 3; ++k) c.white_balance[k] = reference.white_balance[k] * (1.0 + away(band.white_balance));
  c.ramp = {away(band.ramp), away(band.ramp)};
  c.jpeg_quality = 75 + r.below(23);
  return c;
}

}  // namespace

Camera heldOutDrift(const GelType& gel, const Camera& reference, std::uint64_t draw) {
  Random r(mix64(mix64(fnv1a(gel.name) ^ kHeldOutDriftSalt) + draw));
  return drawnInBand(r, reference, kHeldOutDriftBand);
}

Camera beyondTrainingDrift(const GelType& gel, const Camera& reference, std::uint64_t draw) {
  Random r(mix64(mix64(fnv1a(gel.name) ^ kBeyondDriftSalt) + draw));
  return drawnInBand(r, reference, kBeyondTrainingDriftBand);
}

tavixInfer::MarkerConfig heldOutLattice(const GelType& gel, std::uint64_t variant) {
  Random r(mix64(mix64(fnv1a(gel.name) ^ kHeldOutLatticeSalt) + variant));
  return drawLattice(r, gel, kTrainPitch, 0.10);
}

std::string_view name(Condition condition) {
  switch (condition) {
    case Condition::Shallow: return "shallow";
    case Condition::Edge: return "edge";
    case Condition::Three: return "three";
    case Condition::FlatFace: return "flat_face";
    case Condition::Ridge: return "ridge";
    case Condition::Hold: return "hold";
  }
  return "unknown";
}

Scene conditionScene(const GelType& gel, Condition condition, std::uint64_t index) {
  Scene s;
  s.type = gel.name;
  s.split = Split::HeldOut;
  s.index = index;
  s.seed = mix64(mix64(fnv1a(gel.name) ^ kConditionSalt) + (static_cast<std::uint64_t>(condition) << 40) + index) |
           kSplitBit;
  Random r(s.seed);
  s.reference = heldOutReferenceCamera();
  s.camera = drift(r, s.reference);
  const auto shear = [&](Contact& c) {
    if (r.chance(kPureShare)) return;
    const double grip = std::min(1.0, c.depth_mm / kFullGripDepthMm);
    const double angle = r.uniform(0.0, 2 * kPi);
    const double length = r.uniform(0.0, kMaxShearPx) * grip;
    c.shear_px = {length * std::cos(angle), length * std::sin(angle)};
    if (r.chance(kTwistShare)) c.twist_deg = r.uniform(-kMaxTwistDeg, kMaxTwistDeg) * grip;
  };
  // Within `share` of the frame's size of its centre; drawn in turn (y
  // first).
  const auto nearCentre = [&](double share) {
    const double y = r.uniform(-share, share) * gel.rectified.height;
    const double x = r.uniform(-share, share) * gel.rectified.width;
    return cv::Point2d(gel.rectified.width / 2.0 + x, gel.rectified.height / 2.0 + y);
  };
  switch (condition) {
    case Condition::Shallow:
    case Condition::Hold: {
      Contact c = drawContact(r, gel, Split::HeldOut);
      c.depth_mm = condition == Condition::Shallow ? r.uniform(0.05, 0.6) : r.uniform(0.3, 1.5);
      shear(c);
      s.contacts.push_back(c);
      break;
    }
    case Condition::Edge: {
      // The centre from just inside the contact's own reach of an edge to a
      // third of its contact radius past it: the frame cuts the contact.
      Contact c = drawContact(r, gel, Split::HeldOut);
      c.depth_mm = r.uniform(0.3, 1.5);
      const Body body(c, false, gel.pixel_mm);
      const int side = r.below(4);
      const bool along_x = side < 2;
      const double reach_px = body.contactEdge() / (along_x ? gel.pixel_mm.x : gel.pixel_mm.y);
      const double inside = r.uniform(-0.33, 0.8) * reach_px;
      const double extent = along_x ? gel.rectified.width : gel.rectified.height;
      const double at = side % 2 == 0 ? inside : extent - 1 - inside;
      (along_x ? c.centre_px.x : c.centre_px.y) = at;
      shear(c);
      s.contacts.push_back(c);
      break;
    }
    case Condition::Three: {
      std::vector<Body> placed;
      for (int attempt = 0; attempt < 400 && s.contacts.size() < 3; ++attempt) {
        Contact c = drawContact(r, gel, Split::HeldOut);
        // Small enough that three fit on the gel beside each other.
        if (c.kind == Indenter::Ridge || c.kind == Indenter::LyingCylinder) continue;
        c.depth_mm = r.uniform(0.3, 1.2);
        const Body body(c, false, gel.pixel_mm);
        if (!std::all_of(placed.begin(), placed.end(), [&](const Body& b) { return apart(b, body); })) continue;
        shear(c);
        placed.push_back(body);
        s.contacts.push_back(c);
      }
      break;
    }
    case Condition::FlatFace: {
      Contact c;
      c.kind = Indenter::FlatPunch;
      c.radius_mm = r.uniform(4.0, 6.0);
      c.rim_mm = r.uniform(0.3, 0.6);
      c.depth_mm = r.uniform(0.4, 1.2);
      c.centre_px = nearCentre(0.1);
      s.contacts.push_back(c);
      break;
    }
    case Condition::Ridge: {
      Contact c;
      c.kind = Indenter::Ridge;
      c.slope_deg = r.uniform(12.0, 30.0);
      c.rim_mm = r.uniform(0.3, 1.2);
      c.length_mm = 80.0;
      c.depth_mm = r.uniform(0.3, 1.2);
      c.orientation_deg = r.uniform(0.0, 180.0);
      c.centre_px = nearCentre(0.2);
      s.contacts.push_back(c);
      break;
    }
  }
  return s;
}

Scene canonicalScene(const GelType& gel) {
  Scene s;
  s.type = gel.name;
  s.split = Split::HeldOut;
  s.index = std::numeric_limits<std::uint64_t>::max();
  s.seed = mix64(fnv1a(gel.name) ^ 0x63616e6f6eULL) | kSplitBit;
  s.reference = heldOutReferenceCamera();
  s.camera = s.reference;
  Contact c;
  c.kind = Indenter::Sphere;
  c.radius_mm = 6.0;
  c.depth_mm = 1.0;
  c.centre_px = {gel.rectified.width / 2.0, gel.rectified.height / 2.0};
  s.contacts.push_back(c);
  return s;
}

std::string contactColumns() {
  std::string h;
  for (int k = 1; k <= kMaxContacts; ++k) {
    for (const char* field : {"kind", "centre_x", "centre_y", "depth_mm", "radius_mm", "length_mm", "rim_mm",
                              "slope_deg", "orientation_deg", "shear_x", "shear_y", "twist_deg"}) {
      h += ',' + std::string(field) + '_' + std::to_string(k);
    }
  }
  return h;
}

std::string contactFields(const Scene& scene) {
  auto f = [](double v) { return utils::floatRepr(v); };
  std::string out;
  for (int k = 0; k < kMaxContacts; ++k) {
    if (k >= static_cast<int>(scene.contacts.size())) {
      out += std::string(12, ',');
      continue;
    }
    const Contact& c = scene.contacts[static_cast<std::size_t>(k)];
    for (const std::string& v : {std::string(name(c.kind)), f(c.centre_px.x), f(c.centre_px.y), f(c.depth_mm),
                                 f(c.radius_mm), f(c.length_mm), f(c.rim_mm), f(c.slope_deg), f(c.orientation_deg),
                                 f(c.shear_px[0]), f(c.shear_px[1]), f(c.twist_deg)}) {
      out += ',' + v;
    }
  }
  return out;
}

cv::Vec2d displacementAt(const Scene& scene, cv::Point2d rest_px) {
  return displacementWith(motionsOf(scene), rest_px.x, rest_px.y);
}

Rendered render(const GelType& gel, const Scene& scene) {
  Rendered out;
  render(gel, scene, out);
  return out;
}

void render(const GelType& gel, const Scene& scene, Rendered& out) {
  checkScene(gel, scene);
  const cv::Size size = gel.rectified;
  const PixelScale scale = gel.pixel_mm;
  out.centres.clear();
  out.resultant_direction = cv::Vec3d(0, 0, 0);

  // The surface: each contact's indentation where it is now, the deepest
  // wins; and each contact's visible contact area and mean indentation.
  out.depth_mm.create(size, CV_32F);
  out.depth_mm.setTo(0);
  cv::Vec3d force(0, 0, 0);
  for (const Contact& c : scene.contacts) {
    const Body body(c, false, gel.pixel_mm);
    const cv::Rect box = body.box(body.haloEnd(), size);
    const double edge = body.contactEdge();
    long touching = 0;
    double sum = 0;
    for (int y = box.y; y < box.y + box.height; ++y) {
      auto* row = out.depth_mm.ptr<float>(y);
      for (int x = box.x; x < box.x + box.width; ++x) {
        double gx, gy;
        const double rho = body.distance(x, y, gx, gy);
        const double w = body.w(rho);
        if (w <= 0) continue;
        row[x] = std::max(row[x], static_cast<float>(w));
        if (rho <= edge) {
          ++touching;
          sum += w;
        }
      }
    }
    // A stiff disc of the same area: normal 2 a w, tangential 4/3 a s.
    const double area_mm2 = touching > 0 ? touching * scale.x * scale.y : kPi * edge * edge;
    const double mean_w = touching > 0 ? sum / touching : c.depth_mm;
    const double a_eq = std::sqrt(area_mm2 / kPi);
    force += cv::Vec3d(4.0 / 3.0 * a_eq * c.shear_px[0] * scale.x, 4.0 / 3.0 * a_eq * c.shear_px[1] * scale.y,
                       2.0 * a_eq * mean_w);
    out.centres.push_back(c.centre_px);
  }
  // Divided one by one: a pure press is then exactly (0, 0, 1).
  const double magnitude = std::sqrt(force.dot(force));
  if (magnitude > 0) {
    for (int k = 0; k < 3; ++k) out.resultant_direction[k] = force[k] / magnitude;
  }

  // The in-plane displacement by rest position, each pixel's contributions
  // summed as displacementAt sums them (a contact adds nothing beyond its
  // box), so both give the same numbers.
  const std::vector<Motion> motions = motionsOf(scene);
  out.displacement_px.create(size, CV_32FC2);
  out.displacement_px.setTo(0);
  std::vector<cv::Rect> boxes;
  cv::Rect any;
  for (const Motion& m : motions) {
    boxes.push_back(m.rest.box(m.reach_mm, size));
    any |= boxes.back();
  }
  for (int y = any.y; y < any.y + any.height; ++y) {
    auto* row = out.displacement_px.ptr<cv::Vec2f>(y);
    for (int x = any.x; x < any.x + any.width; ++x) {
      double ux = 0, uy = 0;
      for (std::size_t k = 0; k < motions.size(); ++k) {
        if (boxes[k].contains({x, y})) motions[k].add(x, y, ux, uy);
      }
      row[x] = {static_cast<float>(ux), static_cast<float>(uy)};
    }
  }

  // The markers of the lattice where the gel carried them.
  const cv::Mat grid = (scene.lattice ? *scene.lattice : gel.markers).get_grid();
  std::vector<cv::Point2d> dots;
  dots.reserve(grid.total());
  for (int i = 0; i < grid.rows; ++i) {
    for (int j = 0; j < grid.cols; ++j) {
      const cv::Vec3d g = grid.at<cv::Vec3d>(i, j);
      const cv::Vec2d u = displacementWith(motions, g[0], g[1]);
      dots.emplace_back(g[0] + u[0], g[1] + u[1]);
    }
  }

  // The frame goes through the JPEG round trip in its own buffer.
  const gelrender::CameraGain gain{scene.camera.white_balance * scene.camera.exposure, scene.camera.ramp};
  const std::uint64_t noise_seed = mix64(scene.seed ^ kNoiseSalt);
  gelrender::expose(out.depth_mm, scale, gelrender::markerDots(out.depth_mm, dots), gain,
                    PixelNoise(scene.noise_draw == 0 ? noise_seed : mix64(noise_seed + scene.noise_draw),
                               scene.camera.noise_sigma),
                    out.frame, &out.marker_free);
  if (!cv::imencode(".jpg", out.frame, out.jpeg, {cv::IMWRITE_JPEG_QUALITY, scene.camera.jpeg_quality})) {
    throw std::runtime_error("cannot encode a frame as JPEG");
  }
  cv::imdecode(out.jpeg, cv::IMREAD_COLOR, &out.frame);
}

Scene referenceScene(const Scene& scene, std::uint64_t draw) {
  Scene rest;
  rest.type = scene.type;
  rest.split = scene.split;
  rest.index = scene.index;
  rest.seed = mix64(scene.seed ^ kReferenceSalt) + draw;
  rest.camera = scene.reference;
  rest.reference = scene.reference;
  rest.lattice = scene.lattice;
  return rest;
}

Rendered renderReference(const GelType& gel, const Scene& scene, std::uint64_t draw) {
  return render(gel, referenceScene(scene, draw));
}

}  // namespace tavixsdk::synth
