#pragma once

// The tab numbers of the visualisation frame, in tab order.

namespace tavixsdk::vistane::qttools {

struct VisualizeType {
  static constexpr int Image = 0;
  static constexpr int Surface = 1;
  static constexpr int PointCloud = 2;
  static constexpr int Quiver = 3;
  static constexpr int SurfaceQuiver = 4;
  static constexpr int gelslim = 5;
};

}  // namespace tavixsdk::vistane::qttools
