#pragma once

// The tuner's one-row transport bar: seek back, play/pause, seek forward, a
// record toggle and the read-out of the source's frame and time.

#include <QBoxLayout>
#include <QLabel>
#include <QWidget>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/utils/parameter_tuner/InputSource.h"
#include "tavixsdk/vistane/utils/qttools/buttons.h"

namespace tavixsdk::vistane::parameter_tuner {

/// Acts on its source directly and reports seeks and steps
/// (sigVideoChanged) and record requests (sigRecordVideo). It keeps no state
/// of its own besides the checked state of its play and record buttons.
///
/// The operations called directly (the window's keys) let the source's
/// errors through; through a button click they are reported with printExc
/// and go no further, so nothing unwinds into Qt's event loop.
class TAVIX_EXPORT VideoControlWidget : public QWidget {
  Q_OBJECT

 public:
  /// `input_widget` must outlive the bar (the window owns both).
  VideoControlWidget(QWidget* parent, InputSource& input_widget);

  /// Seek back / forward one second, step one frame forward / back; each
  /// then emits sigVideoChanged(true), whatever the source did.
  void on_back();
  void on_forward();
  void on_forward_frame();
  void on_back_frame();
  /// Pauses the source when the play button is checked (pause icon),
  /// resumes it otherwise (play icon). Emits nothing.
  void on_play();
  /// Emits sigRecordVideo with the record button's checked state and shows
  /// SP_DialogYesButton (checked) or SP_DialogNoButton; the text stays
  /// "record".
  void on_record();
  /// A programmatic click on the play button: on_play() runs as for a user
  /// click.
  void pause_toggle();
  /// Sets the read-out from a video source's reader:
  /// "frame: {index:>4}/{total:>4} | time:{stamp:>5.1f}/{duration:>5.1f}",
  /// or from a "gelslim" source's feed:
  /// "GelSlim fps: {fps:>5.1f} | Stamp:{stamp:>7.1f}" (widths are minimum
  /// widths). A source without its reader or feed, or of another type,
  /// leaves the label as it is.
  void update_stamp();

  InputSource& input_widget;
  qttools::QPushButton* backButton = nullptr;
  qttools::QPushButton* playButton = nullptr;
  qttools::QPushButton* forwardButton = nullptr;
  qttools::QPushButton* recordButton = nullptr;
  QLabel* stamp_label = nullptr;
  QBoxLayout* hbox = nullptr;

 signals:
  /// After every seek or step; always true.
  void sigVideoChanged(bool changed);
  /// The record button's new checked state.
  void sigRecordVideo(bool record);

 private:
  void init_ui();
};

}  // namespace tavixsdk::vistane::parameter_tuner
