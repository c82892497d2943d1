// The parameter tuner on a video: a difference-threshold function whose
// threshold and blur are edited live. Each frame is compared with the first
// frame the function saw (the gel at rest), the difference blurred and
// thresholded into a mask of where the gel moved.
//
//   parameter_tuner [VIDEO] [--screenshot DIR] [--frames N]   (--help says more)
//
// VIDEO defaults to the kit's rendered press (PROJ_DIR()/demo/press/
// press.mp4). With --screenshot DIR the window is drawn into
// DIR/parameter_tuner.png and its result view into DIR/parameter_tuner_view.png
// after N processed frames (default 45, just past the deepest press), then
// closed; the program exits with 0 once both files are written.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QTimer>

#include <opencv2/imgproc.hpp>

#include "tavix_cli.h"
#include "tavixsdk/settings.h"
#include "tavixsdk/utils/fileReplace.h"
#include "tavixsdk/utils/value.h"
#include "tavixsdk/vistane/utils/parameter_tuner/parameter_tuner.h"
#include "tavixsdk/vistane/utils/qttools/VisualizeWidget.h"

namespace fs = std::filesystem;
namespace tuner = tavixsdk::vistane::parameter_tuner;
using tavixsdk::utils::Value;

namespace {

struct Options {
  fs::path video;
  fs::path screenshot_dir;
  int frames = 45;
};

// The gel at rest is the first frame; the mask marks where a frame differs
// from it by more than `thr` grey levels after a `blur` × `blur` Gaussian.
class DifferenceThreshold {
 public:
  cv::Mat operator()(const cv::Mat& frame, int thr, int blur) {
    cv::Mat grey = frame;
    if (frame.channels() == 3) cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
    if (reference_.empty()) reference_ = grey.clone();
    cv::Mat diff;
    cv::absdiff(grey, reference_, diff);
    // The slider steps by two from an odd start; an even size from elsewhere
    // becomes the next odd one, as Gaussian kernels need.
    const int size = blur | 1;
    cv::GaussianBlur(diff, diff, {size, size}, 0);
    cv::Mat mask;
    cv::threshold(diff, mask, thr, 255, cv::THRESH_BINARY);
    return mask;
  }

 private:
  cv::Mat reference_;
};

// Draws the tuner window and its result view, then closes the window, which
// ends the tuner's event loop and the program.
void shootAndClose(const fs::path& dir) {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* window = qobject_cast<tuner::ParameterTuner*>(widget);
    if (!window) continue;
    std::error_code ec;
    fs::create_directories(dir, ec);
    const auto shoot = [](QWidget* w, const fs::path& path) {
      const QPixmap shot = w->grab();
      try {
        tavixsdk::utils::writeFileAtomicWith(path, [&](const fs::path& temp) {
          if (!shot.save(QString::fromStdString(temp.string()), "PNG")) throw std::runtime_error("cannot write");
        });
        return true;
      } catch (const std::exception&) {
        return false;
      }
    };
    const bool ok = shoot(window, dir / "parameter_tuner.png") &&
                    shoot(window->vis_widget, dir / "parameter_tuner_view.png");
    if (!ok) {
      std::fprintf(stderr, "cannot write the screenshots into %s\n", dir.string().c_str());
      std::exit(1);
    }
    std::printf("%s\n", (dir / "parameter_tuner.png").string().c_str());
    std::fflush(stdout);
    window->close();
  }
}

}  // namespace

int main(int argc, char** argv) {
  namespace cli = tavixsdk::tools::cli;
  cli::Program program("parameter_tuner",
                       "The parameter tuner on a video: a difference-threshold function whose threshold and blur\n"
                       "are edited live, each frame compared with the first (the gel at rest). Runs until its\n"
                       "window is closed.");
  Options options;
  program.add_option("VIDEO", options.video, "The video to play")->default_str("the kit's demo/press/press.mp4");
  program.add_option("--screenshot", options.screenshot_dir,
                     "After N frames write DIR/parameter_tuner.png and DIR/parameter_tuner_view.png, and end")
      ->type_name("DIR");
  program.add_option("--frames", options.frames, "The frames before the screenshot")
      ->type_name("N")
      ->check(cli::wholeNumber(1, 1'000'000))
      ->capture_default_str();
  if (const auto status = program.parseArgs(argc, argv)) return *status;
  if (options.video.empty()) options.video = tavixsdk::PROJ_DIR() / "demo" / "press" / "press.mp4";

  std::shared_ptr<tuner::InputSource> source;
  try {
    source = std::make_shared<tuner::InputSource>(options.video, std::string(tuner::InputType::VIDEO));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot open %s: %s\n", options.video.string().c_str(), e.what());
    return 1;
  }

  const Value params = Value::dict({
      {"thr", Value::list({"int", 25, 0, 255, 1})},
      {"blur", Value::list({"int", 5, 1, 31, 2})},
  });

  auto difference = std::make_shared<DifferenceThreshold>();
  int processed = 0;
  const fs::path shots = options.screenshot_dir;
  const int frames = options.frames;
  tuner::TunerFunction func = [=](cv::Mat& frame, const Value& values) mutable -> tuner::TunerResult {
    cv::Mat mask = (*difference)(frame, static_cast<int>(values.asDict().at("thr").asInt()),
                                 static_cast<int>(values.asDict().at("blur").asInt()));
    if (!shots.empty() && ++processed == frames) {
      // After this frame is shown: the tuner is inside its step now.
      QTimer::singleShot(0, qApp, [shots] { shootAndClose(shots); });
    }
    return mask;
  };
  tuner::ParameterTuner::tune(func, params, source);
}
