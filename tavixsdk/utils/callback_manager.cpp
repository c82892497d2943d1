#include "tavixsdk/utils/callback_manager.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tavixsdk::utils {

namespace {

struct Entry {
  Entry(std::uint64_t id, CallbackManager::Callback fn) : id(id), fn(std::move(fn)) {}
  const std::uint64_t id;
  const CallbackManager::Callback fn;
  // The threads calling fn now, one element per call (a callback may notify
  // its own manager again); guarded by the list's mutex.
  std::vector<std::thread::id> running;
};

}  // namespace

// Entries are kept in registration order with increasing ids. A walk goes by
// id, not by position, so removing an entry never makes a walk skip or
// repeat another, and an entry appended during a walk (a larger id) is still
// reached by it.
struct CallbackConnection::List {
  mutable std::mutex mutex;
  std::condition_variable call_ended;
  std::vector<std::shared_ptr<Entry>> entries;  // guarded by mutex
  std::uint64_t next_id = 1;                    // guarded by mutex

  auto findLocked(std::uint64_t id) {
    auto it = std::lower_bound(entries.begin(), entries.end(), id,
                               [](const auto& e, std::uint64_t v) { return e->id < v; });
    return (it != entries.end() && (*it)->id == id) ? it : entries.end();
  }

  std::uint64_t add(CallbackManager::Callback fn) {
    std::scoped_lock lock(mutex);
    const std::uint64_t id = next_id++;
    entries.push_back(std::make_shared<Entry>(id, std::move(fn)));
    return id;
  }

  void remove(std::uint64_t id) {
    std::shared_ptr<Entry> entry;
    {
      std::unique_lock lock(mutex);
      auto it = findLocked(id);
      if (it == entries.end()) return;
      entry = std::move(*it);
      entries.erase(it);
      const auto self = std::this_thread::get_id();
      call_ended.wait(lock, [&] {
        return std::all_of(entry->running.begin(), entry->running.end(),
                           [&](std::thread::id t) { return t == self; });
      });
    }
    // The callback's captures die here (outside the lock), or with the call
    // that runs it on this thread.
  }
};

CallbackConnection::CallbackConnection(CallbackConnection&& other) noexcept
    : list_(std::move(other.list_)), id_(std::exchange(other.id_, 0)) {}

CallbackConnection& CallbackConnection::operator=(CallbackConnection&& other) noexcept {
  if (this != &other) {
    disconnect();
    list_ = std::move(other.list_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CallbackConnection::~CallbackConnection() { disconnect(); }

void CallbackConnection::disconnect() noexcept {
  const auto list = std::exchange(list_, {}).lock();
  const auto id = std::exchange(id_, 0);
  if (list) list->remove(id);
}

bool CallbackConnection::connected() const {
  const auto list = list_.lock();
  if (!list) return false;
  std::scoped_lock lock(list->mutex);
  return list->findLocked(id_) != list->entries.end();
}

CallbackManager::CallbackManager() : list_(std::make_shared<CallbackConnection::List>()) {}

CallbackManager::~CallbackManager() = default;

void CallbackManager::register_callback(Callback callback) { list_->add(std::move(callback)); }

CallbackConnection CallbackManager::register_callback(Callback callback, Scoped) {
  return CallbackConnection(list_, list_->add(std::move(callback)));
}

void CallbackManager::_notify_callbacks() {
  auto& list = *list_;
  const auto self = std::this_thread::get_id();
  std::uint64_t last = 0;
  for (;;) {
    std::shared_ptr<Entry> entry;
    {
      std::scoped_lock lock(list.mutex);
      auto it = std::upper_bound(list.entries.begin(), list.entries.end(), last,
                                 [](std::uint64_t v, const auto& e) { return v < e->id; });
      if (it == list.entries.end()) return;
      entry = *it;
      last = entry->id;
      entry->running.push_back(self);
    }
    // Marks the call ended on every exit, the callback's exception included.
    struct Ended {
      CallbackConnection::List& list;
      Entry& entry;
      std::thread::id self;
      ~Ended() {
        {
          std::scoped_lock lock(list.mutex);
          entry.running.erase(std::find(entry.running.begin(), entry.running.end(), self));
        }
        list.call_ended.notify_all();
      }
    } ended{list, *entry, self};
    entry->fn();
  }
}

std::size_t CallbackManager::size() const {
  std::scoped_lock lock(list_->mutex);
  return list_->entries.size();
}

}  // namespace tavixsdk::utils
