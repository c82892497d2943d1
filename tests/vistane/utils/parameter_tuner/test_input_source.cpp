#include <gtest/gtest.h>

#include "tavixsdk/vistane/utils/parameter_tuner/InputSource.h"

namespace tavixsdk::vistane::parameter_tuner {
namespace {

TEST(InputSource, ImageArrayIsHeld) {
  cv::Mat image(3, 5, CV_8UC3, cv::Scalar(1, 2, 3));
  InputSource source(image, "image");
  EXPECT_TRUE(source.is_connected());
}

}  // namespace
}  // namespace tavixsdk::vistane::parameter_tuner
