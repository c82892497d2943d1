#pragma once

// Stand-ins for the camera hardware: a scripted video capture that records
// what the back-ends do to it, back-end classes that use it, and a model
// directory with encrypted model files written by the test, with a camera
// context of its own over them. Nothing here changes the process's camera
// context, so tests may run in any order and side by side.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/orvo/camera/cameraBackend.h"
#include "tavixsdk/orvo/camera/cameraContext.h"
#include "tests/support/support.h"

namespace tavixsdk::orvo::test {

/// What the scripted captures of one test do and saw.
class CaptureScript {
 public:
  /// The result of read number `index` (0-based, counted over every capture
  /// of the script): a frame, or nullopt for a failed read. The default
  /// delivers a 4 x 4 frame whose pixels all hold index % 256.
  using Reader = std::function<std::optional<cv::Mat>(int index)>;

  void setReader(Reader reader);
  /// Reads fail while set (without counting against the reader).
  void setFailing(bool failing) { failing_ = failing; }

  /// Lines "open <index> <api> <params...>", "set <id> <value>", "get <id>",
  /// "release", in order, over every capture of the script. Reads are not
  /// logged; they are counted.
  std::vector<std::string> events() const;
  void clearEvents();
  void log(std::string event);
  int reads() const;
  /// Waits until `count` reads were made.
  bool waitForReads(int count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  std::optional<cv::Mat> nextRead();

 private:
  mutable std::mutex mutex_;  // guards everything below
  mutable std::condition_variable read_cv_;
  std::vector<std::string> events_;
  Reader reader_;
  int reads_ = 0;
  std::atomic<bool> failing_{false};
};

/// A capture that follows a script. Like OpenCV's, a read decodes into the
/// buffer of the image it is given when that has the frame's size already.
class FakeCapture : public VideoCaptureDevice {
 public:
  explicit FakeCapture(std::shared_ptr<CaptureScript> script) : script_(std::move(script)) {}
  bool open(int index, int api, const std::vector<int>& params) override;
  bool read(cv::Mat& image) override;
  bool set(int property, double value) override;
  double get(int property) const override;
  void release() override;

 private:
  std::shared_ptr<CaptureScript> script_;
  bool opened_ = false;
};

/// Back-end class `Base` whose captures follow `script`; the other
/// constructor arguments are Base's.
template <typename Base>
class Scripted : public Base {
 public:
  template <typename... Args>
  explicit Scripted(std::shared_ptr<CaptureScript> script, Args&&... args)
      : Base(std::forward<Args>(args)...), script_(std::move(script)) {}

  const std::shared_ptr<CaptureScript>& script() const { return script_; }

 protected:
  std::unique_ptr<VideoCaptureDevice> newCapture() override {
    return std::make_unique<FakeCapture>(script_);
  }

 private:
  std::shared_ptr<CaptureScript> script_;
};

/// A directory of model files, each the encrypted form of a JSON text, and
/// a camera context of its own that reads them (the kit's back-ends, an
/// empty preset table, a shared difference without a reference).
class ModelDirectory {
 public:
  ModelDirectory();
  ModelDirectory(const ModelDirectory&) = delete;
  ModelDirectory& operator=(const ModelDirectory&) = delete;

  /// Writes model file `name` holding `json` under the model-file password.
  void write(const std::string& name, const std::string& json) const;
  /// The SensorType member named `name` of this directory.
  SensorType type(const std::string& name) const;
  const std::filesystem::path& path() const { return dir_.path(); }
  const std::shared_ptr<CameraContext>& context() const { return context_; }

  /// Makes the context's CV2_V4L2 back-end capture through `script`.
  void useScript(std::shared_ptr<CaptureScript> script) const;

 private:
  tavixsdk::test::TempDir dir_;
  std::shared_ptr<CameraContext> context_;
};

/// `Base` with the scripted capture, built in `models`' context and opened
/// as a context's createBackend does.
template <typename Base>
std::unique_ptr<Scripted<Base>> openScripted(const ModelDirectory& models,
                                             std::shared_ptr<CaptureScript> script, int cam_id,
                                             cv::Size size, const SensorType& type) {
  auto backend = std::make_unique<Scripted<Base>>(std::move(script), cam_id, size, type);
  backend->setContext(models.context());
  backend->open();
  return backend;
}

/// Makes `context`'s CV2_V4L2 back-end capture through `script`.
void scriptBackend(CameraContext& context, std::shared_ptr<CaptureScript> script);

/// A model file's text with these "cam_params" sections (JSON objects).
std::string modelJson(const std::string& linux_section, const std::string& win_section);

}  // namespace tavixsdk::orvo::test
