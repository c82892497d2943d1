/*
 * Implements the cyclic counter without a lock, and the id pool as a min-heap behind a mutex.
 */
#include "tavixsdk/vistane/functions/containers.h"

#include <numeric>

namespace tavixsdk::vistane {
namespace {

std::vector<std::int64_t> allIds(std::int64_t cnt) {
  std::vector<std::int64_t> ids(cnt < 0 ? 0 : static_cast<std::size_t>(cnt) + 1);
  std::iota(ids.begin(), ids.end(), std::int64_t{0});
  return ids;  // ascending order already is a min-heap
}

}  // namespace

std::int64_t LoopRange::next() {
  std::int64_t value = current_.load();
  std::int64_t following = 0;
  // A failed exchange reloads `value`, so the successor is computed anew. For start 0, bound 3 and
  // step 2, the value 2 leads to 4, which wraps to 0.
  do {
    // An overflowing sum is past any bound.
    if (__builtin_add_overflow(value, step_, &following) || following >= stop_) following = start_;
  } while (!current_.compare_exchange_weak(value, following));
  return value;
}

NumberPool::NumberPool(std::int64_t cnt, int) : pool(allIds(cnt)), _pool_copy(pool) {}

std::int64_t NumberPool::gen_num() {
  std::scoped_lock lock(_pool_lock);
  if (pool.empty()) throw std::runtime_error("No more numbers available");
  // Moves the smallest id to the back; the comparison must match the one in free_num.
  std::pop_heap(pool.begin(), pool.end(), std::greater<>());
  const std::int64_t num = pool.back();
  pool.pop_back();
  return num;
}

void NumberPool::free_num(std::int64_t num) {
  std::scoped_lock lock(_pool_lock);
  pool.push_back(num);
  std::push_heap(pool.begin(), pool.end(), std::greater<>());
}

void NumberPool::free_all() {
  // Copied before locking, so other threads do not wait for the allocation.
  std::vector<std::int64_t> fresh = _pool_copy;
  std::scoped_lock lock(_pool_lock);
  pool.swap(fresh);
}

std::size_t NumberPool::available() const {
  std::scoped_lock lock(_pool_lock);
  return pool.size();
}

}  // namespace tavixsdk::vistane
