#pragma once

// Random presses on a sensor type's gel, rendered as the sensor's camera
// would film them, with what really happened: the data the kit's networks
// are trained on and judged against.
//
// Rendering shares the press recording's optics (gelRender.h: three
// coloured Lambertian lights, marker dots on the calibration's lattice whose
// apparent area grows with the indentation, camera noise), then applies the
// frame's exposure and white balance and a JPEG round trip.
//
// The gel (all lengths in mm inside; a rectified pixel spans the type's pixel
// scale, pixelScale.h, not necessarily the same along x and y):
//
// Indenters are rigid bodies described by a skeleton (a point, a segment or
// a circle) and a profile h(rho), the height of the indenter's surface above
// its lowest point at distance rho from the skeleton. Pressed `depth_mm`
// into the gel, the surface follows the indenter where they touch and relaxes
// outside as an elastic halo, w = w_a exp(-(rho - a) / lambda), tapered to
// exactly zero at 5 lambda. The halo's length is lambda = min(kHaloLengthMm,
// kHaloShare r0), r0 the indenter's half-width at the rest surface (h(r0) =
// depth): a small dent keeps its shape at any scale, as Hertz's does, and a
// large one is bounded by the gel layer's thickness. The contact edge a is
// where the halo leaves the indenter tangentially (h'(a) lambda = depth -
// h(a)), so the surface is smooth, never inside the indenter, and, as in
// Hertz's solution for a sphere, the contact is narrower than r0 (a ~
// sqrt(R depth)) with the surface at its edge about half the depth down.
// Several contacts combine by the deepest.
//
// In-plane motion, by rest position X (the marker at rest at X is drawn at
// X + u(X)): the gel under a contact sticks to the indenter. A shear s moves
// the stuck gel by s, a twist turns it by theta about the contact's centre;
// outside the contact both fade with a Gaussian of reach kDragReachMm (cut
// smoothly at 4 reaches), as a gel layer on a rigid window drags its
// neighbourhood. Pressing itself spreads the surface outward a little,
// u = -kSpreadMm grad w (evaluated on the unsheared press): symmetric about
// the contact, so a pure press has no net lateral displacement, largest on
// the steep flanks and zero on a flat face. A contact holds friction only
// under load, so shear and twist limits grow with the depth up to 0.5 mm.
//
// The expected resultant is the force the indenters exert on the gel, in the
// image's axes (x along columns, y along rows, z into the gel): per contact,
// the normal part 2 a* w_mean (a flat punch's stiffness on an incompressible
// half-space, a* the radius of a disc of the contact's visible area, w_mean
// the mean indentation over it) and the tangential part (4/3) a* s_mm
// (Mindlin's stiffness for a stuck disc on the same half-space), summed over
// contacts and normalised; twist adds no force.
//
// Splits: a scene is a pure function of (type, split, index). The training
// and held-out splits never share a seed (the seeds' top bit is the split),
// an indenter size (each kind's banded size range is cut into six bands;
// the lowest 70 % of a band trains, 75-95 % is held out, the gaps keep the
// two 5 % of a band apart),
// a place (contact centres lie on alternate cells of a checkerboard of
// kPlaceCellPx cells, one centred on the gel's centre (width / 2, height /
// 2); that cell's colour is held out, and centres keep 2 px from the cells'
// edges) or the ring indenter (held out only). Random numbers come from
// splitmix64 and the pixel noise from a fixed table of normal quantiles, so
// scenes are the same on every run, thread count and standard library.
//
// Thread safety: every function may be called from many threads at once; a
// render runs on the calling thread only.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/tavixInfer/inference/tools/gelOptics.h"
#include "tavixsdk/tavixInfer/markerConfig.h"

namespace tavixsdk::synth {

/// The longest elastic halo outside a contact (the gel layer's relaxation
/// length), mm, and a halo's length as a share of the indenter's half-width.
inline constexpr double kHaloLengthMm = 1.0;
inline constexpr double kHaloShare = 0.35;
/// Reach (one sigma) of a stuck contact's drag outside the contact, mm.
inline constexpr double kDragReachMm = 1.75;
/// Outward spread of the surface per unit slope of the indentation, mm.
inline constexpr double kSpreadMm = 0.08;
/// Side of the checkerboard cells that keep the splits' places apart, px.
inline constexpr int kPlaceCellPx = 40;

/// One sensor type's gel as the renderer sees it. A sensor replaying a
/// recording of it takes neither the rectified size nor the processing
/// values from the type's model file (only a local sensor does): give them
/// as SensorArgs::rectify_size and its "fineness" and "binary_threshold"
/// keyword settings.
struct GelType {
  std::string name;          ///< the sensor type's name, e.g. "Orvo"
  cv::Size rectified;        ///< the model file's "rectify_size", e.g. 400 x 700
  /// The gel one rectified pixel spans (pixelScale.h), mm.
  tavixInfer::optics::PixelScale pixel_mm;
  double binary_threshold;   ///< the model file's "processing" values
  double fineness;
  /// The lattice rendered, and the one the type's calibration carries: the
  /// kit's default lattice on a 400 x 700 gel, its pitches centred on
  /// another (more than the 100 dots a sensor must find to believe its gel
  /// carries markers).
  tavixInfer::MarkerConfig markers;
};

/// The sensor types that ship a model store, in the build's order.
const std::vector<std::string>& gelTypeNames();

/// \throws std::invalid_argument "unknown sensor type '<name>' (known: Orvo,
/// OrvoB, Quillon, Finger)".
GelType gelType(std::string_view name);

enum class Split { Train, HeldOut };

/// The kinds, their sizes and the ranges the generator draws them from (the
/// banded size first):
/// - Sphere: `radius_mm` 2-10.
/// - Cylinder, standing and flat-ended: `radius_mm` 1-4, its edge rounded by
///   `rim_mm` 0.05-0.15.
/// - LyingCylinder, its axis in the gel plane along `orientation_deg`:
///   `radius_mm` 2-10, `length_mm` 4-20 (rounded ends).
/// - FlatPunch: `radius_mm` 2-6, its rim rounded by `rim_mm` 0.3-1.5 (at
///   most half the radius).
/// - Cone: flank at `slope_deg` 10-35 to the gel, tip rounded by `rim_mm`
///   0.2-1.
/// - Ridge, a wedge along `orientation_deg` (an edge when longer than the
///   gel): flank `slope_deg` 10-35, tip `rim_mm` 0.2-1.5, `length_mm` 6-45.
/// - Ring, a tube's end (held out only): a torus of mean radius `radius_mm`
///   1.5-4 and tube radius `rim_mm` 0.3-0.8.
/// Every kind is pressed 0.02-1.5 mm deep.
enum class Indenter { Sphere, Cylinder, LyingCylinder, FlatPunch, Cone, Ridge, Ring };

/// "train" / "heldout"; "sphere", "cylinder", "lying_cylinder",
/// "flat_punch", "cone", "ridge", "ring" (the names scenes.csv uses).
std::string_view name(Split split);
std::string_view name(Indenter kind);
std::ostream& operator<<(std::ostream& out, Split split);
std::ostream& operator<<(std::ostream& out, Indenter kind);

/// The kinds a split draws from: every kind but Ring for Train, all for
/// HeldOut.
const std::vector<Indenter>& indenterKinds(Split split);

/// One indenter touching the gel.
struct Contact {
  Indenter kind = Indenter::Sphere;
  /// Where the indenter's axis (a segment's or ring's centre) meets the gel
  /// now, px: where the depth map shows it. The gel touched it at rest at
  /// centre_px - shear_px.
  cv::Point2d centre_px;
  /// The indenter's lowest point below the rest surface, mm (the depth
  /// map's value at the axis).
  double depth_mm = 0;
  double radius_mm = 0;
  double length_mm = 0;
  double rim_mm = 0;
  double slope_deg = 0;
  /// Direction of a segment skeleton now, degrees from +x towards +y.
  double orientation_deg = 0;
  /// How far the indenter slid, dragging the stuck gel, px.
  cv::Vec2d shear_px{0, 0};
  /// How far it turned about its axis, degrees (+x towards +y).
  double twist_deg = 0;
  /// How far the gel's surface relaxes outside the contact: the halo's
  /// length over the indenter's half-width at the rest surface (bounded by
  /// kHaloLengthMm all the same). kHaloShare for the kit's gel layer, less
  /// for a thinner or stiffer one; at 0 the surface follows the indenter out
  /// to the rest surface and stops there (a sphere's dent is then its cap,
  /// 2 sqrt(2 R d - d^2) wide, with a sharp rim). Not a scene table column:
  /// only training draws it (trainingSample).
  double halo_share = kHaloShare;
};

/// The size the splits keep apart: radius_mm for Sphere, Cylinder,
/// LyingCylinder, FlatPunch and Ring; slope_deg for Cone and Ridge.
double bandedSize(const Contact& contact);

/// What the camera does to one frame.
struct Camera {
  double noise_sigma = 1.5;            ///< grey levels, one sigma, each channel
  double exposure = 1.0;               ///< gain on every channel
  cv::Vec3d white_balance{1, 1, 1};    ///< gain per channel, B G R
  /// A slow ramp of the gain across the frame, as LEDs that warm unevenly
  /// give it: the gain changes by ramp[0] from the left edge to the right
  /// one and by ramp[1] from top to bottom, 1 at the centre
  /// (gelRender.h, CameraGain).
  cv::Vec2d ramp{0, 0};
  int jpeg_quality = 90;               ///< of the round trip, 1..100
};

struct Scene {
  std::string type;
  Split split = Split::Train;
  std::uint64_t index = 0;
  /// Drives every random choice and the frame's noise; unique per split.
  std::uint64_t seed = 0;
  /// Nothing touches when empty.
  std::vector<Contact> contacts;
  /// The frame's camera, drifted from `reference`.
  Camera camera;
  /// The camera of the reference frame the sensor holds. The same for every
  /// held-out scene of a type (one recording's reference serves them all).
  Camera reference;
  /// The marker lattice the gel carries, when it is not the type's
  /// calibration's (GelType::markers); the reference frame carries it too.
  std::optional<tavixInfer::MarkerConfig> lattice;
  /// Which draw of the camera noise the frame gets: a static hold films one
  /// scene again and again, each frame with noise of its own.
  std::uint64_t noise_draw = 0;

  bool rest() const { return contacts.empty(); }
  /// Pressed without shear or twist.
  bool purePress() const;
};

/// The scene `index` of `split` on `gel`.
Scene sampleScene(const GelType& gel, Split split, std::uint64_t index);

/// The scene `index` of `split` as the networks are trained and judged on
/// it under lighting drift and on other marker lattices:
/// - Train: half the scenes drift the current frame against the reference
///   by up to kTrainExposure in exposure, the other half by the small drift
///   of every scene; independently, half drift the white balance by up to
///   kTrainWhiteBalance per channel, two in five ramp the gain across the
///   frame by up to kTrainRamp each way, and two in five carry a lattice
///   of the calibration's count whose pitches lie within kTrainPitch of its
///   own, anywhere on the frame (as heldOutLattice, nearer); from a stream
///   of their own, kTrainShortHaloShare of the scenes press a gel whose
///   halo is shorter (Contact::halo_share drawn from 0 to kHaloShare, a
///   quarter of them 0), on every contact but those with a sharp rim
///   (Cylinder, FlatPunch); from a stream of their own again,
///   kTrainEdgeDriftShare of the scenes drift exposure, every channel's
///   white balance and the ramp at once, each by kTrainEdgeDriftFrom to all
///   of its most (the corner of the range, which drawing each factor on its
///   own almost never reaches).
/// - HeldOut: sampleScene's scene, unchanged (the held-out set draws its
///   own drift, heldOutDrift within the upper part of training's range and
///   beyondTrainingDrift past it, and its own lattices, heldOutLattice,
///   beyond training's).
Scene trainingSample(const GelType& gel, std::uint64_t index);

/// How far training drifts the current frame against the reference at most
/// (relative gains), and how far it moves the lattice's pitches. The drift
/// spans the whole range the kit's output must hold (exposure +-20 %, white
/// balance +-8 % per channel), the ramp as far as the held-out drift's:
/// past the edge of what they were shown the networks read the shading of
/// the whole gel as a press, so no drift the kit must hold may lie there.
inline constexpr double kTrainExposure = 0.20;
inline constexpr double kTrainWhiteBalance = 0.08;
inline constexpr double kTrainRamp = 0.06;
inline constexpr double kTrainPitch = 0.07;
/// The share of training scenes drifted toward the corner of the range, and
/// how near it (the share of each factor's most it drifts at least).
inline constexpr double kTrainEdgeDriftShare = 0.5;
inline constexpr double kTrainEdgeDriftFrom = 0.5;
/// The share of training scenes whose gel relaxes over a shorter halo.
inline constexpr double kTrainShortHaloShare = 0.4;

/// The scene filmed again as a held press is from frame to frame: camera
/// noise of its own (the next noise draw), and the gel each contact holds a
/// little elsewhere under it (its shear moved by up to `slip_px` each way,
/// as a shear ramping under a held press moves the dots), the depth map and
/// the contacts' places unchanged. Drawn from the scene's seed.
Scene refilmed(const Scene& scene, double slip_px);

/// The scene refilmed (as refilmed) after the lighting has moved: the
/// current frame's exposure, white balance and ramp drawn again against the
/// reference, each as far as training draws them and at least a quarter of
/// that (so the twin's light differs from the first frame's by about as much
/// as training's whole range), the reference kept. A stream of its own.
Scene refilmedUnderDrift(const Scene& scene, double slip_px);

/// The scene with its current frame's exposure, every channel's white
/// balance and the ramp each at training's most (kTrainExposure,
/// kTrainWhiteBalance, kTrainRamp) against the reference, the signs drawn
/// from the scene's seed and noise draw (a stream of its own): the light
/// moved as far as training shows, in every way at once. The reference,
/// noise and contacts are kept.
Scene driftedToEdge(const Scene& scene);

/// The outer band of training's drift range: each factor's size from this
/// share of its most (kTrainExposure, kTrainWhiteBalance, kTrainRamp) to
/// all of it. Drawn one factor at a time, or toward the corner from
/// kTrainEdgeDriftFrom, every factor lies there together in well under 1 %
/// of the scenes, yet a user's light that has moved far moves every factor
/// far; the depth network, seldom shown it, may read its shading over the
/// whole gel as a press or not, from one training seed to the next.
inline constexpr double kOuterBandFrom = 0.8;
/// The scene with its current frame's exposure, every channel's white
/// balance and the ramp each in the outer band of training's range
/// (kOuterBandFrom to all of its most), each factor's sign drawn on its own
/// (so the band's mixed corners come as often as its plain ones), from the
/// scene's seed and noise draw on a stream of its own: apart from the
/// training draws and from the held-out set's, whose seeds are its own. The
/// reference, noise and contacts are kept. What the report scores rests
/// under.
Scene driftedToOuterBand(const Scene& scene);

/// A band of lighting drift against the reference, each factor's size
/// (relative gain) drawn from `from` to `to`, either way.
struct DriftBand {
  struct Size {
    double from, to;
  };
  Size exposure, white_balance, ramp;
};
/// The drift the held-out set judges the targets on: the upper part of the
/// range the kit must hold, exposure by 16-20 %, each channel's white
/// balance by 6.5-8 % and a ramp of 5-6 % each way across the frame. Inside
/// training's range; held as it was drawn when training stopped short of
/// it, so that figures stay comparable across trainings.
inline constexpr DriftBand kHeldOutDriftBand{{0.16, 0.20}, {0.065, 0.08}, {0.05, 0.06}};
/// The drift beyond what training shows: exposure by 20-25 %, each
/// channel's white balance by 8-10 %, a ramp of 6-7.5 %. No target holds
/// there; it shows how the networks carry on past their data.
inline constexpr DriftBand kBeyondTrainingDriftBand{{0.20, 0.25}, {0.08, 0.10}, {0.06, 0.075}};
static_assert(kBeyondTrainingDriftBand.exposure.from >= kTrainExposure &&
                  kBeyondTrainingDriftBand.white_balance.from >= kTrainWhiteBalance &&
                  kBeyondTrainingDriftBand.ramp.from >= kTrainRamp,
              "the drift beyond training must start where training's stops");

/// The held-out drift `draw` of `reference` (kHeldOutDriftBand, with its
/// own camera noise and JPEG quality). Its own seeds.
Camera heldOutDrift(const GelType& gel, const Camera& reference, std::uint64_t draw);
/// The held-out drift `draw` of `reference` beyond training
/// (kBeyondTrainingDriftBand, as heldOutDrift otherwise). Seeds of its own,
/// apart from heldOutDrift's.
Camera beyondTrainingDrift(const GelType& gel, const Camera& reference, std::uint64_t draw);

/// The held-out lattice `variant`: the calibration's count of markers, each
/// pitch 7-10 % off the calibration's either way (training moves them by
/// kTrainPitch at most), and an offset anywhere that keeps every dot
/// kLatticeMarginPx from the frame's edges; from held-out seeds.
tavixInfer::MarkerConfig heldOutLattice(const GelType& gel, std::uint64_t variant);
/// How close to the frame's edge a drawn lattice may put a dot's centre, px.
inline constexpr int kLatticeMarginPx = 9;

/// The held-out conditions the kit's output must hold up under, beside the
/// held-out scenes themselves: each draws scenes of its own kind from seeds
/// of its own.
enum class Condition {
  Shallow,   ///< one contact, 0.05-0.6 mm deep
  Edge,      ///< one contact whose centre lies within its own reach of the frame's edge, or past it
  Three,     ///< three contacts
  FlatFace,  ///< one flat punch of 4-6 mm radius, its face flat
  Ridge,     ///< one ridge longer than the gel, across it
  Hold,      ///< one press held still: filmed again with camera noise only
};
/// "shallow", "edge", "three", "flat_face", "ridge", "hold".
std::string_view name(Condition condition);
/// Scene `index` of `condition` (held-out split, the held-out reference
/// camera, small drift as sampleScene's).
Scene conditionScene(const GelType& gel, Condition condition, std::uint64_t index);

/// A sphere of 6 mm radius (the press recording's) pressed 1.0 mm at the
/// gel's centre (width / 2, height / 2), without shear or twist, through the
/// held-out reference camera: the press whose force others are scaled by.
Scene canonicalScene(const GelType& gel);

/// One rendered frame with its truth.
struct Rendered {
  /// 8-bit BGR, rectified size: lighting, markers, exposure, white balance
  /// and noise, after the JPEG round trip.
  cv::Mat frame;
  /// The JPEG stream `frame` was decoded from (what a recording stores).
  std::vector<std::uint8_t> jpeg;
  /// The same frame without markers, noise or JPEG (float32 BGR, 0..1):
  /// what the marker-free network should make of `frame`.
  cv::Mat marker_free;
  /// Indentation of the gel surface, mm, float32 H x W, positive inwards.
  cv::Mat depth_mm;
  /// In-plane displacement of the material point whose rest position is
  /// (x, y), px, float32 H x W x 2 (dx, dy).
  cv::Mat displacement_px;
  /// Each contact's centre_px, in the scene's order.
  std::vector<cv::Point2d> centres;
  /// Unit vector of the expected resultant (image axes, z into the gel);
  /// zero at rest.
  cv::Vec3d resultant_direction{0, 0, 0};
};

/// The scene's frame and truth.
/// \throws std::invalid_argument when the scene's type is not gel's, or a
/// contact or camera value lies outside what the generator makes.
Rendered render(const GelType& gel, const Scene& scene);

/// The same into `out`, overwriting its buffers and reusing them when they
/// have the size: a loop that keeps one Rendered per thread renders without
/// taking fresh memory (which costs more than the rendering on a busy VM).
void render(const GelType& gel, const Scene& scene, Rendered& out);

/// The rest scene of the reference the sensor holds for `scene`: nothing
/// touches, the scene's reference camera, its own noise; `draw` picks another
/// noise (the sensor's second frame, its marker check, is draw 1).
Scene referenceScene(const Scene& scene, std::uint64_t draw = 0);

/// render(gel, referenceScene(scene, draw)).
Rendered renderReference(const GelType& gel, const Scene& scene, std::uint64_t draw = 0);

/// The most contacts a scene holds.
inline constexpr int kMaxContacts = 3;

/// The contacts' columns of a scene table (scenes.csv): for each of
/// kMaxContacts contacts k = 1.. "kind_k", "centre_x_k", "centre_y_k",
/// "depth_mm_k", "radius_mm_k", "length_mm_k", "rim_mm_k", "slope_deg_k",
/// "orientation_deg_k", "shear_x_k", "shear_y_k", "twist_deg_k", each
/// preceded by a comma.
std::string contactColumns();
/// A scene's values of those columns (empty past its last contact), in the
/// shortest form that reads back the same double.
std::string contactFields(const Scene& scene);

/// In-plane displacement of the material point at rest at `rest_px`: the
/// value displacement_px holds at a pixel, anywhere (markers sit off the
/// pixel grid).
cv::Vec2d displacementAt(const Scene& scene, cv::Point2d rest_px);

}  // namespace tavixsdk::synth
