// The LibTorch layer: a value in Python's words, as the network builder
// writes them in its messages.
#include <iostream>

#include "tavixsdk/torchconf/args.h"

int main() {
  std::cout << "torch " << tavixsdk::torchconf::pyText(tavixsdk::utils::Value(3)) << '\n';
}
