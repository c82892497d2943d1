// The core alone: where the installed kit finds its data.
#include <iostream>

#include "tavixsdk/_version.h"
#include "tavixsdk/settings.h"

int main() {
  std::cout << "core " << tavixsdk::__version__ << ", data root " << tavixsdk::PROJ_DIR().string()
            << '\n';
}
