#pragma once

// The sensor's rectification calibration and the point transforms it uses.

#include <opencv2/core.hpp>

#include <optional>
#include <string>
#include <vector>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/value.h"
#include "tavixsdk/vistane/experimental/np_compat.h"

namespace tavixsdk::utils {
class TavixFlashManager;
}  // namespace tavixsdk::utils

namespace tavixsdk::orvo {

/// The 3 x 3 matrix that turns points by `theta_deg` degrees about (x, y):
/// translation by (x, y) after rotation after translation by (-x, -y). A
/// positive angle turns +x toward +y (clockwise on an image whose y points
/// down).
TAVIX_EXPORT cv::Matx33d rotate_matrix_around_point(double x, double y, double theta_deg);

/// Turns every point of `points` about (x, y). Point arrays hold (x, y) or
/// homogeneous (x, y, w) points: in the channels of a multi-channel matrix,
/// or along the last dimension of a one-channel one. The arity-3 test comes
/// first; w weights the translation and passes through.
/// \returns a new 64-bit float array of the same shape; `points` is unchanged.
/// \throws std::invalid_argument "Invalid shape of points, should be (..., 3)
/// or (..., 2)" for another arity.
TAVIX_EXPORT cv::Mat rotate_around_point(const cv::Mat& points, double x, double y,
                                         double theta_deg);

/// Scales every point of `points` by `scale` about (x, y), with the shape
/// rules and errors of rotate_around_point; w is not scaled.
TAVIX_EXPORT cv::Mat scale_around_point(const cv::Mat& points, double x, double y, double scale);

/// Turns a rows x cols x 2 marker grid by `angle` degrees about the midpoint
/// of its points [3, 5] and [3, 6] shifted by (x, y); the points are turned
/// only, never moved. \returns a new two-channel 32-bit float grid.
/// \throws std::out_of_range for fewer than 4 rows or 7 columns.
/// \throws std::invalid_argument when the points are not (x, y) pairs.
TAVIX_EXPORT cv::Mat rot_trans_grid(const cv::Mat& grid, double angle, double x, double y);

/// The rectification calibration record: where the gel's marker grid lies in
/// the raw camera image, the small rigid correction applied to it, the size
/// of the rectified image and the margins of the regular grid. A plain value:
/// copies own their own grid and padding.
struct TAVIX_EXPORT RectifyConfig {
  /// Width of the rectified image in pixels.
  int width = 400;
  /// Height of the rectified image in pixels.
  int height = 700;
  /// Rotation of the grid in degrees about (200, 350).
  double rot = 0.0;
  /// Shift added to the second (y) coordinate of every point after the
  /// rotation: along the camera axis that becomes the rectified x axis.
  int trans_x = 0;
  /// Shift added to the first (x) coordinate of every point.
  int trans_y = 0;
  /// Grid points at the model's default raw size, stored column by column:
  /// a cols x rows matrix of (x, y) pairs in two channels, 64-bit floats
  /// (built in, or read from a file) or 32-bit integers (read from the flash).
  vistane::experimental::DeepMat base_grid = default_base_grid();
  /// Scale about (200, 350), applied after the shift.
  double scale = 1.0;
  /// Margins of the regular grid: top, bottom (along the height), left,
  /// right (along the width), in pixels at the marker layout's size.
  std::vector<int> padding{0, 0, 0, 0};

  /// Builds a record from a mapping of field names to values (construction
  /// by name; absent fields keep their defaults), then runs the construction
  /// checks in this order: scale a float, trans_x and trans_y ints (a bool
  /// counts as an int), base_grid a list or an array, rot a float, padding a
  /// list; the first failure is std::invalid_argument "Expected <field> to be
  /// an <type>, got <Python type name of the value>".
  /// \throws std::invalid_argument "RectifyConfig.__init__() got an
  /// unexpected keyword argument '<name>'" for a name that is no field, and
  /// for values this record cannot hold: a width or height that is not a
  /// whole number, a grid that is not rows x cols x 2 numbers, padding
  /// entries that are not ints.
  static RectifyConfig fromDict(const utils::Value& mapping);

  /// Refuses what no sensor has: a non-finite rotation or scale, a frame
  /// outside 1…kMaxFrameSide, an empty base grid or one of more points
  /// than the frame has pixels, or non-finite points. Called wherever
  /// a record is read.
  /// \throws std::invalid_argument naming the field.
  void checkRanges() const;

  /// The mapping form: the eight fields in declaration order, the grid as
  /// nested lists (floats, or ints for an integer grid).
  utils::Value toDict() const;

  /// Replaces rot, trans_x, trans_y, scale, padding and base_grid, one after
  /// the other, from the entries of those names; trans_x and trans_y go
  /// through Python's int() (fractions dropped toward zero, integer text
  /// parsed). Other keys are ignored and the construction checks do not run.
  /// \throws std::out_of_range (the key's repr) at a missing key, and
  /// std::invalid_argument at a value that cannot be converted; the fields
  /// before it stay replaced. A `config_data` that is not a mapping changes
  /// nothing.
  void read_config(const utils::Value& config_data);

  /// A fresh copy of the built-in grid: 7 stored columns of 12 points, 64-bit
  /// floats. The dome sensor camera carries the same points.
  static cv::Mat default_base_grid();

  /// The rectifier's source grid: the base grid rotated by `rot`, shifted,
  /// scaled (all about the fixed point (200, 350), in camera pixels) and
  /// handed over rows first. \returns a new rows x cols two-channel 64-bit
  /// float matrix (12 x 7 for the built-in grid); the record is unchanged.
  /// \throws std::invalid_argument when the grid does not hold (x, y) points.
  cv::Mat get_grid() const;

  /// Replaces rot, trans_x, trans_y, scale, padding and base_grid, in that
  /// order, from the sensor's newest rectification record, read through the
  /// process-wide flash manager (serial number first, then the legacy reader
  /// by device number). The record keeps its own copy of the grid, so a later
  /// flash read never changes it.
  /// \throws std::runtime_error "No rectification record in the flash" when
  /// the manager finds none (nothing changes), and the manager's errors.
  void read_flash(const std::optional<std::string>& serial_number,
                  std::optional<long> device_number);
  /// The same through `flash`, which the caller holds (for example for the
  /// whole of a sensor's read).
  void read_flash(const std::optional<std::string>& serial_number,
                  std::optional<long> device_number, utils::TavixFlashManager& flash);

  /// Hands the record to the flash manager for device `device_number`: shifts
  /// and factors as they are, the padding as four integers (missing entries
  /// 0) and the grid truncated toward zero to 32-bit integers.
  /// \returns whether the flash stored it (false without a device number).
  /// \throws std::invalid_argument, before the manager is called, when the
  /// grid does not hold (x, y) points, `padding` has more than four entries or
  /// a grid value is NaN; std::overflow_error for an infinite grid value or
  /// one out of the 32-bit range.
  bool write_flash(std::optional<long> device_number) const;
  bool write_flash(std::optional<long> device_number, utils::TavixFlashManager& flash) const;
};

}  // namespace tavixsdk::orvo
