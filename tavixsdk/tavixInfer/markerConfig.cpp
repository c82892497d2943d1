/*
 * Converts the marker-grid settings between three forms, a config object, a keyword dictionary and
 * a flash record, and computes the grid geometry from them. Settings coming from a dictionary or a
 * flash record pass through the same range check before a caller gets them. The geometry functions
 * read the fields as they stand and rotate by theta in degrees. Flash access has two layers: the
 * short overloads take the shared flash session and hand it to the overloads that do the work.
 */
#include "tavixsdk/tavixInfer/markerConfig.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavixsdk/utils/console.h"
#include "tavixsdk/utils/flashRW.h"
#include "tavixsdk/utils/number.h"
#include "tavixsdk/utils/pyrepr.h"
#include "tavixsdk/vistane/experimental/np_compat.h"

namespace tavixsdk::tavixInfer {

using vistane::experimental::floorDiv;
using vistane::experimental::linspace;

namespace {

using utils::Value;

Number numberOf(const Value& v, const char* field) {
  return utils::exactNumberOf(v, utils::gotType(std::string(field) + " must be a number"));
}


}  // namespace

cv::Matx33d rotate_matrix_around_point(double x, double y, double theta_deg) {
  return vistane::experimental::rotationAbout(x, y, theta_deg);
}

cv::Mat rotate_around_point(const cv::Mat& points, double x, double y, double theta_deg) {
  return vistane::experimental::transformPoints(points,
                                                rotate_matrix_around_point(x, y, theta_deg));
}

// The integer fields use plain equality, while the five Number fields go through
// Number::sameValue, which alone decides when two of them count as equal.
bool operator==(const MarkerConfig& a, const MarkerConfig& b) {
  const auto same = [](const Number& x, const Number& y) { return Number::sameValue(x, y); };
  return a.x0 == b.x0 && a.y0 == b.y0 && same(a.dx, b.dx) && same(a.dy, b.dy) &&
         same(a.theta, b.theta) && a.ncol == b.ncol && a.nrow == b.nrow && a.width == b.width &&
         a.height == b.height && same(a.lower_threshold, b.lower_threshold) &&
         same(a.min_area, b.min_area);
}

// Works in two passes: unknown keys are refused first, then the keys present are copied over a
// default-constructed config. A missing key is no error and leaves that field's default.
MarkerConfig MarkerConfig::fromDict(const Value& mapping) {
  static constexpr const char* kFields[] = {"x0",      "y0",   "dx",    "dy",     "theta",
                                            "ncol",    "nrow", "width", "height", "lower_threshold",
                                            "min_area"};
  const utils::ValueDict& fields = mapping.asDict();
  for (const auto& [key, value] : fields) {
    // The isStr test comes first, so asStr runs only on string keys.
    if (!key.isStr() || std::find_if(std::begin(kFields), std::end(kFields), [&](const char* f) {
                          return key.asStr() == f;
                        }) == std::end(kFields)) {
      throw std::invalid_argument(
          "MarkerConfig.__init__() got an unexpected keyword argument " +
          (key.isStr() ? utils::pyRepr(key) : std::string("(keywords must be strings)")));
    }
  }
  MarkerConfig m;
  const auto checked = [&](const char* name, int& field) {
    if (const Value* v = fields.find(Value(name))) {
      field = utils::intOf(*v, utils::gotType(std::string("Expected ") + name + " to be an int"));
    }
  };
  checked("x0", m.x0);
  checked("y0", m.y0);
  checked("ncol", m.ncol);
  checked("nrow", m.nrow);
  checked("width", m.width);
  checked("height", m.height);
  const auto numeric = [&](const char* name, Number& field) {
    if (const Value* v = fields.find(Value(name))) field = numberOf(*v, name);
  };
  numeric("dx", m.dx);
  numeric("dy", m.dy);
  numeric("theta", m.theta);
  numeric("lower_threshold", m.lower_threshold);
  numeric("min_area", m.min_area);
  // Runs once all fields are in, since the limits of ncol and nrow depend on width and height. The
  // order of keys in the mapping therefore has no effect, and a given ncol is also checked against
  // a defaulted width.
  m.checkRanges();
  return m;
}

// Returns nothing, so a bad value can only be reported by an exception from the helpers.
void MarkerConfig::checkRanges() const {
  for (const auto& [name, value] : {std::pair{"dx", &dx}, {"dy", &dy}, {"theta", &theta},
                                    {"lower_threshold", &lower_threshold},
                                    {"min_area", &min_area}}) {
    // Only finiteness is required here: a zero or negative dx or dy passes.
    utils::requireFinite(utils::toDouble(*value), std::string("MarkerConfig ") + name);
  }
  // Width and height are checked before they serve as upper bounds below; being at least 1, they
  // never leave the range 1..width or 1..height empty.
  utils::requireRange(width, 1, utils::kMaxFrameSide, "MarkerConfig width");
  utils::requireRange(height, 1, utils::kMaxFrameSide, "MarkerConfig height");
  // The marker grid lies in the frame: no more markers than pixels.
  utils::requireRange(ncol, 1, width, "MarkerConfig ncol");
  utils::requireRange(nrow, 1, height, "MarkerConfig nrow");
  utils::requireRange(x0, -utils::kMaxFrameSide, utils::kMaxFrameSide, "MarkerConfig x0");
  utils::requireRange(y0, -utils::kMaxFrameSide, utils::kMaxFrameSide, "MarkerConfig y0");
}

Value MarkerConfig::toDict() const {
  return Value::dict({{"x0", x0},
                      {"y0", y0},
                      {"dx", utils::toValue(dx)},
                      {"dy", utils::toValue(dy)},
                      {"theta", utils::toValue(theta)},
                      {"ncol", ncol},
                      {"nrow", nrow},
                      {"width", width},
                      {"height", height},
                      {"lower_threshold", utils::toValue(lower_threshold)},
                      {"min_area", utils::toValue(min_area)}});
}

// Padding adds padx columns on both sides and pady rows above and below, at the same spacing. With
// x0 = 10, dx = 5, ncol = 3 and padx = 1, the columns run from 5 to 25 in 5 points: 5, 10, 15, 20,
// 25.
cv::Mat MarkerConfig::get_grid(int padx, int pady) const {
  const std::vector<double> xs =
      linspace(x0 - padx * dx, x0 + (ncol - 1 + padx) * dx, ncol + 2L * padx);
  const std::vector<double> ys =
      linspace(y0 - pady * dy, y0 + (nrow - 1 + pady) * dy, nrow + 2L * pady);
  // Rows follow y and columns follow x. The third channel is the homogeneous 1, which lets a 3 x 3
  // matrix apply the translation part of a rotation about a point.
  cv::Mat lattice(static_cast<int>(ys.size()), static_cast<int>(xs.size()), CV_64FC3);
  for (int i = 0; i < lattice.rows; ++i)
    for (int j = 0; j < lattice.cols; ++j) lattice.at<cv::Vec3d>(i, j) = {xs[j], ys[i], 1.0};
  if (lattice.empty()) return lattice;
  // The pivot is the frame's centre, not the grid's, and is floored to a whole pixel: a width of
  // 241 gives 120.
  return rotate_around_point(lattice, static_cast<double>(floorDiv(width, 2)),
                             static_cast<double>(floorDiv(height, 2)), theta);
}

// One row per neighbour offset, in the order +x, -x, +y, -y of the unrotated grid, each turned by
// theta. These are differences between points, so no pivot enters. With dx = 5, dy = 4 and theta =
// 90 the rows are (0, 5), (0, -5), (-4, 0), (4, 0), up to rounding.
cv::Mat MarkerConfig::get_direct() const {
  const double t = theta * std::numbers::pi / 180.0;
  const double c = std::cos(t), s = std::sin(t);
  return (cv::Mat_<double>(4, 2) << dx * c, dx * s,  //
          -dx * c, -dx * s,                          //
          -dy * s, dy * c,                           //
          dy * s, -dy * c);
}

namespace {

int intFrom(const utils::FlashNumber& v) {
  return vistane::experimental::truncChecked<int>(utils::toDouble(v));
}

}  // namespace

void MarkerConfig::read_flash(const std::optional<std::string>& serial_number,
                              std::optional<long> device_number) {
  // A temporary returned by session() lives until this full expression ends, so it lasts for the
  // whole read.
  read_flash(serial_number, device_number, *utils::sharedFlash().session());
}

void MarkerConfig::read_flash(const std::optional<std::string>& serial_number,
                              std::optional<long> device_number, utils::TavixFlashManager& flash) {
  const auto record = flash.readMarkerConfigCompat(serial_number, device_number);
  // Thrown before the assignment below, so the config keeps its values when there is no record.
  if (!record) throw std::runtime_error("No marker record in the flash");
  *this = detail::markerFromFlash(*this, *record);
}

MarkerConfig detail::markerFromFlash(MarkerConfig read, const utils::FlashDict& record) {
  // Into a copy, checked, then taken whole: an erased record (all 0xFF: -1s
  // and NaN) or a damaged one is refused, not applied.
  read.dx = record.at("dx");
  read.dy = record.at("dy");
  read.theta = record.at("theta");
  read.x0 = intFrom(record.at("x0"));
  read.y0 = intFrom(record.at("y0"));
  read.ncol = intFrom(record.at("ncol"));
  read.nrow = intFrom(record.at("nrow"));
  read.height = intFrom(record.at("height"));
  read.width = intFrom(record.at("width"));
  read.lower_threshold = record.at("lower_threshold");
  read.min_area = record.at("min_area");
  // An erased record already fails on dx, as NaN is not finite; a width of -1 would fail the lower
  // bound of 1.
  read.checkRanges();
  return read;
}

bool MarkerConfig::write_flash(std::optional<long> device_number) const {
  return write_flash(device_number, *utils::sharedFlash().session());
}

bool MarkerConfig::write_flash(std::optional<long> device_number,
                               utils::TavixFlashManager& flash) const {
  // The result of the save is passed on unchanged, so the caller has to look at it.
  return flash.saveMarkerConfig(device_number, detail::markerFlashValues(*this));
}

// The array is built on the first call and lives until the program ends, so callers may keep the
// reference. Its order is the one print_fields prints in.
const std::array<std::string_view, 11>& MarkerConfigFlash::fields() {
  static const std::array<std::string_view, 11> names = {
      "x0",      "y0", "dx", "dy", "theta", "ncol", "nrow", "width", "height", "lower_threshold",
      "min_area"};
  return names;
}

// Unlike in MarkerConfig, lower_threshold and min_area are printed as integers here; only dx, dy
// and theta go through the float format.
void MarkerConfigFlash::print_fields() const {
  const auto integer = [](std::string_view name, std::int32_t v) {
    utils::printLine(std::string(name) + ": " + std::to_string(v));
  };
  const auto real = [](std::string_view name, float v) {
    utils::printLine(std::string(name) + ": " + utils::floatRepr(v));
  };
  integer("x0", x0);
  integer("y0", y0);
  real("dx", dx);
  real("dy", dy);
  real("theta", theta);
  integer("ncol", ncol);
  integer("nrow", nrow);
  integer("width", width);
  integer("height", height);
  integer("lower_threshold", lower_threshold);
  integer("min_area", min_area);
}

namespace detail {

// The counterpart of markerFromFlash: both must use the same eleven keys. Integer fields are
// widened to 64 bits, and the Number fields are handed over without a conversion to double.
utils::FlashDict markerFlashValues(const MarkerConfig& config) {
  return {{"x0", std::int64_t{config.x0}},
          {"y0", std::int64_t{config.y0}},
          {"dx", config.dx},
          {"dy", config.dy},
          {"theta", config.theta},
          {"ncol", std::int64_t{config.ncol}},
          {"nrow", std::int64_t{config.nrow}},
          {"width", std::int64_t{config.width}},
          {"height", std::int64_t{config.height}},
          {"lower_threshold", config.lower_threshold},
          {"min_area", config.min_area}};
}

}  // namespace detail

}  // namespace tavixsdk::tavixInfer
