/*
 * Keeps one process-wide set of camera back-ends behind a mutex; registration replaces the set
 * whole, and cameras fetch it through videoBackends.
 */
#include "tavixsdk/orvo/camera/videoBackends.h"

#include <mutex>
#include <stdexcept>
#include <utility>

#include "tavixsdk/settings.h"

namespace tavixsdk::orvo {

namespace {

std::mutex& backendsMutex() {
  // Built on first use, so registration works even from a library's load-time constructor.
  static std::mutex m;
  return m;
}

std::shared_ptr<const VideoBackends>& registered() {
  static std::shared_ptr<const VideoBackends> backends;  // guarded by backendsMutex()
  return backends;
}

}  // namespace

AvInputDevice::~AvInputDevice() = default;

void registerVideoBackends(VideoBackends backends) {
  if (!backends.capture || !backends.video_file || !backends.av_input || !backends.decode_image) {
    throw std::invalid_argument("registerVideoBackends: every back-end must be given");
  }
  // Allocated before locking; a camera holding the earlier set keeps it alive after the swap.
  auto shared = std::make_shared<const VideoBackends>(std::move(backends));
  std::scoped_lock lock(backendsMutex());
  registered() = std::move(shared);
}

namespace detail {

std::shared_ptr<const VideoBackends> videoBackends() {
  return tavixsdk::detail::fromLayer("video", "camera video back-end", [] {
    std::scoped_lock lock(backendsMutex());
    return registered();
  });
}

}  // namespace detail

}  // namespace tavixsdk::orvo
