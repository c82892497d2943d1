/*
 * Hands the core this layer's back-ends, once however many threads call.
 */
#include "tavixsdk/orvo/camera/video/videoLayer.h"

#include <mutex>

#include "tavixsdk/orvo/camera/video/detail/backends.h"

namespace tavixsdk::orvo {

void enableVideo() {
  static std::once_flag once;
  // Should a registration throw, the flag stays unset and a later call runs all three again.
  std::call_once(once, [] {
    registerVideoBackends({detail::openCvCapture, detail::openVideoFile, detail::openAvInput,
                           detail::decodeImage});
    tavixInterface::registerVideoFileWriter(detail::openVideoFileWriter);
    tavixInterface::registerPictureWriters({detail::writeImage, detail::videoToGif});
  });
}

}  // namespace tavixsdk::orvo
