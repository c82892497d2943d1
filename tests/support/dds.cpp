#include "tests/support/dds.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tavixsdk/relayon/dds_config.h"
#include "tests/support/support.h"

namespace tavixsdk::test {

namespace fs = std::filesystem;

namespace {

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool namesLoopbackDocument(const char* uri) {
  return uri != nullptr && fs::path(uri).is_absolute() &&
         readAll(uri) == relayon::loopbackDdsDocument();
}

struct LoopbackSetup {
  LoopbackSetup() {
    if (const char* inherited = std::getenv("CYCLONEDDS_URI"); namesLoopbackDocument(inherited)) {
      path = inherited;
    } else {
      dir.emplace();
      path = dir->write("cyclonedds-loopback.xml", relayon::loopbackDdsDocument());
      ::setenv("CYCLONEDDS_URI", path.c_str(), 1);
    }
    ::setenv("TAVIX_DDS_INTERFACES", "loopback", 1);
    if (std::getenv("TAVIX_CYCLONEDDS_CONFIG") == nullptr) {
      ::setenv("TAVIX_CYCLONEDDS_CONFIG", (path.parent_path() / "cyclonedds.xml").c_str(), 1);
    }
  }
  std::optional<TempDir> dir;
  fs::path path;
};

LoopbackSetup& setup() {
  static LoopbackSetup instance;
  return instance;
}

// Before main: the environment must hold the loopback document before any
// participant, and before any thread that could read the environment.
[[maybe_unused]] const bool g_installed = (setup(), true);

}  // namespace

const fs::path& loopbackDdsConfig() { return setup().path; }

bool loopbackDdsActive(std::string* why) {
  const char* uri = std::getenv("CYCLONEDDS_URI");
  if (namesLoopbackDocument(uri)) return true;
  if (why != nullptr) {
    *why = uri == nullptr ? "CYCLONEDDS_URI is not set"
                          : std::string("CYCLONEDDS_URI does not name the loopback document: ") + uri;
  }
  return false;
}

namespace {

constexpr int kDomains = 230;

// A process id modulo 230 is not unique among the few hundred programs ctest
// runs at once (nor across two suites run side by side on one machine): two
// programs that land on one domain see each other's hosts. Each program holds
// an advisory lock on its domain for its whole life instead; the kernel drops
// it when the program ends, however it ends, so a crashed run leaves nothing
// held.
int reserveDomain() {
  const int start = static_cast<int>(::getpid() % kDomains);
  for (int i = 0; i < kDomains; ++i) {
    const int domain = 1 + (start + i) % kDomains;
    const fs::path lock = ddsTestDomainLock(domain);
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return domain;  // fd kept open: the lock is the claim
    ::close(fd);
  }
  throw std::runtime_error("no free DDS test domain: all " + std::to_string(kDomains) +
                           " are held by other test programs");
}

}  // namespace

fs::path ddsTestDomainLock(int domain) {
  return fs::temp_directory_path() / ("tavixsdk-dds-domain-" + std::to_string(domain) + ".lock");
}

int ddsTestDomain() {
  static const int domain = reserveDomain();
  return domain;
}

void DdsTest::SetUp() {
  std::string why;
  ASSERT_TRUE(loopbackDdsActive(&why)) << why;
}

}  // namespace tavixsdk::test
