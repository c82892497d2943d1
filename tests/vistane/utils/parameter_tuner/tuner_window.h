#pragma once

// What the tuner window tests share: a clip of odd size, a working
// directory of the test's own, a function that records its calls, views
// that record what the frame routes to them, and key events with the text a
// keyboard gives them.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QKeyEvent>
#include <QString>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "tavixsdk/utils/value.h"
#include "tavixsdk/vistane/utils/parameter_tuner/ParameterTuner.h"
#include "tavixsdk/vistane/utils/qttools/FrameViews.h"
#include "tests/support/support.h"
#include "tests/vistane/utils/parameter_tuner/tuner_fixture.h"

namespace tavixsdk::vistane::parameter_tuner::test {

using tavixsdk::utils::Value;

/// Makes `dir` the working directory while it lives (the tuner writes
/// "./sample.jpg" and its recordings there).
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::filesystem::path& dir);
  ~WorkingDirectory();
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::filesystem::path old_;
};

/// One call of the developer's function: the frame's index (see
/// frameIndex; -1 for a frame too small to carry one) and the parameters.
struct FunctionCall {
  int index = -1;
  cv::Size size;
  Value params;
};

/// A function that records its calls and returns `result` (the frame itself
/// when none is set).
struct RecordingFunction {
  std::shared_ptr<std::vector<FunctionCall>> calls = std::make_shared<std::vector<FunctionCall>>();
  std::shared_ptr<std::optional<TunerResult>> result = std::make_shared<std::optional<TunerResult>>();

  TunerFunction function() const;
};

/// One call the frame routed to a view.
struct RoutedCall {
  int tab = -1;
  qttools::ViewData data;
};

/// Plain widgets for the tactile tabs (no GL) and the image viewer on tab 0;
/// every routed call is recorded.
class RecordingViews : public qttools::FrameViews {
 public:
  explicit RecordingViews(std::shared_ptr<std::vector<RoutedCall>> calls) : calls_(std::move(calls)) {}
  QWidget* create(int tab, QWidget* parent) override;
  void setData(int tab, QWidget* view, const qttools::ViewData& data) override;
  void setGrid(int, QWidget*, const tavixsdk::utils::ValueDict&) override {}

 private:
  std::shared_ptr<std::vector<RoutedCall>> calls_;
};

/// Options whose views record into `calls`.
TunerOptions recordingViews(const std::shared_ptr<std::vector<RoutedCall>>& calls);

/// A key press as a keyboard delivers it: code, modifiers and the text it
/// produces. Returns whether the event came back accepted.
bool pressKey(QWidget* w, int key, Qt::KeyboardModifiers modifiers, const QString& text);

/// ["int", value, start, stop, step] and the other panel entries.
Value entry(std::vector<Value> items);

/// The base of the window tests: the clip (made once per suite), a working
/// directory of each test's own, a recording function and recording views.
class TunerWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  /// A new source playing the clip.
  std::shared_ptr<InputSource> source() const;

  RecordingFunction function_;
  std::shared_ptr<std::vector<RoutedCall>> routed_ = std::make_shared<std::vector<RoutedCall>>();
  std::unique_ptr<tavixsdk::test::TempDir> work_;
  std::unique_ptr<WorkingDirectory> cwd_;
  static tavixsdk::test::TempDir* clip_dir_;
  static std::filesystem::path clip_;
};

/// The stream facts ffprobe reports of a video's first stream:
/// codec_name, width, height, pix_fmt and the decoded frame count.
struct ProbedVideo {
  std::string codec;
  int width = 0;
  int height = 0;
  std::string pix_fmt;
  int frames = -1;
};
ProbedVideo probe(const std::filesystem::path& video);

}  // namespace tavixsdk::vistane::parameter_tuner::test
