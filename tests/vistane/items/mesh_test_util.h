#pragma once

// Small helpers of the mesh-layer tests: building arrays from rows,
// comparing them with a tolerance, and recording warnings.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <source_location>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/utils/warnings.h"

namespace tavixsdk::test {

/// A rows x cols array of `depth` from row-major values.
inline cv::Mat rows(int r, int c, std::initializer_list<double> values, int depth = CV_32F) {
  cv::Mat m(r, c, CV_64F);
  std::copy(values.begin(), values.end(), m.ptr<double>());
  cv::Mat out;
  m.convertTo(out, depth);
  return out;
}

/// Face rows as uint32 in a CV_32S Mat.
inline cv::Mat faces(int r, int c, std::initializer_list<std::int64_t> values) {
  cv::Mat m(r, c, CV_32S);
  int i = 0;
  for (std::int64_t v : values) m.ptr<std::int32_t>()[i++] = static_cast<std::int32_t>(v);
  return m;
}

/// The row of a face array as numbers.
inline std::vector<std::int64_t> faceRow(const cv::Mat& f, int r) {
  std::vector<std::int64_t> out;
  for (int c = 0; c < f.cols; ++c) out.push_back(static_cast<std::uint32_t>(f.at<std::int32_t>(r, c)));
  return out;
}

/// Points as rows of x, y, z doubles, from the values in row-major order.
inline cv::Mat pts(std::initializer_list<double> v) {
  return cv::Mat(std::vector<double>(v), true).reshape(1, static_cast<int>(v.size() / 3));
}

/// Row `r` of `m` as floats.
inline std::vector<float> rowOf(const cv::Mat& m, int r) {
  cv::Mat f;
  m.row(r).convertTo(f, CV_32F);
  return std::vector<float>(f.begin<float>(), f.end<float>());
}

/// `m` converted to doubles.
inline cv::Mat asDouble(const cv::Mat& m) {
  cv::Mat out;
  m.convertTo(out, CV_64F);
  return out;
}

/// `m` converted to floats.
inline cv::Mat asFloat(const cv::Mat& m) {
  cv::Mat out;
  m.convertTo(out, CV_32F);
  return out;
}

/// The largest element-wise difference, as doubles (float16 included).
inline double maxDiff(const cv::Mat& a, const cv::Mat& b) {
  if (a.total() * a.channels() != b.total() * b.channels()) return 1e300;
  if (a.total() == 0) return 0;
  cv::Mat da, db;
  a.reshape(1, 1).convertTo(da, CV_64F);
  b.reshape(1, 1).convertTo(db, CV_64F);
  if (da.total() != db.total()) return 1e300;
  if (da.total() == 0) return 0;
  return cv::norm(da, db, cv::NORM_INF);
}

#define EXPECT_MAT_NEAR(a, b, tol)                                          \
  do {                                                                      \
    const cv::Mat tavix_a_ = (a), tavix_b_ = (b);                           \
    EXPECT_EQ(tavix_a_.total() * tavix_a_.channels(),                       \
              tavix_b_.total() * tavix_b_.channels());                      \
    EXPECT_LE(::tavixsdk::test::maxDiff(tavix_a_, tavix_b_),                \
              (tol))                                                        \
        << #a " vs " #b;                                                    \
  } while (false)

/// The warnings raised while it lives.
class WarningLog {
 public:
  WarningLog()
      : previous_(utils::setWarningHandler(
            [this](utils::WarningCategory, const std::string& text, const std::source_location&) {
              texts.push_back(text);
            })) {}
  ~WarningLog() { utils::setWarningHandler(previous_); }
  WarningLog(const WarningLog&) = delete;
  WarningLog& operator=(const WarningLog&) = delete;
  std::vector<std::string> texts;

 private:
  utils::WarningHandler previous_;
};

}  // namespace tavixsdk::test
