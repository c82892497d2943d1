// Compiled into the pub/sub shared library only (never its archive): a
// program that loads the library can open remote sensors from its first
// statement on, before the camera factory is first used.

#include "tavixsdk/orvo/remote/remoteCalibration.h"

namespace {

[[gnu::constructor]] void enableRemoteSensorsOnLoad() {
  try {
    tavixsdk::orvo::enableRemoteSensors();
  } catch (...) {
    // Registration only allocates; should it fail, remote sensors stay
    // unavailable and the factory says so.
  }
}

}  // namespace
