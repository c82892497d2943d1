/*
 * Turns a list of 2-D value tiles into one picture, and a picture into PNG bytes that carry a
 * resolution. drawGrid fits each tile into its cell after colourTile has scaled it on its own
 * range, so colours can't be compared between tiles. Colouring comes before resizing, and the
 * resizing picks nearest pixels, so no blended colours appear. encodePng splices its resolution
 * chunk into the bytes OpenCV has encoded.
 */
#include "tavixsdk/torchconf/detail/picture_grid.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <zlib.h>

#include <cmath>
#include <stdexcept>

namespace tavixsdk::torchconf::detail {

namespace {

void putBE32(std::string& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The cast to unsigned char stops a byte of 0x80 or more from sign-extending over the bytes
// already read. Four bytes must be left from `at` on.
std::uint32_t getBE32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

cv::Mat colourTile(const cv::Mat& tile) {
  cv::Mat values;
  tile.convertTo(values, CV_32F);
  // If no value is finite, these stay as they are, hi is below lo and the scale becomes 0.
  double lo = INFINITY, hi = -INFINITY;
  for (int r = 0; r < values.rows; ++r) {
    const float* p = values.ptr<float>(r);
    for (int c = 0; c < values.cols; ++c) {
      if (std::isfinite(p[c])) {
        lo = std::min(lo, static_cast<double>(p[c]));
        hi = std::max(hi, static_cast<double>(p[c]));
      }
    }
  }
  cv::Mat gray(values.size(), CV_8U);
  cv::Mat bad(values.size(), CV_8U, cv::Scalar(0));
  // A range of 2 to 6 gives 63.75, so the value 3 is stored as 64. The test avoids dividing by
  // zero for a constant tile.
  const double scale = hi > lo ? 255.0 / (hi - lo) : 0.0;
  for (int r = 0; r < values.rows; ++r) {
    const float* p = values.ptr<float>(r);
    for (int c = 0; c < values.cols; ++c) {
      if (!std::isfinite(p[c])) {
        gray.at<std::uint8_t>(r, c) = 0;
        bad.at<std::uint8_t>(r, c) = 255;
      } else {
        gray.at<std::uint8_t>(r, c) = cv::saturate_cast<std::uint8_t>((p[c] - lo) * scale);
      }
    }
  }
  cv::Mat colour;
  cv::applyColorMap(gray, colour, cv::COLORMAP_VIRIDIS);
  colour.setTo(cv::Scalar(255, 255, 255), bad);
  return colour;
}

}  // namespace

cv::Size figureSize(int dpi) {
  return {static_cast<int>(std::lround(6.4 * dpi)), static_cast<int>(std::lround(4.8 * dpi))};
}

cv::Mat drawGrid(const std::vector<cv::Mat>& tiles, int cols, cv::Size canvas) {
  const int n = static_cast<int>(tiles.size());
  // Rounds up: 10 tiles in 4 columns take 3 rows. cols must be positive.
  const int rows = n / cols + (n % cols ? 1 : 0);
  cv::Mat out(canvas, CV_8UC3, cv::Scalar(255, 255, 255));
  if (rows == 0) return out;
  const double cell_w = static_cast<double>(canvas.width) / cols;
  const double cell_h = static_cast<double>(canvas.height) / rows;
  const double gap_x = 0.01 * cell_w, gap_y = 0.01 * cell_h;
  for (int i = 0; i < n; ++i) {
    const cv::Mat& tile = tiles[static_cast<std::size_t>(i)];
    if (tile.empty()) continue;
    const double x0 = (i % cols) * cell_w + gap_x / 2, y0 = (i / cols) * cell_h + gap_y / 2;
    const double box_w = cell_w - gap_x, box_h = cell_h - gap_y;
    const double s = std::min(box_w / tile.cols, box_h / tile.rows);
    // The cast rounds down, so a very thin tile could reach 0 pixels, a size cv::resize refuses.
    const int w = std::max(1, static_cast<int>(tile.cols * s)), h = std::max(1, static_cast<int>(tile.rows * s));
    cv::Mat shown;
    cv::resize(colourTile(tile), shown, cv::Size(w, h), 0, 0, cv::INTER_NEAREST);
    const int x = static_cast<int>(x0 + (box_w - w) / 2), y = static_cast<int>(y0 + (box_h - h) / 2);
    shown.copyTo(out(cv::Rect(x, y, w, h) & cv::Rect(0, 0, canvas.width, canvas.height)));
  }
  return out;
}

std::string encodePng(const cv::Mat& image, int dpi) {
  std::vector<std::uint8_t> buf;
  if (!cv::imencode(".png", image, buf)) throw std::runtime_error("cannot encode the picture as PNG");
  const std::string png(buf.begin(), buf.end());
  // The first IDAT follows the 8-byte signature and the header chunks.
  std::size_t at = 8;
  while (at + 8 <= png.size() && png.compare(at + 4, 4, "IDAT") != 0) at += 12 + getBE32(png, at);
  // Each step passed a chunk's length, type and CRC, 12 bytes, plus its data: the 13-byte IHDR
  // moves `at` from 8 to 33. Ending here means no IDAT was met.
  if (at + 8 > png.size()) throw std::runtime_error("the PNG encoder wrote no image data");
  const auto ppm = static_cast<std::uint32_t>(std::lround(dpi / 0.0254));
  std::string chunk = "pHYs";
  putBE32(chunk, ppm);
  putBE32(chunk, ppm);
  chunk += '\x01';  // unit: the metre
  std::string out = png.substr(0, at);
  // The length counts the data alone, two 4-byte numbers and the unit byte; the CRC covers the
  // type name as well.
  putBE32(out, 9);
  out += chunk;
  putBE32(out, static_cast<std::uint32_t>(
                   crc32(0L, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(chunk.size()))));
  out += png.substr(at);
  return out;
}

}  // namespace tavixsdk::torchconf::detail
