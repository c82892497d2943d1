#pragma once

// Image transforms of the sensor pipeline: the marker-grid rectifiers, the
// difference image against a reference frame and a repeated Gaussian blur,
// and the builders of their remap tables.

#include <opencv2/core.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/snapshot.h"

namespace tavixsdk::orvo {

/// Margins of a regular destination grid: top, bottom, left, right, in
/// pixels of the full-resolution output. Positive entries push the outer grid
/// lines beyond the image edge, negative ones pull them inside.
using Pad = cv::Vec4d;

/// A dense remap field split into its two maps (source x and source y of every
/// output pixel, 32-bit floats), with the regular grid's column and row
/// positions in output pixels.
struct MarkerRemap {
  cv::Mat mapx;
  cv::Mat mapy;
  std::vector<float> x_list;
  std::vector<float> y_list;
};

/// Builds the remap field that carries the marker grid (nrow x ncol (x, y)
/// source positions, two channels, any depth; at least 2 x 2) onto a regular
/// grid over an output of w x h pixels down-sampled by `down_sample_rate`:
/// the maps are int(h / k) x int(w / k) and hold full-resolution source
/// positions. The regular grid spans x from -pad[2]/k to w/k - 1 + pad[3]/k and
/// y from -pad[0]/ratio/k to h/k - 1 + pad[1]/ratio/k, ratio = (ncol - 1) /
/// (nrow - 1). The per-pixel work goes to the kernel package's cuda_interp.
/// \throws std::invalid_argument for a grid of fewer than 2 x 2 points or a
/// zero rate, and the kernel's errors.
TAVIX_EXPORT MarkerRemap init_marker_based_rectify_ti(const cv::Mat& marker_grids, double w,
                                                      double h, double down_sample_rate,
                                                      const Pad& pad);

/// The same field evaluated pixel by pixel here, with one margin `pad` for all
/// four sides (not divided by k) and ratio = (w / k) / (h / k).
TAVIX_EXPORT MarkerRemap init_marker_based_rectify_raw_py(const cv::Mat& marker_grids, double w,
                                                          double h, double down_sample_rate,
                                                          double pad);

/// A regular row x col grid of (x, y) points, x from 0 to imgsz.width and y
/// from 0 to imgsz.height inclusive, 32-bit floats in two channels.
TAVIX_EXPORT cv::Mat get_regular_grid(int row = 3, int col = 3, cv::Size imgsz = {640, 480});

/// An image transform: a function object over images.
class TAVIX_EXPORT TransformBase {
 public:
  virtual ~TransformBase() = default;
  /// The base returns its argument itself.
  virtual cv::Mat operator()(const cv::Mat& img) const { return img; }
};

/// The settings of a Rectify that its constructor takes by name.
struct RectifyOptions {
  /// Source positions of the grid nodes (rows x cols x 2); absent: a regular
  /// nrow x ncol grid over the output size.
  std::optional<cv::Mat> src_grid = std::nullopt;
  double downsample = 1.0;
  Pad pad{0, 0, 0, 0};
  cv::Scalar border_value{0, 0, 0};
};

/// What Rectify::set replaces; absent settings stay.
struct RectifySetArgs {
  std::optional<cv::Mat> src_grid = std::nullopt;
  std::optional<Pad> pad = std::nullopt;
  std::optional<cv::Size> img_sz = std::nullopt;
};

/// The remap tables of one generation: replaced as a whole, never changed.
struct RectifyTables {
  cv::Mat mapx;
  cv::Mat mapy;
  std::vector<float> x_list;
  std::vector<float> y_list;
  /// rows x cols two-channel 32-bit floats: [i, j] = (x_list[j], y_list[i]).
  cv::Mat dst_grid;
  /// Inverse maps (Rectify2 only): source-size destination x and y, -1 where
  /// no destination pixel maps.
  cv::Mat imapx;
  cv::Mat imapy;
};

/// Rectifies raw frames: carries the calibrated source grid onto a regular
/// grid in an output image of fixed size with one remap per frame. The
/// constructor, set and set_point check their settings at once (throwing
/// what the table builder would) and the tables are built for the current
/// settings by the first call or tables() that needs them, once per
/// generation; a generation is published whole, so a call on another thread
/// sees either the old or the new tables, never a mix.
class TAVIX_EXPORT Rectify : public TransformBase {
 public:
  /// \throws std::invalid_argument for a grid that is not rows x cols x 2, and
  /// the errors of the table builder.
  Rectify(int nrow, int ncol, cv::Size img_sz, const RectifyOptions& options = {});

  /// Replaces the given settings (a grid is copied as 32-bit floats); the
  /// tables follow them. Settings the table builder refuses throw its error
  /// here and change nothing: the previous settings and tables stay.
  void set(const RectifySetArgs& args = {});

  /// Moves the grid point nearest to `pos` (ties: the first in row-major
  /// order) onto `pos`; the tables follow.
  void set_point(cv::Point2d pos);

  /// The image remapped through the tables (bilinear, constant border of
  /// border_value): int(h / downsample) x int(w / downsample), with the
  /// channels and element type of `img`, whatever the size of `img`.
  cv::Mat operator()(const cv::Mat& img) const override;

  int nrow() const { return nrow_; }
  int ncol() const { return ncol_; }
  cv::Size img_sz() const;
  double downsample() const { return downsample_; }
  /// A copy of the object's grid.
  cv::Mat src_grid() const;
  Pad pad() const;
  cv::Scalar border_value() const { return border_value_; }
  /// The current generation of tables, built now if the settings changed
  /// since the last (or none was built yet).
  std::shared_ptr<const RectifyTables> tables() const;

 private:
  const int nrow_;
  const int ncol_;
  const double downsample_;
  const cv::Scalar border_value_;
  // Checks these settings, then makes them current with no tables built for
  // them yet; settings_mutex_ held.
  void rebuild(cv::Size img_sz, cv::Mat src_grid, Pad pad);

  // Guards img_sz_, src_grid_, pad_; held across a check and across the
  // build of a generation, so a generation is the settings' own.
  mutable std::mutex settings_mutex_;
  cv::Size img_sz_;
  cv::Mat src_grid_;
  Pad pad_;
  // The tables of the current settings; null until a call needs them.
  mutable utils::Snapshot<RectifyTables> tables_;
};

/// The rectification of a camera whose frames arrive already rectified (a
/// remote sensor host's, a recording's): a Rectify on a regular 2 x 2 grid
/// whose call hands the image back itself, not copied. set still checks its
/// settings (the facade configures every camera's rectification alike); the
/// call never reads tables, so none are built unless tables() asks.
class TAVIX_EXPORT VirtualRectify : public Rectify {
 public:
  explicit VirtualRectify(cv::Size img_sz) : Rectify(2, 2, img_sz) {}
  cv::Mat operator()(const cv::Mat& img) const override { return img; }
};

/// The settings of a Rectify2 that its constructor takes by name.
struct Rectify2Options {
  Pad pad{0, 0, 0, 0};
  cv::Scalar border_value{0, 0, 0};
  bool is_inverse = true;
  /// Positive divisor of the grid on which the inverse tables are scattered.
  int super_resolution = 1;
};

/// The two-way rectifier: forward from a source size onto a regular grid in
/// a destination size, and (with is_inverse) back through inverse tables
/// built once per set.
class TAVIX_EXPORT Rectify2 {
 public:
  /// \throws std::invalid_argument for a super_resolution below 1 or a grid
  /// that is not rows x cols x 2, and the builders' errors.
  Rectify2(cv::Size src_size, const cv::Mat& src_grid, cv::Size dst_size,
           const Rectify2Options& options = {});

  /// Replaces the given settings (the grid copied as 32-bit floats) and
  /// rebuilds every table.
  void set(const std::optional<cv::Mat>& src_grid = std::nullopt,
           const std::optional<Pad>& pad = std::nullopt);

  /// Moves the grid point nearest to `pos` onto it and rebuilds the tables.
  void set_point(cv::Point2d pos);

  /// Inverse mapping (when built with is_inverse and `inverse`): `img` is
  /// first resized to dst_size if it differs, and comes back at src_size.
  /// Forward otherwise: resized to src_size if needed, back at dst_size.
  /// `border_value` overrides the object's for this call only.
  cv::Mat operator()(const cv::Mat& img,
                     const std::optional<cv::Scalar>& border_value = std::nullopt,
                     bool inverse = true) const;

  cv::Size src_size() const { return src_size_; }
  cv::Size dst_size() const { return dst_size_; }
  cv::Mat src_grid() const;
  Pad pad() const;
  cv::Scalar border_value() const { return border_value_; }
  bool is_inverse() const { return is_inverse_; }
  int super_resolution() const { return super_resolution_; }
  std::shared_ptr<const RectifyTables> tables() const { return tables_.load(); }

 private:
  const cv::Size src_size_;
  const cv::Size dst_size_;
  const cv::Scalar border_value_;
  const bool is_inverse_;
  const int super_resolution_;
  // As Rectify::rebuild.
  void rebuild(cv::Mat src_grid, Pad pad);

  mutable std::mutex settings_mutex_;  // guards src_grid_, pad_; held across rebuilds
  cv::Mat src_grid_;
  Pad pad_;
  utils::Snapshot<RectifyTables> tables_;
};

/// The difference image against a stored reference frame:
/// (img - reference) * scale + 110, clipped to 0..255 and truncated to 8 bits.
class TAVIX_EXPORT Diff : public TransformBase {
 public:
  /// A given non-empty `ref_img` becomes the reference (as a 32-bit float
  /// copy); otherwise the transform starts without one.
  explicit Diff(const std::optional<cv::Mat>& ref_img = std::nullopt, double scale = 1.5);

  /// Always stores `scale` (so a call without one puts back 1.5); stores a
  /// 32-bit float copy of `ref_img` when one is given and not empty, else
  /// keeps the reference. Both are published together.
  void set(const std::optional<cv::Mat>& ref_img = std::nullopt, double scale = 1.5);

  /// `img` itself while there is no reference; otherwise a new 8-bit image
  /// of the shape of `img`. The arithmetic runs in 32-bit floats (64-bit for
  /// 32-bit integer or 64-bit float images), so nothing wraps.
  /// \throws std::invalid_argument "operands could not be broadcast together
  /// with shapes <img> <ref> " when the shapes differ.
  cv::Mat operator()(const cv::Mat& img) const override;

  /// The reference (32-bit floats), or null while there is none.
  std::shared_ptr<const cv::Mat> _ref_img() const;
  /// The current scale.
  double _scale() const;

 private:
  // The reference and the scale, replaced together.
  struct State {
    std::shared_ptr<const cv::Mat> ref;
    double scale = 1.5;
  };
  std::mutex set_mutex_;  // serialises set, so no store is lost
  utils::Snapshot<State> state_;
};

/// A Gaussian low-pass filter applied `times` times (OpenCV's GaussianBlur
/// with kernel `ksize`, standard deviation `sigma` in x and y, reflect-101
/// border). The settings are read at every call.
class TAVIX_EXPORT GaussianBlur : public TransformBase {
 public:
  explicit GaussianBlur(cv::Size ksize = {41, 41}, double sigma = 20, int times = 1)
      : ksize(ksize), sigma(sigma), times(times) {}

  /// `img` itself when times <= 0, else the blurred image.
  cv::Mat operator()(const cv::Mat& img) const override;

  cv::Size ksize;
  double sigma;
  int times;
};

}  // namespace tavixsdk::orvo
