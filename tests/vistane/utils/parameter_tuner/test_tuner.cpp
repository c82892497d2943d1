#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QFrame>
#include <QLabel>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tavixsdk/utils/pyrepr.h"
#include "tavixsdk/vistane/utils/parameter_tuner/ParameterTuner.h"
#include "tavixsdk/vistane/utils/qttools/QImageViewWidget.h"
#include "tavixsdk/vistane/utils/qttools/QTablePanel.h"
#include "tavixsdk/vistane/utils/qttools/VisualizeType.h"
#include "tavixsdk/vistane/utils/qttools/VisualizeWidget.h"
#include "tests/support/support.h"
#include "tests/vistane/utils/parameter_tuner/tuner_window.h"

namespace tavixsdk::vistane::parameter_tuner {
namespace {

namespace fs = std::filesystem;
using tavixsdk::test::StderrCapture;
using tavixsdk::test::StdoutCapture;
using test::entry;
using tavixsdk::utils::Value;
using test::RoutedCall;
using qttools::VisualizeType;

/// Panel keys in table order.
std::vector<std::string> keysOf(const Value& table) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : table.asDict()) keys.push_back(key.asStr());
  return keys;
}

/// Counts how often `needle` occurs in `text`.
int occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class TunerTest : public test::TunerWindowTest {
 protected:
  /// A tuner over the clip with recording views; its timer stopped, so that
  /// the test decides which ticks come.
  std::unique_ptr<ParameterTuner> tuner(const Value& params = Value::dict(), Preprocess preprocess = {}) {
    TunerOptions options = test::recordingViews(routed_);
    options.preprocess = std::move(preprocess);
    auto window = std::make_unique<ParameterTuner>(function_.function(), params, source(), std::move(options));
    window->timer->stop();
    return window;
  }

  static Value thrBlur() {
    return Value::dict({{"thr", entry({"int", 30, 0, 255, 1})}, {"blur", entry({"float", 0.5, 0.0, 5.0, 0.1})}});
  }

  /// Pauses `window`'s source through its bar and returns the index of the
  /// frame it holds.
  static int pause(ParameterTuner& window) {
    // Far enough into the clip for a second's seek either way.
    window.video->forward_frame(30);
    window.vc_widget->pause_toggle();
    EXPECT_TRUE(window.video->paused);
    return test::frameIndex(window.video->img_curr);
  }

};

TEST_F(TunerTest, RefusesWhatItCannotRun) {
  const TunerFunction none;
  EXPECT_THROW_MSG(ParameterTuner(function_.function(), Value::dict(), nullptr), std::invalid_argument,
                   "video must be an InputSource, not NoneType");
  EXPECT_THROW_MSG(ParameterTuner(none, Value::dict(), source()), std::invalid_argument,
                   "func must be callable, not NoneType");
  EXPECT_THROW_MSG(ParameterTuner(function_.function(), Value::list({}), source()), std::invalid_argument,
                   "params must be dict, not list");
  // What the panel refuses in an entry fails the construction too.
  EXPECT_THROW(ParameterTuner(function_.function(), Value::dict({{"thr", entry({"knob", 3})}}), source()),
               std::invalid_argument);
  EXPECT_TRUE(function_.calls->empty());
}

TEST_F(TunerTest, WindowLayout) {
  auto window = tuner(thrBlur());
  EXPECT_EQ(window->parentWidget(), nullptr);
  EXPECT_TRUE(window->isWindow());
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(window->windowTitle(), "Parameter Tuner");
  EXPECT_EQ(window->size(), QSize(1565, 995));

  ASSERT_EQ(window->layout(), window->hbox);
  EXPECT_EQ(window->hbox->direction(), QBoxLayout::LeftToRight);
  const std::vector<std::pair<QWidget*, int>> columns = {
      {window->left_frame, 1}, {window->right_frame, 4}, {window->src_img_widget, 4}};
  ASSERT_EQ(window->hbox->count(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(window->hbox->itemAt(i)->widget(), columns[i].first) << i;
    EXPECT_EQ(window->hbox->stretch(i), columns[i].second) << i;
  }
  EXPECT_EQ(window->src_img_widget->minimumWidth(), 150);

  ASSERT_EQ(window->left_frame->layout(), window->left_vbox);
  EXPECT_EQ(window->left_vbox->itemAt(0)->widget(), window->panel);
  EXPECT_EQ(window->left_vbox->itemAt(1)->widget(), window->status_label);
  EXPECT_EQ(window->left_vbox->stretch(0), 10);
  EXPECT_EQ(window->left_vbox->stretch(1), 1);
  EXPECT_TRUE(window->status_label->text().isEmpty());

  ASSERT_EQ(window->right_frame->layout(), window->right_vbox);
  EXPECT_EQ(window->right_vbox->itemAt(0)->widget(), window->vis_widget);
  EXPECT_EQ(window->right_vbox->itemAt(1)->widget(), window->vc_widget);
  EXPECT_EQ(window->right_vbox->stretch(0), 15);
  EXPECT_EQ(window->right_vbox->stretch(1), 1);
  for (QBoxLayout* box : {window->hbox, window->left_vbox, window->right_vbox}) {
    EXPECT_EQ(box->contentsMargins(), QMargins(0, 0, 0, 0));
    EXPECT_EQ(box->spacing(), 0);
  }
  // The window, its bar and the recording share the one source.
  EXPECT_EQ(&window->vc_widget->input_widget, window->video.get());
  EXPECT_EQ(window->record_flag, 0);
  EXPECT_EQ(window->video_writer, nullptr);
}

TEST_F(TunerTest, TimerTicksEveryFiveMilliseconds) {
  auto window = std::make_unique<ParameterTuner>(function_.function(), thrBlur(), source(),
                                                 test::recordingViews(routed_));
  EXPECT_TRUE(window->timer->isActive());
  EXPECT_FALSE(window->timer->isSingleShot());
  EXPECT_EQ(window->timer->interval(), 5);
  EXPECT_EQ(window->timer->parent(), window.get());
  // Playing, every tick takes the next frame of the clip.
  QTRY_VERIFY_WITH_TIMEOUT(function_.calls->size() >= 4, 60000);
  window->timer->stop();
  for (std::size_t i = 1; i < function_.calls->size(); ++i) {
    EXPECT_EQ((*function_.calls)[i].index, ((*function_.calls)[i - 1].index + 1) % 72) << i;
  }
}

// The caller's entries follow the fixed ones; a caller key equal to a fixed
// one replaces that entry in its place.
TEST_F(TunerTest, PanelTableMergesCallerEntries) {
  struct Case {
    const char* name;
    Value params;
    std::vector<std::string> keys;
    std::string final_line;
  };
  const std::vector<std::string> fixed = {"spacer0", "Record Source Image", "Show Source Image", "spacer1",
                                          "line1",   "spacer2",             "paramters: "};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> keys = fixed;
    keys.insert(keys.end(), extra.begin(), extra.end());
    return keys;
  };
  const std::vector<Case> cases = {
      {"empty", Value::dict(), fixed, "{}"},
      {"numbers", thrBlur(), with({"thr", "blur"}), "{'thr': 30, 'blur': 0.5}"},
      {"replaces in place",
       Value::dict({{"gain", entry({"float", 2.0, 0.0, 4.0, 0.5})},
                    {"Show Source Image", entry({"bool", false})},
                    {"mode", entry({"option", 1, Value::list({"粗", "fein"})})},
                    {"spacer1", entry({"spacer", 5})}}),
       with({"gain", "mode"}), "{'gain': 2.0, 'Show Source Image': False, 'mode': 'fein', 'spacer1': None}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto window = tuner(c.params);
    EXPECT_EQ(keysOf(window->panel_config), c.keys);
    std::vector<std::string> param_keys;
    for (const Value& k : window->param_keys) param_keys.push_back(k.asStr());
    EXPECT_EQ(param_keys, keysOf(c.params));
    // Caller entries are taken as given; the fixed ones keep theirs.
    for (const auto& [key, value] : c.params.asDict()) {
      EXPECT_TRUE(tavixsdk::utils::identical(window->panel_config.at(key), value)) << key;
    }
    EXPECT_TRUE(tavixsdk::utils::identical(window->panel_config.at("Record Source Image"), entry({"bool", 0})));
    EXPECT_EQ(tavixsdk::utils::pyRepr(window->_get_params()), c.final_line);

    window->update();
    ASSERT_EQ(function_.calls->size(), 1u);
    EXPECT_TRUE(tavixsdk::utils::identical(function_.calls->back().params, window->_get_params()));
    function_.calls->clear();

    StdoutCapture out;
    window->close();
    EXPECT_EQ(out.text(), "Final Parameters:\n" + c.final_line + "\n");
  }
}

TEST_F(TunerTest, ParametersFollowThePanel) {
  auto window = tuner(thrBlur());
  window->update();
  window->panel->set("thr", 41);
  window->panel->set("blur", 1.5);
  // The fixed entries never reach the function.
  window->panel->set("Record Source Image", true);
  window->update();
  ASSERT_EQ(function_.calls->size(), 2u);
  EXPECT_EQ(tavixsdk::utils::pyRepr(function_.calls->at(0).params), "{'thr': 30, 'blur': 0.5}");
  EXPECT_EQ(tavixsdk::utils::pyRepr(function_.calls->at(1).params), "{'thr': 41, 'blur': 1.5}");
  window->panel->set("Record Source Image", false);
}

TEST_F(TunerTest, SourceViewFollowsItsCheckBox) {
  // The caller's own "Show Source Image" still switches the view.
  const Value params = Value::dict({{"Show Source Image", entry({"bool", false})}});
  auto mark = [](const cv::Mat& frame) {
    cv::Mat out = frame.clone();
    out(cv::Rect(0, 0, 8, 8)).setTo(cv::Scalar(0, 0, 255));
    return out;
  };
  auto window = tuner(params, mark);
  window->show();
  window->update();
  EXPECT_TRUE(window->src_img_widget->isHidden());
  EXPECT_FALSE(window->src_img_widget->get_img());
  EXPECT_EQ(tavixsdk::utils::pyRepr(function_.calls->back().params), "{'Show Source Image': False}");

  window->panel->set("Show Source Image", true);
  // A panel edit starts no frame of its own.
  EXPECT_TRUE(window->src_img_widget->isHidden());
  window->update();
  EXPECT_FALSE(window->src_img_widget->isHidden());
  ASSERT_TRUE(window->src_img_widget->get_img());
  // The view shows the frame after preprocessing.
  const cv::Mat shown = *window->src_img_widget->get_img();
  EXPECT_EQ(shown.size(), cv::Size(701, 401));
  EXPECT_EQ(shown.at<cv::Vec3b>(3, 3), cv::Vec3b(0, 0, 255));
  EXPECT_EQ(test::frameIndex(shown), function_.calls->back().index);
  window->close();
}

TEST_F(TunerTest, RateReadOutFormat) {
  struct Case {
    double rate;
    const char* text;
  };
  const Case cases[] = {
      {2.5, "fps:   2.500 \\\n            frame time: 400.000ms"},
      {1234.5678, "fps:1234.568 \\\n            frame time:   0.810ms"},
      {123456.0, "fps:123456.000 \\\n            frame time:   0.008ms"},
  };
  for (const Case& c : cases) EXPECT_EQ(ParameterTuner::rate_text(c.rate), c.text) << c.rate;
}

// The first read-out is a fifth of the first sample, the sample being one
// over the function's duration plus 10 µs; the duration lies between what
// the function measures of itself and what the caller measures of the step.
// Each later read-out keeps four fifths and takes a fifth of its sample.
TEST_F(TunerTest, FirstReadOutIsAFifthOfTheSample) {
  using Clock = std::chrono::steady_clock;
  auto inner = std::make_shared<double>(0);
  auto window = std::make_unique<ParameterTuner>(
      [inner](cv::Mat& frame, const Value&) -> TunerResult {
        const auto t0 = Clock::now();
        cv::Mat blurred;
        cv::GaussianBlur(frame, blurred, cv::Size(9, 9), 0);
        *inner = std::chrono::duration<double>(Clock::now() - t0).count();
        return blurred;
      },
      Value::dict(), source(), test::recordingViews(routed_));
  window->timer->stop();
  const auto t0 = Clock::now();
  window->update();
  const double outer = std::chrono::duration<double>(Clock::now() - t0).count();

  const double rate = std::get<double>(window->fps.data());
  const double sample = 5 * rate;
  EXPECT_LE(sample, 1 / (*inner + 0.00001) * (1 + 1e-12));
  EXPECT_GE(sample, 1 / (outer + 0.00001) * (1 - 1e-12));
  EXPECT_EQ(window->status_label->text().toStdString(), ParameterTuner::rate_text(rate));

  // The next read-out moves a fifth of the way towards the next sample. How
  // long that step takes is the machine's: on a busy one it can take five
  // times the first, so the sample is bounded by what was measured of it,
  // as the first one is, not by the first.
  const auto t1 = Clock::now();
  window->update();
  const double outer2 = std::chrono::duration<double>(Clock::now() - t1).count();
  const double next = std::get<double>(window->fps.data());
  EXPECT_LE(next, (0.8 * rate + 0.2 / (*inner + 0.00001)) * (1 + 1e-12));
  EXPECT_GE(next, (0.8 * rate + 0.2 / (outer2 + 0.00001)) * (1 - 1e-12));
}

TEST_F(TunerTest, FunctionResultsReachTheFrame) {
  const cv::Mat img(40, 30, CV_8UC3, cv::Scalar(1, 2, 3));
  const cv::Mat start(5, 2, CV_32F, cv::Scalar(1));
  const cv::Mat stop(5, 2, CV_32F, cv::Scalar(2));
  struct Case {
    const char* name;
    TunerResult result;
    int tab_before;
    std::vector<int> routed_tabs;
    bool img, start, stop;
    int tab_after;
  };
  const std::vector<Case> cases = {
      // Nothing: img none, and the image tab has nothing to show.
      {"no value", TunerResult(), VisualizeType::Image, {}, false, false, false, VisualizeType::Image},
      {"one image", TunerResult(img), VisualizeType::Image, {VisualizeType::Image}, true, false, false,
       VisualizeType::Image},
      // The gel tab takes whatever is given with an image.
      {"two values", TunerResult(img, start), VisualizeType::gelslim, {VisualizeType::gelslim}, true, true,
       false, VisualizeType::gelslim},
      {"four values", TunerResult(img, start, stop, VisualizeType::Quiver), VisualizeType::Image,
       {VisualizeType::Quiver}, false, true, true, VisualizeType::Quiver},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    routed_->clear();
    *function_.result = c.result;
    auto window = tuner();
    window->vis_widget->tab_widget->setCurrentIndex(c.tab_before);
    window->update();
    std::vector<int> tabs;
    for (const RoutedCall& call : *routed_) tabs.push_back(call.tab);
    EXPECT_EQ(tabs, c.routed_tabs);
    EXPECT_EQ(window->vis_widget->tab_widget->currentIndex(), c.tab_after);
    if (routed_->empty()) continue;
    const qttools::ViewData& data = routed_->back().data;
    EXPECT_EQ(data.img.has_value(), c.img);
    EXPECT_EQ(data.start_pts.has_value(), c.start);
    EXPECT_EQ(data.stop_pts.has_value(), c.stop);
    if (data.img) {
      EXPECT_EQ(cv::norm(*data.img, img, cv::NORM_INF), 0);
    }
    if (data.start_pts) {
      EXPECT_EQ(cv::norm(*data.start_pts, start, cv::NORM_INF), 0);
    }
    if (data.stop_pts) {
      EXPECT_EQ(cv::norm(*data.stop_pts, stop, cv::NORM_INF), 0);
    }
  }
  function_.result->reset();
}

TEST_F(TunerTest, PausedTicksProcessNothingAndAStepProcessesOne) {
  auto window = tuner(thrBlur());
  const int held = pause(*window);
  for (int i = 0; i < 5; ++i) window->on_timeout();
  EXPECT_TRUE(function_.calls->empty());
  window->panel->set("thr", 99);
  EXPECT_TRUE(function_.calls->empty());

  window->vc_widget->on_forward_frame();
  ASSERT_EQ(function_.calls->size(), 1u);
  EXPECT_EQ(function_.calls->back().index, held + 1);
  EXPECT_EQ(tavixsdk::utils::pyRepr(function_.calls->back().params), "{'thr': 99, 'blur': 0.5}");

  // Playing, a seek leaves the frame to the next tick.
  window->vc_widget->pause_toggle();
  EXPECT_FALSE(window->video->paused);
  window->vc_widget->on_forward_frame();
  EXPECT_EQ(function_.calls->size(), 1u);
  window->on_timeout();
  EXPECT_EQ(function_.calls->size(), 2u);
}

// A failing step ends the frame where it fails and is reported on standard
// error, once while every tick fails the same way.
TEST_F(TunerTest, FailuresAreReportedOnceWhileTheyRepeat) {
  auto fail = std::make_shared<std::string>("threshold out of range");
  auto window = std::make_unique<ParameterTuner>(
      [fail](cv::Mat& frame, const Value&) -> TunerResult {
        if (!fail->empty()) throw std::runtime_error(*fail);
        return frame;
      },
      Value::dict(), source(), test::recordingViews(routed_));
  window->timer->stop();
  window->record_flag = 1;
  {
    StderrCapture err;
    StdoutCapture out;
    for (int i = 0; i < 5; ++i) window->on_timeout();
    const std::string text = err.text();
    EXPECT_EQ(occurrences(text, "threshold out of range"), 1) << text;
    // Nothing after the function ran: no rate, no view, no recording step.
    EXPECT_EQ(std::get<double>(window->fps.data()), 0.0);
    EXPECT_TRUE(window->status_label->text().isEmpty());
    EXPECT_TRUE(routed_->empty());
    EXPECT_EQ(window->record_flag, 1);
    EXPECT_EQ(out.text(), "");
  }
  window->record_flag = 0;
  {
    StderrCapture err;
    *fail = "blur must be odd";
    window->on_timeout();
    window->on_timeout();
    *fail = "";
    window->on_timeout();
    *fail = "blur must be odd";
    window->on_timeout();
    window->on_timeout();
    const std::string text = err.text();
    // A new text is reported, and so is the old one after a good frame.
    EXPECT_EQ(occurrences(text, "blur must be odd"), 2) << text;
    EXPECT_EQ(occurrences(text, "threshold out of range"), 0) << text;
  }
  EXPECT_EQ(routed_->size(), 1u);
}

TEST_F(TunerTest, UnconnectedSourceIsReported) {
  auto window = std::make_unique<ParameterTuner>(function_.function(), Value::dict(),
                                                 std::make_shared<InputSource>(fs::path("x"), "camera"),
                                                 test::recordingViews(routed_));
  window->timer->stop();
  StderrCapture err;
  window->on_timeout();
  window->on_timeout();
  const std::string text = err.text();
  EXPECT_EQ(occurrences(text, "[ERROR] Input source is not connected"), 1) << text;
  EXPECT_TRUE(function_.calls->empty());
  EXPECT_THROW_MSG(window->update(), std::runtime_error, "[ERROR] Input source is not connected");
}

// The recording state moves only through the table; pairs not in it change
// nothing.
TEST_F(TunerTest, RecordTransitions) {
  struct Case {
    int from;
    bool button;
    int to;
  };
  const Case cases[] = {{0, true, 1},  {0, false, 0}, {1, false, 3}, {1, true, 1},
                        {2, false, 3}, {2, true, 2},  {3, true, 3},  {3, false, 3}};
  auto window = tuner();
  for (const Case& c : cases) {
    window->record_flag = c.from;
    window->on_record_video(c.button);
    EXPECT_EQ(window->record_flag, c.to) << c.from << " " << c.button;
  }
  // Through the bar's button, before any frame: 0, 1, 3, and pressed again
  // while 3 it stays 3.
  window->record_flag = 0;
  std::vector<int> trail;
  for (int i = 0; i < 3; ++i) {
    window->vc_widget->recordButton->click();
    trail.push_back(window->record_flag);
  }
  EXPECT_EQ(trail, (std::vector<int>{1, 3, 3}));
  StdoutCapture out;
  window->update();
  EXPECT_EQ(window->record_flag, 0);
  EXPECT_EQ(out.text(), "");
  EXPECT_TRUE(fs::is_empty(work_->path()));
}

enum class Effect { Back, Forward, ForwardFrame, BackFrame, Pause, Sample, Nothing };

struct KeyCase {
  const char* name;
  int key;
  Qt::KeyboardModifiers modifiers;
  QString text;
  Effect effect;
};

TEST_F(TunerTest, Keys) {
  const KeyCase cases[] = {
      {"a", Qt::Key_A, Qt::NoModifier, "a", Effect::Back},
      {"Shift+A", Qt::Key_A, Qt::ShiftModifier, "A", Effect::Back},
      {"Ctrl+A", Qt::Key_A, Qt::ControlModifier, QString(QChar(1)), Effect::Nothing},
      {"d", Qt::Key_D, Qt::NoModifier, "d", Effect::Forward},
      {"Shift+D", Qt::Key_D, Qt::ShiftModifier, "D", Effect::Forward},
      {"f", Qt::Key_F, Qt::NoModifier, "f", Effect::ForwardFrame},
      {"F", Qt::Key_F, Qt::ShiftModifier, "F", Effect::ForwardFrame},
      {"b", Qt::Key_B, Qt::NoModifier, "b", Effect::BackFrame},
      {"B", Qt::Key_B, Qt::ShiftModifier, "B", Effect::BackFrame},
      // A layout's own letter: the text decides, not the key code.
      {"a on another layout", Qt::Key_Q, Qt::NoModifier, "a", Effect::Back},
      {"Space", Qt::Key_Space, Qt::NoModifier, " ", Effect::Pause},
      {"Shift+Space", Qt::Key_Space, Qt::ShiftModifier, " ", Effect::Pause},
      {"j", Qt::Key_J, Qt::NoModifier, "j", Effect::Sample},
      {"Shift+J", Qt::Key_J, Qt::ShiftModifier, "J", Effect::Sample},
      {"Ctrl+J", Qt::Key_J, Qt::ControlModifier, QString(QChar(10)), Effect::Sample},
      {"Left", Qt::Key_Left, Qt::NoModifier, "", Effect::Nothing},
      {"Right", Qt::Key_Right, Qt::NoModifier, "", Effect::Nothing},
      {"1", Qt::Key_1, Qt::NoModifier, "1", Effect::Nothing},
      {"x", Qt::Key_X, Qt::NoModifier, "x", Effect::Nothing},
      {"Return", Qt::Key_Return, Qt::NoModifier, "\r", Effect::Nothing},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    function_.calls->clear();
    fs::remove("sample.jpg");
    auto window = tuner(thrBlur());
    const int held = pause(*window);
    StdoutCapture out;
    EXPECT_TRUE(test::pressKey(window.get(), c.key, c.modifiers, c.text));
    const std::string printed = out.text();
    const int now = test::frameIndex(window->video->img_curr);
    const bool stepped = c.effect == Effect::Back || c.effect == Effect::Forward ||
                         c.effect == Effect::ForwardFrame || c.effect == Effect::BackFrame;
    // A seek or step while paused processes exactly the frame moved to.
    ASSERT_EQ(function_.calls->size(), stepped ? 1u : 0u);
    if (stepped) {
      EXPECT_EQ(function_.calls->back().index, now);
    }
    switch (c.effect) {
      case Effect::Back: EXPECT_NEAR(now, held - 24, 1); break;
      case Effect::Forward: EXPECT_NEAR(now, held + 24, 1); break;
      case Effect::ForwardFrame: EXPECT_EQ(now, held + 1); break;
      case Effect::BackFrame: EXPECT_EQ(now, held - 2); break;
      // Resuming reads one more frame into the held pair.
      case Effect::Pause: EXPECT_EQ(now, held + 1); break;
      default: EXPECT_EQ(now, held); break;
    }
    EXPECT_EQ(window->video->paused, c.effect != Effect::Pause);
    EXPECT_EQ(fs::exists("sample.jpg"), c.effect == Effect::Sample);
    EXPECT_EQ(printed, c.effect == Effect::Sample ? "save sample.jpg\n" : "");
    if (c.effect == Effect::Sample) {
      // Paused, the sample is the held frame.
      const cv::Mat sample = cv::imread("sample.jpg");
      ASSERT_FALSE(sample.empty());
      EXPECT_EQ(sample.size(), cv::Size(701, 401));
      EXPECT_EQ(test::frameIndex(sample), held);
    }
  }
}

TEST_F(TunerTest, EscapeClosesAndDoesNothingElse) {
  auto window = tuner(thrBlur());
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), 10000));
  window->timer->start();
  const int held = pause(*window);
  StdoutCapture out;
  EXPECT_TRUE(test::pressKey(window.get(), Qt::Key_Escape, Qt::NoModifier, QString(QChar(27))));
  EXPECT_EQ(out.text(), "Final Parameters:\n{'thr': 30, 'blur': 0.5}\n");
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(window->timer->isActive());
  EXPECT_TRUE(window->video->paused);
  EXPECT_EQ(test::frameIndex(window->video->img_curr), held);
  EXPECT_TRUE(function_.calls->empty());
  EXPECT_FALSE(fs::exists("sample.jpg"));
}

TEST_F(TunerTest, SampleFailureIsSaidAsSuch) {
  // A directory where the sample goes: nothing can replace it.
  fs::create_directory("sample.jpg");
  auto window = tuner();
  StdoutCapture out;
  test::pressKey(window.get(), Qt::Key_J, Qt::NoModifier, "j");
  const std::string printed = out.text();
  EXPECT_EQ(printed.rfind("[ERROR] save sample.jpg failed: ", 0), 0u) << printed;
  EXPECT_EQ(printed.find("save sample.jpg\n"), std::string::npos) << printed;
  EXPECT_TRUE(fs::is_directory("sample.jpg"));

  // A source that gives no frame fails the same way.
  auto dead = std::make_unique<ParameterTuner>(function_.function(), Value::dict(),
                                               std::make_shared<InputSource>(fs::path("x"), "camera"),
                                               test::recordingViews(routed_));
  StdoutCapture out2;
  test::pressKey(dead.get(), Qt::Key_J, Qt::NoModifier, "j");
  EXPECT_EQ(out2.text(), "[ERROR] save sample.jpg failed: [ERROR] Input source is not connected\n");
}

TEST_F(TunerTest, SampleReplacesAnEarlierOne) {
  auto window = tuner();
  const int held = pause(*window);
  {
    StdoutCapture out;
    test::pressKey(window.get(), Qt::Key_J, Qt::NoModifier, "j");
    window->vc_widget->on_forward_frame();
    test::pressKey(window.get(), Qt::Key_J, Qt::NoModifier, "j");
    EXPECT_EQ(out.text(), "save sample.jpg\nsave sample.jpg\n");
  }
  EXPECT_EQ(test::frameIndex(cv::imread("sample.jpg")), held + 1);
  // Written whole through a temporary file: nothing else is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(work_->path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace tavixsdk::vistane::parameter_tuner
