// Writes the kit's 3D assets and textures into a data tree, after every
// check has passed; a failed check writes nothing and ends with status 1,
// which fails the build.
//
//   tavix_make_assets <data root>

#include <exception>
#include <iostream>
#include <string>

#include "tavix_cli.h"
#include "tools/assetgen/assetgen.h"

int main(int argc, char** argv) {
  tavixsdk::tools::cli::Program cli("tavix_make_assets",
                                    "Writes the kit's 3D assets and textures into a data tree after every check\n"
                                    "has passed; a failed check writes nothing and ends with status 1.");
  std::string root;
  cli.add_option("DATA_ROOT", root, "The data tree to write into")->required();
  if (const auto status = cli.parseArgs(argc, argv)) return *status;
  try {
    tavixsdk::tools::assetgen::writeAssets(root);
  } catch (const tavixsdk::tools::assetgen::CheckError& e) {
    std::cerr << "asset check failed: " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "asset generation failed: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
