// full_disk_child <mode> <bytes> <mount> <out>: mounts a tmpfs of <bytes>
// at the existing directory <mount> in a mount namespace of its own, fills
// it, and copies what it wrote to <out>, where the test that started it
// reads the files. Modes:
//   recorder  records the scripted sensor (rectified frames, marker grids,
//             both videos) until the recorder ends on the full disk, then
//             stops it;
//   file      appends recordingRow(k) to a RecordingFile, flushing each,
//             until that fails, then closes it.
// Prints one line per finding:
//   SKIP <why>        the tmpfs could not be mounted (exit 77)
//   ENDED <0|1>       recorder: whether the recording ended by itself
//   STOP <what>       recorder: what stopRecord threw, or "ok"
//   STATE <what>      recorder: failure(), or "none"
//   STORED <n>        recorder: counts().stored; file: rows() after the failure
//   ERROR <what>      file: the failure of append or flush
//   CLOSE <what>      file: what close threw, or "ok"
//   FILE <name>       each file copied, the HDF5 file first

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tavixsdk/tavixInterface/recordingFile.h"
#include "tests/tavixInterface/recording_fakes.h"

namespace {

namespace fs = std::filesystem;

bool writeProc(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// A mount namespace of our own: as root directly, otherwise inside a user
// namespace that maps us to root (where the kernel lets users make one).
// Empty on success, else why not.
std::string privateMountNamespace() {
  if (::unshare(CLONE_NEWNS) == 0) return {};
  const int direct = errno;
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    return std::string("no mount namespace: ") + std::strerror(direct) + "; no user namespace: " +
           std::strerror(errno);
  }
  writeProc("/proc/self/setgroups", "deny");
  if (!writeProc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !writeProc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    return std::string("cannot map the user namespace: ") + std::strerror(errno);
  }
  return {};
}

std::vector<fs::path> record(const fs::path& dir) {
  using tavixsdk::tavixInterface::DataRecorder;
  using tavixsdk::tavixInterface::OutputType;
  auto source = std::make_shared<tavixsdk::test::FakeRecordingSource>();
  auto recorder = std::make_unique<DataRecorder>(source);
  recorder->startRecord(dir, {OutputType::Rectify, OutputType::Marker2D, OutputType::Difference,
                              OutputType::Depth});
  // The disk holds a few seconds of samples; a recorder that never notices
  // it is full is stopped here and found out by the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (recorder->isRecording() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::printf("ENDED %d\n", recorder->isRecording() ? 0 : 1);
  try {
    recorder->stopRecord();
    std::printf("STOP ok\n");
  } catch (const std::exception& e) {
    std::printf("STOP %s\n", e.what());
  }
  std::printf("STATE %s\n", recorder->failure().value_or("none").c_str());
  std::printf("STORED %llu\n", static_cast<unsigned long long>(recorder->counts().stored));
  return recorder->files();
}

std::vector<fs::path> fill(const fs::path& dir) {
  using tavixsdk::tavixInterface::RecordingFile;
  const fs::path path = dir / "voll ü.h5";
  auto file = RecordingFile::create(path, {.rectify = true, .marker_shape = std::vector<std::int64_t>{26, 14, 2}});
  for (std::uint64_t k = 0; k < 100000; ++k) {
    const std::vector<std::uint8_t> row = tavixsdk::test::recordingRow(k);
    const std::vector<float> marker(26 * 14 * 2, static_cast<float>(k));
    try {
      file.append({.timestamp_ns = static_cast<std::int64_t>(1000 + k), .jpeg = row, .marker = marker});
      file.flush();
    } catch (const std::exception& e) {
      std::printf("ERROR %s\n", e.what());
      break;
    }
  }
  std::printf("STORED %llu\n", static_cast<unsigned long long>(file.rows()));
  try {
    file.close();
    std::printf("CLOSE ok\n");
  } catch (const std::exception& e) {
    std::printf("CLOSE %s\n", e.what());
  }
  return {path};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::string mode = argv[1];
  const std::string size = argv[2];
  const fs::path mount_point = argv[3];
  const fs::path out = argv[4];
  if (mode != "recorder" && mode != "file") return 2;

  // Before any thread exists: a process with threads cannot leave its
  // namespaces.
  if (std::string why = privateMountNamespace(); !why.empty()) {
    std::printf("SKIP %s\n", why.c_str());
    return 77;
  }
  // Nothing mounted here reaches the namespace the test runs in.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::printf("SKIP cannot make the mounts private: %s\n", std::strerror(errno));
    return 77;
  }
  const std::string options = "size=" + size + ",mode=0700";
  if (::mount("tavix-full-disk", mount_point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
              options.c_str()) != 0) {
    std::printf("SKIP cannot mount a tmpfs: %s\n", std::strerror(errno));
    return 77;
  }

  const std::vector<fs::path> files = mode == "recorder" ? record(mount_point) : fill(mount_point);
  for (const fs::path& f : files) {
    std::error_code ec;
    fs::copy_file(f, out / f.filename(), ec);
    if (ec) {
      std::printf("LOST %s %s\n", f.filename().c_str(), ec.message().c_str());
    } else {
      std::printf("FILE %s\n", f.filename().c_str());
    }
  }
  std::fflush(stdout);
  return 0;
}
