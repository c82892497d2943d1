#include "tavixsdk/orvo/camera/cameraProbe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "tavixsdk/orvo/camera/detail/avInput.h"
#include "tavixsdk/orvo/camera/videoBackends.h"
#include "tavixsdk/settings.h"
#include "tavixsdk/utils/fd.h"
#include "tavixsdk/utils/log.h"

extern char** environ;

namespace tavixsdk::orvo {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const utils::Logger& logger() {
  static const utils::Logger log("orvo.cameraProbe");
  return log;
}

// The descriptor number the helper writes its report to.
constexpr int kReportFd = 3;
// How long a helper gets to end after the terminate signal before it is
// killed: one that ignores the signal must not hold the caller for ever.
constexpr auto kTerminateGrace = std::chrono::seconds(2);

[[noreturn]] void throwErrno(int error, std::string_view what) {
  throw std::system_error(error, std::generic_category(), std::string(what));
}

class SpawnActions {
 public:
  SpawnActions() {
    if (const int rc = posix_spawn_file_actions_init(&actions_); rc != 0) {
      throwErrno(rc, "Could not prepare the camera probe");
    }
  }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }
  void check(int rc) {
    if (rc != 0) throwErrno(rc, "Could not prepare the camera probe");
  }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttr {
 public:
  SpawnAttr() {
    if (const int rc = posix_spawnattr_init(&attr_); rc != 0) {
      throwErrno(rc, "Could not prepare the camera probe");
    }
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// A started helper. Whatever way the probe leaves, the helper is stopped if
// it still runs and reaped, so neither it nor a zombie outlives the call.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stopAndReap(); }

  pid_t pid() const { return pid_; }

  void stopAndReap() noexcept {
    if (pid_ <= 0) return;
    if (!reaped(WNOHANG)) {
      ::kill(pid_, SIGTERM);
      const auto deadline = Clock::now() + kTerminateGrace;
      while (!reaped(WNOHANG)) {
        if (Clock::now() >= deadline) {
          ::kill(pid_, SIGKILL);
          reaped(0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    pid_ = -1;
  }

 private:
  // Whether the helper has ended and been collected. With SIGCHLD ignored by
  // the host the system collects it itself: ECHILD counts as collected.
  bool reaped(int options) noexcept {
    for (;;) {
      int status = 0;
      const pid_t rc = ::waitpid(pid_, &status, options);
      if (rc == pid_) return true;
      if (rc == 0) return false;
      if (errno == EINTR) continue;
      return true;
    }
  }

  pid_t pid_;
};

utils::UniqueFd makeReportPipe(utils::UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throwErrno(errno, "Could not create the camera probe's pipe");
  utils::UniqueFd read_end(fds[0]);
  write_end = utils::UniqueFd(fds[1]);
  // dup2 onto the same number would leave close-on-exec set in the helper.
  if (write_end.get() == kReportFd) {
    const int moved = ::fcntl(write_end.get(), F_DUPFD_CLOEXEC, kReportFd + 1);
    if (moved < 0) throwErrno(errno, "Could not create the camera probe's pipe");
    write_end = utils::UniqueFd(moved);
  }
  return read_end;
}

// Reads the helper's report line until it is complete, the helper closes the
// pipe, or `deadline` passes. An empty result means no report.
std::string readReport(int fd, Clock::time_point deadline) {
  std::string text;
  char buffer[512];
  for (;;) {
    if (text.find('\n') != std::string::npos) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      throwErrno(errno, "Could not wait for the camera probe");
    }
    if (ready == 0) return {};
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      throwErrno(errno, "Could not read the camera probe's report");
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  const auto end = text.find('\n');
  if (end == std::string::npos) return {};
  return text.substr(0, end);
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t put = ::write(fd, text.data(), text.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(put));
  }
}

}  // namespace

fs::path cameraProbeHelper() { return LIB_DIR() / "tavix_camera_probe"; }

namespace detail {

ProbeReport probeWith(const fs::path& helper, int cam_id, cv::Size img_size, double timeout_sec) {
  if (!helper.is_absolute()) {
    throw std::invalid_argument(
        fmt::format("The camera probe helper must be an absolute path, not {}", helper.string()));
  }
  // NaN and negative waits are no wait; a year stands for any longer one.
  if (!(timeout_sec >= 0)) timeout_sec = 0;
  timeout_sec = std::min(timeout_sec, 365.0 * 24 * 3600);

  utils::UniqueFd write_end;
  utils::UniqueFd read_end = makeReportPipe(write_end);

  SpawnActions actions;
  actions.check(
      posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0));
  actions.check(
      posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0));
  actions.check(posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), kReportFd));
  // Descriptors other threads opened without close-on-exec stay here.
  actions.check(posix_spawn_file_actions_addclosefrom_np(actions.get(), kReportFd + 1));

  // The helper starts with every signal at its default and none blocked,
  // whatever this thread blocks or ignores, so the terminate signal works.
  SpawnAttr attr;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(attr.get(), &none);
  posix_spawnattr_setsigdefault(attr.get(), &all);
  posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // Numbers only: nothing from outside reaches the helper's command line.
  const std::string program = helper.string();
  std::vector<std::string> args{program, std::to_string(cam_id), std::to_string(img_size.width),
                                std::to_string(img_size.height), std::to_string(kReportFd)};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc =
      posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), environ);
  if (rc != 0) throwErrno(rc, fmt::format("Could not start the camera probe {}", program));
  Child child(pid);
  write_end.reset();

  // The time-out counts from the start: the helper's start-up, the device's
  // opening and the first decode all have to fit in it.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(timeout_sec));
  const std::string line = readReport(read_end.get(), deadline);

  ProbeReport report;
  report.pid = pid;
  if (line == "ok") {
    report.status = "ok";
  } else if (line.starts_with("fail")) {
    report.status = "fail";
    report.info = line.size() > 5 ? line.substr(5) : std::string();
  } else {
    report.status = "timeout";
    report.info = "probe timeout";
  }
  child.stopAndReap();
  logger().debug("Camera probe of /dev/video{}: {} {}", cam_id, report.status, report.info);
  return report;
}

void _probe_worker(int cam_id, cv::Size img_size, int report_fd) {
  std::string report;
  try {
    const auto input = videoBackends()->av_input(mjpegRequest(cam_id, img_size));
    report = input->decodesFrame() ? "ok" : "fail\tno frame decoded";
  } catch (const std::exception& e) {
    std::string reason = e.what();
    for (char& c : reason) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    report = "fail\t" + reason;
  }
  writeAll(report_fd, report + "\n");
}

}  // namespace detail

bool probe_camera_av(int cam_id, cv::Size img_size, double timeout_sec) {
  return detail::probeWith(cameraProbeHelper(), cam_id, img_size, timeout_sec).status == "ok";
}

}  // namespace tavixsdk::orvo
