#include "tavixsdk/tavixInfer/inference/detail/bufferPool.h"

#include <map>
#include <mutex>
#include <new>
#include <vector>

namespace tavixsdk::tavixInfer::detail {

namespace {

constexpr std::align_val_t kAlignment{64};
// A frame needs a few buffers of each size; more than this of one size, or
// more than this many bytes in all, are given back to the system.
constexpr std::size_t kPerSize = 16;
constexpr std::size_t kMaxKept = std::size_t{256} << 20;

struct Block {
  void operator()(std::uint8_t* p) const noexcept { ::operator delete(p, kAlignment); }
};
using Owned = std::unique_ptr<std::uint8_t, Block>;

struct Pool {
  std::mutex mutex;
  std::map<std::size_t, std::vector<Owned>> free;  // guarded by mutex
  std::size_t kept = 0;                            // guarded by mutex

  Owned take(std::size_t bytes) {
    {
      std::scoped_lock lock(mutex);
      auto it = free.find(bytes);
      if (it != free.end() && !it->second.empty()) {
        Owned p = std::move(it->second.back());
        it->second.pop_back();
        kept -= bytes;
        return p;
      }
    }
    return Owned(static_cast<std::uint8_t*>(::operator new(bytes, kAlignment)));
  }

  void give(Owned p, std::size_t bytes) noexcept {
    std::scoped_lock lock(mutex);
    // A buffer that cannot be kept (no room for its list entry) is freed.
    try {
      auto& list = free[bytes];
      if (list.size() >= kPerSize || kept + bytes > kMaxKept) return;
      list.push_back(std::move(p));
      kept += bytes;
    } catch (...) {
    }
  }
};

// Buffers outliving static destruction still find their pool: each holds it.
std::shared_ptr<Pool> pool() {
  static const auto instance = new std::shared_ptr<Pool>(std::make_shared<Pool>());
  return *instance;
}

}  // namespace

std::shared_ptr<std::uint8_t> pooledBuffer(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  auto p = pool();
  // On failure the shared_ptr constructor runs the deleter: the block goes
  // back to the pool.
  return std::shared_ptr<std::uint8_t>(p->take(bytes).release(), [p, bytes](std::uint8_t* raw) {
    p->give(Owned(raw), bytes);
  });
}

std::size_t pooledBytes() {
  auto p = pool();
  std::scoped_lock lock(p->mutex);
  return p->kept;
}

}  // namespace tavixsdk::tavixInfer::detail
