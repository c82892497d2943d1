#pragma once

// The parameter tuner: a development window that runs a developer's image
// function on frame after frame of an input source while its parameters are
// edited live in a panel, shows the result in the visualisation frame, and
// records the source frames or the view to numbered video files.
//
// Threads: GUI thread only; the developer's function runs there too.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <QWidget>
#include <opencv2/core.hpp>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/value.h"
#include "tavixsdk/vistane/functions/exceptions.h"
#include "tavixsdk/vistane/functions/filter.h"
#include "tavixsdk/vistane/utils/parameter_tuner/InputSource.h"
#include "tavixsdk/vistane/utils/parameter_tuner/VideoControlWidget.h"
#include "tavixsdk/vistane/utils/qttools/FrameViews.h"
#include "tavixsdk/vistane/utils/video_utils.h"

class QBoxLayout;
class QCloseEvent;
class QFrame;
class QKeyEvent;
class QLabel;
class QTimer;

namespace tavixsdk::vistane::qttools {
class QImageViewWidget;
class QTablePanel;
class VisualizeWidget;
}  // namespace tavixsdk::vistane::qttools

namespace tavixsdk::vistane::parameter_tuner {

/// What the developer's function hands the visualisation frame: its
/// set_data arguments, each optional. A single image fills `img` alone.
struct TunerResult {
  std::optional<cv::Mat> img;
  std::optional<cv::Mat> start_pts;
  std::optional<cv::Mat> stop_pts;
  std::optional<int> tab_index;

  TunerResult() = default;
  // Implicit on purpose: a function may return its image as it stands.
  TunerResult(cv::Mat image) : img(std::move(image)) {}  // NOLINT(google-explicit-constructor)
  TunerResult(std::optional<cv::Mat> image, std::optional<cv::Mat> start,
              std::optional<cv::Mat> stop = std::nullopt, std::optional<int> tab = std::nullopt)
      : img(std::move(image)), start_pts(std::move(start)), stop_pts(std::move(stop)), tab_index(tab) {}
};

/// The developer's function: the frame (after preprocessing; the function
/// may change it, which changes what a source recording writes) and a dict
/// of one value per parameter, in the caller's order.
using TunerFunction = std::function<TunerResult(cv::Mat& frame, const tavixsdk::utils::Value& params)>;

/// Frame to frame, applied before the function, the source view and the
/// recording.
using Preprocess = std::function<cv::Mat(const cv::Mat& frame)>;

/// The constructor's further settings.
struct TunerOptions {
  Preprocess preprocess;
  /// The visualisation frame's views; the kit's when empty.
  std::function<std::unique_ptr<qttools::FrameViews>()> views;
};

class TAVIX_EXPORT ParameterTuner : public QWidget {
  Q_OBJECT

 public:
  /// Builds the whole window (not shown) and starts its 5 ms timer.
  /// `params` is a dict from parameter name to panel entry ([kind, value,
  /// the kind's arguments], as QTablePanel reads them); a name equal to one
  /// of the fixed entries replaces that entry in its place.
  /// \throws std::invalid_argument "func must be callable, not NoneType",
  /// "video must be an InputSource, not NoneType" (a tuner needs a source
  /// for every tick), "params must be dict, not <type>", or what the panel
  /// refuses in a parameter entry; nothing is left running then.
  ParameterTuner(TunerFunction func, const tavixsdk::utils::Value& params,
                 std::shared_ptr<InputSource> video, TunerOptions options = {});
  ~ParameterTuner() override;

  /// Runs the tool: makes the application object (an existing one is
  /// used), builds and shows the window and runs the event loop; then
  /// destroys the window and the application it made and ends the process
  /// with the loop's return code. Construction errors are reported on
  /// standard error and end the process with 1.
  [[noreturn]] static void tune(TunerFunction func, const tavixsdk::utils::Value& params,
                                std::shared_ptr<InputSource> video, TunerOptions options = {});

  /// Builds the widgets and layouts from a panel table.
  void setup_ui(const tavixsdk::utils::Value& params);

  /// Processes one frame: source, preprocessing, source view, function (its
  /// rate measured alone), visualisation frame, rate read-out, bar stamp,
  /// recording step. A failing step ends the frame there.
  /// \throws what the failing step throws ("the source gave no frame" as
  /// std::runtime_error for a source that hands out nothing).
  void update();
  using QWidget::update;

  /// The caller's parameters with the panel's current values, in the
  /// caller's order; an entry that holds no value (a label, a line, a
  /// spacer) reads as None.
  tavixsdk::utils::Value _get_params() const;

  /// The recording step for a processed frame (`img` after preprocessing).
  /// \throws what the writer throws; the state stays as it was.
  void _record_video(const cv::Mat& img, double stamp);

  /// The record button's transition: (record_flag, state) through
  /// record_Transition; a pair not in it changes nothing.
  void on_record_video(bool state);

  /// The rate read-out for a smoothed rate: "fps:" and the rate, then
  /// "frame time:" and 1000 / rate on a second line.
  static std::string rate_text(double rate);

  TunerFunction func;
  std::shared_ptr<InputSource> video;
  Preprocess preprocess;
  /// The panel table: the fixed entries with the caller's merged in.
  tavixsdk::utils::Value panel_config;
  /// The caller's parameter names (text values), in order.
  std::vector<tavixsdk::utils::Value> param_keys;
  Filter fps{0.0, 0.2};
  /// Open from the frame that starts a recording to the one that ends it.
  std::unique_ptr<utils::VirableRateVideoWriter> video_writer;
  /// 0 idle, 1 start asked for, 2 recording, 3 stop asked for.
  int record_flag = 0;
  const std::map<std::pair<int, bool>, int> record_Transition{
      {{0, true}, 1}, {{1, false}, 3}, {{2, false}, 3}};

  QTimer* timer = nullptr;
  qttools::QTablePanel* panel = nullptr;
  QLabel* status_label = nullptr;
  qttools::QImageViewWidget* src_img_widget = nullptr;
  qttools::VisualizeWidget* vis_widget = nullptr;
  VideoControlWidget* vc_widget = nullptr;
  QFrame* left_frame = nullptr;
  QFrame* right_frame = nullptr;
  QBoxLayout* hbox = nullptr;
  QBoxLayout* left_vbox = nullptr;
  QBoxLayout* right_vbox = nullptr;

 public slots:
  /// The timer's tick: a frame unless the source is paused. Failures are
  /// reported on standard error, the same one once until a frame succeeds.
  void on_timeout();
  /// After a seek or step: one frame while the source is paused.
  void on_video_changed();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void save_sample();
  /// Runs one frame at a Qt boundary; `repeat` reports a failure with the
  /// text of the previous one only once.
  void guardedUpdate(bool repeat);

  std::function<std::unique_ptr<qttools::FrameViews>()> views_;
  /// The frame size a recording fixed at its start.
  cv::Size record_size_;
  /// The last failure a tick reported; cleared by a good frame.
  vistane::RepeatedFailure failures_;
};

}  // namespace tavixsdk::vistane::parameter_tuner
