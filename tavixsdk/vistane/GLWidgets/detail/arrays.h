#pragma once

// The tactile views' reading of their inputs with numpy's shape rules over
// cv::Mat, checked before any item changes. No Qt, no GL.

#include <opencv2/core/mat.hpp>

namespace tavixsdk::vistane::GLWidgets::detail {

/// An image plane and the number of axes numpy would give it.
struct Plane {
  cv::Mat values;
  int ndim;
};

/// numpy's ndim of a Mat: its dimensions, plus one when it has several
/// channels.
int ndimOf(const cv::Mat& m);

/// img[..., channel] when img's last axis holds 3 entries (a 3-channel Mat,
/// a single-channel 2-D Mat exactly 3 columns wide, or a 3-D Mat whose last
/// size is 3), else img itself. The 3-column 2-D case yields its column
/// `channel` as rows x 1 with ndim 1. Nothing is copied unless a plane must
/// be gathered.
/// \throws std::out_of_range "index <c> is out of bounds for axis <a> with
/// size 3" for a channel outside -3..2.
Plane takePlane(const cv::Mat& img, int channel);

/// The plane as a rows x columns map of one channel.
/// \throws std::invalid_argument "<what> must be two-dimensional (rows x
/// columns), got shape <shape>" for another number of axes.
cv::Mat requireMap(const Plane& plane, const char* what);

/// v / scale + bias elementwise as numpy computes it for the array's type:
/// float32 and float16 arrays in single precision (float16 kept as float16),
/// every other type in double precision. A scale of 0 gives infinities and
/// NaN (0 / 0), which the colour maps clip or send to their first colour.
cv::Mat scaledValues(const cv::Mat& values, double scale, double bias);

/// n x 3 points as double rows: a one-channel 2-D Mat 3 columns wide, or a
/// 3-channel Mat of one column or one row. No points (0 x 3, 0 x 1 of
/// three channels, and the 0 x 0 two-dimensional Mat OpenCV makes of an
/// empty row range) give 0 x 3 rows; a Mat never made (no dimensions) is
/// refused.
/// \throws std::invalid_argument "<what> must be n x 3 points, got shape
/// <shape>" otherwise.
cv::Mat pointRows(const cv::Mat& points, const char* what);

/// Both point sets as double rows of equal count.
/// \throws what pointRows throws; std::invalid_argument "start_pos and
/// end_pos must have the same size" for different counts.
std::pair<cv::Mat, cv::Mat> pointPairs(const cv::Mat& start, const cv::Mat& end);

/// The colour of each arrow by its length: autumn at 0.8 - |end - start| / 50
/// (clipped by the map), n x 3 float32.
cv::Mat arrowColors(const cv::Mat& start_rows, const cv::Mat& end_rows);

}  // namespace tavixsdk::vistane::GLWidgets::detail
