// Prints what the kit sees on this machine: its version, the platform, the
// board, CUDA, where its data files lie and which sensor types it knows.

#include <algorithm>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "tavixsdk/_version.h"
#include "tavixsdk/settings.h"
#include "tavixsdk/utils/plat.h"

namespace {

std::vector<std::string> modelFilesIn(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

int main() {
  try {
    using namespace tavixsdk;
    std::cout << "tavixsdk " << __version__ << '\n'
              << "  system:       " << SYSTEM() << '\n'
              << "  machine:      " << MACHINE() << '\n'
              << "  board:        " << utils::detectMachineType() << '\n'
              << "  cuda:         " << (CUDA_AVAILABLE() ? "available" : "not available") << '\n'
              << "  data root:    " << PROJ_DIR().string() << '\n'
              << "  sensor dir:   " << ORVO_DIR().string() << '\n'
              << "  toolkit dir:  " << BASE_DIR().string() << '\n';
    const auto types = modelFilesIn(ORVO_DIR() / "config");
    std::cout << "  sensor types: ";
    if (types.empty()) std::cout << "none";
    for (std::size_t i = 0; i < types.size(); ++i) std::cout << (i ? ", " : "") << types[i];
    std::cout << '\n';
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "tavix_demo: " << e.what() << '\n';
    return 1;
  }
}
