// One scan for the sensor hosts' master nodes ("master*", 1 s, domain 0),
// printed as a dict on one line: {'master_10_0_0_2': '10.0.0.2:7410'}.

#include <exception>
#include <string>

#include "tavixsdk/relayon/cli/publisher_monitor.h"
#include "tavixsdk/utils/console.h"

int main() {
  using namespace tavixsdk;
  try {
    utils::printLine(relayon::cli::nodeAddressesRepr(relayon::cli::scan_node()));
    return 0;
  } catch (const std::exception& e) {
    utils::printLine(std::string("错误: ") + e.what());
    return 1;
  }
}
