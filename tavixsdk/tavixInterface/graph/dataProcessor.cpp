/*
 * Turns camera frames into the float images, masks and marker coordinates the graph works with.
 * Callers chain the steps: convertUint8ToInfer scales a frame, the engine yields its marker-free
 * image, and the two enhance functions compare images pixel by pixel. detectMarker resizes a mask
 * and leaves the blob search to _extractMarkerRegions. The engine steps only forward to the engine
 * passed in.
 */
#include "tavixsdk/tavixInterface/graph/dataProcessor.h"

#include <opencv2/imgproc.hpp>

#include <stdexcept>
#include <string>

#include "tavixsdk/tavixInfer/inference/inference.h"

namespace tavixsdk::tavixInterface {

namespace {

// The element-wise steps combine two arrays of one shape; numpy would fail
// to broadcast anything else.
void requireSameFloatShape(const cv::Mat& a, const cv::Mat& b, const char* step) {
  // The callers walk both arrays by the size of the first, so a smaller second one would be read
  // past its end. Type equality covers the channel count too, and makes the depth test on a hold
  // for b.
  if (a.size() != b.size() || a.type() != b.type() || a.depth() != CV_32F || a.empty()) {
    throw std::invalid_argument(std::string(step) +
                                ": expected two float32 arrays of one shape");
  }
}

}  // namespace

cv::Mat convertMarkerToFem(const cv::Mat& marker, cv::Size grid_coord_size) {
  if (marker.channels() != 2) {
    throw std::invalid_argument("convertMarkerToFem: the grid must hold (x, y) pairs");
  }
  cv::Mat grid;
  marker.convertTo(grid, CV_32F);  // a new array: the caller's grid stays
  const float width = static_cast<float>(grid_coord_size.width);
  cv::Mat out(grid.size(), CV_32FC2);
  for (int r = 0; r < grid.rows; ++r) {
    const auto* src = grid.ptr<cv::Vec2f>(r);
    auto* dst = out.ptr<cv::Vec2f>(r);
    for (int c = 0; c < grid.cols; ++c) {
      // Reversing the columns along with x keeps x rising from left to right: with width 96, a row
      // with x = 10, 48, 90 becomes 6, 48, 86. The mirror is width - x, so x = 0 maps to width
      // itself, not width - 1.
      const cv::Vec2f& p = src[grid.cols - 1 - c];
      dst[c] = cv::Vec2f(width - p[0], p[1]);
    }
  }
  return out;
}

cv::Mat convertUint8ToInfer(const cv::Mat& img_uint8, cv::Size infer_size) {
  // Scale first: the interpolation then works on 0..1 values and nothing is
  // reduced to 8 bits on the way.
  cv::Mat scaled;
  img_uint8.convertTo(scaled, CV_MAKETYPE(CV_32F, img_uint8.channels()));
  // The division does not depend on the element type, so an image already in 0..1 would be scaled
  // down a second time.
  scaled /= 255.0f;
  cv::Mat out;
  cv::resize(scaled, out, infer_size, 0, 0, cv::INTER_LINEAR);
  return out;
}

cv::Mat convertOriginSize(const cv::Mat& img, cv::Size src_size) {
  cv::Mat out;
  cv::resize(img, out, src_size, 0, 0, cv::INTER_LINEAR);
  return out;
}

cv::Mat convertMarkerFree(const tavixInfer::InferBase& infer_engine, const cv::Mat& img_float) {
  return infer_engine.inferDiff(img_float);
}

cv::Mat convertObjectEnhance(const cv::Mat& img_marker_free, const cv::Mat& ref_img) {
  requireSameFloatShape(img_marker_free, ref_img, "convertObjectEnhance");
  const auto grey = static_cast<float>(110.0 / 255.0);  // numpy casts the scalar once
  // Counting channels as extra columns lets one loop serve any channel count.
  const int n = img_marker_free.cols * img_marker_free.channels();
  cv::Mat out(img_marker_free.size(), img_marker_free.type());
  for (int r = 0; r < img_marker_free.rows; ++r) {
    const float* a = img_marker_free.ptr<float>(r);
    const float* b = ref_img.ptr<float>(r);
    float* dst = out.ptr<float>(r);
    for (int i = 0; i < n; ++i) {
      // No difference gives the grey 110/255. The range around it is uneven: the output saturates
      // at 1 from 58/255 brighter and at 0 from 44/255 darker.
      const float v = (a[i] - b[i]) * 2.5f + grey;
      dst[i] = v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
    }
  }
  return out;
}

cv::Mat convertMarkerEnhance(const cv::Mat& img_float, const cv::Mat& img_marker_free,
                             float threshold) {
  requireSameFloatShape(img_float, img_marker_free, "convertMarkerEnhance");
  const int channels = img_float.channels();
  cv::Mat out(img_float.size(), CV_32FC1);
  for (int r = 0; r < img_float.rows; ++r) {
    const float* a = img_float.ptr<float>(r);
    const float* b = img_marker_free.ptr<float>(r);
    float* dst = out.ptr<float>(r);
    for (int c = 0; c < img_float.cols; ++c) {
      bool all = true;
      for (int k = 0; k < channels; ++k) {
        // With the default threshold of -0.025 a pixel must be at least 0.0125 darker than the
        // marker-free image, about 3.2 steps of 255, in every channel. Four steps darker
        // throughout gives -0.031 and sets the mask; one unchanged channel gives 0 and clears it.
        const float enhanced = (a[c * channels + k] - b[c * channels + k]) * 2.0f;
        all = all && enhanced <= threshold;
      }
      dst[c] = all ? 1.0f : 0.0f;
    }
  }
  return out;
}

cv::Mat convertDepth(const tavixInfer::InferBase& infer_engine, const cv::Mat& img_obj_enhance) {
  return infer_engine.inferDepth(img_obj_enhance);
}

cv::Mat predictMarker(const tavixInfer::InferBase& infer_engine, const cv::Mat& img_marker_enhance,
                      const cv::Mat& img_ref_binary) {
  return infer_engine.inferMarker(img_marker_enhance, img_ref_binary);
}

MarkerRegions _extractMarkerRegions(const cv::Mat& img_marker_enhance, double min_area) {
  if (img_marker_enhance.channels() != 1) {
    throw std::invalid_argument("_extractMarkerRegions: the mask must have one channel");
  }
  // Strictly above 0.3 is marker, compared as numpy compares the array with
  // the number: a float32 mask against float32(0.3) (a stored 0.3f is not
  // above it), a float16 one likewise, every other type by its value in
  // double.
  cv::Mat binary;
  if (img_marker_enhance.depth() == CV_32F) {
    cv::threshold(img_marker_enhance, binary, 0.3f, 255.0, cv::THRESH_BINARY);
  } else if (img_marker_enhance.depth() == CV_16F) {
    cv::Mat single;
    img_marker_enhance.convertTo(single, CV_32F);
    cv::threshold(single, binary, 0.3f, 255.0, cv::THRESH_BINARY);
  } else {
    cv::Mat wide;
    img_marker_enhance.convertTo(wide, CV_64F);
    cv::threshold(wide, binary, 0.3, 255.0, cv::THRESH_BINARY);
  }
  // findContours wants an 8-bit image here; the values are only 0 or 255, so the conversion loses
  // nothing.
  binary.convertTo(binary, CV_8U);

  MarkerRegions out;
  // CHAIN_APPROX_SIMPLE drops the inner points of straight runs, which leaves the bounding boxes
  // below unchanged.
  cv::findContours(binary, out.contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  if (out.contours.empty()) {
    // Only centers gets this placeholder; areas and bboxes stay empty, so the three cannot be
    // indexed together in this case.
    out.centers.emplace_back(0, 0);
    return out;
  }
  std::vector<cv::Vec4i> kept;
  for (const auto& contour : out.contours) {
    const cv::Rect box = cv::boundingRect(contour);
    const int area = box.width * box.height;
    const double ratio = static_cast<double>(box.width) / static_cast<double>(box.height);
    // The area is that of the box, not the number of marker pixels, and all limits are exclusive.
    // With min_area 60, an 8 x 8 box (64) is kept, a 6 x 10 box (60) is dropped, and a 16 x 4 box
    // (64) is dropped because its ratio is exactly 4.
    if (!(area > min_area && ratio < 4.0 && ratio > 0.25)) continue;
    kept.emplace_back(box.x, box.y, box.width, box.height);
    out.areas.push_back(area);
    // Kept boxes, areas and centers are appended together, so one index means the same blob in all
    // three. Integer division rounds the centre down: x = 10 with width 5 gives 12.
    out.centers.emplace_back(box.x + box.width / 2, box.y + box.height / 2);
  }
  // With no blob kept this is a 0 x 4 matrix and the copy loop does not run.
  out.bboxes = cv::Mat(static_cast<int>(kept.size()), 4, CV_32S);
  for (int i = 0; i < out.bboxes.rows; ++i) {
    for (int j = 0; j < 4; ++j) out.bboxes.at<int>(i, j) = kept[i][j];
  }
  return out;
}

cv::Mat detectMarker(const cv::Mat& img_marker_enhance, double min_area, cv::Size grid_coord_size) {
  cv::Mat resized;
  // Resizing first means that min_area counts pixels of the grid_coord_size frame, not of the mask
  // passed in. Interpolation blends blob edges to values between 0 and 1, and the 0.3 limit then
  // decides whether they belong to the blob.
  cv::resize(img_marker_enhance, resized, grid_coord_size, 0, 0, cv::INTER_LINEAR);
  const MarkerRegions regions = _extractMarkerRegions(resized, min_area);
  cv::Mat out(static_cast<int>(regions.centers.size()), 2, CV_32S);
  for (int i = 0; i < out.rows; ++i) {
    out.at<int>(i, 0) = regions.centers[i].x;
    out.at<int>(i, 1) = regions.centers[i].y;
  }
  return out;
}

}  // namespace tavixsdk::tavixInterface
