#pragma once

// The marker layout record and the rotation functions that place its grid.

#include <opencv2/core.hpp>

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/flashRW.h"
#include "tavixsdk/utils/number.h"
#include "tavixsdk/utils/value.h"

namespace tavixsdk::tavixInfer {

/// A number that remembers whether it was given as an integer or as a real,
/// for the layout fields that accept both (a fractional pitch stays
/// fractional; an integral one is written back as an integer).
using Number = utils::Number;

/// The 3 x 3 matrix that turns points by `theta_deg` degrees about (x, y)
/// (clockwise on an image whose y axis points down).
TAVIX_EXPORT cv::Matx33d rotate_matrix_around_point(double x, double y, double theta_deg);

/// Turns (x, y) or homogeneous (x, y, w) points about (x, y): in the channels
/// of a multi-channel matrix, or along the last dimension of a one-channel
/// one. \returns a new 64-bit float array of the same shape.
/// \throws std::invalid_argument "Invalid shape of points, should be (..., 3)
/// or (..., 2)" for another arity.
TAVIX_EXPORT cv::Mat rotate_around_point(const cv::Mat& points, double x, double y,
                                         double theta_deg);

/// Where the gel's markers lie in the rectified image: a lattice of ncol x
/// nrow markers from (x0, y0) with pitches dx and dy, turned by theta degrees
/// about (width div 2, height div 2), and two detection parameters that
/// travel with it. Two layouts are equal when all eleven fields are.
struct TAVIX_EXPORT MarkerConfig {
  int x0 = 27;
  int y0 = 59;
  Number dx = 43;
  Number dy = 36;
  Number theta = 0.0;
  int ncol = 9;
  int nrow = 18;
  int width = 400;
  int height = 700;
  Number lower_threshold = 16;
  Number min_area = 60;

  /// Builds a layout from a mapping of field names to values (absent fields
  /// keep their defaults), then checks in the order x0, y0, ncol, nrow,
  /// width, height that each holds an int (a bool counts; 27.0 does not).
  /// \throws std::invalid_argument "Expected <field> to be an int, got
  /// <Python type name>" at the first that does not;
  /// "MarkerConfig.__init__() got an unexpected keyword argument '<name>'"
  /// for a name that is no field; and for a value of the other fields that is
  /// not a number.
  static MarkerConfig fromDict(const utils::Value& mapping);

  /// Refuses what no sensor has: non-finite numbers, a frame outside
  /// 1…kMaxFrameSide, a grid of fewer than one or more markers than the
  /// frame has pixels along a side. Called wherever a record is read.
  /// \throws std::invalid_argument naming the field.
  void checkRanges() const;

  /// The mapping form: the eleven fields in order, integers as ints and the
  /// fields given as reals as floats.
  utils::Value toDict() const;

  /// The expected marker centres, padded by whole grid steps on each side:
  /// (nrow + 2 pady) x (ncol + 2 padx), three channels (x, y, 1) of 64-bit
  /// floats; nothing is clipped to the image.
  /// \throws std::invalid_argument when a padding makes a count negative.
  cv::Mat get_grid(int padx = 0, int pady = 0) const;

  /// The rotated steps to the neighbours: rows next column, previous column,
  /// next row, previous row; a 4 x 2 64-bit float matrix.
  cv::Mat get_direct() const;

  /// Fills this layout in place from the sensor's newest marker record,
  /// read through the process-wide flash manager (serial number first, then
  /// the legacy reader by camera index). Values are taken as the flash holds
  /// them: the pitches become integers, and no field check runs.
  /// \throws std::runtime_error "No marker record in the flash" when the
  /// manager finds none (nothing changes), and the manager's errors.
  void read_flash(const std::optional<std::string>& serial_number,
                  std::optional<long> device_number);
  /// The same through `flash`, which the caller holds.
  void read_flash(const std::optional<std::string>& serial_number,
                  std::optional<long> device_number, utils::TavixFlashManager& flash);

  /// Hands this layout to the flash manager for the sensor at camera index
  /// `device_number` (integer fields truncated toward zero, theta as a 32-bit
  /// float). \returns whether the flash stored it.
  /// \throws std::invalid_argument without a device number, and the
  /// manager's conversion errors.
  bool write_flash(std::optional<long> device_number) const;
  bool write_flash(std::optional<long> device_number, utils::TavixFlashManager& flash) const;

  /// Field by field, numbers by value: a pitch of 43 equals one of 43.0.
  friend TAVIX_EXPORT bool operator==(const MarkerConfig&, const MarkerConfig&);
};

/// The marker layout's own flash form: eleven 4-byte fields in the order of
/// fields(), the pitches and theta as 32-bit floats. What reaches the sensor
/// is the flash manager's record (utils::MarkerConfigFlash), whose pitches are
/// integers; this one is for applications that build and print one.
struct TAVIX_EXPORT MarkerConfigFlash {
  std::int32_t x0 = 0;
  std::int32_t y0 = 0;
  float dx = 0.0f;
  float dy = 0.0f;
  float theta = 0.0f;
  std::int32_t ncol = 0;
  std::int32_t nrow = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t lower_threshold = 0;
  std::int32_t min_area = 0;

  /// The field names in stored order; write_flash hands over these names.
  static const std::array<std::string_view, 11>& fields();

  /// "<name>: <value>" per field on standard output: integers in decimal,
  /// floats widened to double in their shortest round-trip form ("43.0").
  void print_fields() const;
};

namespace detail {
/// The map write_flash hands to the flash manager: the names of
/// MarkerConfigFlash::fields() with this layout's values, unconverted.
utils::FlashDict markerFlashValues(const MarkerConfig& config);
/// What read_flash makes of the record the flash manager read: `base` with
/// every field replaced (integer fields truncated toward zero), range-checked
/// (MarkerConfig::checkRanges).
/// \throws std::out_of_range for a missing field, std::invalid_argument or
/// std::overflow_error for a record no sensor has.
MarkerConfig markerFromFlash(MarkerConfig base, const utils::FlashDict& record);
}  // namespace detail

}  // namespace tavixsdk::tavixInfer
