// The tuner's entry point in a process of its own: tune never returns, so a
// test runs it here and reads the exit status and the output.
//
// tune_child <mode> <clip>
//   close      closes the window from the third frame on: the loop ends, 0
//   exit       ends the loop with 3 at the third frame, the window open
//   no-source  no source: the construction fails, 1
//   own-app    as close, with the program's own application made first

#include <memory>
#include <string>

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include "tavixsdk/vistane/qapplication.h"
#include "tavixsdk/vistane/utils/parameter_tuner/ParameterTuner.h"

using tavixsdk::utils::Value;
using namespace tavixsdk::vistane::parameter_tuner;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string mode = argv[1];
  // tune uses an application that exists and leaves it to its maker.
  std::unique_ptr<QApplication> own_app;
  if (mode == "own-app") own_app = tavixsdk::vistane::getQApplication();
  std::shared_ptr<InputSource> source;
  if (mode != "no-source") source = std::make_shared<InputSource>(std::filesystem::path(argv[2]), "video");
  auto frames = std::make_shared<int>(0);
  TunerFunction func = [mode, frames](cv::Mat& frame, const Value&) -> TunerResult {
    if (++*frames == 3) {
      if (mode == "close" || mode == "own-app") {
        QTimer::singleShot(0, [] {
          for (QWidget* w : QApplication::topLevelWidgets()) {
            if (qobject_cast<ParameterTuner*>(w) != nullptr) w->close();
          }
        });
      } else if (mode == "exit") {
        QCoreApplication::exit(3);
      }
    }
    return frame;
  };
  const Value params = Value::dict({{"thr", Value::list({"int", 30, 0, 255, 1})},
                                    {"mode", Value::list({"option", 0, Value::list({"çà", "b"})})}});
  ParameterTuner::tune(func, params, std::move(source));
}
