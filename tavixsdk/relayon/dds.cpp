#include "tavixsdk/relayon/detail/dds.h"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "tavixsdk/relayon/dds_config.h"
#include "tavixsdk/relayon/detail/dds_config.h"
#include "tavixsdk/utils/log.h"
#include "tavixsdk/utils/thread.h"

namespace tavixsdk::relayon::detail {

namespace {

const utils::Logger& logger() {
  static const utils::Logger log("relayon.dds");
  return log;
}

// How many listeners run on this thread, nested ones counted.
thread_local int t_listeners = 0;

void deleteNow(dds_entity_t handle) noexcept {
  // An entity whose parent was deleted first is gone already: not an error.
  if (const dds_return_t rc = dds_delete(handle); rc < 0 && rc != DDS_RETCODE_ALREADY_DELETED &&
                                                  rc != DDS_RETCODE_BAD_PARAMETER) {
    logger().warning("dds_delete({}) failed: {}", handle, retcodeName(rc));
  }
}

// The releasing thread: runs the releases handed to it, in order. Never
// destroyed, as a release may still be queued at exit.
class Releaser {
 public:
  static Releaser& instance() {
    static Releaser* releaser = new Releaser();
    return *releaser;
  }

  void add(std::function<void()> release) {
    std::scoped_lock lock(mutex_);
    queue_.push_back(std::move(release));
    if (thread_.empty()) thread_ = utils::ThreadHandle::spawn("DDS releaser", [this] { run(); });
    wake_.notify_one();
  }

 private:
  Releaser() = default;

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      std::function<void()> release = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        release();
      } catch (const std::exception& e) {
        logger().warning("A deferred DDS release failed: {}", e.what());
      } catch (...) {
        logger().warning("A deferred DDS release failed");
      }
      // What the release held goes here too, outside the lock.
      release = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  utils::ThreadHandle thread_;               // guarded by mutex_
};

}  // namespace

ListenerScope::ListenerScope() { ++t_listeners; }
ListenerScope::~ListenerScope() { --t_listeners; }

bool insideListener() { return t_listeners > 0; }

void releaseLater(std::function<void()> release) noexcept {
  try {
    Releaser::instance().add(std::move(release));
  } catch (const std::exception& e) {
    // Out of memory or threads: what it would have released stays.
    logger().warning("A DDS release could not be deferred: {}", e.what());
  }
}

std::string retcodeName(dds_return_t code) {
  switch (code) {
    case DDS_RETCODE_OK: return "DDS_RETCODE_OK";
    case DDS_RETCODE_ERROR: return "DDS_RETCODE_ERROR";
    case DDS_RETCODE_UNSUPPORTED: return "DDS_RETCODE_UNSUPPORTED";
    case DDS_RETCODE_BAD_PARAMETER: return "DDS_RETCODE_BAD_PARAMETER";
    case DDS_RETCODE_PRECONDITION_NOT_MET: return "DDS_RETCODE_PRECONDITION_NOT_MET";
    case DDS_RETCODE_OUT_OF_RESOURCES: return "DDS_RETCODE_OUT_OF_RESOURCES";
    case DDS_RETCODE_NOT_ENABLED: return "DDS_RETCODE_NOT_ENABLED";
    case DDS_RETCODE_IMMUTABLE_POLICY: return "DDS_RETCODE_IMMUTABLE_POLICY";
    case DDS_RETCODE_INCONSISTENT_POLICY: return "DDS_RETCODE_INCONSISTENT_POLICY";
    case DDS_RETCODE_ALREADY_DELETED: return "DDS_RETCODE_ALREADY_DELETED";
    case DDS_RETCODE_TIMEOUT: return "DDS_RETCODE_TIMEOUT";
    case DDS_RETCODE_NO_DATA: return "DDS_RETCODE_NO_DATA";
    case DDS_RETCODE_ILLEGAL_OPERATION: return "DDS_RETCODE_ILLEGAL_OPERATION";
    case DDS_RETCODE_NOT_ALLOWED_BY_SECURITY: return "DDS_RETCODE_NOT_ALLOWED_BY_SECURITY";
    default: return fmt::format("DDS_RETCODE_{}", code);
  }
}

DdsError::DdsError(dds_return_t code, std::string_view doing)
    : std::runtime_error(fmt::format("[{}] {}", retcodeName(code), doing)), code_(code) {}

dds_return_t checkDds(dds_return_t rc, std::string_view doing) {
  if (rc < 0) throw DdsError(rc, doing);
  return rc;
}

Entity::Entity(dds_entity_t handle, std::string_view doing) : handle_(checkDds(handle, doing)) {}

Entity::~Entity() { reset(); }

Entity::Entity(Entity&& other) noexcept : handle_(std::exchange(other.handle_, 0)) {}

Entity& Entity::operator=(Entity&& other) noexcept {
  if (this != &other) {
    reset();
    handle_ = std::exchange(other.handle_, 0);
  }
  return *this;
}

void Entity::reset() noexcept {
  const dds_entity_t handle = std::exchange(handle_, 0);
  if (handle <= 0) return;
  if (insideListener()) {
    releaseLater([handle] { deleteNow(handle); });
  } else {
    deleteNow(handle);
  }
}

Qos::Qos() : qos_(dds_create_qos()) {
  if (qos_ == nullptr) throw std::bad_alloc();
}

Qos::~Qos() {
  if (qos_ != nullptr) dds_delete_qos(qos_);
}

Qos::Qos(Qos&& other) noexcept : qos_(std::exchange(other.qos_, nullptr)) {}

Qos& Qos::operator=(Qos&& other) noexcept {
  if (this != &other) {
    if (qos_ != nullptr) dds_delete_qos(qos_);
    qos_ = std::exchange(other.qos_, nullptr);
  }
  return *this;
}

void prepareDomain(std::int32_t domain_id) {
  if (!loopbackOverride()) return;
  // Domains made here live as long as the process: the next participant of
  // the domain must find the loopback configuration in force, also after
  // every participant was deleted.
  static std::mutex mutex;
  static auto* domains = new std::map<std::int32_t, dds_entity_t>();
  std::scoped_lock lock(mutex);
  if (domains->contains(domain_id)) return;
  const dds_entity_t domain =
      dds_create_domain(static_cast<dds_domainid_t>(domain_id), loopbackDdsDocument().c_str());
  // PRECONDITION_NOT_MET: a participant made outside the kit created the
  // domain already, from CYCLONEDDS_URI; nothing can be changed about it.
  if (domain < 0 && domain != DDS_RETCODE_PRECONDITION_NOT_MET) {
    throw DdsError(domain, fmt::format("Occurred when creating DDS domain {} with the loopback "
                                       "configuration",
                                       domain_id));
  }
  (*domains)[domain_id] = domain;
}

std::shared_ptr<Entity> createParticipant(std::int32_t domain_id, const std::string& name) {
  // DDS reads (uint32_t)-1 as "the default domain": a negative id would
  // silently join domain 0.
  if (domain_id < 0) {
    throw std::invalid_argument(fmt::format("domain_id must not be negative, got {}", domain_id));
  }
  prepareDomain(domain_id);
  Qos qos;
  dds_qset_entity_name(qos.get(), name.c_str());
  return std::make_shared<Entity>(
      dds_create_participant(static_cast<dds_domainid_t>(domain_id), qos.get(), nullptr),
      fmt::format("Occurred when creating the domain participant '{}' on domain {}", name,
                  domain_id));
}

}  // namespace tavixsdk::relayon::detail
