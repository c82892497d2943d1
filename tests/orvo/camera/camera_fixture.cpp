/*
 * Drives camera back-ends without hardware: a fake capture turns its calls into lines of a shared
 * script's log and takes its frames from that script. A directory of sealed model files with a
 * camera context of its own supplies the presets, and a factory registered in that context builds
 * back-ends around the fake capture. Test and back-end may run on different threads, so the script
 * guards its log, reader and count with one mutex and hands out copies.
 */
#include "tests/orvo/camera/camera_fixture.h"

#include <fmt/format.h>

#include "tavixsdk/settings.h"
#include "tavixsdk/utils/encrypt.h"

namespace tavixsdk::orvo::test {

void CaptureScript::setReader(Reader reader) {
  std::scoped_lock lock(mutex_);
  reader_ = std::move(reader);
}

std::vector<std::string> CaptureScript::events() const {
  std::scoped_lock lock(mutex_);
  return events_;
}

void CaptureScript::clearEvents() {
  std::scoped_lock lock(mutex_);
  events_.clear();
}

void CaptureScript::log(std::string event) {
  std::scoped_lock lock(mutex_);
  events_.push_back(std::move(event));
}

int CaptureScript::reads() const {
  std::scoped_lock lock(mutex_);
  return reads_;
}

bool CaptureScript::waitForReads(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return read_cv_.wait_for(lock, timeout, [&] { return reads_ >= count; });
}

// The reader runs with the mutex held, so it must not call back into the script; log() or reads()
// from inside it would deadlock.
std::optional<cv::Mat> CaptureScript::nextRead() {
  std::optional<cv::Mat> result;
  {
    std::scoped_lock lock(mutex_);
    if (!failing_) {
      const int index = reads_;
      result = reader_
                   ? reader_(index)
                   : std::optional<cv::Mat>(cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(index % 256)));
    }
    // Failed reads count too, so waitForReads() also sees them. After one good and one failing
    // read, the reader's next index is 2.
    ++reads_;
  }
  read_cv_.notify_all();
  return result;
}

bool FakeCapture::open(int index, int api, const std::vector<int>& params) {
  std::string line = fmt::format("open {} {}", index, api);
  for (int p : params) line += fmt::format(" {}", p);
  script_->log(line);
  opened_ = true;
  return true;
}

bool FakeCapture::read(cv::Mat& image) {
  // A read before open() or after release() fails here, without raising the script's count or
  // using up a frame.
  if (!opened_) return false;
  const auto frame = script_->nextRead();
  if (!frame) return false;
  // OpenCV decodes into `image` itself when its buffer fits.
  frame->copyTo(image);
  return true;
}

bool FakeCapture::set(int property, double value) {
  script_->log(fmt::format("set {} {}", property, value));
  return opened_;
}

double FakeCapture::get(int property) const {
  script_->log(fmt::format("get {}", property));
  return property * 10.0;
}

void FakeCapture::release() {
  script_->log("release");
  opened_ = false;
}

// dir_ is declared before context_, so the path exists when the context is built from it.
ModelDirectory::ModelDirectory() : context_(CameraContext::make(dir_.path())) {}

void scriptBackend(CameraContext& context, std::shared_ptr<CaptureScript> script) {
  context.registerBackend(
      CameraSource::CV2_V4L2,
      [script = std::move(script)](int cam_id, cv::Size size, const SensorType& type) {
        return std::make_unique<Scripted<LinuxCV2V4L2Backend>>(script, cam_id, size, type);
      });
}

void ModelDirectory::useScript(std::shared_ptr<CaptureScript> script) const {
  scriptBackend(*context_, std::move(script));
}

void ModelDirectory::write(const std::string& name, const std::string& json) const {
  dir_.write(name, utils::sealEnvelope(json, kitSetting("model_password")));
}

SensorType ModelDirectory::type(const std::string& name) const {
  return tavixInterface::SensorTypes::fromDirectory(dir_.path()).fromName(name);
}

std::string modelJson(const std::string& linux_section, const std::string& win_section) {
  // Doubled braces are fmt's escape for literal ones; two "{}" sections give "cam_params":
  // {"linux": {}, "win": {}}.
  return fmt::format(R"({{"prefix": "ORV", "cam_params": {{"linux": {}, "win": {}}}}})",
                     linux_section, win_section);
}

}  // namespace tavixsdk::orvo::test
