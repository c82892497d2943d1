/*
 * Backs the transport tests with log capture, DDS discovery watching and a peer that speaks the
 * request/response topics by hand. Each kind of wait checks the present state first and blocks
 * only if that does not suffice, so something that happened before the call counts too. Log waits
 * sleep on the condition variable that the capture's handler signals. DDS waits loop between
 * looking at a reader or a writer status and blocking on a waitset, with one deadline fixed at the
 * start so that repeated wake-ups do not extend the time-out.
 */
#include "tests/relayon/transport_support.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "tavixsdk/relayon/detail/wire.h"

namespace tavixsdk::relayon::test {

std::string toHex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a byte such as 0xAF held in a signed char would shift to a negative
  // index. Here 0xAF gives digits[10] and digits[15], "af".
  for (const unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string fromHex(std::string_view hex) {
  std::string out;
  // Takes both cases, because OR with 0x20 turns 'A' into 'a' before the subtraction. "4F" becomes
  // 4 * 16 + 15 = 79. Other characters are not rejected, so callers must pass hex digits only.
  const auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  // The bound i + 1 < size drops an unpaired last digit and makes empty input return an empty
  // string.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    // Stops at a line end that follows a whole number of bytes, so text read with its trailing
    // newline can be passed as it is.
    if (hex[i] == '\n') break;
    out += static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1]));
  }
  return out;
}

std::string uniqueName(std::string_view tag) {
  // The pid separates programs running at once and the counter separates calls within one. It is
  // atomic so that threads cannot draw the same number; the first call gets 1.
  static std::atomic<int> counter{0};
  return std::string(tag) + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

class LogCapture::Handler : public LogHandler {
 public:
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> seen;  // guarded by mutex

 protected:
  void emit(const LogRecord& record) override {
    // Log records may come from a different thread than the one that waits or counts, so the line
    // is stored under the same mutex that the readers of seen take.
    std::scoped_lock lock(mutex);
    seen.push_back(record.levelname + " " + record.message);
    // Wakes all waiters, since each may be waiting for a different line or count and must test its
    // own condition again.
    changed.notify_all();
  }
};

LogCapture::LogCapture(std::string name)
    : name_(std::move(name)), handler_(std::make_shared<Handler>()) {
  LoggerRegistry::global().addHandler(name_, handler_);
}

// Passes the same name and handler pointer that the constructor registered, which is what
// identifies the entry to remove.
LogCapture::~LogCapture() { LoggerRegistry::global().removeHandler(name_, handler_); }

std::vector<std::string> LogCapture::lines() const {
  std::scoped_lock lock(handler_->mutex);
  // The copy is made before the lock is released, so the caller gets a snapshot that later log
  // lines do not change.
  return handler_->seen;
}

int LogCapture::count(std::string_view line) const {
  std::scoped_lock lock(handler_->mutex);
  return static_cast<int>(std::count(handler_->seen.begin(), handler_->seen.end(), line));
}

int LogCapture::countPrefix(std::string_view prefix) const {
  std::scoped_lock lock(handler_->mutex);
  return static_cast<int>(std::count_if(handler_->seen.begin(), handler_->seen.end(),
                                        [&](const std::string& s) { return s.starts_with(prefix); }));
}

bool LogCapture::waitFor(std::string_view line, int times, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(handler_->mutex);
  // The predicate runs before the first sleep, so lines captured earlier count and times = 0
  // returns at once. The mutex is released while sleeping, which lets emit store new lines. On
  // time-out the result is the predicate's last value.
  return handler_->changed.wait_for(lock, timeout, [&] {
    return std::count(handler_->seen.begin(), handler_->seen.end(), line) >= times;
  });
}

bool LogCapture::waitForPrefix(std::string_view prefix, int times,
                               std::chrono::milliseconds timeout) const {
  std::unique_lock lock(handler_->mutex);
  return handler_->changed.wait_for(lock, timeout, [&] {
    return std::count_if(handler_->seen.begin(), handler_->seen.end(), [&](const std::string& s) {
             return s.starts_with(prefix);
           }) >= times;
  });
}

void LogCapture::clear() {
  std::scoped_lock lock(handler_->mutex);
  // Restarts the counting: a later waitFor or count sees only lines written after this point.
  handler_->seen.clear();
}

namespace {

using Clock = std::chrono::steady_clock;

// Copies everything out of the sample, because e points into memory on loan from the reader and is
// gone once readAlive returns the loan.
EndpointInfo endpointInfo(const dds_builtintopic_endpoint_t& e) {
  EndpointInfo info;
  info.topic_name = e.topic_name != nullptr ? e.topic_name : "";
  info.type_name = e.type_name != nullptr ? e.type_name : "";
  void* data = nullptr;
  size_t size = 0;
  // The library hands out an allocated copy of the user data, hence the dds_free below. Without
  // data, user_data stays nullopt.
  if (dds_qget_userdata(e.qos, &data, &size) && data != nullptr) {
    info.user_data = std::string(static_cast<const char*>(data), size);
  }
  dds_free(data);
  dds_qget_history(e.qos, &info.history, &info.history_depth);
  dds_qget_reliability(e.qos, &info.reliability, &info.max_blocking_time);
  dds_qget_durability(e.qos, &info.durability);
  return info;
}

// Waits until `condition` (a read condition, or an entity with a status
// mask) triggers, or `until` passes.
bool waitUntil(dds_entity_t condition, Clock::time_point until) {
  const dds_entity_t waitset = dds_create_waitset(DDS_CYCLONEDDS_HANDLE);
  dds_waitset_attach(waitset, condition, 0);
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now());
  // Past the deadline the remaining time is negative; clamping it to 0 turns the wait into a poll
  // that still reports a condition already triggered. The result is the number of triggered
  // entries, 0 on time-out and negative on error, so the last two both count as not triggered.
  const dds_return_t n = dds_waitset_wait(waitset, nullptr, 0, std::max<int64_t>(left.count(), 0));
  dds_delete(waitset);
  return n > 0;
}

// Reads, without taking, the alive samples of a built-in topic reader.
template <typename Sample, typename F>
bool readAlive(dds_entity_t reader, F&& visit) {
  // Null pointers ask the reader to lend its own sample memory, which is why dds_return_loan has
  // to follow once the visits are done.
  void* samples[256] = {};
  dds_sample_info_t infos[256];
  const int n = dds_read_mask(reader, samples, infos, 256, 256, DDS_ALIVE_INSTANCE_STATE);
  bool found = false;
  for (int i = 0; i < n; ++i) {
    // Samples without valid data only report a state change and have no contents to visit. The
    // loop goes on after a match, so visit may accept several samples.
    if (infos[i].valid_data && visit(*static_cast<const Sample*>(samples[i]))) found = true;
  }
  if (n > 0) dds_return_loan(reader, samples, n);
  return found;
}

}  // namespace

// participant_ is declared before the readers, so it exists when they are created from it and is
// released after them.
DiscoveryProbe::DiscoveryProbe(int domain)
    : participant_(detail::createParticipant(domain, uniqueName("probe"))),
      publications_(dds_create_reader(participant_->get(), DDS_BUILTIN_TOPIC_DCPSPUBLICATION,
                                      nullptr, nullptr),
                    "publications"),
      subscriptions_(dds_create_reader(participant_->get(), DDS_BUILTIN_TOPIC_DCPSSUBSCRIPTION,
                                       nullptr, nullptr),
                     "subscriptions"),
      participants_(dds_create_reader(participant_->get(), DDS_BUILTIN_TOPIC_DCPSPARTICIPANT,
                                      nullptr, nullptr),
                    "participants") {}

std::optional<EndpointInfo> DiscoveryProbe::waitFor(
    dds_entity_t reader, const std::string& topic,
    const std::function<bool(const EndpointInfo&)>& pred, std::chrono::milliseconds timeout) {
  // Samples are read rather than taken, so an endpoint found by one call can be found again by the
  // next on the same probe.
  const auto deadline = Clock::now() + timeout;
  // Samples not read yet: what the reads below have not seen.
  const dds_entity_t fresh = dds_create_readcondition(
      reader, DDS_NOT_READ_SAMPLE_STATE | DDS_ANY_VIEW_STATE | DDS_ANY_INSTANCE_STATE);
  // Deletes the read condition on both ways out of the loop, and also if pred throws.
  struct Drop {
    dds_entity_t c;
    ~Drop() { dds_delete(c); }
  } drop{fresh};
  for (;;) {
    std::optional<EndpointInfo> hit;
    readAlive<dds_builtintopic_endpoint_t>(reader, [&](const dds_builtintopic_endpoint_t& e) {
      if (e.topic_name == nullptr || topic != e.topic_name) return false;
      EndpointInfo info = endpointInfo(e);
      // An empty pred accepts the first test on topic alone; calling an empty std::function would
      // throw.
      if (pred && !pred(info)) return false;
      // If several endpoints match in one pass, the last one visited is returned.
      hit = std::move(info);
      return true;
    });
    // When the wait fails, hit is still empty and serves as the nullopt of a time-out.
    if (hit || !waitUntil(fresh, deadline)) return hit;
  }
}

std::optional<EndpointInfo> DiscoveryProbe::waitForPublication(
    const std::string& topic, const std::function<bool(const EndpointInfo&)>& pred,
    std::chrono::milliseconds timeout) {
  return waitFor(publications_.get(), topic, pred, timeout);
}

std::optional<EndpointInfo> DiscoveryProbe::waitForSubscription(
    const std::string& topic, const std::function<bool(const EndpointInfo&)>& pred,
    std::chrono::milliseconds timeout) {
  return waitFor(subscriptions_.get(), topic, pred, timeout);
}

bool DiscoveryProbe::waitForParticipant(const std::string& name,
                                        std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const dds_entity_t fresh = dds_create_readcondition(
      participants_.get(), DDS_NOT_READ_SAMPLE_STATE | DDS_ANY_VIEW_STATE | DDS_ANY_INSTANCE_STATE);
  struct Drop {
    dds_entity_t c;
    ~Drop() { dds_delete(c); }
  } drop{fresh};
  for (;;) {
    const bool found = readAlive<dds_builtintopic_participant_t>(
        participants_.get(), [&](const dds_builtintopic_participant_t& p) {
          char* entity_name = nullptr;
          // The name arrives as an allocated string, so it is compared first and then freed,
          // whether or not it matched.
          const bool same = dds_qget_entity_name(p.qos, &entity_name) && entity_name != nullptr &&
                            name == entity_name;
          dds_free(entity_name);
          return same;
        });
    if (found) return true;
    if (!waitUntil(fresh, deadline)) return false;
  }
}

RawPeer::RawPeer(int domain, const std::string& service, Ends ends)
    : participant_(detail::createParticipant(domain, uniqueName("raw"))) {
  using message::MessageType;
  // Both topics are created whatever ends are asked for, so openResponseReader can be called
  // later. For a service "add" they are "add/request" and "add/response".
  const auto topic = [&](const MessageType& type, const std::string& name) {
    return detail::Entity(dds_create_topic(participant_->get(), &detail::descriptorOf(type),
                                           name.c_str(), nullptr, nullptr),
                          "topic");
  };
  request_topic_ = topic(MessageType::of<message::ServiceRequest>(), service + "/request");
  response_topic_ = topic(MessageType::of<message::ServiceResponse>(), service + "/response");
  dds_qos_t* qos = dds_create_qos();
  dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, 16);
  dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
  // Volatile writers keep nothing for readers that join later, so a test has to wait for the match
  // before it writes if the sample must arrive.
  dds_qset_durability(qos, DDS_DURABILITY_VOLATILE);
  const dds_entity_t p = participant_->get();
  if (ends.request_writer) {
    request_writer_ = detail::Entity(dds_create_writer(p, request_topic_.get(), qos, nullptr), "w");
  }
  if (ends.request_reader) {
    request_reader_ = detail::Entity(dds_create_reader(p, request_topic_.get(), qos, nullptr), "r");
  }
  if (ends.response_writer) {
    response_writer_ =
        detail::Entity(dds_create_writer(p, response_topic_.get(), qos, nullptr), "w");
  }
  // The entities keep their own copy of the QoS, so the object can go as soon as they exist.
  dds_delete_qos(qos);
  if (ends.response_reader) openResponseReader();
}

void RawPeer::openResponseReader() {
  // Repeats the constructor's QoS values; the two sets must stay alike. A reliable reader, for
  // one, does not match a best-effort writer.
  dds_qos_t* qos = dds_create_qos();
  dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, 16);
  dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
  dds_qset_durability(qos, DDS_DURABILITY_VOLATILE);
  response_reader_ = detail::Entity(
      dds_create_reader(participant_->get(), response_topic_.get(), qos, nullptr), "r");
  dds_delete_qos(qos);
}

bool RawPeer::waitForReaders(dds_entity_t writer, int readers) { return waitForMatchedReaders(writer, readers); }

namespace {

bool waitForMatchedReaderCount(dds_entity_t writer, const std::function<bool(int)>& enough) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  // Limits what wakes the waitset to changes in the number of matched readers.
  dds_set_status_mask(writer, DDS_PUBLICATION_MATCHED_STATUS);
  for (;;) {
    dds_publication_matched_status_t status{};
    // Reading the status also resets its changed flag. A match that happens after this read sets
    // the flag again, so the wait below returns at once instead of missing it.
    dds_get_publication_matched_status(writer, &status);
    // current_count falls when a reader goes away. With two readers matched and one released it is
    // 1, so "at least 2" no longer holds while "exactly 1" does.
    if (enough(static_cast<int>(status.current_count))) return true;
    if (!waitUntil(writer, deadline)) return false;
  }
}

}  // namespace

bool waitForMatchedReaders(dds_entity_t writer, int readers) {
  return waitForMatchedReaderCount(writer, [readers](int n) { return n >= readers; });
}

bool waitForExactlyMatchedReaders(dds_entity_t writer, int readers) {
  // Judges the count at one moment: it returns as soon as the number is seen, even if more readers
  // are about to match.
  return waitForMatchedReaderCount(writer, [readers](int n) { return n == readers; });
}

void RawPeer::writeRequest(const message::ServiceRequest& request) {
  // Needs a peer made with request_writer set, since only the constructor opens that writer.
  detail::writeRecord(request_writer_.get(), request);
}

void RawPeer::writeResponse(const message::ServiceResponse& response) {
  detail::writeRecord(response_writer_.get(), response);
}

namespace {

template <typename T>
std::optional<T> takeWithin(dds_entity_t reader, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Any sample state triggers this condition. That suits a loop that takes, because a taken sample
  // leaves the reader and no longer triggers it.
  const dds_entity_t any = dds_create_readcondition(reader, DDS_ANY_STATE);
  struct Drop {
    dds_entity_t c;
    ~Drop() { dds_delete(c); }
  } drop{any};
  for (;;) {
    auto taken = detail::takeOne(reader, message::MessageType::of<T>());
    if (taken.taken && taken.valid) return std::get<T>(std::move(taken.message));
    // A sample that was taken but is not valid carries no message, so the loop tries the next one
    // without waiting. It blocks only when the reader was empty, and a zero timeout still gets one
    // attempt.
    if (!taken.taken && !waitUntil(any, deadline)) return std::nullopt;
  }
}

}  // namespace

std::optional<message::ServiceRequest> RawPeer::takeRequest(std::chrono::milliseconds timeout) {
  // Needs a peer made with request_reader set; the request is removed, so the next call gives the
  // one after it.
  return takeWithin<message::ServiceRequest>(request_reader_.get(), timeout);
}

std::optional<message::ServiceResponse> RawPeer::takeResponse(std::chrono::milliseconds timeout) {
  return takeWithin<message::ServiceResponse>(response_reader_.get(), timeout);
}

}  // namespace tavixsdk::relayon::test
