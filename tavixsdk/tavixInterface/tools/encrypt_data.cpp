// Build-time tool: encrypts one of the kit's JSON data files (model files,
// default calibration files) into the envelope the kit reads, with the
// password of the named kit setting. The password never appears on the
// command line or in the build files.
//
//   tavix_encrypt_data <setting> <source.json> <output>

#include <exception>
#include <iostream>
#include <string>

#include "tavix_cli.h"
#include "tavixsdk/settings.h"
#include "tavixsdk/utils/encrypt.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/pyjson.h"

int main(int argc, char** argv) {
  tavixsdk::tools::cli::Program cli(
      "tavix_encrypt_data",
      "Encrypts one of the kit's JSON data files (a model file, a default calibration) into the envelope\n"
      "the kit reads, with the password of the named kit setting; the password itself never appears on\n"
      "the command line.");
  std::string setting, source, output;
  cli.add_option("SETTING", setting, "The kit setting that holds the password (e.g. model_password)")->required();
  cli.add_option("SOURCE", source, "The JSON file to encrypt")->required();
  cli.add_option("OUTPUT", output, "The encrypted file to write")->required();
  if (const auto status = cli.parseArgs(argc, argv)) return *status;
  try {
    const auto data =
        tavixsdk::utils::pyjson::loads(tavixsdk::utils::readFileBytes(source, tavixsdk::utils::kMaxDataFileBytes));
    tavixsdk::utils::encrypt_config(data, output, tavixsdk::kitSetting(setting));
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "tavix_encrypt_data: " << e.what() << '\n';
    return 1;
  }
}
