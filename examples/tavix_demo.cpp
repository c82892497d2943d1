// Prints what the kit sees on this machine: its version, the platform, the
// board, CUDA, where its data files lie, which sensor types it knows and
// which sensor cameras are attached.

#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include "tavix_cli.h"
#include "tavixsdk/_version.h"
#include "tavixsdk/settings.h"
#include "tavixsdk/tavixInterface/scanTavixDevice.h"
#include "tavixsdk/tavixInterface/enums.h"
#include "tavixsdk/utils/plat.h"

int main(int argc, char** argv) {
  tavixsdk::tools::cli::Program cli(
      "tavix_demo",
      "Prints what the kit sees on this machine: its version, the platform, the board, CUDA, where its\n"
      "data files lie, which sensor types it knows and which sensor cameras are attached.");
  if (const auto status = cli.parseArgs(argc, argv)) return *status;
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
    std::cout << "  sensor types: ";
    try {
      const auto& types = tavixInterface::sensorTypes().members();
      if (types.empty()) std::cout << "none";
      for (std::size_t i = 0; i < types.size(); ++i) {
        std::cout << (i ? ", " : "") << types[i].name();
      }
    } catch (const std::filesystem::filesystem_error& e) {
      // Without model files no sensor can be created; say why.
      std::cout << "none (" << e.code().message() << ": " << e.path1().string() << ")";
    }
    std::cout << std::endl;
    // The scan prints its own "Found Tavix devices: ..." line.
    const auto scan = tavixInterface::scan_tavix_devices();
    std::cout << "  USB sensors:  ";
    if (scan.tavix_devices.empty()) std::cout << "none";
    for (std::size_t i = 0; i < scan.tavix_devices.size(); ++i) {
      const auto& [serial, index] = scan.tavix_devices.entries()[i];
      std::cout << (i ? ", " : "") << serial.value_or("(no serial)") << " at /dev/video" << index;
    }
    std::cout << '\n';
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "tavix_demo: " << e.what() << '\n';
    return 1;
  }
}
