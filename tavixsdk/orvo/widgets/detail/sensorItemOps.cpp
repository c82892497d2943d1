/*
 * Turns the arrays a caller hands to the viewer into calls on its sensor item. A sensor type is
 * first mapped to a kind, the kind decides which item is built and placed, and a wrapper then
 * hides the item's class behind one interface. The setters check shapes, do their scaling on
 * copies in double precision and only then call the wrapper. The small matrix helpers depend on
 * each other: row views are taken over continuous values and share their memory, so the values
 * must outlive the views.
 */
#include "tavixsdk/orvo/widgets/detail/sensorItemOps.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include "tavixsdk/orvo/items/GLFingerTipItem.h"
#include "tavixsdk/orvo/items/GLOrvoItem.h"
#include "tavixsdk/orvo/items/GLWedgeSensorItem.h"
#include "tavixsdk/vistane/GLGraphicsItem.h"
#include "tavixsdk/vistane/experimental/np_compat.h"
#include "tavixsdk/vistane/utils/colormap.h"

namespace tavixsdk::orvo::widgets::detail {

namespace {

using tavixInterface::SensorType;
using tavixInterface::SensorTypes;
using vistane::GLGraphicsItem;
using vistane::experimental::shapeText;

std::size_t valueCount(const cv::Mat& m) { return m.total() * static_cast<std::size_t>(m.channels()); }

// The length of the last axis, numpy's reading of a Mat whose channels
// (when several) form that axis.
int lastAxis(const cv::Mat& m) {
  // An n x 1 matrix of 2 channels and an n x 2 matrix of 1 channel both give 2, so callers accept
  // either layout.
  if (m.channels() > 1) return m.channels();
  if (m.dims == 0 || m.empty()) return 0;
  return m.size[m.dims - 1];
}

// The values of `m` as one continuous CV_64F array of `m`'s element count.
cv::Mat doubles(const cv::Mat& m) {
  cv::Mat out;
  // convertTo fills a new matrix, so writing to the result leaves `m` alone; it keeps the channel
  // count and changes only the depth.
  m.convertTo(out, CV_64F);
  if (!out.isContinuous()) out = out.clone();
  return out;
}

// A rows x `width` header over a continuous matrix's values.
cv::Mat rowsOf(const cv::Mat& continuous, int width) {
  // No values are copied: the header points into `continuous`, which must stay alive while it is
  // used. The division drops a remainder, so callers check beforehand that the count divides by
  // `width`.
  return cv::Mat(static_cast<int>(valueCount(continuous) / static_cast<std::size_t>(width)), width,
                 CV_MAKETYPE(continuous.depth(), 1), continuous.data);
}

// The same values with `m`'s shape but `depth`'s element type.
cv::Mat withShapeOf(const cv::Mat& m, const cv::Mat& values) {
  std::vector<int> sizes(m.size.p, m.size.p + m.dims);
  return cv::Mat(m.dims, sizes.data(), CV_MAKETYPE(values.depth(), m.channels()), values.data).clone();
}

struct Grid3 {
  int rows = 0;
  int cols = 0;
};

// rows x columns of 3 components: a 3-channel matrix or a one-channel one of
// three dimensions whose last is 3.
Grid3 grid3Of(const cv::Mat& m, const char* what) {
  if (!m.empty() && m.dims == 2 && m.channels() == 3) return {m.rows, m.cols};
  if (!m.empty() && m.dims == 3 && m.channels() == 1 && m.size[2] == 3) return {m.size[0], m.size[1]};
  throw std::invalid_argument(
      fmt::format("{} must be rows x columns x 3, got shape {}", what, shapeText(m)));
}

// A rows x columns x 3 array as a dense CV_64FC3 matrix (a copy).
cv::Mat grid3Values(const cv::Mat& m, Grid3 g) {
  const cv::Mat values = doubles(m);
  return cv::Mat(g.rows, g.cols, CV_64FC3, values.data).clone();
}

// Only the total matters, not the shape: 6 values in a flat row pass as two points, and an empty
// matrix passes with 0.
void requireTriples(const cv::Mat& m, const char* what) {
  const std::size_t count = valueCount(m);
  if (count % 3 != 0) {
    throw std::invalid_argument(fmt::format(
        "{} must hold x, y, z triples, got shape {} ({} values)", what, shapeText(m), count));
  }
}

bool containsFinger(const SensorType& type, const SensorTypes& types) {
  return type.name().find(types.fromName("Finger").name()) != std::string::npos;
}

// One wrapper for the three classes; an operation a class lacks fails as
// calling it on that item would.
template <class Item>
class ItemOps final : public SensorItemOps {
 public:
  ItemOps(ItemKind kind, std::shared_ptr<Item> item, const char* class_name)
      : kind_(kind), item_(std::move(item)), class_name_(class_name) {}
  ItemKind kind() const override { return kind_; }
  void set_depth(const cv::Mat& depth) override {
    // The dome item spreads a map over its whole gel; the image covers only
    // the part its markers are mapped onto (scale_grid), so the map is laid
    // over that part first and the press shows where its markers are.
    if constexpr (std::is_same_v<Item, OrvoSensorItem>) {
      item_->set_depth(depthOverImageExtent(depth, item_->_grid_size()));
    } else {
      item_->set_depth(depth);
    }
  }
  void set_3d_marker(const cv::Mat& points) override { item_->set_3d_marker(points); }
  cv::Mat get_3d_marker(const cv::Mat& uv) override {
    // Decided at compile time for each item class: a class without this method still compiles, and
    // the call throws at run time instead.
    if constexpr (requires(const Item& i) { i.get_3d_marker(uv); }) {
      return item_->get_3d_marker(uv);
    } else {
      throw missing("get_3d_marker");
    }
  }
  void set_3d_arrow(const cv::Mat& start, const cv::Mat& end, const std::optional<cv::Mat>& color) override {
    item_->set_3d_arrow(start, end, color);
  }
  void set_force(std::array<double, 3>& force, const std::array<double, 3>& torque) override {
    item_->set_force(force, torque);
  }
  cv::Mat process_force_for_show(const cv::Mat& force) override {
    if constexpr (requires(const Item& i) { i.process_force_for_show(force); }) {
      return item_->process_force_for_show(force);
    } else {
      throw missing("process_force_for_show");
    }
  }

 private:
  std::logic_error missing(const char* op) const {
    return std::logic_error(fmt::format("'{}' object has no attribute '{}'", class_name_, op));
  }

  ItemKind kind_;
  std::shared_ptr<Item> item_;
  const char* class_name_;
};

template <class T>
std::shared_ptr<T> itemAs(const std::shared_ptr<GLSensorItem>& item) {
  auto typed = std::dynamic_pointer_cast<T>(item);
  if (!typed) throw std::logic_error("the sensor item is not of the kind it was made for");
  return typed;
}

}  // namespace

ItemKind itemKindFor(const SensorType& type, const SensorTypes& types) {
  // The three equality tests come before the substring test, so a type that equals one of them is
  // settled whatever its name contains.
  if (type == types.fromName("Orvo")) return ItemKind::Dome;
  if (type == types.fromName("Quillon")) return ItemKind::Wedge;
  if (type == types.fromName("OrvoB")) return ItemKind::DomeB;
  if (containsFinger(type, types)) return ItemKind::FingerTip;
  throw std::runtime_error("No sensor type " + tavixInterface::toString(type) + "!");
}

std::shared_ptr<GLSensorItem> makeSensorItem(ItemKind kind,
                                             const std::shared_ptr<vistane::items::PointLight>& light) {
  const std::vector<std::shared_ptr<vistane::items::PointLight>> lights{light};
  switch (kind) {
    case ItemKind::Dome: {
      auto item = GLGraphicsItem::create<OrvoSensorItem>({}, lights, OrvoSensorOptions{.has1DTexture = false});
      item->rotate(22, 0, 1, 0).translate(0, 0, 1.3);
      return item;
    }
    case ItemKind::Wedge: {
      auto item = GLGraphicsItem::create<GLWedgeSensorItem>({}, lights);
      item->rotate(90, 1, 0, 0).rotate(90, 0, 0, 1).translate(1, 0, 2);
      return item;
    }
    case ItemKind::DomeB:
      return GLGraphicsItem::create<OrvoSensorItem>({}, lights);
    case ItemKind::FingerTip: {
      auto item = GLGraphicsItem::create<GLFingerTipItem>({}, lights);
      item->scale(1.5, 1.5, 1.5).rotate(90, 0, 0, 1).rotate(90, 0, 1, 0).translate(0, 0, 1.6);
      return item;
    }
  }
  // Each enumerator returns above, so only a value cast from outside the enum gets here.
  throw std::logic_error("unknown sensor item kind");
}

std::unique_ptr<SensorItemOps> wrapItem(ItemKind kind, std::shared_ptr<GLSensorItem> item) {
  switch (kind) {
    case ItemKind::Dome:
    case ItemKind::DomeB:
      return std::make_unique<ItemOps<OrvoSensorItem>>(kind, itemAs<OrvoSensorItem>(item), "OrvoSensorItem");
    case ItemKind::Wedge:
      return std::make_unique<ItemOps<GLWedgeSensorItem>>(kind, itemAs<GLWedgeSensorItem>(item),
                                                          "GLWedgeSensorItem");
    case ItemKind::FingerTip:
      return std::make_unique<ItemOps<GLFingerTipItem>>(kind, itemAs<GLFingerTipItem>(item), "GLFingerTipItem");
  }
  throw std::logic_error("unknown sensor item kind");
}

// Must agree with which classes ItemOps finds the method in; setMarkerUnorder asks here first, so
// it can refuse before any arithmetic.
bool hasGet3dMarker(ItemKind kind) { return kind != ItemKind::FingerTip; }

cv::Mat scale_grid(const cv::Mat& grid, const char* what) {
  if (grid.empty() || lastAxis(grid) != 2) {
    throw std::invalid_argument(
        fmt::format("{} must hold x, y pixel pairs along its last axis, got shape {}", what, shapeText(grid)));
  }
  // Rounded to float32 first, then scaled in double, as the float32 array
  // meets the float64 factors.
  cv::Mat f32;
  grid.convertTo(f32, CV_32F);
  cv::Mat values = doubles(f32);
  // `pairs` is a view of `values`, so the loop's writes land in `values`, which then gets the
  // input's shape back.
  cv::Mat pairs = rowsOf(values, 2);
  for (int i = 0; i < pairs.rows; ++i) {
    auto* p = pairs.ptr<double>(i);
    // Pixel (200, 350) becomes (0.5, 0.468). The x range 0 to 400 maps to 0.03 to 0.97 and the y
    // range 0 to 700 to 0.003 to 0.933.
    p[0] = p[0] / 400 * 0.94 + 0.03;
    p[1] = p[1] / 700 * 0.93 + 0.003;
  }
  return withShapeOf(grid, values);
}

void setDepth(SensorItemOps& item, const cv::Mat& depth) {
  if (depth.empty() || depth.dims != 2 || depth.channels() != 1) {
    throw std::invalid_argument(fmt::format(
        "depth must be a two-dimensional single-channel map, got shape {}", shapeText(depth)));
  }
  item.set_depth(depth);
}

void setMarker(SensorItemOps& item, const cv::Mat& marker3d) {
  requireTriples(marker3d, "marker3d");
  const cv::Mat values = doubles(marker3d);
  cv::Mat points = rowsOf(values, 3).clone();
  // A coordinate of 25 reaches the item as 2.5; setMarkerFlow and setForceFlow apply the same
  // tenth to positions, so markers and arrows share one scale.
  points /= 10;
  item.set_3d_marker(points);
}

void setMarkerFlow(SensorItemOps& item, const cv::Mat& marker_init, const cv::Mat& marker3d) {
  requireTriples(marker_init, "marker_init");
  requireTriples(marker3d, "marker3d");
  // Counts are compared, not shapes, so a 700 x 3 array may be paired with a 35 x 20 x 3 one.
  if (valueCount(marker_init) != valueCount(marker3d)) {
    throw std::invalid_argument(fmt::format("marker3d must have the layout of marker_init {}, got shape {}",
                                            shapeText(marker_init), shapeText(marker3d)));
  }
  cv::Mat start, end;
  marker_init.convertTo(start, CV_64F, 0.1);
  marker3d.convertTo(end, CV_64F, 0.1);
  item.set_3d_arrow(start, end, std::nullopt);
}

void setMarkerUnorder(SensorItemOps& item, const cv::Mat& marker_unordered) {
  if (marker_unordered.empty() || lastAxis(marker_unordered) != 2) {
    throw std::invalid_argument(fmt::format("marker_unordered must be n x 2 pixel positions, got shape {}",
                                            shapeText(marker_unordered)));
  }
  if (!hasGet3dMarker(item.kind())) throw std::logic_error(kNoGet3dMarker);
  // Mirrored on a copy in the caller's element type; the caller's array
  // stays as it was.
  cv::Mat mirrored;
  marker_unordered.copyTo(mirrored);
  if (!mirrored.isContinuous()) mirrored = mirrored.clone();
  cv::Mat values = doubles(mirrored);
  cv::Mat pairs = rowsOf(values, 2);
  // Mirrors x across the 400 pixel width: x = 100 becomes 300, which scale_grid turns into 0.735.
  for (int i = 0; i < pairs.rows; ++i) pairs.at<double>(i, 0) = 400 - pairs.at<double>(i, 0);
  cv::Mat typed;
  withShapeOf(mirrored, values).convertTo(typed, mirrored.depth());
  const cv::Mat uv = scale_grid(typed, "marker_unordered");
  // The item itself turns the normalised positions into 3D points, which therefore are not divided
  // by 10 as in setMarker.
  item.set_3d_marker(item.get_3d_marker(uv));
}

// Shows a force field as arrows rooted at the mesh's rest positions, plus one resultant force and
// torque. The shape checks come first, so an input they refuse leaves the item untouched. Colours
// are taken from the raw force lengths, before small vectors are zeroed and before the vectors are
// converted for display.
void setForceFlow(SensorItemOps& item, const cv::Mat& force, const cv::Mat& res_force,
                  const cv::Mat& mesh_init) {
  const Grid3 g = grid3Of(force, "force");
  const Grid3 m = grid3Of(mesh_init, "mesh_init");
  if (m.rows != g.rows || m.cols != g.cols) {
    throw std::invalid_argument(fmt::format("mesh_init must have the rows x columns of force {}, got shape {}",
                                            shapeText(force), shapeText(mesh_init)));
  }
  if (valueCount(res_force) != 6) {
    throw std::invalid_argument(fmt::format(
        "res_force must hold six values (Fx, Fy, Fz, Tx, Ty, Tz), got shape {}", shapeText(res_force)));
  }
  const ItemKind kind = item.kind();
  if (kind != ItemKind::Wedge && (g.rows != 35 || g.cols != 20)) {
    throw std::invalid_argument(
        fmt::format("force must be 35 x 20 x 3 for this sensor item, got shape {}", shapeText(force)));
  }

  cv::Mat f = grid3Values(force, g);
  const cv::Mat rest = grid3Values(mesh_init, m);
  const cv::Mat res = doubles(res_force);
  // The copy is continuous, so the six values are read in order whether they came as a row, a
  // column or 2 x 3.
  const auto* r = res.ptr<double>();
  // Not const, since set_force may change it; being local, it keeps such a change away from
  // `res_force`.
  std::array<double, 3> resultant{r[0], r[1], r[2]};
  const std::array<double, 3> torque{r[3], r[4], r[5]};

  // Four times each vector's length, in the caller's floating type so the
  // colour table is indexed as that type's arithmetic indexes it.
  cv::Mat f_len(g.rows, g.cols, CV_64F);
  for (int i = 0; i < g.rows; ++i) {
    for (int j = 0; j < g.cols; ++j) f_len.at<double>(i, j) = 4 * cv::norm(f.at<cv::Vec3d>(i, j));
  }
  if (force.depth() == CV_32F) f_len.convertTo(f_len, CV_32F);
  const cv::Mat colors = vistane::utils::cm::yellow_red(f_len);
  cv::Mat len64;
  f_len.convertTo(len64, CV_64F);
  for (int i = 0; i < g.rows; ++i) {
    for (int j = 0; j < g.cols; ++j) {
      // The threshold is on four times the length: (0.01, 0, 0) gives 0.04 and is zeroed, while
      // (0.02, 0, 0) gives 0.08 and stays.
      if (len64.at<double>(i, j) < 0.05) f.at<cv::Vec3d>(i, j) = cv::Vec3d(0, 0, 0);
    }
  }

  item.set_force(resultant, torque);
  if (kind == ItemKind::Wedge) {
    for (int i = 0; i < g.rows; ++i) {
      // For the wedge the display form is worked out here: x and y stay, and a z of 0.5 becomes
      // -1. Other items do their own conversion.
      for (int j = 0; j < g.cols; ++j) f.at<cv::Vec3d>(i, j)[2] *= -2;
    }
  } else {
    f = item.process_force_for_show(f);
  }

  // The outer ring of cells gets no arrows: 35 x 20 leaves 33 x 18, or 594. The lower bound of 0
  // covers a wedge grid with a single row or column.
  const int inner_rows = std::max(g.rows - 2, 0);
  const int inner_cols = std::max(g.cols - 2, 0);
  if (inner_rows == 0 || inner_cols == 0) {
    const cv::Mat none(0, 3, CV_64F);
    item.set_3d_arrow(none, none, none);
    return;
  }
  const cv::Rect inner(1, 1, inner_cols, inner_rows);
  cv::Mat starts = rest(inner).clone();
  starts /= 10;
  // Starts are in tenths but forces are added undivided: a rest x of 10 with a displayed force x
  // of 0.5 runs from 1 to 1.5.
  cv::Mat ends = starts + f(inner);
  cv::Mat inner_colors;
  // Brings the colours to one 3-channel cell for each grid cell, so the same rectangle cuts out
  // the matching ones.
  colors.reshape(3, g.rows)(inner).convertTo(inner_colors, CV_64F);
  item.set_3d_arrow(starts, ends, inner_colors);
}

}  // namespace tavixsdk::orvo::widgets::detail
