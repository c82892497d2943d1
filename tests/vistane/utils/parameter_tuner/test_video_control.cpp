#include <gtest/gtest.h>

#include "tavixsdk/vistane/utils/parameter_tuner/VideoControlWidget.h"
#include "tests/vistane/utils/parameter_tuner/tuner_fixture.h"

namespace tavixsdk::vistane::parameter_tuner {
namespace {

TEST(VideoControlWidget, Builds) {
  test::app();
  InputSource source(cv::Mat(3, 5, CV_8UC3), "image");
  VideoControlWidget bar(nullptr, source);
  EXPECT_EQ(bar.recordButton->text(), "record");
}

}  // namespace
}  // namespace tavixsdk::vistane::parameter_tuner
