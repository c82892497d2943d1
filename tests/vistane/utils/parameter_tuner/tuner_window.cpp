/*
 * Builds the surroundings of a tuner window test and records what passes through the window. The
 * suite writes one clip, and each test enters a fresh temporary directory and opens its own source
 * on that clip. Calls to the developer's function and data routed to the views land in vectors
 * held by shared pointers, which the test reads afterwards. Finished videos are checked from
 * outside, by running ffprobe.
 */
#include "tests/vistane/utils/parameter_tuner/tuner_window.h"

#include <sstream>

#include <QWidget>

#include "tavixsdk/vistane/utils/qttools/QImageViewWidget.h"

namespace tavixsdk::vistane::parameter_tuner::test {

namespace fs = std::filesystem;

WorkingDirectory::WorkingDirectory(const fs::path& dir) : old_(fs::current_path()) {
  fs::current_path(dir);
}

WorkingDirectory::~WorkingDirectory() {
  // The error code overload keeps a failed return to the old directory from throwing out of a
  // destructor.
  std::error_code ignored;
  fs::current_path(old_, ignored);
}

TunerFunction RecordingFunction::function() const {
  // The shared pointers are copied, not the struct: a test may set *result after handing the
  // function over, and the records outlive this object.
  return [calls = calls, result = result](cv::Mat& frame, const Value& params) -> TunerResult {
    // The index is read only from 8-bit BGR frames of at least 4 x 16 pixels; others are recorded
    // as -1.
    const bool indexed = frame.rows >= 16 && frame.cols >= 4 && frame.type() == CV_8UC3;
    calls->push_back({indexed ? frameIndex(frame) : -1, frame.size(), params});
    if (*result) return **result;
    return frame;
  };
}

QWidget* RecordingViews::create(int tab, QWidget* parent) {
  if (tab == 0) return new qttools::QImageViewWidget(parent, true);
  return new QWidget(parent);
}

void RecordingViews::setData(int tab, QWidget* view, const qttools::ViewData& data) {
  calls_->push_back({tab, data});
  // The cast relies on create() having made an image viewer for tab 0; data without an image is
  // recorded but not shown.
  if (tab == 0 && data.img) static_cast<qttools::QImageViewWidget*>(view)->setData(*data.img);
}

TunerOptions recordingViews(const std::shared_ptr<std::vector<RoutedCall>>& calls) {
  TunerOptions options;
  options.views = [calls] { return std::make_unique<RecordingViews>(calls); };
  return options;
}

bool pressKey(QWidget* w, int key, Qt::KeyboardModifiers modifiers, const QString& text) {
  QKeyEvent event(QEvent::KeyPress, key, modifiers, text);
  // Delivered events start accepted; a handler that passes one on to the
  // base class leaves it ignored.
  event.setAccepted(true);
  QApplication::sendEvent(w, &event);
  return event.isAccepted();
}

tavixsdk::test::TempDir* TunerWindowTest::clip_dir_ = nullptr;
fs::path TunerWindowTest::clip_;

void TunerWindowTest::SetUpTestSuite() {
  clip_dir_ = new tavixsdk::test::TempDir();
  clip_ = clip_dir_->path() / "clip.avi";
  writeMjpegClip(clip_);
}

void TunerWindowTest::TearDownTestSuite() {
  delete clip_dir_;
  clip_dir_ = nullptr;
}

void TunerWindowTest::SetUp() {
  app();
  work_ = std::make_unique<tavixsdk::test::TempDir>();
  cwd_ = std::make_unique<WorkingDirectory>(work_->path());
}

void TunerWindowTest::TearDown() {
  // The working directory is restored before the temporary directory it points into is deleted.
  cwd_.reset();
  work_.reset();
}

std::shared_ptr<InputSource> TunerWindowTest::source() const {
  return std::make_shared<InputSource>(clip_, "video");
}

Value entry(std::vector<Value> items) { return Value::list(std::move(items)); }

ProbedVideo probe(const fs::path& video) {
  tavixsdk::test::Subprocess ffprobe(
      "/usr/bin/ffprobe",
      {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
       "stream=codec_name,width,height,pix_fmt,nb_read_frames", "-of", "default=noprint_wrappers=1",
       video.string()});
  const auto exit = ffprobe.wait(std::chrono::seconds(120));
  ProbedVideo probed;
  // A missing or non-zero exit fails the test and returns the defaults, with frames at -1.
  if (!exit || exit->code != 0) {
    ADD_FAILURE() << "ffprobe failed on " << video << ": " << ffprobe.err();
    return probed;
  }
  std::istringstream lines(ffprobe.out());
  std::string line;
  while (std::getline(lines, line)) {
    const auto eq = line.find('=');
    // Output is one key=value pair per line; lines without an equals sign are skipped.
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key == "codec_name") probed.codec = value;
    if (key == "width") probed.width = std::stoi(value);
    if (key == "height") probed.height = std::stoi(value);
    if (key == "pix_fmt") probed.pix_fmt = value;
    if (key == "nb_read_frames") probed.frames = std::stoi(value);
  }
  return probed;
}

}  // namespace tavixsdk::vistane::parameter_tuner::test
