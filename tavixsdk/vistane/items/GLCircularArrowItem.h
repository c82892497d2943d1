#pragma once

// GLCircularArrowItem: a curved arrow for torques and rotations — a tube
// bent along a fraction of a circle about the local x axis, closed at both
// ends, with a cone at its end pointing in the direction of turning. A lit
// mesh item whose geometry it rebuilds from the length and radii. No lock:
// the view's read/write lock guards it.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/items/GLMeshItem.h"

namespace tavixsdk::vistane::items {

/// The constructor's settings, in the constructor's order.
struct CircularArrowOptions {
  /// Fraction of a full turn (clipped to 0..1 for the shape, stored as given).
  double length = 1;
  /// Tube radius r.
  double inner_radius = 0.1;
  /// Radius R of the arc's centre line.
  double outer_radius = 1;
  /// Tube segments along the arc, points around the tube (fixed for life).
  int rings = 20;
  int sides = 10;
  /// RGB in 0..1: diffuse 0.6, ambient 0.4, specular 0.2 of it.
  std::array<double, 3> color = {0.6, 0.2, 0.2};
  std::vector<std::shared_ptr<PointLight>> lights = {};
  GLOptionsArg glOptions = std::string("opaque");
};

class TAVIX_EXPORT GLCircularArrowItem : public GLMeshItem {
 public:
  using Options = CircularArrowOptions;

  /// Made through GLGraphicsItem::create<GLCircularArrowItem>({parent},
  /// options). No GL call.
  /// \throws std::invalid_argument for rings or sides below 1.
  explicit GLCircularArrowItem(Passkey key, Options options = {});
  ~GLCircularArrowItem() override;

  /// Changes the colour terms and/or the shape. A zero radius keeps the
  /// stored one; without a length or a non-zero radius only the colour
  /// changes. Normals are recomputed only for a non-zero length (a radius
  /// change keeps the previous normals).
  void setData(std::optional<double> length = std::nullopt,
               const std::optional<std::array<double, 3>>& color = std::nullopt,
               std::optional<double> inner_radius = std::nullopt,
               std::optional<double> outer_radius = std::nullopt);

  double length() const { return _length; }
  double innerRadius() const { return _inner_radius; }
  double outerRadius() const { return _outer_radius; }
  int tubeVertexCount() const { return _n_cyli; }
  int tipVertexCount() const { return _n_tip; }

 /// The unit tube and cone and the item's faces (construction only).
  struct Templates;

 private:
  GLCircularArrowItem(Passkey key, const Options& options, const Templates& templates);

  double _length;
  double _inner_radius;
  double _outer_radius;
  cv::Mat _cyli_vert;  // the unit tube: radius 1, z from 0 to 1
  cv::Mat _tip_vert;   // the unit cone: radius 1, apex at z = 1
  int _n_cyli;
  int _n_tip;
};

}  // namespace tavixsdk::vistane::items
