#include "tests/support/dds.h"

#include <stdlib.h>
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

int ddsTestDomain() { return 1 + static_cast<int>(::getpid() % 230); }

void DdsTest::SetUp() {
  std::string why;
  ASSERT_TRUE(loopbackDdsActive(&why)) << why;
}

}  // namespace tavixsdk::test
