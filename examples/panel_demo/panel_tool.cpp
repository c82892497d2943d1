/*
 * Plays a recording in a window of controls. The constructor builds the widgets and shows frame 0;
 * from then on a timer calls step, which picks the next index and hands it to showFrame. That
 * method is the one place where picture, index bar, plot and status text are updated together, and
 * the "Play from" editor uses it too. The other controls mostly set members such as loop_, gain_
 * and show_difference_, which take effect at the next step or frame shown.
 */
#include "panel_demo/panel_tool.h"

#include <string>

#include <QApplication>
#include <QDir>
#include <QTimer>
#include <opencv2/core.hpp>

#include "tavixsdk/utils/console.h"

namespace panel_demo {
namespace {

using namespace tavixsdk::vistane::utils::toolbox;

// Lists are written recursively in brackets, so 200 and 330 read "[200, 330]".
std::string show(const QVariant& v) {
  if (v.metaType().id() == QMetaType::QVariantList) {
    std::string out = "[";
    const QVariantList list = v.toList();
    for (qsizetype i = 0; i < list.size(); ++i) out += (i ? ", " : "") + show(list[i]);
    return out + "]";
  }
  return v.toString().toStdString();
}

// Only the pointer is captured, so pass a string literal or other text that outlives the widget.
ValueCallback report(const char* label) {
  return [label](const QVariant& v) { tavixsdk::utils::printLine(std::string(label) + ": " + show(v)); };
}

constexpr int kFramePeriodMs = 33;

}  // namespace

// Frame 0 is kept as the reference for every difference. It is read from recording_, which
// therefore has to be initialised before first_.
PanelTool::PanelTool(bool paused, const std::filesystem::path& recording)
    : recording_(recording), first_(recording_.frame(0)), paused_(paused) {
  try {
    // Must come before showFrame, which writes to the widgets made here.
    build();
    showFrame(0);
  } catch (...) {
    // No destructor runs for a tool that was never made.
    delete owned_window_.data();
    throw;
  }
}

PanelTool::~PanelTool() { delete owned_window_.data(); }

// The add calls name no parent. The nested braces bound the life of each container's handle and so
// mark which widgets belong in it; moving a call across a brace changes its place in the panel.
void PanelTool::build() {
  auto w = ToolBox::window({.label = "Panel demo", .pos = {40, 40}, .size = QSize(980, 10)});
  window = w.widget();
  // Set before anything else is added, so the constructor can delete the window if a later step
  // throws.
  owned_window_ = window;
  {
    auto s = ToolBox::splitter({.stretchs = std::vector<int>{3, 2}});
    {
      auto g = ToolBox::group({.label = "Replay", .horizontal = false});
      view = ToolBox::add_image_view({.label = "frame", .img_size = QSize(240, 420), .img_format = "bgr"});
      // Indices start at 0, so a recording of 90 frames gives a bar from 0 to 89.
      index_bar = ToolBox::add_process_bar({.label = "frame index",
                                            .value = 0LL,
                                            .min_val = 0LL,
                                            .max_val = static_cast<long long>(recording_.frames() - 1),
                                            .step = 1LL,
                                            .decimals = 0});
    }
    {
      auto g = ToolBox::group({.label = "Difference", .horizontal = false});
      plot = ToolBox::add_line_plot({.title = "Mean difference from the first frame",
                                     .x_label = "frame",
                                     .y_label = "mean |frame - first|",
                                     .x_range = std::pair(0.0, 60.0),
                                     .y_range = std::pair(0.0, 8.0),
                                     .series_label = "difference"});
    }
  }
  {
    auto controls = ToolBox::group({.label = "Controls"});
    {
      auto column = ToolBox::group({.label = "switches", .horizontal = false, .show = false});
      pause_button = ToolBox::add_button({.label = "Pause", .value = paused_, .checkable = true,
                                          .callback = [this](bool checked) {
                                            // The comparison stops a loop. A click gives checked =
                                            // true while paused_ is false, so togglePause runs and
                                            // sets the button; if that calls back, both are true
                                            // and nothing more happens.
                                            if (checked != paused_) togglePause();
                                          }});
      ToolBox::add_checkbox({.label = "Loop", .value = true, .callback = [this](bool on) { loop_ = on; }});
      ToolBox::add_checklist({.label = "Show",
                              .items = {"Frame", QString::fromUtf8("Difference × gain")},
                              .value = 0,
                              .callback = [this](const QVariant& entry) {
                                const QVariantList pair = entry.toList();
                                // An entry arrives as its text and its state. Only the one
                                // switched on counts, so the report of an entry going off cannot
                                // change the mode.
                                if (pair.value(1).toBool()) show_difference_ = pair.value(0).toString() != "Frame";
                              }});
      ToolBox::add_combo({.label = "Speed",
                          .items = {"1x", "2x", QString::fromUtf8("½x")},
                          .callback = [](const QString& speed) {
                            // Looked up by name when the speed changes, because the timer is made
                            // only at the end of build. The name must match the one given there.
                            auto* timer = qobject_cast<QTimer*>(ToolBox::get_widget("player"));
                            // Integer division makes the periods 16 ms for 2x, 33 ms for 1x and 66
                            // ms for the remaining choice.
                            const int period = speed == "2x" ? kFramePeriodMs / 2
                                               : speed == "1x" ? kFramePeriodMs
                                                               : kFramePeriodMs * 2;
                            if (timer != nullptr) timer->setInterval(period);
                          }});
      ToolBox::add_text_editor({.label = "Note", .value = QString::fromUtf8("Größe 3 — é"), .callback = report("Note")});
      ToolBox::add_slider({.label = "Gain",
                           .value = static_cast<long long>(gain_),
                           .min_val = 1LL,
                           .max_val = 10LL,
                           .step = 1LL,
                           .callback = [this](const QVariant& v) { gain_ = v.toInt(); }});
    }
    ToolBox::add_separator(false);
    {
      auto column = ToolBox::group({.label = "editors", .horizontal = false, .show = false});
      ToolBox::add_array_int({.label = "Frame size (px)",
                              .value = {static_cast<long long>(first_.cols),
                                        static_cast<long long>(first_.rows)},
                              .editable = false});
      ToolBox::add_array_float({.label = "Sphere (mm)", .value = {6.0, 1.0}, .format = QString("%.1f"),
                                .callback = report("Sphere (mm)")});
      ToolBox::add_drag_value({.label = "Play from",
                               .value = 0LL,
                               .min_val = 0LL,
                               .max_val = static_cast<long long>(recording_.frames() - 1),
                               .step = 1LL,
                               .decimals = 0,
                               .callback = [this](const QVariant& v) { showFrame(v.toInt()); }});
      ToolBox::add_drag_array({.label = "Contact centre (px)",
                               .value = {200LL, 330LL},
                               .min_val = 0LL,
                               .max_val = {static_cast<long long>(first_.cols),
                                           static_cast<long long>(first_.rows)},
                               .step = 1LL,
                               .callback = report("Contact centre (px)")});
      ToolBox::add_directory({.label = "Recordings", .value = QDir::homePath(),
                              .callback = [](const QString& p) {
                                tavixsdk::utils::printLine("Recordings: " + p.toStdString());
                              }});
      ToolBox::add_filepath({.label = "Calibration", .callback = [](const QString& p) {
                               tavixsdk::utils::printLine("Calibration: " + p.toStdString());
                             }});
    }
  }
  {
    auto keys = ToolBox::group({.label = "Keys", .horizontal = false, .collapsible = true});
    ToolBox::add_text("keys", QStringLiteral("Space pauses, Escape closes"));
    ToolBox::add_spacer(6);
    status = new QLabel();
    ToolBox::add_widget("status", status);
    ToolBox::add_stretch();
  }
  // The timer keeps running during a pause and merely skips the step, so resuming needs no
  // restart.
  ToolBox::add_timer("player", kFramePeriodMs, [this] {
    if (!paused_) step();
  });
  // Another panel window hands its key presses to the same bindings after
  // this tool went.
  ToolBox::add_key_binding(
      ToolBox::Key::Key_Space, [this, alive = owned_window_] { if (alive) togglePause(); }, "toggle_pause");
  // Captures nothing of the tool, so it needs no check like the one for Space.
  ToolBox::add_key_binding(ToolBox::Key::Key_Escape, [] { ToolBox::clean(); }, "close_all");
}

double PanelTool::meanDifference(const cv::Mat& frame) const {
  cv::Mat diff;
  // The absolute difference counts darker and brighter pixels alike. The frame must match first_
  // in size and type.
  cv::absdiff(frame, first_, diff);
  const cv::Scalar m = cv::mean(diff);
  // Averages the three channel means: 3, 6 and 0 give 3.0.
  return (m[0] + m[1] + m[2]) / 3.0;
}

void PanelTool::showFrame(int index) {
  const cv::Mat frame = recording_.frame(index);
  // Compares with the frame shown before, so it must run before index_ is updated. Going from 80
  // back to 20 clears the curve and sets the axis to 20 to 80.
  if (index < index_ || index_ < 0) {
    // Back to an earlier frame: the plot starts over.
    plot->set_data("difference", std::nullopt, std::nullopt);
    plot->axisX()->setRange(index, index + 60.0);
  }
  index_ = index;
  if (show_difference_) {
    cv::Mat diff;
    cv::absdiff(frame, first_, diff);
    // On 8-bit frames the product stops at 255: with gain 4, a difference of 10 shows as 40 and
    // one of 100 as 255.
    view->setData(diff * gain_);
  } else {
    view->setData(frame);
  }
  index_bar->set(static_cast<long long>(index));
  // The plot gets the difference without the gain, whichever picture is shown.
  plot->add_data("difference", index, meanDifference(frame));
  status->setText(QString("frame %1 of %2, press %3 mm")
                      .arg(index + 1)
                      .arg(recording_.frames())
                      .arg(recording_.depthMm(index), 0, 'f', 2));
}

// At the last frame with Loop off nothing changes, but the timer keeps asking, so switching Loop
// on later starts again from frame 0.
void PanelTool::step() {
  const int next = index_ + 1;
  if (next < recording_.frames()) {
    showFrame(next);
  } else if (loop_) {
    showFrame(0);
  }
}

void PanelTool::togglePause() {
  // The state changes before the button is set, which the check in the button's callback relies
  // on.
  paused_ = !paused_;
  pause_button->set(paused_);
}

QImage PanelTool::grab() const { return window->grab().toImage(); }

}  // namespace panel_demo
