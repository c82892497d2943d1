// The pub/sub layer, which loads the inference layer below it: nothing but
// the layer's own library is named by this program.
#include <iostream>

#include "tavixsdk/relayon/ip_tool.h"

int main() {
  const tavixsdk::relayon::NetInfo lo = tavixsdk::relayon::loopbackNetInfo();
  std::cout << "relayon " << lo.iface << ' ' << lo.ip << '\n';
}
