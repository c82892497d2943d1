#pragma once

// The feature pictures' plotting: tiles of 2-D values in a grid, each tile
// scaled from its own minimum to maximum and colour-mapped (viridis, the
// usual plotting default), saved as a PNG that carries its resolution.

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace tavixsdk::torchconf::detail {

/// The canvas of a figure at `dpi`: 6.4 × 4.8 inches.
cv::Size figureSize(int dpi);

/// A BGR picture of `tiles` (each a one-channel 2-D float Mat) on a white
/// figure of `cols` columns and as many rows as they need, filled row by
/// row; each cell keeps a gap of 1 % of its size and shows its tile with the
/// tile's aspect ratio. Non-finite values are left white; a constant tile
/// takes the map's lowest colour.
cv::Mat drawGrid(const std::vector<cv::Mat>& tiles, int cols, cv::Size canvas);

/// PNG bytes of `image` with a pHYs chunk of `dpi` (in pixels per metre,
/// 11811 for 300 dpi) before the image data.
std::string encodePng(const cv::Mat& image, int dpi);

}  // namespace tavixsdk::torchconf::detail
