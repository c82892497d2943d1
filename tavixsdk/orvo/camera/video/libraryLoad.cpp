// Compiled into the video layer's shared library (never its archive) and
// into the object tavix_video_on_load: loading the layer, or starting a
// program that links that object, registers the layer's back-ends before
// the core can ask for them.

#include "tavixsdk/orvo/camera/video/videoLayer.h"

namespace {

[[gnu::constructor]] void enableVideoOnLoad() {
  try {
    tavixsdk::orvo::enableVideo();
  } catch (...) {
    // Registration only allocates; should it fail, the core finds nothing
    // registered and says which library registered nothing.
  }
}

}  // namespace
