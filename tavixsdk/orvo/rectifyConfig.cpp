/*
 * Carries a rectification record between mappings, the sensor's flash and the point grid the
 * rectifier works from. fromDict, read_config and read_flash convert their input and put the
 * result through checkRanges before they return. get_grid derives its grid on demand by rotating,
 * shifting, scaling and transposing base_grid, and leaves the record alone. base_grid keeps one
 * matrix row per grid column throughout, which is why get_grid transposes and the flash conversion
 * swaps rows and cols. The two detail functions hold the flash conversions, apart from the calls
 * to the manager.
 */
#include "tavixsdk/orvo/rectifyConfig.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "tavixsdk/orvo/detail/rectifyFlash.h"
#include "tavixsdk/utils/flashRW.h"
#include "tavixsdk/utils/number.h"
#include "tavixsdk/utils/pyrepr.h"

namespace tavixsdk::orvo {

using vistane::experimental::pointArity;
using vistane::experimental::shapeText;
using vistane::experimental::transformPoints;
using vistane::experimental::truncChecked;

namespace {

// The fixed point of the record's rotation and scale, in camera pixels.
constexpr double kCentreX = 200.0;
// The centre equals half the default frame (400 / 2, 700 / 2) but does not follow a record's own
// width and height.
constexpr double kCentreY = 350.0;

// Stored column by column: row c holds the 12 points of grid column c.
// clang-format off
constexpr double kBaseGrid[7][12][2] = {
    {{126.298, 146.471}, {152.262, 119.215}, {183.236, 106.345}, {210.798, 99.25},
     {238.29, 93.153}, {263.787, 86.916}, {298.751, 74.325}, {341.695, 62.291},
     {394.824, 47.962}, {465.979, 33.891}, {539.708, 26.015}, {617.078, 23.406}},
    {{125.691, 169.484}, {150.17, 149.142}, {179.936, 139.195}, {209.284, 135.232},
     {235.639, 131.06}, {263.99, 127.028}, {297.677, 118.357}, {340.342, 110.313},
     {396.184, 100.184}, {464.646, 95.95}, {545.498, 86.567}, {628.714, 86.371}},
    {{124.017, 193.426}, {147.728, 184.057}, {179.141, 179.237}, {207.282, 178.197},
     {235.493, 176.16}, {262.776, 173.056}, {296.184, 168.375}, {339.498, 165.389},
     {397.914, 161.454}, {466.167, 160.212}, {549.523, 158.021}, {632.74, 157.826}},
    {{122.134, 220.36}, {148.21, 220.179}, {177.348, 219.209}, {206.347, 220.234},
     {232.424, 220.053}, {259.428, 220.939}, {295.549, 220.457}, {339.582, 221.531},
     {395.724, 221.447}, {465.623, 225.333}, {546.635, 227.99}, {632.705, 229.999}},
    {{122.454, 244.441}, {146.766, 255.163}, {176.623, 258.253}, {205.204, 265.264},
     {232.277, 265.152}, {259.142, 268.033}, {293.987, 271.473}, {338.528, 279.599},
     {395.25, 285.571}, {464.87, 293.446}, {544.536, 301.022}, {632.6, 303.17}},
    {{121.848, 267.455}, {148.454, 288.362}, {176.756, 299.363}, {205.406, 305.376},
     {230.345, 307.12}, {256.791, 315.986}, {292.285, 324.483}, {337.545, 336.67},
     {393.848, 348.626}, {462.122, 361.42}, {540.581, 371.919}, {625.374, 377.848}},
    {{120.174, 291.396}, {146.94, 324.344}, {175.96, 339.405}, {202.616, 345.279},
     {227.206, 352.01}, {253.512, 362.872}, {289.794, 374.431}, {330.576, 393.322},
     {389.523, 410.475}, {454.386, 429.045}, {532.914, 438.546}, {609.587, 445.913}},
};
// clang-format on

using utils::Value;

using utils::isPyFloat;
using utils::isPyInt;
using utils::pyInt;

// `type` brings its own article, as in "an float" or "a list", so callers decide that part of the
// message.
[[noreturn]] void expected(const char* field, const char* type, const Value& v) {
  throw std::invalid_argument(std::string("Expected ") + field + " to be " + type + ", got " +
                              v.typeName());
}

// Serves read_config, which asks for a number where fromDict insists on a float.
double number(const Value& v, const char* field) {
  return utils::numberOf(v, utils::gotType(std::string(field) + " must be a number"));
}

// A value the record holds as an int: ints, and floats without a fraction.
int wholeNumber(const Value& v, const char* field) {
  // 400.0 passes as 400. A number with a fraction, such as 400.5, is told to be an int, while a
  // value of another kind is told that it must be a number.
  const std::string name = field;
  return utils::intOf(
      v,
      [&](const Value& bad) {
        return (utils::isPyNumber(bad) ? "Expected " + name + " to be an int" : name + " must be a number") +
               ", got " + bad.typeName();
      },
      {.whole_reals = true});
}

cv::Mat baseGrid(const Value& v) {
  return utils::gridOf(v, [](const Value&) {
    return std::string("base_grid must be a rows x cols x 2 grid of numbers");
  });
}

std::vector<int> intList(const Value& v, const char* field) {
  // The length is not limited here or in checkRanges; rectifyFlashData is where more than four
  // entries are refused.
  const auto wrong = utils::gotType(std::string(field) + " entries must be ints");
  std::vector<int> out;
  for (const Value& item : v.items()) out.push_back(utils::intOf(item, wrong));
  return out;
}

}  // namespace

cv::Matx33d rotate_matrix_around_point(double x, double y, double theta_deg) {
  return vistane::experimental::rotationAbout(x, y, theta_deg);
}

cv::Mat rotate_around_point(const cv::Mat& points, double x, double y, double theta_deg) {
  return transformPoints(points, rotate_matrix_around_point(x, y, theta_deg));
}

cv::Mat scale_around_point(const cv::Mat& points, double x, double y, double scale) {
  // The offset x - scale * x keeps the centre still: about x = 200 with scale 2 it is -200, so 200
  // maps to 400 - 200 = 200 and 210 maps to 220.
  const cv::Matx33d m(scale, 0, x - scale * x,  //
                      0, scale, y - scale * y,  //
                      0, 0, 1);
  return transformPoints(points, m);
}

cv::Mat rot_trans_grid(const cv::Mat& grid, double angle, double x, double y) {
  const cv::Mat copy = vistane::experimental::toPointGrid(grid, CV_32F);
  // Both size tests must come before points [3, 5] and [3, 6] are read, because at() checks its
  // indices only in debug builds. The conversion above makes the Vec2f reads valid whatever depth
  // the caller's grid has.
  if (copy.rows < 4) {
    throw std::out_of_range(
        fmt::format("index 3 is out of bounds for axis 0 with size {}", copy.rows));
  }
  if (copy.cols < 7) {
    throw std::out_of_range(
        fmt::format("index 6 is out of bounds for axis 1 with size {}", copy.cols));
  }
  const cv::Vec2f a = copy.at<cv::Vec2f>(3, 5), b = copy.at<cv::Vec2f>(3, 6);
  // The shift moves the pivot, not the points. With points (10, 20) and (14, 20) and a shift of
  // (1, 0) the pivot is (13, 20); a turn of 90 degrees then takes (14, 20) to (13, 21).
  const double px = (double(a[0]) + double(b[0])) / 2.0 + x;
  const double py = (double(a[1]) + double(b[1])) / 2.0 + y;
  const double theta = angle * std::numbers::pi / 180.0;
  const double c = std::cos(theta), s = std::sin(theta);
  cv::Mat result(copy.size(), CV_32FC2);
  for (int i = 0; i < copy.rows; ++i) {
    for (int j = 0; j < copy.cols; ++j) {
      const cv::Vec2f p = copy.at<cv::Vec2f>(i, j);
      // Offsets are taken in double and narrowed to float once, when the turned point is stored.
      const double dx = p[0] - px, dy = p[1] - py;
      result.at<cv::Vec2f>(i, j) = {static_cast<float>(c * dx - s * dy + px),
                                    static_cast<float>(s * dx + c * dy + py)};
    }
  }
  return result;
}

cv::Mat RectifyConfig::default_base_grid() {
  // The Mat constructor wants a non-const pointer, but the header is only read: clone() hands out
  // separate memory, so a caller that edits its grid never writes into the constant table.
  return cv::Mat(7, 12, CV_64FC2, const_cast<double*>(&kBaseGrid[0][0][0])).clone();
}

RectifyConfig RectifyConfig::fromDict(const Value& mapping) {
  RectifyConfig cfg;
  const utils::ValueDict& fields = mapping.asDict();
  // These names must match the keys toDict writes; otherwise the mapping of a valid record would
  // be refused here.
  static constexpr const char* kFields[] = {"width",   "height",    "rot",   "trans_x",
                                            "trans_y", "base_grid", "scale", "padding"};
  // Names are tested before values, so a misspelt field is reported even when another field also
  // has the wrong type.
  for (const auto& [key, value] : fields) {
    const bool known =
        key.isStr() && std::find_if(std::begin(kFields), std::end(kFields), [&](const char* f) {
                         return key.asStr() == f;
                       }) != std::end(kFields);
    if (!known) {
      throw std::invalid_argument(
          "RectifyConfig.__init__() got an unexpected keyword argument " +
          (key.isStr() ? utils::pyRepr(key) : std::string("(keywords must be strings)")));
    }
  }
  const auto get = [&](const char* name) { return fields.find(Value(name)); };
  // The checks, in their order; each field is taken only once it passed.
  if (const Value* v = get("scale"); v && !isPyFloat(*v)) expected("scale", "an float", *v);
  // The order decides which error a caller sees: with both trans_x and rot of the wrong type,
  // trans_x is named. width and height are tested later, by wholeNumber, so their errors come
  // after all of these.
  if (const Value* v = get("trans_x"); v && !isPyInt(*v)) expected("trans_x", "an int", *v);
  if (const Value* v = get("trans_y"); v && !isPyInt(*v)) expected("trans_y", "an int", *v);
  if (const Value* v = get("base_grid"); v && !v->isList() && !v->isArray()) {
    expected("base_grid", "an list", *v);
  }
  if (const Value* v = get("rot"); v && !isPyFloat(*v)) expected("rot", "an float", *v);
  if (const Value* v = get("padding"); v && !v->isList()) expected("padding", "a list", *v);

  if (const Value* v = get("width")) cfg.width = wholeNumber(*v, "width");
  if (const Value* v = get("height")) cfg.height = wholeNumber(*v, "height");
  if (const Value* v = get("rot")) cfg.rot = v->toDouble();
  if (const Value* v = get("trans_x")) cfg.trans_x = pyInt(*v);
  if (const Value* v = get("trans_y")) cfg.trans_y = pyInt(*v);
  if (const Value* v = get("base_grid")) {
    cfg.base_grid.mat() = baseGrid(*v);
  }
  if (const Value* v = get("scale")) cfg.scale = v->toDouble();
  if (const Value* v = get("padding")) cfg.padding = intList(*v, "padding");
  // Fields left at their defaults are checked too. A mapping with just width 8 and height 10
  // allows 80 points and is refused, because the built-in grid has 7 x 12 = 84.
  cfg.checkRanges();
  return cfg;
}

void RectifyConfig::checkRanges() const {
  utils::requireFinite(rot, "RectifyConfig rot");
  utils::requireFinite(scale, "RectifyConfig scale");
  // The frame size is checked before the grid, whose largest point count is computed from it.
  utils::requireRange(width, 1, utils::kMaxFrameSide, "RectifyConfig width");
  utils::requireRange(height, 1, utils::kMaxFrameSide, "RectifyConfig height");
  utils::requireRange(trans_x, -utils::kMaxFrameSide, utils::kMaxFrameSide, "RectifyConfig trans_x");
  utils::requireRange(trans_y, -utils::kMaxFrameSide, utils::kMaxFrameSide, "RectifyConfig trans_y");
  for (const int p : padding) {
    utils::requireRange(p, -utils::kMaxFrameSide, utils::kMaxFrameSide, "RectifyConfig padding");
  }
  const cv::Mat& grid = base_grid.mat();
  // The dimension test comes first because OpenCV sets rows and cols to -1 for a matrix of more
  // than two dimensions.
  if (grid.dims != 2 || grid.channels() != 2) {
    throw std::invalid_argument("RectifyConfig base_grid must be a grid of (x, y) points");
  }
  // Points in the frame: at least one, no more than the frame has pixels.
  utils::requireRange(grid.rows, 1, utils::kMaxFrameSide, "RectifyConfig base_grid rows");
  utils::requireRange(grid.cols, 1, utils::kMaxFrameSide, "RectifyConfig base_grid columns");
  // The cast widens width before the multiplication, so the product is formed in 64 bits. The
  // default frame allows 400 * 700 = 280000 points.
  utils::requireRange(static_cast<std::int64_t>(grid.total()), 1,
                      static_cast<std::int64_t>(width) * height, "RectifyConfig base_grid points");
  // Integer grids, such as those from the flash, skip this step: NaN and infinity exist only in
  // the floating-point depths.
  if (grid.depth() == CV_32F || grid.depth() == CV_64F) {
    cv::Mat values;
    grid.reshape(1).convertTo(values, CV_64F);
    if (!cv::checkRange(values)) {
      throw std::invalid_argument("RectifyConfig base_grid must hold finite numbers");
    }
  }
}

Value RectifyConfig::toDict() const {
  // padding is written as a list because fromDict accepts no other type for it.
  std::vector<Value> pad(padding.begin(), padding.end());
  return Value::dict({{"width", width},
                      {"height", height},
                      {"rot", rot},
                      {"trans_x", trans_x},
                      {"trans_y", trans_y},
                      {"base_grid", utils::gridToList(base_grid.mat())},
                      {"scale", scale},
                      {"padding", Value::list(std::move(pad))}});
}

void RectifyConfig::read_config(const Value& config_data) {
  const utils::ValueDict& d = config_data.asDict();
  // Field by field, in order (a failure keeps the fields before it); each
  // value is range-checked before it is taken.
  const Value& rot_value = d.at("rot");
  // Converted and tested in a local first, so a refused rotation leaves the old one in place. The
  // scale below is handled the same way.
  const double new_rot = number(rot_value, "rot");
  utils::requireFinite(new_rot, "RectifyConfig rot");
  rot = new_rot;
  trans_x = pyInt(d.at("trans_x"));
  trans_y = pyInt(d.at("trans_y"));
  const double new_scale = number(d.at("scale"), "scale");
  utils::requireFinite(new_scale, "RectifyConfig scale");
  scale = new_scale;
  const Value& pad = d.at("padding");
  // A tuple is accepted here as well, while fromDict takes only a list.
  if (!pad.isList() && !pad.isTuple()) {
    throw std::invalid_argument("padding must be a list, got " + pad.typeName());
  }
  padding = intList(pad, "padding");
  // The grid is tried on a copy, since checkRanges judges a whole record. If the grid is missing
  // or refused, base_grid stays as it was while the fields taken above keep their new values.
  // width and height are not read from the mapping, so the grid must fit the frame this record
  // already has.
  RectifyConfig next = *this;
  next.base_grid.mat() = baseGrid(d.at("base_grid"));
  next.checkRanges();
  *this = std::move(next);
}

cv::Mat RectifyConfig::get_grid() const {
  const cv::Mat& base = base_grid.mat();
  if (base.dims != 2) throw std::invalid_argument("axes don't match array");
  cv::Mat p = rotate_around_point(base, kCentreX, kCentreY, rot);
  // The rotation also accepts homogeneous (x, y, w) points, so a grid of those gets this far and
  // has to be stopped before it is read as Vec2d pairs.
  if (pointArity(p) != 2) {
    throw std::invalid_argument(fmt::format(
        "operands could not be broadcast together with shapes {} (2,) ", shapeText(p, ",")));
  }
  // forEach may run on several threads; the lambda is fit for that because each call writes only
  // its own point and reads only the two shifts. The Vec2d type relies on the rotation returning
  // 64-bit floats.
  p.forEach<cv::Vec2d>([this](cv::Vec2d& point, const int*) {
    point[0] += trans_y;
    point[1] += trans_x;
  });
  // Scaling comes after the shift and so enlarges it: with scale 2 and trans_y 3, the point (200,
  // 350) moves to (203, 350) and then to x = 2 * 203 - 200 = 206. Swapping the two steps would
  // give 203.
  p = scale_around_point(p, kCentreX, kCentreY, scale);
  cv::Mat rows_first;
  // The point at (c, r) moves to (r, c), which turns the built-in 7 x 12 storage into 12 rows of 7
  // points.
  cv::transpose(p, rows_first);
  return rows_first;
}

void RectifyConfig::read_flash(const std::optional<std::string>& serial_number,
                               std::optional<long> device_number) {
  // A temporary returned by session() lives until the end of this full expression, and so for the
  // whole nested read.
  read_flash(serial_number, device_number, *utils::sharedFlash().session());
}

void RectifyConfig::read_flash(const std::optional<std::string>& serial_number,
                               std::optional<long> device_number,
                               utils::TavixFlashManager& flash) {
  const auto record = flash.readRectifyConfigCompat(serial_number, device_number);
  // The conversion below gets a copy of this record, and its result is assigned only after it
  // returns, so a missing or refused flash record changes nothing. width and height come through
  // from that copy.
  if (!record) throw std::runtime_error("No rectification record in the flash");
  *this = detail::rectifyFromFlash(*this, *record);
}

namespace detail {

RectifyConfig rectifyFromFlash(RectifyConfig base, const utils::RectifyFlashDict& record) {
  // The record's grid is a view of the reader's buffer, which the next flash
  // read overwrites: keep a copy, shaped cols x rows points. Into a copy,
  // checked, then taken whole.
  const cv::Mat& view = record.base_grid;
  cv::Mat grid(view.size[0], view.size[1], CV_32SC2);
  // total() counts the view's elements, so the view must be continuous, with single integers and a
  // last dimension of 2, to fill the grid exactly: 7 x 12 x 2 = 168 integers for 7 x 12 points.
  std::copy_n(view.ptr<std::int32_t>(), view.total(), grid.ptr<std::int32_t>());
  base.rot = record.rot;
  base.trans_x = truncChecked<int>(record.trans_x);
  base.trans_y = truncChecked<int>(record.trans_y);
  base.scale = record.scale;
  base.padding.assign(record.padding.begin(), record.padding.end());
  base.base_grid.mat() = grid;
  // The flash grid is measured against the width and height `base` came with, since the record
  // supplies neither here.
  base.checkRanges();
  return base;
}

utils::RectifyFlashData rectifyFlashData(const RectifyConfig& config) {
  const cv::Mat& base = config.base_grid.mat();
  if (base.dims != 2 || base.channels() != 2) {
    throw std::invalid_argument("base_grid must be a cols x rows x 2 array of points");
  }
  if (config.padding.size() > 4) {
    throw std::invalid_argument("padding holds more than four entries");
  }
  utils::RectifyFlashData data;
  data.rot = config.rot;
  data.trans_x = config.trans_x;
  data.trans_y = config.trans_y;
  data.scale = config.scale;
  data.padding.assign(config.padding.begin(), config.padding.end());
  // Padding of {10, 20} becomes {10, 20, 0, 0}. The size test above matters here, because resize
  // would otherwise drop extra entries silently.
  data.padding.resize(4, 0);
  // Matrix rows are grid columns, so the built-in 7 x 12 matrix is sent as cols = 7 and rows = 12.
  data.cols = base.rows;
  data.rows = base.cols;
  cv::Mat values;
  // Going through double lets integer and floating-point grids share the loop below; every 32-bit
  // integer is exact in a double.
  base.convertTo(values, CV_64FC2);
  data.base_grid.reserve(values.total() * 2);
  for (int c = 0; c < values.rows; ++c) {
    for (int r = 0; r < values.cols; ++r) {
      const cv::Vec2d p = values.at<cv::Vec2d>(c, r);
      // Values go out column by column, x before y, the layout rectifyFromFlash copies back.
      // Fractions are dropped: the built-in point (126.298, 146.471) is stored as (126, 146).
      data.base_grid.push_back(truncChecked<std::int32_t>(p[0]));
      data.base_grid.push_back(truncChecked<std::int32_t>(p[1]));
    }
  }
  return data;
}

}  // namespace detail

bool RectifyConfig::write_flash(std::optional<long> device_number) const {
  return write_flash(device_number, *utils::sharedFlash().session());
}

bool RectifyConfig::write_flash(std::optional<long> device_number,
                                utils::TavixFlashManager& flash) const {
  return flash.saveRectifyConfig(device_number, detail::rectifyFlashData(*this));
}

}  // namespace tavixsdk::orvo
