/*
 * Puts playback and record buttons and a position read-out in the tuner's window, acting on an
 * InputSource that it borrows and that must outlive it. Seeks and steps move the source first and
 * then emit sigVideoChanged, which ParameterTuner answers with one processed frame if the source
 * is paused. Recording is only signalled from here, and the window calls update_stamp() while
 * processing a frame.
 */
#include "tavixsdk/vistane/utils/parameter_tuner/VideoControlWidget.h"

#include <fmt/format.h>

#include <QStyle>

#include "tavixsdk/vistane/utils/qttools/layout.h"
#include "tavixsdk/vistane/utils/toolbox/base.h"

namespace tavixsdk::vistane::parameter_tuner {

namespace {

// A click reaches the operation inside Qt's delivery of the signal: a
// failure of the source is reported there and goes no further.
void onClicked(qttools::QPushButton* button, VideoControlWidget* bar,
               void (VideoControlWidget::*operation)()) {
  // The bar is also the context object, so Qt drops the connection when the bar is destroyed and
  // the captured pointer is not used afterwards.
  QObject::connect(button, &::QPushButton::clicked, bar, [bar, operation] {
    tavixsdk::vistane::utils::toolbox::runGuarded([&] { (bar->*operation)(); });
  });
}

}  // namespace

VideoControlWidget::VideoControlWidget(QWidget* parent, InputSource& input_widget)
    : QWidget(parent), input_widget(input_widget) {
  init_ui();
}

void VideoControlWidget::init_ui() {
  backButton = new qttools::QPushButton(this, "");
  playButton = new qttools::QPushButton(this, "", tavixsdk::utils::Value(false), true);
  forwardButton = new qttools::QPushButton(this, "");
  recordButton = new qttools::QPushButton(this, "record", tavixsdk::utils::Value(false), true);
  stamp_label = new QLabel(this);

  backButton->setMaximumWidth(100);
  playButton->setMaximumWidth(100);
  forwardButton->setMaximumWidth(100);
  recordButton->setMaximumWidth(120);

  backButton->setIcon(style()->standardIcon(QStyle::SP_MediaSeekBackward));
  playButton->setIcon(style()->standardIcon(QStyle::SP_MediaPlay));
  forwardButton->setIcon(style()->standardIcon(QStyle::SP_MediaSeekForward));
  recordButton->setIcon(style()->standardIcon(QStyle::SP_DialogNoButton));

  onClicked(backButton, this, &VideoControlWidget::on_back);
  onClicked(playButton, this, &VideoControlWidget::on_play);
  onClicked(forwardButton, this, &VideoControlWidget::on_forward);
  onClicked(recordButton, this, &VideoControlWidget::on_record);

  hbox = qttools::create_layout(this, "h",
                                {backButton, playButton, forwardButton, recordButton, stamp_label},
                                {1, 1, 1, 1, 1}, {}, 10);
}

void VideoControlWidget::on_back() {
  input_widget.back();
  // Must follow the seek: when paused, the tuner's slot processes the frame that back() has just
  // put in the held pair.
  emit sigVideoChanged(true);
}

void VideoControlWidget::on_forward() {
  input_widget.forward();
  emit sigVideoChanged(true);
}

void VideoControlWidget::on_forward_frame() {
  input_widget.forward_frame();
  emit sigVideoChanged(true);
}

void VideoControlWidget::on_back_frame() {
  input_widget.back_frame();
  emit sigVideoChanged(true);
}

void VideoControlWidget::on_play() {
  // Qt flips a checkable button before emitting clicked(), so this is already the new state: the
  // first click reads true and pauses.
  if (playButton->isChecked()) {
    input_widget.pause_toggle(true);
    playButton->setIcon(style()->standardIcon(QStyle::SP_MediaPause));
  } else {
    input_widget.pause_toggle(false);
    playButton->setIcon(style()->standardIcon(QStyle::SP_MediaPlay));
  }
}

void VideoControlWidget::on_record() {
  if (recordButton->isChecked()) {
    // The tuner's record_flag goes from 0 to 1 on true, and from 1 or 2 to 3 on false.
    emit sigRecordVideo(true);
    recordButton->setIcon(style()->standardIcon(QStyle::SP_DialogYesButton));
  } else {
    emit sigRecordVideo(false);
    recordButton->setIcon(style()->standardIcon(QStyle::SP_DialogNoButton));
  }
}

// click() flips the checked state and reaches on_play() through the connection; calling on_play()
// directly would read the old state again.
void VideoControlWidget::pause_toggle() { playButton->click(); }

void VideoControlWidget::update_stamp() {
  if (input_widget.type == InputType::VIDEO) {
    const auto* reader =
        std::get_if<tavixsdk::vistane::utils::VideoReader>(&input_widget.input_source);
    if (!reader) return;
    // Widths are minimums that limit jitter: index 7 of 120 reads "frame:    7/ 120".
    stamp_label->setText(QString::fromStdString(
        fmt::format("frame: {:>4}/{:>4} | time:{:>5.1f}/{:>5.1f}", reader->index(),
                    reader->total_frames(), reader->stamp(), reader->duration())));
  } else if (input_widget.type == InputType::GELSLIM) {
    const auto* feed = std::get_if<std::shared_ptr<LiveFeed>>(&input_widget.input_source);
    if (!feed) return;
    // update_source() refuses a null feed, so the pointer it stored can be dereferenced.
    stamp_label->setText(QString::fromStdString(
        fmt::format("GelSlim fps: {:>5.1f} | Stamp:{:>7.1f}", (*feed)->fps(), (*feed)->stamp())));
  }
}

}  // namespace tavixsdk::vistane::parameter_tuner
