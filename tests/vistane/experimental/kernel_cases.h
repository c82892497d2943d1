#pragma once

// Meshes with known normals, shared by the tests of every kernel form.

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace tavixsdk::vistane::experimental::test {

struct NormalCase {
  std::string name;
  cv::Mat vertices;  // N x 3, float
  cv::Mat indices;   // M x 3 or M x 4, int32
  cv::Mat expected;  // N x 3, float
};

inline cv::Mat rows(int n, std::initializer_list<float> v) {
  return cv::Mat(std::vector<float>(v), true).reshape(1, n).clone();
}

inline cv::Mat idx(int m, std::initializer_list<int> v) {
  return cv::Mat(std::vector<int>(v), true).reshape(1, m).clone();
}

/// Triangle meshes whose normals the forms must all agree on.
inline std::vector<NormalCase> triangleCases() {
  const cv::Mat tri = rows(3, {0, 0, 0, 1, 0, 0, 0, 1, 0});
  return {
      {"ccw", tri, idx(1, {0, 1, 2}), rows(3, {0, 0, 1, 0, 0, 1, 0, 0, 1})},
      {"cw", tri, idx(1, {0, 2, 1}), rows(3, {0, 0, -1, 0, 0, -1, 0, 0, -1})},
      // Face sums (0, 0, 1) and (0, 3, 0): larger faces weigh more.
      {"area_weighting", rows(4, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 3}), idx(2, {0, 1, 2, 0, 3, 1}),
       rows(4, {0, 0.948683f, 0.316228f, 0, 0.948683f, 0.316228f, 0, 0, 1, 0, 1, 0})},
      {"scaled_up_tiny", rows(3, {0, 0, 0, 0.01f, 0, 0, 0, 0.01f, 0}), idx(1, {0, 1, 2}),
       rows(3, {0, 0, 1, 0, 0, 1, 0, 0, 1})},
  };
}

/// Quad meshes (corners along the boundary unless the name says otherwise).
inline std::vector<NormalCase> quadCases() {
  return {
      {"unit_square", rows(4, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}), idx(1, {0, 1, 2, 3}),
       rows(4, {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1})},
      {"bent", rows(4, {0, 0, 0, 2, 0, 0, 2, 2, 0, 0, 2, 1}), idx(1, {0, 1, 2, 3}),
       rows(4,
            {0, 0, 1, 0.242536f, 0, 0.970143f, 0.242536f, 0, 0.970143f, 0.447214f, 0, 0.894427f})},
  };
}

}  // namespace tavixsdk::vistane::experimental::test
