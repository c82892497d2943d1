#pragma once

// The panel demo as a ToolBox tool: a frameless window holding a splitter
// (the kit's recorded press, played through the replay camera, in an image
// view with its frame index in a progress
// bar; the mean difference from the first frame in a sliding line plot), a
// group box with one item of every kind, and a collapsible group with the
// key help. Space pauses the replay, Escape closes the windows.
//
// The tool owns its window: the window's timer and items call back into the
// tool, so they go with it. Its key bindings stay in the panel registry,
// which only grows, and do nothing once the tool is gone.

#include <filesystem>

#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QString>
#include <opencv2/core.hpp>

#include "panel_demo/press_frames.h"
#include "tavixsdk/vistane/utils/toolbox/builder.h"

namespace panel_demo {

class PanelTool {
 public:
  /// Opens the recording in `recording` (see PressRecording), builds the
  /// panel (and the application object when there is none) and shows frame
  /// 0; the replay timer starts paused when `paused`.
  explicit PanelTool(bool paused = false,
                     const std::filesystem::path& recording = PressRecording::defaultDirectory());
  /// Deletes the window, and with it the replay timer and every item.
  ~PanelTool();
  PanelTool(const PanelTool&) = delete;
  PanelTool& operator=(const PanelTool&) = delete;

  /// Shows frame `index`: the image view, the progress bar and one point of
  /// the difference plot.
  void showFrame(int index);
  /// The next frame after the one shown (from 0 again at the end when
  /// "Loop" is checked).
  void step();
  void togglePause();
  bool paused() const { return paused_; }

  /// The whole window as drawn now.
  QImage grab() const;

  /// Mean absolute difference of `frame` from the first frame, over all
  /// pixels and channels.
  double meanDifference(const cv::Mat& frame) const;

  PressRecording& recording() { return recording_; }
  int shownIndex() const { return index_; }
  QWidget* window = nullptr;
  tavixsdk::vistane::utils::toolbox::ImageViewItem* view = nullptr;
  tavixsdk::vistane::utils::toolbox::ProcessBarItem* index_bar = nullptr;
  tavixsdk::vistane::utils::toolbox::LinePlotItem* plot = nullptr;
  tavixsdk::vistane::utils::toolbox::ButtonItem* pause_button = nullptr;
  QLabel* status = nullptr;

 private:
  void build();

  // The window as long as it lives: it is deleted by the tool alone, but a
  // key binding may outlive both.
  QPointer<QWidget> owned_window_;
  PressRecording recording_;
  cv::Mat first_;
  int index_ = -1;
  bool paused_;
  bool loop_ = true;
  bool show_difference_ = false;
  int gain_ = 4;
};

}  // namespace panel_demo
