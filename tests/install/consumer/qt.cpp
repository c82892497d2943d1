// The Qt toolkit's 3D maths: a quarter turn about z takes x to y.
#include <cmath>
#include <iostream>

#include "tavixsdk/vistane/transform3d.h"

int main() {
  const Eigen::Matrix3d r = tavixsdk::vistane::eulerToMat33(0, 0, 90);
  std::cout << "qt " << std::lround(r(1, 0)) << '\n';
}
