#include "tavixsdk/utils/flashRW.h"

#include <mutex>
#include <stdexcept>
#include <utility>

namespace tavixsdk::utils {
namespace {

std::mutex& managerMutex() {
  static std::mutex m;
  return m;
}

// Guarded by managerMutex().
std::shared_ptr<FlashManager>& installed() {
  static std::shared_ptr<FlashManager> manager;
  return manager;
}

}  // namespace

std::shared_ptr<FlashManager> tavix_flash_manager() {
  std::scoped_lock lock(managerMutex());
  if (!installed()) throw std::runtime_error("No flash manager is installed");
  return installed();
}

std::shared_ptr<FlashManager> setFlashManager(std::shared_ptr<FlashManager> manager) {
  std::scoped_lock lock(managerMutex());
  return std::exchange(installed(), std::move(manager));
}

}  // namespace tavixsdk::utils
