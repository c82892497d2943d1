/*
 * Turns a marker grid measured in source pixels into dense remap tables, applies those tables to
 * images, and computes scaled differences and repeated blurs. Building a table runs in two steps,
 * a plan that checks every setting and a fill that computes the field; Rectify runs the plan when
 * settings change and the fill on first use, while Rectify2 does both at once and can add inverse
 * tables. Tables and difference settings are published whole through snapshots, so image calls
 * work from one loaded generation, while mutexes serialise the setters. A setter that throws
 * leaves the earlier generation in place.
 */
#include "tavixsdk/orvo/transforms.h"

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "tavixsdk/vistane/experimental/kernels.h"
#include "tavixsdk/vistane/experimental/np_compat.h"

namespace tavixsdk::orvo {

using vistane::experimental::linspace_f32;
using vistane::experimental::shapeText;
using vistane::experimental::toPointGrid;

namespace {

// Bounds of the regular grid and the field size of one builder call.
struct Layout {
  int nrow, ncol;
  double x_min, x_max, y_min, y_max;
  int width, height;  // of the field: the down-sampled size, truncated
};

// Two rows and two columns are the least that form one cell; with a single one, the later
// divisions by ncol - 1 or nrow - 1 would be by zero. A negative rate passes this check.
void checkGridAndRate(const cv::Mat& grid, double k) {
  if (grid.rows < 2 || grid.cols < 2) {
    throw std::invalid_argument("the marker grid needs at least 2 rows and 2 columns");
  }
  if (k == 0.0) throw std::invalid_argument("the down-sampling rate must not be zero");
}

int truncSize(double v) { return vistane::experimental::truncSaturate<int>(v); }

MarkerRemap splitField(const cv::Mat& field, std::vector<float> x_list, std::vector<float> y_list) {
  MarkerRemap out;
  out.mapx.create(field.size(), CV_32F);
  out.mapy.create(field.size(), CV_32F);
  // These headers share the buffers created above. cv::split keeps them because size and type
  // already match; with a mismatch it would allocate new buffers for the array and leave out.mapx
  // and out.mapy unwritten.
  cv::Mat maps[] = {out.mapx, out.mapy};
  cv::split(field, maps);
  out.x_list = std::move(x_list);
  out.y_list = std::move(y_list);
  return out;
}

// Columns follow xs and rows follow ys, so xs = {0, 10, 20} and ys = {0, 5} give a 2 x 3 grid
// whose entry (1, 2) is (20, 5).
cv::Mat dstGrid(const std::vector<float>& xs, const std::vector<float>& ys) {
  cv::Mat grid(static_cast<int>(ys.size()), static_cast<int>(xs.size()), CV_32FC2);
  for (int i = 0; i < grid.rows; ++i)
    for (int j = 0; j < grid.cols; ++j) grid.at<cv::Vec2f>(i, j) = {xs[j], ys[i]};
  return grid;
}

// Flat row-major index of the grid point nearest to `pos`; the first wins
// among equals.
int nearestPoint(const cv::Mat& grid, cv::Point2d pos) {
  int best = 0;
  double best_d = std::numeric_limits<double>::infinity();
  for (int i = 0; i < grid.rows; ++i) {
    for (int j = 0; j < grid.cols; ++j) {
      const cv::Vec2f p = grid.at<cv::Vec2f>(i, j);
      const double dx = p[0] - pos.x, dy = p[1] - pos.y;
      const double d = dx * dx + dy * dy;
      // The strict comparison keeps the first of equal distances. A NaN distance compares false
      // and is skipped, so a grid of nothing but NaN points yields index 0.
      if (d < best_d) {
        best_d = d;
        // In a grid of 3 columns, row 1 and column 2 give 1 * 3 + 2 = 5; callers undo this by
        // dividing by the column count.
        best = i * grid.cols + j;
      }
    }
  }
  return best;
}

// A new generation of tables from a builder's result.
std::shared_ptr<RectifyTables> tablesOf(MarkerRemap&& remap) {
  auto tables = std::make_shared<RectifyTables>();
  // Must come before the moves below, which empty the two lists it reads.
  tables->dst_grid = dstGrid(remap.x_list, remap.y_list);
  tables->mapx = std::move(remap.mapx);
  tables->mapy = std::move(remap.mapy);
  tables->x_list = std::move(remap.x_list);
  tables->y_list = std::move(remap.y_list);
  return tables;
}

// The result takes its size from the maps and its type from `img`. Positions outside `img` are
// filled with `border`.
cv::Mat remapped(const cv::Mat& img, const cv::Mat& mapx, const cv::Mat& mapy,
                 const cv::Scalar& border) {
  cv::Mat out;
  cv::remap(img, out, mapx, mapy, cv::INTER_LINEAR, cv::BORDER_CONSTANT, border);
  return out;
}

// What the marker-grid builder works from, every argument checked: a plan
// that passes makes a field, so a caller can check settings now and fill the
// field later.
struct MarkerPlan {
  // May share its pixels with the caller's matrix, so a plan has to be filled before that matrix
  // changes.
  cv::Mat grid;  // two channels, in the caller's element type
  std::vector<float> x_list, y_list;
  double x_interval, y_interval;
  cv::Size field;
};

// With w = 640, k = 2, three columns and no padding, ws is 320, the lattice runs from 0 to 319,
// x_interval is 159.5 and x_list is {0, 159.5, 319}.
MarkerPlan planMarkerRemap(const cv::Mat& marker_grids, double w, double h, double k, const Pad& pad) {
  MarkerPlan plan;
  // A two-channel grid goes to the kernel in its own element type.
  plan.grid = marker_grids.dims == 2 && marker_grids.channels() == 2
                  ? marker_grids
                  : toPointGrid(marker_grids, CV_64F);
  checkGridAndRate(plan.grid, k);
  const int nrow = plan.grid.rows, ncol = plan.grid.cols;
  const double ws = w / k, hs = h / k;
  // Cells across per cell down; the cast keeps the fraction, so 4 columns by 3 rows give 1.5 and
  // not 1. It scales the vertical margins: at ratio 2 and k = 1, a top margin of 10 puts y_min at
  // -5.
  const double ratio = static_cast<double>(ncol - 1) / (nrow - 1);
  const double x_min = -pad[2] / k;
  // The lattice ends on the last pixel's coordinate, ws - 1, before the margin is added. Margins
  // are given at full resolution, hence their division by k.
  const double x_max = ws - 1 + pad[3] / k;
  const double y_min = -pad[0] / ratio / k;
  const double y_max = hs - 1 + pad[1] / ratio / k;
  plan.x_list = linspace_f32(x_min, x_max, ncol);
  plan.y_list = linspace_f32(y_min, y_max, nrow);
  plan.x_interval = (x_max - x_min) / (ncol - 1);
  plan.y_interval = (y_max - y_min) / (nrow - 1);
  // The kernel refuses these too, but only once the field is allocated.
  if (!std::isfinite(plan.x_interval) || !std::isfinite(plan.y_interval) || plan.x_interval == 0.0 ||
      plan.y_interval == 0.0) {
    throw std::invalid_argument("the lattice spacings must be finite and non-zero");
  }
  // cv::Size takes the width first. The fraction is dropped here but stays in the lattice bounds:
  // w = 641 with k = 2 gives a width of 320 while x_max is 319.5.
  plan.field = cv::Size(truncSize(ws), truncSize(hs));
  // A size of zero passes, since only negative sizes are refused.
  if (plan.field.width < 0 || plan.field.height < 0) {
    throw std::invalid_argument("the rectified size " + std::to_string(plan.field.width) + " x " +
                                std::to_string(plan.field.height) + " is negative");
  }
  return plan;
}

// Consumes the plan: the kernel reads the two lists first, then they are moved into the result.
MarkerRemap fillMarkerRemap(MarkerPlan&& plan) {
  cv::Mat field = cv::Mat::zeros(plan.field, CV_32FC2);
  vistane::experimental::cuda_interp(field, plan.grid, plan.x_list, plan.y_list, plan.x_interval,
                                     plan.y_interval);
  return splitField(field, std::move(plan.x_list), std::move(plan.y_list));
}

}  // namespace

MarkerRemap init_marker_based_rectify_ti(const cv::Mat& marker_grids, double w, double h,
                                         double down_sample_rate, const Pad& pad) {
  return fillMarkerRemap(planMarkerRemap(marker_grids, w, h, down_sample_rate, pad));
}

MarkerRemap init_marker_based_rectify_raw_py(const cv::Mat& marker_grids, double w, double h,
                                             double down_sample_rate, double pad) {
  // The loop below reads points as cv::Vec2d, and `at` does not convert, so the grid must be
  // 64-bit here whatever the caller passed.
  const cv::Mat grid = toPointGrid(marker_grids, CV_64F);
  const double k = down_sample_rate;
  checkGridAndRate(grid, k);
  const int nrow = grid.rows, ncol = grid.cols;
  const double ws = w / k, hs = h / k;
  // The aspect of the output image, not of the grid's cells as in planMarkerRemap, so the two
  // builders place the top and bottom lines differently for the same margin.
  const double ratio = ws / hs;
  const double x_min = -pad, x_max = ws - 1 + pad;
  const double y_min = -pad / ratio, y_max = hs - 1 + pad / ratio;
  std::vector<float> x_list = linspace_f32(x_min, x_max, ncol);
  std::vector<float> y_list = linspace_f32(y_min, y_max, nrow);
  const double x_interval = (x_max - x_min) / (ncol - 1);
  const double y_interval = (y_max - y_min) / (nrow - 1);
  // This overload takes rows first, so the height comes before the width, the reverse of cv::Size.
  cv::Mat field = cv::Mat::zeros(truncSize(hs), truncSize(ws), CV_32FC2);
  // The cell: truncated toward zero, clamped to the lattice's cells.
  const auto cellIndex = [](double quotient, int last) {
    // A pixel on the last lattice line needs the clamp: with x_list {0, 159.5, 319}, x = 319 gives
    // quotient 2, and cell 2 would read past the list. Clamped to cell 1, it gets u2 = 0 and takes
    // the right-hand points alone. Pixels outside the lattice, as with a negative margin, use the
    // nearest edge cell and extrapolate linearly.
    return std::clamp(vistane::experimental::truncSaturate<int>(quotient), 0, last);
  };
  for (int y = 0; y < field.rows; ++y) {
    for (int x = 0; x < field.cols; ++x) {
      const int i = cellIndex((x - x_min) / x_interval, ncol - 2);
      const int j = cellIndex((y - y_min) / y_interval, nrow - 2);
      const double x1 = x_list[i], x2 = x_list[i + 1], y1 = y_list[j], y2 = y_list[j + 1];
      // Distances to the cell's four sides. Each corner is weighted by the distances to the
      // opposite sides, so a pixel a quarter of the way across the cell takes 0.75 from the left
      // points and 0.25 from the right ones.
      const double u1 = x - x1, u2 = x2 - x, v1 = y - y1, v2 = y2 - y;
      const cv::Vec2d p11 = grid.at<cv::Vec2d>(j, i), p12 = grid.at<cv::Vec2d>(j, i + 1);
      const cv::Vec2d p21 = grid.at<cv::Vec2d>(j + 1, i), p22 = grid.at<cv::Vec2d>(j + 1, i + 1);
      for (int ch = 0; ch < 2; ++ch) {
        field.at<cv::Vec2f>(y, x)[ch] = static_cast<float>(
            (p11[ch] * u2 * v2 + p12[ch] * u1 * v2 + p21[ch] * u2 * v1 + p22[ch] * u1 * v1) /
            ((x2 - x1) * (y2 - y1)));
      }
    }
  }
  return splitField(field, std::move(x_list), std::move(y_list));
}

// The last points lie on the width and height themselves, not on the last pixel: 3 x 3 over 640 x
// 480 gives x = 0, 320, 640 and y = 0, 240, 480.
cv::Mat get_regular_grid(int row, int col, cv::Size imgsz) {
  const std::vector<float> xs = linspace_f32(0, imgsz.width, col);
  const std::vector<float> ys = linspace_f32(0, imgsz.height, row);
  return dstGrid(xs, ys);
}

// --- Rectify -------------------------------------------------------------------

Rectify::Rectify(int nrow, int ncol, cv::Size img_sz, const RectifyOptions& options)
    : nrow_(nrow),
      ncol_(ncol),
      downsample_(options.downsample),
      border_value_(options.border_value),
      img_sz_(img_sz),
      src_grid_(options.src_grid ? toPointGrid(*options.src_grid, CV_32F)
                                 : get_regular_grid(nrow, ncol, img_sz)),
      pad_(options.pad) {
  set();
}

// Called without arguments, as the constructor does, it checks the current settings again and
// drops the built tables. A grid that cannot be converted throws before anything is assigned.
void Rectify::set(const RectifySetArgs& args) {
  std::scoped_lock lock(settings_mutex_);
  rebuild(args.img_sz.value_or(img_sz_),
          args.src_grid ? toPointGrid(*args.src_grid, CV_32F) : src_grid_, args.pad.value_or(pad_));
}

void Rectify::rebuild(cv::Size img_sz, cv::Mat src_grid, Pad pad) {
  // Checked now, built at the first call that reads them: a camera whose
  // settings are replaced before its first frame, or whose frames arrive
  // rectified, builds no tables it never uses. A setting that fails leaves
  // the settings and the tables they belong to as they were.
  planMarkerRemap(src_grid, img_sz.width, img_sz.height, downsample_, pad);
  img_sz_ = img_sz;
  src_grid_ = std::move(src_grid);
  pad_ = pad;
  // Drops this object's reference alone; a call still remapping with the earlier tables keeps them
  // alive through its own pointer.
  tables_.store(nullptr);
}

std::shared_ptr<const RectifyTables> Rectify::tables() const {
  // The usual path for a frame: once the tables exist, no settings lock is taken.
  if (auto current = tables_.load()) return current;
  // Held through the build and the store. Otherwise a concurrent set could clear the tables and
  // this thread then publish ones made from the replaced settings.
  std::scoped_lock lock(settings_mutex_);
  if (auto current = tables_.load()) return current;  // another thread built them meanwhile
  std::shared_ptr<const RectifyTables> built = tablesOf(fillMarkerRemap(
      planMarkerRemap(src_grid_, img_sz_.width, img_sz_.height, downsample_, pad_)));
  tables_.store(built);
  return built;
}

void Rectify::set_point(cv::Point2d pos) {
  std::scoped_lock lock(settings_mutex_);
  // Edits a copy, because rebuild may refuse the moved point and src_grid_ must then still hold
  // the earlier grid.
  cv::Mat grid = src_grid_.clone();
  const int index = nearestPoint(grid, pos);
  const int row = index / ncol_, col = index % ncol_;
  // A grid whose column count differs from ncol could address a point
  // outside it; such a point is not written.
  if (row < grid.rows && col < grid.cols) {
    grid.at<cv::Vec2f>(row, col) = {static_cast<float>(pos.x), static_cast<float>(pos.y)};
  }
  rebuild(img_sz_, std::move(grid), pad_);
}

cv::Mat Rectify::operator()(const cv::Mat& img) const {
  // One local pointer supplies both maps, so they belong to the same generation and outlive a set
  // that runs during the remap.
  const auto t = tables();
  return remapped(img, t->mapx, t->mapy, border_value_);
}

cv::Size Rectify::img_sz() const {
  std::scoped_lock lock(settings_mutex_);
  return img_sz_;
}

cv::Mat Rectify::src_grid() const {
  std::scoped_lock lock(settings_mutex_);
  // A plain cv::Mat copy would share pixels and let the caller alter the grid without the lock or
  // a rebuild.
  return src_grid_.clone();
}

Pad Rectify::pad() const {
  std::scoped_lock lock(settings_mutex_);
  return pad_;
}

// --- Rectify2 ------------------------------------------------------------------

Rectify2::Rectify2(cv::Size src_size, const cv::Mat& src_grid, cv::Size dst_size,
                   const Rectify2Options& options)
    : src_size_(src_size),
      dst_size_(dst_size),
      border_value_(options.border_value),
      is_inverse_(options.is_inverse),
      super_resolution_(options.super_resolution),
      src_grid_(toPointGrid(src_grid, CV_32F)),
      pad_(options.pad) {
  // Has to precede set(), because rebuild divides the source size by this value.
  if (super_resolution_ < 1) {
    throw std::invalid_argument("super_resolution must be a positive integer");
  }
  set();
}

void Rectify2::set(const std::optional<cv::Mat>& src_grid, const std::optional<Pad>& pad) {
  std::scoped_lock lock(settings_mutex_);
  rebuild(src_grid ? toPointGrid(*src_grid, CV_32F) : src_grid_, pad.value_or(pad_));
}

void Rectify2::rebuild(cv::Mat src_grid, Pad pad) {
  // Built aside, as Rectify::rebuild.
  auto tables =
      tablesOf(init_marker_based_rectify_ti(src_grid, dst_size_.width, dst_size_.height, 1, pad));
  // Without is_inverse_ the inverse maps stay empty, and operator() then does not read them.
  if (is_inverse_) {
    const float sr = static_cast<float>(super_resolution_);
    // Scales source positions down to the coarser scatter grid: at super_resolution 2, a 640 x 480
    // source has a 320 x 240 grid and source x = 100 becomes 50. The results are new matrices, so
    // the forward maps keep their full-size values.
    const cv::Mat fx = tables->mapx / sr, fy = tables->mapy / sr;
    const cv::Size scatter(src_size_.width / super_resolution_,
                           src_size_.height / super_resolution_);
    // -1 lies outside the destination image, so entries left at it come out in the border colour
    // when mapping back.
    cv::Mat ix(scatter, CV_32F, cv::Scalar(-1)), iy(scatter, CV_32F, cv::Scalar(-1));
    vistane::experimental::cuda_inverse_map(fx, fy, ix, iy);
    if (super_resolution_ != 1) {
      // Only the extent of the maps grows back to the source size; their values are destination
      // positions and need no scaling.
      cv::resize(ix, tables->imapx, src_size_, 0, 0, cv::INTER_LINEAR);
      cv::resize(iy, tables->imapy, src_size_, 0, 0, cv::INTER_LINEAR);
    } else {
      tables->imapx = ix;
      tables->imapy = iy;
    }
  }
  // Assigned once every table is built, so an exception from a builder leaves grid, margins and
  // published tables unchanged.
  src_grid_ = std::move(src_grid);
  pad_ = pad;
  tables_.store(std::move(tables));
}

void Rectify2::set_point(cv::Point2d pos) {
  std::scoped_lock lock(settings_mutex_);
  cv::Mat grid = src_grid_.clone();
  const int index = nearestPoint(grid, pos);
  grid.at<cv::Vec2f>(index / grid.cols, index % grid.cols) = {static_cast<float>(pos.x),
                                                              static_cast<float>(pos.y)};
  rebuild(std::move(grid), pad_);
}

cv::Mat Rectify2::operator()(const cv::Mat& img, const std::optional<cv::Scalar>& border_value,
                             bool inverse) const {
  const cv::Scalar border = border_value.value_or(border_value_);
  const auto t = tables();
  // `inverse` defaults to true, but an object built without is_inverse still maps forward.
  const bool backwards = is_inverse_ && inverse;
  const cv::Size expected = backwards ? dst_size_ : src_size_;
  cv::Mat input = img;
  // The maps hold pixel positions for exactly this input size, so another size must be resized
  // first. `input` still shares the caller's pixels here; because the sizes differ, cv::resize
  // allocates a new buffer and the caller's image is not overwritten.
  if (img.size() != expected) cv::resize(img, input, expected, 0, 0, cv::INTER_LINEAR);
  return backwards ? remapped(input, t->imapx, t->imapy, border)
                   : remapped(input, t->mapx, t->mapy, border);
}

cv::Mat Rectify2::src_grid() const {
  std::scoped_lock lock(settings_mutex_);
  return src_grid_.clone();
}

Pad Rectify2::pad() const {
  std::scoped_lock lock(settings_mutex_);
  return pad_;
}

// --- Diff and GaussianBlur ------------------------------------------------------

namespace {

std::shared_ptr<const cv::Mat> floatCopy(const cv::Mat& img) {
  auto ref = std::make_shared<cv::Mat>();
  // Writes to a new matrix even when `img` is already float, so later changes to the caller's
  // frame do not reach the reference.
  img.convertTo(*ref, CV_MAKETYPE(CV_32F, img.channels()));
  return ref;
}

// (value - ref) * scale + 110 in Calc, clipped to 0..255, fraction dropped.
template <typename In, typename Calc>
void diffSpan(const In* p, const float* r, std::uint8_t* o, int n, Calc s) {
  for (int k = 0; k < n; ++k) {
    // At scale 1.5, a value of 120 against a reference of 100 gives 20 * 1.5 + 110 = 140, and
    // equal values give 110.
    const Calc d = (static_cast<Calc>(p[k]) - static_cast<Calc>(r[k])) * s + Calc(110);
    // The range is tested before the cast, since converting an out-of-range float to an 8-bit
    // integer is undefined. The negated test also sends NaN to 0.
    o[k] = !(d > Calc(0)) ? 0 : d >= Calc(255) ? 255 : static_cast<std::uint8_t>(d);
  }
}

// The camera's case, 8-bit frames against a float reference, in vector
// registers: the same float operations in the same order, the clip by
// min/max, truncation by v_trunc and saturating packs.
void diffSpanU8(const std::uint8_t* p, const float* r, std::uint8_t* o, int n, float s) {
  // Counts the values already done and carries over to the scalar call at the end, which handles
  // the whole row when CV_SIMD is off.
  int k = 0;
#if CV_SIMD
  using namespace cv;
  const v_float32 vs = vx_setall_f32(s), v110 = vx_setall_f32(110.0f);
  const v_float32 lo = vx_setzero_f32(), hi = vx_setall_f32(255.0f);
  // One byte register widens to four float registers: with 128-bit registers, step is 16 and
  // quarter is 4, so the four parts start at offsets 0, 4, 8 and 12.
  const int step = v_uint8::nlanes, quarter = v_float32::nlanes;
  const auto one = [&](const v_uint32& u, int at) {
    // The conversion to float takes signed lanes; widened bytes are at most 255, so reinterpreting
    // them as signed keeps their value.
    const v_float32 d = (v_cvt_f32(v_reinterpret_as_s32(u)) - vx_load(r + at)) * vs + v110;
    return v_trunc(v_min(v_max(d, lo), hi));
  };
  for (; k + step <= n; k += step) {
    v_uint16 w0, w1;
    v_expand(vx_load(p + k), w0, w1);
    v_uint32 u0, u1, u2, u3;
    v_expand(w0, u0, u1);
    v_expand(w1, u2, u3);
    // Packing low parts before high parts restores the input order. The clip has already limited
    // the lanes to 0..255, so neither packing step changes a value.
    const v_uint16 lo16 = v_pack_u(one(u0, k), one(u1, k + quarter));
    const v_uint16 hi16 = v_pack_u(one(u2, k + 2 * quarter), one(u3, k + 3 * quarter));
    v_store(o + k, v_pack(lo16, hi16));
  }
  vx_cleanup();
#endif
  // The rest of the row: with n = 100 and a step of 16, the loop covers 96 values and leaves 4.
  diffSpan<std::uint8_t, float>(p + k, r + k, o + k, n - k, s);
}

template <typename In, typename Calc>
void diffRows(const cv::Mat& img, const cv::Mat& ref, double scale, cv::Mat& out) {
  const Calc s = static_cast<Calc>(scale);
  // Channels are handled as independent values, so a row of 640 three-channel pixels is 1920
  // values.
  const int values = img.cols * img.channels();
  // Each row writes its own part of `out`, so the stripes need no lock. The last argument suggests
  // one stripe per 32768 pixels: 640 x 480 gives about 9.4, and small images get 1.
  cv::parallel_for_(
      cv::Range(0, img.rows),
      [&](const cv::Range& rows) {
        for (int i = rows.start; i < rows.end; ++i) {
          if constexpr (std::is_same_v<In, std::uint8_t> && std::is_same_v<Calc, float>) {
            diffSpanU8(img.ptr<In>(i), ref.ptr<float>(i), out.ptr<std::uint8_t>(i), values, s);
          } else {
            diffSpan<In, Calc>(img.ptr<In>(i), ref.ptr<float>(i), out.ptr<std::uint8_t>(i), values,
                               s);
          }
        }
      },
      std::max(1.0, img.total() / 32768.0));
}

}  // namespace

Diff::Diff(const std::optional<cv::Mat>& ref_img, double scale) {
  // A state is stored even without a reference, which is why the other methods dereference
  // state_.load() unchecked.
  auto state = std::make_shared<State>();
  state->scale = scale;
  if (ref_img && !ref_img->empty()) state->ref = floatCopy(*ref_img);
  state_.store(std::move(state));
}

void Diff::set(const std::optional<cv::Mat>& ref_img, double scale) {
  std::shared_ptr<const cv::Mat> ref;
  // Converted before the lock is taken, so a failing conversion leaves the state untouched and
  // other setters do not wait for the copy.
  if (ref_img && !ref_img->empty()) ref = floatCopy(*ref_img);
  std::scoped_lock lock(set_mutex_);
  // Starts from the current state so that a call without an image keeps its reference; copying the
  // state shares the reference matrix and not its pixels. The published state itself is not
  // modified, as calls may be reading it.
  auto state = std::make_shared<State>(*state_.load());
  state->scale = scale;
  if (ref) state->ref = std::move(ref);
  state_.store(std::move(state));
}

cv::Mat Diff::operator()(const cv::Mat& img) const {
  // Loaded once, so the reference and the scale used for this image come from the same set.
  const auto state = state_.load();
  if (!state->ref) return img;
  const cv::Mat& ref = *state->ref;
  // Depth is not compared: the reference is float whatever the frame's type.
  if (img.dims != ref.dims || img.size != ref.size || img.channels() != ref.channels()) {
    throw std::invalid_argument("operands could not be broadcast together with shapes " +
                                shapeText(img, ",") + " " + shapeText(ref, ",") + " ");
  }
  cv::Mat out(img.dims, img.size.p, CV_MAKETYPE(CV_8U, img.channels()));
  // Row loops run over 2-D views of the same data.
  const auto rows2d = [](const cv::Mat& m) {
    // Matrices of more than two dimensions have no valid rows and cols. Keeping the first
    // dimension as rows folds the others into columns, so 4 x 5 x 6 becomes 4 x 30; reshape needs
    // continuous data, hence the clone.
    if (m.dims == 2) return m;
    const cv::Mat dense = m.isContinuous() ? m : m.clone();
    return dense.reshape(m.channels(), m.size[0]);
  };
  const cv::Mat img2 = rows2d(img), ref2 = rows2d(ref);
  // Must be a view of `out`, or the results would be lost. It is one, because a newly created
  // matrix is continuous and rows2d does not clone it.
  cv::Mat out2 = rows2d(out);
  const int cn = img.channels();
  switch (img.depth()) {
    case CV_8U:
      diffRows<std::uint8_t, float>(img2, ref2, state->scale, out2);
      break;
    case CV_32F:
      diffRows<float, float>(img2, ref2, state->scale, out2);
      break;
    case CV_64F:
      diffRows<double, double>(img2, ref2, state->scale, out2);
      break;
    case CV_32S:
      // numpy promotes 32-bit integers with float32 to float64.
      diffRows<std::int32_t, double>(img2, ref2, state->scale, out2);
      break;
    default: {
      // Smaller integer types and halves become float32 exactly.
      cv::Mat wide;
      img2.convertTo(wide, CV_MAKETYPE(CV_32F, cn));
      diffRows<float, float>(wide, ref2, state->scale, out2);
      break;
    }
  }
  return out;
}

// The returned pointer keeps this reference alive even after a later set replaces it.
std::shared_ptr<const cv::Mat> Diff::_ref_img() const { return state_.load()->ref; }

double Diff::_scale() const { return state_.load()->scale; }

cv::Mat GaussianBlur::operator()(const cv::Mat& img) const {
  if (times <= 0) return img;
  cv::Mat out = img;
  for (int i = 0; i < times; ++i) {
    // `out` first shares the caller's pixels, so each pass writes to a new matrix; blurring into
    // `out` itself would overwrite `img`.
    cv::Mat next;
    cv::GaussianBlur(out, next, ksize, sigma);
    out = next;
  }
  return out;
}

}  // namespace tavixsdk::orvo
