// Runs the DDS interface set-up for real (environment, document file,
// participant check) in a process of its own, and reports CYCLONEDDS_URI.
// Usage: relayon_dds_child --public        the public call, as programs make it
//        relayon_dds_child --public-infos  the same, after one line
//                                          "NET <iface> <ip> <mac>" per entry
//                                          of get_net_infos()
//        relayon_dds_child <name>...       interface list made of these names
// The names are the only thing scripted: DDS never sees a real card here.

#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "tavixsdk/relayon/dds_config.h"
#include "tavixsdk/relayon/detail/dds_config.h"
#include "tavixsdk/relayon/ip_tool.h"
#include "tavixsdk/utils/console.h"

using namespace tavixsdk;

int main(int argc, char** argv) {
  try {
    if (argc == 2 && (std::string(argv[1]) == "--public" || std::string(argv[1]) == "--public-infos")) {
      if (std::string(argv[1]) == "--public-infos") {
        for (const auto& info : relayon::get_net_infos()) {
          utils::printLine("NET " + info.iface + " " + info.ip + " " + info.mac);
        }
      }
      relayon::setup_multi_net_interface();
    } else {
      std::vector<relayon::NetInfo> infos;
      for (int i = 1; i < argc; ++i) infos.push_back({argv[i], "10.0.0.1", "aa0000000001"});
      infos.push_back(relayon::loopbackNetInfo());
      auto seams = relayon::detail::DdsSetupSeams::system();
      seams.net_infos = [infos] { return infos; };
      relayon::detail::setupMultiNetInterface({}, seams);
    }
  } catch (const std::exception& e) {
    utils::printLine(std::string("ERROR ") + e.what());
    return 1;
  }
  const char* uri = std::getenv("CYCLONEDDS_URI");
  utils::printLine(uri != nullptr ? std::string("URI=") + uri : std::string("URI unset"));
  return 0;
}
