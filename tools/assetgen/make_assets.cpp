// Writes the kit's 3D assets and textures into a data tree, after every
// check has passed; a failed check writes nothing and ends with status 1,
// which fails the build.
//
//   tavix_make_assets <data root>

#include <exception>
#include <iostream>

#include "tools/assetgen/assetgen.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " <data root>\n";
    return 2;
  }
  try {
    tavixsdk::tools::assetgen::writeAssets(argv[1]);
  } catch (const tavixsdk::tools::assetgen::CheckError& e) {
    std::cerr << "asset check failed: " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "asset generation failed: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
