#include "tavixsdk/vistane/utils/parameter_tuner/ParameterTuner.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QTimer>
#include <opencv2/imgcodecs.hpp>

#include "tavixsdk/utils/console.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/log.h"
#include "tavixsdk/utils/pyrepr.h"
#include "tavixsdk/vistane/functions/exceptions.h"
#include "tavixsdk/vistane/qapplication.h"
#include "tavixsdk/vistane/utils/qttools/QImageViewWidget.h"
#include "tavixsdk/vistane/utils/qttools/QTablePanel.h"
#include "tavixsdk/vistane/utils/qttools/VisualizeWidget.h"
#include "tavixsdk/vistane/utils/qttools/layout.h"

namespace tavixsdk::vistane::parameter_tuner {

using tavixsdk::utils::Value;

namespace {

const tavixsdk::utils::Logger& log() {
  static const tavixsdk::utils::Logger logger("parameter_tuner");
  return logger;
}

/// Reports the exception being handled on standard error; used where an
/// exception must not go on into Qt's event loop.
void reportFailure(std::string_view what) noexcept {
  try {
    log().error("{}: {}", what, exceptionSummary(std::current_exception()));
  } catch (...) {
    // Out of memory while reporting: dropping the report is all that is
    // left, unwinding into Qt is not an option.
  }
}

Value entry(std::vector<Value> items) { return Value::list(std::move(items)); }

/// The fixed panel entries, in their order.
Value fixedPanel() {
  return Value::dict({
      {"spacer0", entry({"spacer", 20})},
      {"Record Source Image", entry({"bool", 0})},
      {"Show Source Image", entry({"bool", 1})},
      {"spacer1", entry({"spacer", 20})},
      {"line1", entry({"line"})},
      {"spacer2", entry({"spacer", 20})},
      {"paramters: ", entry({"label"})},
  });
}

QString qtext(const Value& key) { return QString::fromStdString(key.asStr()); }

}  // namespace

ParameterTuner::ParameterTuner(TunerFunction func_, const Value& params,
                               std::shared_ptr<InputSource> video_, TunerOptions options)
    : QWidget(nullptr),
      func(std::move(func_)),
      video(std::move(video_)),
      preprocess(std::move(options.preprocess)),
      panel_config(fixedPanel()),
      views_(std::move(options.views)) {
  if (!func) throw std::invalid_argument("func must be callable, not NoneType");
  // Every tick, the control bar and the recording read the source: a
  // window without one could do nothing but fail.
  if (!video) throw std::invalid_argument("video must be an InputSource, not NoneType");
  if (!params.isDict()) {
    throw std::invalid_argument("params must be dict, not " + params.typeName());
  }
  // A caller key equal to a fixed one takes its place; the others follow.
  for (const auto& [key, value] : params.asDict()) {
    panel_config.asDict().set(key, value);
    param_keys.push_back(key);
  }
  setup_ui(panel_config);

  timer = new QTimer(this);
  connect(timer, &QTimer::timeout, this, &ParameterTuner::on_timeout);
  timer->start(5);
  connect(vc_widget, &VideoControlWidget::sigRecordVideo, this, &ParameterTuner::on_record_video);
  connect(vc_widget, &VideoControlWidget::sigVideoChanged, this, &ParameterTuner::on_video_changed);
}

ParameterTuner::~ParameterTuner() {
  // The bar borrows the source, which this object's members release before
  // QWidget's destructor deletes the children: the bar goes first.
  delete vc_widget;
}

void ParameterTuner::setup_ui(const Value& params) {
  resize(1565, 995);
  setWindowTitle("Parameter Tuner");
  left_frame = new QFrame(this);
  right_frame = new QFrame(this);
  src_img_widget = new qttools::QImageViewWidget(this);
  src_img_widget->setMinimumWidth(150);
  hbox = qttools::create_layout(this, "h", {left_frame, right_frame, src_img_widget}, {1, 4, 4});

  panel = new qttools::QTablePanel(this, params);
  status_label = new QLabel(this);
  left_vbox = qttools::create_layout(left_frame, "v", {panel, status_label}, {10, 1});

  vis_widget = views_ ? new qttools::VisualizeWidget(this, views_()) : new qttools::VisualizeWidget(this);
  vc_widget = new VideoControlWidget(this, *video);
  right_vbox = qttools::create_layout(right_frame, "v", {vis_widget, vc_widget}, {15, 1});
}

void ParameterTuner::on_timeout() {
  if (video->paused) return;
  guardedUpdate(true);
}

void ParameterTuner::on_video_changed() {
  if (!video->paused) return;
  guardedUpdate(false);
}

void ParameterTuner::guardedUpdate(bool repeat) {
  try {
    update();
    failures_.clear();
  } catch (...) {
    // A broken source or function fails the same way on every tick (200 a
    // second): one report per failure is enough.
    if (!failures_.remember(std::current_exception()) && repeat) return;
    reportFailure("Processing a frame failed");
  }
}

void ParameterTuner::update() {
  std::optional<StampedImage> got = video->get_frame();
  if (!got) throw std::runtime_error("the source gave no frame");
  cv::Mat frame = std::move(got->first);
  const double stamp = got->second;
  if (preprocess) frame = preprocess(frame);

  if (tavixsdk::utils::truthy(panel->get("Show Source Image"))) {
    src_img_widget->setVisible(true);
    src_img_widget->setData(frame);
  } else {
    src_img_widget->setVisible(false);
  }

  const Value params = _get_params();
  // The steady clock: a wall-clock step would give a negative rate.
  const auto t0 = std::chrono::steady_clock::now();
  TunerResult result = func(frame, params);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
  fps.update(1.0 / (took.count() + 0.00001));

  vis_widget->set_data(result.img, result.start_pts, result.stop_pts, result.tab_index);
  status_label->setText(QString::fromStdString(rate_text(std::get<double>(fps.data()))));
  vc_widget->update_stamp();
  _record_video(frame, stamp);
}

std::string ParameterTuner::rate_text(double rate) {
  return fmt::format("fps:{:>8.3f} \\\n            frame time:{:>8.3f}ms", rate, 1000 / rate);
}

Value ParameterTuner::_get_params() const {
  Value params = Value::dict();
  // Entries without a value (a label, a line, a spacer among the caller's
  // entries) read as None rather than failing every frame.
  for (const Value& key : param_keys) params.asDict().set(key, panel->get(qtext(key)));
  return params;
}

void ParameterTuner::on_record_video(bool state) {
  const auto next = record_Transition.find({record_flag, state});
  if (next != record_Transition.end()) record_flag = next->second;
}

void ParameterTuner::closeEvent(QCloseEvent* event) {
  try {
    tavixsdk::utils::printLine("Final Parameters:");
    tavixsdk::utils::printLine(tavixsdk::utils::pyRepr(_get_params()));
  } catch (...) {
    reportFailure("Printing the final parameters failed");
  }
  // Nothing runs for a closed window, and nothing writes into a writer
  // that closing finished.
  timer->stop();
  if (video_writer) {
    const auto writer = std::move(video_writer);
    try {
      writer->release();
    } catch (...) {
      reportFailure("Finishing the recording failed");
    }
  }
  QWidget::closeEvent(event);
}

void ParameterTuner::keyPressEvent(QKeyEvent* event) {
  // Escape closes and then goes through the chain below, where it matches
  // nothing.
  if (event->key() == Qt::Key_Escape) close();
  // Letters by the text they produce (a layout's own letters count, Ctrl
  // gives a control character); Space and J by key code, whatever the
  // modifiers.
  const QString text = event->text();
  try {
    if (text == "a" || text == "A") {
      vc_widget->on_back();
    } else if (text == "d" || text == "D") {
      vc_widget->on_forward();
    } else if (text == "f" || text == "F") {
      vc_widget->on_forward_frame();
    } else if (text == "b" || text == "B") {
      vc_widget->on_back_frame();
    } else if (event->key() == Qt::Key_Space) {
      vc_widget->pause_toggle();
    } else if (event->key() == Qt::Key_J) {
      save_sample();
    }
  } catch (...) {
    reportFailure("A key's action failed");
  }
  // No key goes on to the base handler.
  event->accept();
}

void ParameterTuner::save_sample() {
  // Encoded first, then written whole: a failure leaves an earlier sample
  // as it was and is said as such.
  try {
    std::optional<StampedImage> got = video->get_frame();
    if (!got) throw std::runtime_error("the source gave no frame");
    std::vector<uchar> bytes;
    if (!cv::imencode(".jpg", got->first, bytes)) throw std::runtime_error("JPEG encoding failed");
    tavixsdk::utils::writeFileAtomic("./sample.jpg",
                                     std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } catch (const std::exception& e) {
    tavixsdk::utils::printLine(std::string("[ERROR] save sample.jpg failed: ") + e.what());
    return;
  }
  tavixsdk::utils::printLine("save sample.jpg");
}

void ParameterTuner::tune(TunerFunction func, const Value& params, std::shared_ptr<InputSource> video,
                          TunerOptions options) {
  std::unique_ptr<QApplication> own_app;
  int code = 1;
  try {
    // An application the caller made is used and left to the caller.
    if (QCoreApplication::instance() == nullptr) {
      own_app = getQApplication();
    } else {
      sharedQApplication("ParameterTuner.tune");
    }
    auto window = std::make_unique<ParameterTuner>(std::move(func), params, std::move(video),
                                                   std::move(options));
    window->show();
    code = QApplication::exec();
    // The window goes before the application it lives in.
  } catch (...) {
    reportFailure("The parameter tuner could not run");
    code = 1;
  }
  own_app.reset();
  std::exit(code);
}

}  // namespace tavixsdk::vistane::parameter_tuner
