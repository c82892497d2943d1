// One scan for the sensor hosts' master nodes ("master*", 1 s, domain 0),
// printed as a dict on one line: {'master_10_0_0_2': '10.0.0.2:7410'}.

#include <exception>
#include <string>

#include "tavix_cli.h"
#include "tavixsdk/relayon/cli/publisher_monitor.h"
#include "tavixsdk/utils/console.h"

int main(int argc, char** argv) {
  using namespace tavixsdk;
  tools::cli::Program cli("relayon_scan_node",
                          "Watches DDS domain 0 for 1 s and prints the sensor hosts' master nodes (names\n"
                          "matching \"master*\") as a dict of name to address on one line.");
  if (const auto status = cli.parseArgs(argc, argv)) return *status;
  try {
    utils::printLine(relayon::cli::nodeAddressesRepr(relayon::cli::scan_node()));
    return 0;
  } catch (const std::exception& e) {
    utils::printLine(std::string("错误: ") + e.what());
    return 1;
  }
}
