#include "tavixsdk/orvo/camera/realCamera.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tavixsdk/orvo/rectifyConfig.h"
#include "tavixsdk/utils/console.h"
#include "tavixsdk/utils/log.h"
#include "tavixsdk/utils/thread.h"
#include "tavixsdk/vistane/functions/containers.h"

namespace tavixsdk::orvo {

namespace {

using Clock = std::chrono::steady_clock;

// One grab cycle starts at most every 16 ms; readers pass at most every
// 10 ms. Both are measured on the monotonic clock, so a wall-clock step
// never stretches a wait.
constexpr auto kGrabPeriod = std::chrono::milliseconds(16);
constexpr auto kReadPeriod = std::chrono::milliseconds(10);
constexpr int kOpeningReads = 3;
constexpr int kRingSize = 5;

const utils::Logger& logger() {
  static const utils::Logger log("orvo.realCamera");
  return log;
}

std::int64_t nowTicks() { return Clock::now().time_since_epoch().count(); }

}  // namespace

#ifdef _WIN32
namespace {
struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
}  // namespace

void accurate_sleep(double seconds) {
  constexpr DWORD kHighResolution = 2;    // CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
  constexpr DWORD kAllAccess = 0x1F0003;  // TIMER_ALL_ACCESS
  // None of the results is examined: a timer that cannot be made or armed
  // makes the wait end at once, and the grab loop runs on without it.
  std::unique_ptr<void, HandleCloser> timer(
      CreateWaitableTimerExW(nullptr, nullptr, kHighResolution, kAllAccess));
  if (!timer) return;
  LARGE_INTEGER due;
  due.QuadPart = detail::waitableTimerDueTime(seconds);
  SetWaitableTimer(timer.get(), &due, 0, nullptr, nullptr, FALSE);
  WaitForSingleObject(timer.get(), INFINITE);
  CancelWaitableTimer(timer.get());
}
#else
void accurate_sleep(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}
#endif

namespace detail {

long long waitableTimerDueTime(double seconds) {
  return static_cast<long long>(std::trunc(seconds * -10000000.0));
}

}  // namespace detail

// Everything the grab thread touches. The camera object and its thread both
// own it, so neither outlives what it uses.
struct RealCamera::State {
  std::atomic<int> cam_id{0};
  std::shared_ptr<CameraContext> context;

  mutable std::mutex settings_mutex;  // guards api, size, sensor_type
  CameraSource api = DEFAULT_API;
  cv::Size size;
  std::optional<SensorType> sensor_type;

  // Held around every back-end read, close, replacement and property access.
  mutable std::mutex backend_mutex;  // guards cam
  std::unique_ptr<CameraBackend> cam;
  // Bumped under backend_mutex whenever cam is closed or replaced: a read's
  // outcome counts for the connection only if no such change came after it.
  std::atomic<std::uint64_t> generation{0};

  // Frames are put and taken whole; the ring has its own lock.
  vistane::CircularBuffer<Frame> img_buff{kRingSize};
  // The sequence number of the newest frame put into the ring; written
  // under backend_mutex.
  std::uint64_t last_sequence = 0;

  std::atomic<bool> streaming{true};
  std::atomic<bool> connected{false};
  // Orders connection changes with their lines; callbacks run outside it.
  std::mutex notice_mutex;
  utils::CallbackManager callback_manager;

  std::atomic<std::int64_t> data_loop_time{nowTicks()};

  mutable std::mutex thread_mutex;  // guards fetch_img_thread, threads_started
  utils::ThreadHandle fetch_img_thread;
  int threads_started = 0;

  // Applies a read's outcome (of back-end generation `gen`) to the
  // connection: the flag, then the line, then the callbacks.
  void noteRead(bool ok, std::uint64_t gen) {
    bool changed = false;
    {
      std::scoped_lock lock(notice_mutex);
      if (generation.load() != gen || connected.load() == ok) return;
      connected.store(ok);
      utils::printLine(fmt::format("In SDK: [Network] Camera {} {}", cam_id.load(),
                                   ok ? "connected" : "disconnected"));
      changed = true;
    }
    if (changed) callback_manager._notify_callbacks();
  }

  // The camera lost its device (released, or its grab thread died): a
  // connected camera announces the disconnect.
  void noteLost() {
    {
      std::scoped_lock lock(notice_mutex);
      if (!connected.exchange(false)) return;
      utils::printLine(fmt::format("In SDK: [Network] Camera {} disconnected", cam_id.load()));
    }
    callback_manager._notify_callbacks();
  }

  void grabCycle() {
    std::uint64_t gen = 0;
    bool ok = false;
    {
      std::scoped_lock lock(backend_mutex);
      if (!cam) return;
      gen = generation.load();
      auto [good, frame] = cam->read();
      ok = good;
      if (ok) putFrameLocked(std::move(frame));
    }
    noteRead(ok, gen);
  }

  // Numbers a frame just read and puts it into the ring. The caller holds
  // backend_mutex, which orders the numbers with the ring.
  void putFrameLocked(cv::Mat image) {
    img_buff.put(Frame{std::move(image), ++last_sequence, Clock::now()});
  }

  void grabLoop() {
    try {
      while (streaming.load()) {
        const auto t0 = Clock::now();
        grabCycle();
        const auto elapsed = Clock::now() - t0;
        if (elapsed < kGrabPeriod) {
          accurate_sleep(std::chrono::duration<double>(kGrabPeriod - elapsed).count());
        }
      }
    } catch (const std::exception& e) {
      died(e.what());
    } catch (...) {
      died("unknown exception");
    }
  }

  // An error ended the grab thread. What the ring holds would never be
  // renewed: it is dropped, and the camera counts as disconnected.
  void died(const char* what) {
    logger().error("Camera {}: the grab thread ended: {}", cam_id.load(), what);
    {
      std::scoped_lock lock(backend_mutex);
      generation.fetch_add(1);
      img_buff.clear();
    }
    try {
      noteLost();
    } catch (const std::exception& e) {
      logger().error("Camera {}: a connection callback failed: {}", cam_id.load(), e.what());
    } catch (...) {
      logger().error("Camera {}: a connection callback failed", cam_id.load());
    }
  }
};

RealCamera::RealCamera(int cam_id, cv::Size size, std::optional<CameraSource> api,
                       std::optional<SensorType> sensor_type,
                       std::shared_ptr<CameraContext> context)
    : state_(std::make_shared<State>()) {
  state_->cam_id = cam_id;
  state_->context = context ? std::move(context) : CameraContext::kit();
  state_->api = api.value_or(DEFAULT_API);
  state_->size = size;
  state_->sensor_type = sensor_type ? std::move(sensor_type) : SensorType::Orvo();
  init(cam_id, size, state_->api);
}

RealCamera::~RealCamera() {
  State& s = *state_;
  s.streaming = false;
  utils::ThreadHandle thread;
  {
    std::scoped_lock lock(s.thread_mutex);
    thread = s.fetch_img_thread;
  }
  if (!thread.isCurrentThread()) thread.join();
  std::scoped_lock lock(s.backend_mutex);
  if (!s.cam) return;
  try {
    s.cam->release();
  } catch (const std::exception& e) {
    logger().error("Camera {}: closing the back-end failed: {}", s.cam_id.load(), e.what());
  } catch (...) {
    logger().error("Camera {}: closing the back-end failed", s.cam_id.load());
  }
  s.cam.reset();
}

int RealCamera::id() const { return state_->cam_id.load(); }

void RealCamera::init(int cam_id, std::optional<cv::Size> size, std::optional<CameraSource> api) {
  State& s = *state_;
  // The device in use is closed first, so its disconnect names its index.
  release();
  s.cam_id = cam_id;
  {
    std::scoped_lock lock(s.settings_mutex);
    if (api) s.api = *api;
    if (size) s.size = *size;
  }
  selectBackend();

  bool opened = false;
  for (int attempt = 0; attempt < kOpeningReads && !opened; ++attempt) {
    std::scoped_lock lock(s.backend_mutex);
    if (!s.cam) break;
    auto [ok, frame] = s.cam->read();
    if (ok) {
      s.putFrameLocked(std::move(frame));
      opened = true;
    }
  }
  if (!opened) throw std::runtime_error(fmt::format("[ERROR] Cannot open camera {}", cam_id));

  // At most one grab thread: a running one goes on with the new back-end.
  utils::ThreadHandle stopping;
  {
    std::scoped_lock lock(s.thread_mutex);
    if (s.fetch_img_thread.alive()) {
      if (s.streaming.load()) return;
      if (s.fetch_img_thread.isCurrentThread()) {
        // Reopened from a callback of a thread told to stop: it goes on.
        s.streaming = true;
        return;
      }
      stopping = s.fetch_img_thread;
    }
  }
  // A thread told to stop ends within one cycle; the new one starts after.
  stopping.join();
  std::scoped_lock lock(s.thread_mutex);
  s.streaming = true;
  if (s.fetch_img_thread.alive()) return;
  s.fetch_img_thread = utils::ThreadHandle::spawn(fmt::format("camera {}", cam_id),
                                                  [state = state_] { state->grabLoop(); });
  ++s.threads_started;
}

void RealCamera::selectBackend() {
  State& s = *state_;
  CameraSource api;
  cv::Size size;
  SensorType sensor_type = [&] {
    std::scoped_lock lock(s.settings_mutex);
    api = s.api;
    size = s.size;
    return *s.sensor_type;
  }();
  // Built outside the lock: opening may take seconds (the FFmpeg probe),
  // and the grab thread finds no back-end meanwhile.
  auto backend = s.context->createBackend(api, s.cam_id.load(), size, sensor_type);
  std::scoped_lock lock(s.backend_mutex);
  s.cam = std::move(backend);
  s.generation.fetch_add(1);
}

void RealCamera::informUINetworkStatus() { state_->callback_manager._notify_callbacks(); }

FramePair RealCamera::get_raw_frame() {
  State& s = *state_;
  const auto elapsed = Clock::duration(nowTicks() - s.data_loop_time.load());
  if (elapsed < kReadPeriod) std::this_thread::sleep_for(kReadPeriod - elapsed);
  s.data_loop_time = nowTicks();
  Frame frame = get_raw_frame_record();
  if (!frame) return {false, cv::Mat()};
  return {true, std::move(frame.image)};
}

Frame RealCamera::get_raw_frame_record() const {
  auto frame = state_->img_buff.get();
  if (!frame || frame->image.empty()) return {};
  return std::move(*frame);
}

double RealCamera::get_property(const PropertyName& name) {
  State& s = *state_;
  std::scoped_lock lock(s.backend_mutex);
  if (!s.cam) {
    throw std::runtime_error(fmt::format("Camera {} is released: no properties", s.cam_id.load()));
  }
  return s.cam->getProperty(name);
}

void RealCamera::set_property(const PropertyName& name, const PropertyValue& value) {
  State& s = *state_;
  std::scoped_lock lock(s.backend_mutex);
  if (!s.cam) {
    throw std::runtime_error(fmt::format("Camera {} is released: no properties", s.cam_id.load()));
  }
  s.cam->setProperty(name, value);
}

void RealCamera::set_properties(
    const std::vector<std::pair<std::string, PropertyValue>>& properties) {
  for (const auto& [name, value] : properties) set_property(name, value);
}

std::vector<std::pair<std::string, double>> RealCamera::get_properties() {
  {
    State& s = *state_;
    std::scoped_lock lock(s.backend_mutex);
    if (!s.cam) {
      throw std::runtime_error(
          fmt::format("Camera {} is released: no properties", s.cam_id.load()));
    }
  }
  std::vector<std::pair<std::string, double>> out;
  for (const auto& entry : CameraBackend::_property_dict()) {
    out.emplace_back(entry.first, get_property(entry.first));
  }
  return out;
}

void RealCamera::release() {
  State& s = *state_;
  {
    std::scoped_lock lock(s.backend_mutex);
    if (!s.cam) return;
    s.cam->release();
    s.cam.reset();
    s.generation.fetch_add(1);
    s.img_buff.clear();
  }
  s.noteLost();
}

void RealCamera::destroyFetchThread() {
  State& s = *state_;
  s.streaming = false;
  utils::ThreadHandle thread;
  {
    std::scoped_lock lock(s.thread_mutex);
    thread = s.fetch_img_thread;
  }
  // From a callback the loop ends after the cycle that runs it.
  if (thread.isCurrentThread()) return;
  thread.join();
}

bool RealCamera::_connected() const { return state_->connected.load(); }
utils::CallbackManager& RealCamera::_callback_manager() { return state_->callback_manager; }

CameraSource RealCamera::api() const {
  std::scoped_lock lock(state_->settings_mutex);
  return state_->api;
}

const std::shared_ptr<CameraContext>& RealCamera::context() const { return state_->context; }

cv::Size RealCamera::size() const {
  std::scoped_lock lock(state_->settings_mutex);
  return state_->size;
}

SensorType RealCamera::sensorType() const {
  std::scoped_lock lock(state_->settings_mutex);
  return *state_->sensor_type;
}

bool RealCamera::fetchThreadAlive() const {
  std::scoped_lock lock(state_->thread_mutex);
  return state_->fetch_img_thread.alive();
}

// -- OrvoCamera ------------------------------------------------------------

OrvoCamera::OrvoCamera(int cam_id, cv::Size size, std::optional<CameraSource> api,
                       std::optional<SensorType> sensor_type,
                       std::shared_ptr<CameraContext> context) try
    : RealCamera(cam_id, size, api, std::move(sensor_type), std::move(context)),
      rectify_(std::make_unique<Rectify>(12, 7, cv::Size(400, 700),
                                         RectifyOptions{.src_grid = builtInGrid()})) {
} catch (const std::exception& e) {
  // The camera reports every failure of its construction the same way; a
  // real camera already opened is stopped and closed by its destructor. The
  // cause stays in the log.
  logger().error("Camera {}: opening failed: {}", cam_id, e.what());
  throw std::runtime_error(fmt::format("init camera {} fail", cam_id));
} catch (...) {
  logger().error("Camera {}: opening failed", cam_id);
  throw std::runtime_error(fmt::format("init camera {} fail", cam_id));
}

void OrvoCamera::init(const CameraTarget& target, std::optional<cv::Size> size,
                      std::optional<CameraSource> api) {
  const int* index = std::get_if<int>(&target);
  if (!index)
    throw std::invalid_argument("OrvoCamera.init needs a camera index, not '" +
                                std::get<std::string>(target) + "'");
  RealCamera::init(*index, size, api);
}

cv::Mat OrvoCamera::builtInGrid() {
  // The calibration record's default grid holds the same 7 rows of 12
  // points; the camera turns it a quarter: columns become rows, the last
  // column first.
  cv::Mat grid;
  cv::transpose(RectifyConfig::default_base_grid(), grid);
  cv::flip(grid, grid, 0);
  return grid;
}

std::shared_ptr<Diff> OrvoCamera::diff() { return CameraContext::kit()->diff(); }

cv::Mat OrvoCamera::process(const cv::Mat& raw) {
  cv::Mat image = (*rectify_)(raw);
  if (_diff_enabled.load()) image = (*context()->diff())(image);
  return image;
}

FramePair OrvoCamera::get_frame() {
  auto [ok, raw] = get_raw_frame();
  if (!ok) return {false, cv::Mat()};
  return {true, process(raw)};
}

Frame OrvoCamera::get_frame_record() {
  Frame frame = get_raw_frame_record();
  if (frame) frame.image = process(frame.image);
  return frame;
}

void OrvoCamera::set_diff_enabled(bool enabled) {
  if (enabled && !context()->diff()->_ref_img()) update_diff();
  _diff_enabled = enabled;
}

void OrvoCamera::update_diff() {
  auto [ok, raw] = get_raw_frame();
  if (!ok) return;
  const auto shared = context()->diff();
  shared->set((*rectify_)(raw), shared->_scale());
}

int RealCamera::grabThreadsStarted() const {
  std::scoped_lock lock(state_->thread_mutex);
  return state_->threads_started;
}

}  // namespace tavixsdk::orvo
