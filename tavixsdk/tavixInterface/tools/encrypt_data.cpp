// Build-time tool: encrypts one of the kit's JSON data files (model files,
// default calibration files) into the envelope the kit reads, with the
// password of the named kit setting. The password never appears on the
// command line or in the build files.
//
//   tavix_encrypt_data <setting> <source.json> <output>

#include <exception>
#include <iostream>

#include "tavixsdk/settings.h"
#include "tavixsdk/utils/encrypt.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/pyjson.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: tavix_encrypt_data <setting> <source.json> <output>\n";
    return 2;
  }
  try {
    const auto data = tavixsdk::utils::pyjson::loads(
        tavixsdk::utils::readFileBytes(argv[2], tavixsdk::utils::kMaxDataFileBytes));
    tavixsdk::utils::encrypt_config(data, argv[3], tavixsdk::kitSetting(argv[1]));
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "tavix_encrypt_data: " << e.what() << '\n';
    return 1;
  }
}
