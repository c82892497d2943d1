#pragma once

// What the three sensor items (dome, wedge, fingertip) share: the marker
// spheres, the flow arrows, the resultant force as an arrow and the torque as
// a ring, with the glyph light that lights the arrows and both glyphs. The
// items differ only in the numbers of their GlyphMember table; each item
// derives from GLSensorItem, makes its shell and gel first, then calls
// createGlyphs, and publishes the operations it has with `using`.
//
// Threads: none of it takes a lock. The sphere child and the two parts of
// each arrow item guard their own instance data; the ring's mesh, the
// transforms and the visibility flags are the drawing thread's, so the
// setters run on the thread that owns the view (the GUI thread).

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/GLGraphicsItem.h"
#include "tavixsdk/vistane/items/GLArrowPlotItem.h"
#include "tavixsdk/vistane/items/GLCircularArrowItem.h"
#include "tavixsdk/vistane/items/GLInstancedMeshItem.h"
#include "tavixsdk/vistane/items/light.h"

namespace tavixsdk::orvo {

/// The numbers in which the sensor items' glyphs differ. Angles in degrees;
/// Ry(a) is a right-hand turn by a about the item's y axis.
struct GlyphMember {
  /// Where the force arrow starts and the ring is centred, item frame.
  std::array<double, 3> center;
  /// The component of the caller's force that set_force changes in place
  /// (none: the force is only read), by which factor, and whether the
  /// change counts for the arrow's length and colour (before) or only for
  /// the arrow drawn (after the colours).
  std::optional<int> changed_axis;
  double change_factor = 1;
  bool change_before_length = true;
  /// Divisor of the force for the arrow's length and for its colour.
  double force_scale = 10;
  /// With a tilt, the arrow runs from the origin of its own frame, turned by
  /// Ry(tilt) and moved to `center`, and the ring is tilted the same way;
  /// without, the arrow runs from `center` in the item's frame and keeps the
  /// identity transform.
  std::optional<double> tilt;
  /// The torque component the ring shows (0: x, 2: z).
  int torque_axis = 0;
  /// The ring's flip or turn tf = Ry(angle) for a negative torque and for a
  /// torque of 0 or more (0 is the identity).
  double tf_negative = 0;
  double tf_nonnegative = 0;
  /// Ry(turn) applied to the ring's own frame before tf.
  double ring_turn = 0;
  /// set_force switches on each glyph whose own flag is off.
  bool show_in_set_force = false;
  /// Whether the constructor leaves both glyphs visible.
  bool glyphs_visible_at_start = true;
  /// k of process_force_for_show (result force - k (force . n) n); none for
  /// an item without that operation.
  std::optional<double> normal_gain;
  /// Flow arrows: cone base radius and length, shaft radius.
  std::array<double, 2> arrow_tip_size = {0.02, 0.022};
  double arrow_width = 0.012;
};

/// The members: dome, wedge and fingertip.
TAVIX_EXPORT const GlyphMember& domeGlyphs();
TAVIX_EXPORT const GlyphMember& wedgeGlyphs();
TAVIX_EXPORT const GlyphMember& fingertipGlyphs();

/// The base of the sensor items. It draws nothing itself; its children do.
class TAVIX_EXPORT GLSensorItem : public vistane::GLGraphicsItem {
 public:
  ~GLSensorItem() override;

  const GlyphMember& member() const { return member_; }

  /// The children and light made by createGlyphs (null before).
  std::shared_ptr<vistane::items::GLInstancedMeshItem> marker;
  /// Lights the flow arrows and both glyphs; not a child of the item (views
  /// collect it through the glyphs' light lists).
  std::shared_ptr<vistane::items::PointLight> light1;
  std::shared_ptr<vistane::items::GLArrowMeshItem> arrow_plot;
  std::shared_ptr<vistane::items::GLCircularArrowItem> torque_plot;
  std::shared_ptr<vistane::items::GLArrowMeshItem> force_plot;
  /// The gel normals process_force_for_show projects on: 35 rows of float32
  /// normals, one column (one normal per row, dome) or 20 (one per node,
  /// fingertip); empty for an item that does not have the operation.
  cv::Mat _force_norm_axis;

 protected:
  GLSensorItem(Passkey key, const GlyphMember& member);

  /// Makes, in this order and as children of this item, the marker spheres
  /// (radius 0.02, 8 x 8, colour (0.3, 0.6, 1.2) left above 1, lit by
  /// `lights`, "translucent_cull", depth value 2 given after attaching),
  /// light1 (directional at (5, -5, 10), ambient 1.5, diffuse 0.6, no
  /// parent), the flow arrows, the torque ring (length 0) and the force
  /// arrow, each glyph lit by light1 alone and coloured (1, 0.2, 0.2).
  /// Hides both glyphs (own flags, not recursive) when the member says so.
  void createGlyphs(const std::vector<std::shared_ptr<vistane::items::PointLight>>& lights);

  /// Places, sizes and colours the force arrow and the torque ring from one
  /// resultant. Changes the member's component of `force` in place, so
  /// callers pass a copy: a second call with the same array changes it
  /// again. Colours: cm.yellow_red of |force| / force_scale and of |T| / 50;
  /// the ring sweeps min(|T| / 50, 1) of a turn.
  void set_force(std::array<double, 3>& force, const std::array<double, 3>& torque);
  /// Shows or hides both glyphs, their own parts included.
  void toggle_ft_plot_visible(bool show);
  /// force - k (force . n) n for the nodal forces `force`: rows x columns of
  /// 3 components (a 3-channel Mat, or rows x columns x 3 one-channel), any
  /// float or integer type, broadcast against _force_norm_axis and holding
  /// 35 x 20 forces. A new 35 x 20 float64 3-channel Mat; `force` unchanged.
  /// \throws std::invalid_argument naming the shape when the forces have no
  /// third axis of 3, do not broadcast against the normals or are not 35 x
  /// 20; std::logic_error for an item without normals.
  cv::Mat process_force_for_show(const cv::Mat& force) const;
  /// Spheres centred at the points of `marker` (any shape, its values taken
  /// three at a time in row-major order); the spheres keep their colour.
  /// \throws std::invalid_argument "cannot reshape array of size N into
  /// shape (3)" when the count is not a multiple of 3; the spheres stay.
  void set_3d_marker(const cv::Mat& marker);
  /// One arrow per row from `start_pos` to `end_pos`, as the arrow item's
  /// setData: without either point set nothing changes; without a colour
  /// the arrows keep theirs.
  void set_3d_arrow(const std::optional<cv::Mat>& start_pos = std::nullopt,
                    const std::optional<cv::Mat>& end_pos = std::nullopt,
                    const std::optional<cv::Mat>& color = std::nullopt);

 private:
  GlyphMember member_;
};

/// Marker image positions (px, py in 0..1, entries 0 and 1 of the last axis)
/// on a curved gel whose right edge is `right_vertices` (N x 3 float32, rows
/// evenly spaced in t from 0 to 1): x and z interpolated at t = py (ends
/// held), y that of the edge times (2 px - 1), not clipped. `grid` is a Mat
/// of two or more channels (rows x columns points) or one-channel with the
/// entries along its last axis. The result has the grid's shape with 3 in
/// place of the last axis, float32.
/// \throws std::invalid_argument when the last axis holds fewer than two
/// entries, or for an edge that is not N x 3 with N of at least 1.
TAVIX_EXPORT cv::Mat curvedGelMarkers(const cv::Mat& grid, const cv::Mat& right_vertices);
/// The same on a flat gel of `width` x `height`: x = (px - 0.5) width,
/// y = (1 - py) height, z = 0.
/// \throws std::invalid_argument as curvedGelMarkers for the grid.
TAVIX_EXPORT cv::Mat flatGelMarkers(const cv::Mat& grid, double width, double height);

}  // namespace tavixsdk::orvo
