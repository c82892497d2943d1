/*
 * Answers requests for typed sensor outputs from a table of nodes, where a row names the types it
 * needs and a function that reads them from a cache and writes its results back. A request marks
 * its cache private, evaluates the types in list order and turns time markers into clock readings
 * last. Missing inputs are computed depth first, with one helper thread taking a second step when
 * two are ready. Runners differ in the table they install and where references come from; the
 * remote one first fetches inputs from a peer. Requests share the references, the last capture,
 * the helper and the sensor's tracker.
 */
#include "tavixsdk/tavixInterface/graph/DAGRunner.h"

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <unordered_set>
#include <utility>
#include <algorithm>

#include <opencv2/core/hal/intrin.hpp>

#include "tavixsdk/tavixInfer/inference/inference.h"
#include "tavixsdk/tavixInterface/configManager.h"
#include "tavixsdk/tavixInterface/graph/dataProcessor.h"
#include "tavixsdk/orvo/fem/fem.h"
#include "tavixsdk/tavixInfer/markerTracker.h"
#include "tavixsdk/utils/decorator.h"
#include "tavixsdk/utils/number.h"
#include "tavixsdk/vistane/experimental/np_compat.h"
#include "tavixsdk/utils/pyrepr.h"
#include "tavixsdk/utils/thread.h"

namespace tavixsdk::tavixInterface {

GraphCamera::~GraphCamera() = default;
GraphSensor::~GraphSensor() = default;
RemoteGraphCamera::~RemoteGraphCamera() = default;
SolverRunner::~SolverRunner() = default;

// ---- cache ---------------------------------------------------------------

GraphCache::GraphCache(const GraphCache& other)
    : entries_(other.entries_), private_(other.private_.load()) {}

// The flag is atomic and so has no copy of its own, which is why it is loaded and stored by hand.
// It travels with the entries, so a copy taken inside a request is private too and nodes may run
// on it. Entries held as views go on sharing their pixels with the source.
GraphCache& GraphCache::operator=(const GraphCache& other) {
  entries_ = other.entries_;
  private_.store(other.private_.load());
  return *this;
}

GraphCache::GraphCache(GraphCache&& other) noexcept
    : entries_(std::move(other.entries_)), private_(other.private_.load()) {}

GraphCache& GraphCache::operator=(GraphCache&& other) noexcept {
  entries_ = std::move(other.entries_);
  private_.store(other.private_.load());
  return *this;
}

// Linear search over the entries; set() and adoptMissing() keep at most one per type, so the first
// match is the only one. The pointer leads into the vector: adding a type or erasing one may
// invalidate it.
const GraphCache::Entry* GraphCache::find(OutputType type) const {
  for (const Entry& e : entries_) {
    if (e.type == type) return &e;
  }
  return nullptr;
}

const utils::Value& GraphCache::at(OutputType type) const {
  const Entry* e = find(type);
  if (e == nullptr) throw std::out_of_range(outputTypeString(type));
  // An entry stored as a view has no value until someone asks for one. It is made here and kept,
  // so later calls return the same copy. This writes through a const method, so two threads must
  // not call at() on one cache; evaluateBySteps() gives the helper a cache of its own.
  if (!e->value) e->value = utils::Value(e->view);  // a continuous copy of the view
  return *e->value;
}

// Prefers the view, so nodes that work on cv::Mat never pay for the continuous copy at() makes. An
// entry has a non-empty view or a value, because set() sends empty matrices down the value path;
// the last line relies on that.
cv::Mat GraphCache::mat(OutputType type) const {
  const Entry* e = find(type);
  if (e == nullptr) throw std::out_of_range(outputTypeString(type));
  if (!e->view.empty()) return e->view;
  return e->value->toMat();
}

void GraphCache::set(OutputType type, utils::Value value) {
  // The new entry starts with an empty view, so replacing a type that was held as a view also
  // drops the old view. Otherwise mat() would go on returning the stale pixels.
  Entry entry{type, std::move(value), cv::Mat()};
  for (Entry& held : entries_) {
    if (held.type == type) {
      held = std::move(entry);
      return;
    }
  }
  entries_.push_back(std::move(entry));
}

void GraphCache::set(OutputType type, const cv::Mat& mat) {
  if (mat.isContinuous() || mat.empty()) {
    set(type, utils::Value(mat));
    return;
  }
  // A matrix with gaps between its rows, such as a region cut out of a larger one, is kept as a
  // header on the parent's pixels. The copy is put off until at() is called, and the parent's
  // buffer must not be written to meanwhile.
  Entry entry{type, std::nullopt, mat};
  for (Entry& held : entries_) {
    if (held.type == type) {
      held = std::move(entry);
      return;
    }
  }
  entries_.push_back(std::move(entry));
}

bool GraphCache::erase(OutputType type) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->type == type) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

// Entries already here win and those of the other cache are only added when their type is absent.
// A step run on a copied cache can therefore contribute new types, while any replacement it made
// of a type this cache already holds is dropped.
void GraphCache::adoptMissing(const GraphCache& other) {
  for (const Entry& e : other.entries_) {
    if (find(e.type) == nullptr) entries_.push_back(e);
  }
}

std::vector<OutputType> GraphCache::keys() const {
  std::vector<OutputType> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back(e.type);
  return out;
}

// ---- bound ---------------------------------------------------------------

std::int64_t parseOutputTypeBound(const std::optional<std::string>& text) {
  // No text means the default bound of 100, while an empty or blank text is an error: trimming
  // leaves nothing and the check after the sign throws. Surrounding space and one sign are
  // accepted, so " +42 " gives 42 and "-" fails.
  if (!text) return 100;
  const std::string& s = *text;
  auto invalid = [&] {
    return std::invalid_argument("invalid literal for int() with base 10: " +
                                 utils::pyRepr(utils::Value(s)));
  };
  std::size_t begin = 0, end = s.size();
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (begin < end && space(s[begin])) ++begin;
  while (end > begin && space(s[end - 1])) --end;
  bool negative = false;
  if (begin < end && (s[begin] == '+' || s[begin] == '-')) negative = s[begin++] == '-';
  if (begin == end) throw invalid();
  // Saturating: beyond 64 bits only the comparison with a type's value
  // matters, and a saturated bound compares the same.
  constexpr std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t magnitude = 0;
  for (std::size_t i = begin; i < end; ++i) {
    if (s[i] < '0' || s[i] > '9') throw invalid();
    const auto digit = static_cast<std::uint64_t>(s[i] - '0');
    // The test asks whether magnitude * 10 + digit would pass the 64-bit limit before computing
    // it. Once saturated the value stays there, since the limit is above a tenth of itself. The
    // loop still runs on, so a bad character after a very long number is rejected too.
    magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
  }
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The lowest 64-bit value has a magnitude one above the highest, so it takes the saturated
    // branch and still comes out exact. Negating only magnitudes up to the maximum avoids signed
    // overflow.
    return magnitude > max ? std::numeric_limits<std::int64_t>::min()
                           : -static_cast<std::int64_t>(magnitude);
  }
  return magnitude > max ? std::numeric_limits<std::int64_t>::max()
                         : static_cast<std::int64_t>(magnitude);
}

std::int64_t readOutputTypeBound() {
  const char* text = std::getenv("TAVIX_OTVALUE");
  // An unset variable and an empty one differ: the first gives the default, the second reaches the
  // parser as text and throws. The constructor calls this once, so a later change of the
  // environment does not affect an existing runner.
  return parseOutputTypeBound(text ? std::optional<std::string>(text) : std::nullopt);
}

// ---- runner base -----------------------------------------------------------

// One thread that takes a step of a request while the request's own thread
// takes another. It serves one step at a time: a request that finds it busy
// (another request's step) runs its steps in order itself, so concurrent
// requests never stack more threads on the CPUs than they had.
class DAGBase::StepHelper {
 public:
  /// The end of a step handed over: set once, with the step's exception.
  /// The helper lets go of everything the step held (the exception too)
  /// before it sets `done`, so the request's thread is the last to hold it.
  struct Outcome {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;             // under mutex
    std::exception_ptr error;      // under mutex
    // Lets the request's thread look without blocking, so it can pick up finished work between its
    // own steps.
    bool ready() {
      std::scoped_lock lock(mutex);
      return done;
    }
    /// Waits for the end; rethrows the step's exception.
    void get() {
      std::unique_lock lock(mutex);
      ended.wait(lock, [&] { return done; });
      if (error) std::rethrow_exception(error);
    }
  };

  StepHelper() {
    // The thread captures the shared state and not this object, so it can still finish its loop
    // after the helper has been destroyed.
    auto state = state_;
    utils::ThreadHandle::spawn("graph steps", [state] { state->serve(); });
  }
  ~StepHelper() {
    // Only asks the thread to stop and does not wait for it. A step already handed over still
    // runs, because serve() returns only when it wakes with no step.
    std::scoped_lock lock(state_->mutex);
    state_->stopping = true;
    state_->wake.notify_all();
  }
  StepHelper(const StepHelper&) = delete;
  StepHelper& operator=(const StepHelper&) = delete;

  /// `step` started on the helper's thread; null when the helper is busy.
  std::shared_ptr<Outcome> tryRun(std::function<void()> step) {
    // The busy test and the hand-over happen under one lock, so two requests cannot both win the
    // slot. A null result is a normal answer: the caller keeps the step and runs it itself later.
    std::scoped_lock lock(state_->mutex);
    if (state_->busy || state_->stopping) return nullptr;
    auto outcome = std::make_shared<Outcome>();
    state_->step = std::move(step);
    state_->outcome = outcome;
    state_->busy = true;
    state_->wake.notify_all();
    return outcome;
  }

 private:
  // Co-owned by the thread, which outlives the runner by as long as it takes
  // to see `stopping`.
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::function<void()> step;        // under mutex
    std::shared_ptr<Outcome> outcome;  // under mutex
    bool busy = false;                 // under mutex
    bool stopping = false;             // under mutex

    void serve() {
      for (;;) {
        std::function<void()> taken;
        std::shared_ptr<Outcome> outcome;
        {
          std::unique_lock lock(mutex);
          // Wakes for a step or for the stop flag. The step is looked at first afterwards, so one
          // handed over just before stopping is still run and its waiter is not left hanging.
          wake.wait(lock, [&] { return stopping || step != nullptr; });
          if (!step) return;
          taken = std::exchange(step, nullptr);
          outcome = std::exchange(this->outcome, nullptr);
        }
        std::exception_ptr error;
        try {
          taken();
        } catch (...) {
          error = std::current_exception();
        }
        // Destroys the step's captures, among them its reference to the copied cache, before the
        // end is announced. After get() returns, the request's thread can rely on the helper no
        // longer touching that cache.
        taken = nullptr;
        {
          std::scoped_lock lock(outcome->mutex);
          outcome->error = std::move(error);
          outcome->done = true;
        }
        outcome->ended.notify_all();
        outcome.reset();
        // The slot is freed after the outcome is announced, so a request may see its step done and
        // still find the helper busy for a moment. tryRun() then returns null and the request
        // simply goes on by itself.
        std::scoped_lock lock(mutex);
        busy = false;
      }
    }
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

DAGBase::DAGBase(std::weak_ptr<GraphSensor> sensor)
    : sensor_(std::move(sensor)), otvalue_(readOutputTypeBound()) {
  // With one CPU a second thread only takes turns with the first.
  if (utils::allowedCpuCount() > 1) helper_ = std::make_shared<StepHelper>();
}

DAGBase::~DAGBase() = default;

std::shared_ptr<GraphSensor> DAGBase::sensor() const {
  // The runner holds its sensor weakly. Each node takes this strong reference first and keeps it
  // in a local, so the sensor and what it owns stay alive until the node returns.
  auto sensor = sensor_.lock();
  if (!sensor) throw std::runtime_error("the sensor of this graph runner no longer exists");
  return sensor;
}

// Depth-first walk with two marks: meeting a type that is still Visiting means the path has come
// back to itself. A type without a row is treated as a leaf, which the remote table needs for
// Depth and Marker2DFlip. The old table is replaced only after the whole new one has passed.
void DAGBase::installNodes(NodeTable table) {
  // Refuse a cycle now rather than recurse without end in a request.
  enum class Mark { Visiting, Done };
  std::unordered_map<OutputType, Mark> marks;
  std::function<void(OutputType)> visit = [&](OutputType type) {
    auto mark = marks.find(type);
    if (mark != marks.end()) {
      if (mark->second == Mark::Visiting) {
        throw std::logic_error("node table has a cycle through " + outputTypeString(type));
      }
      return;
    }
    marks[type] = Mark::Visiting;
    auto row = table.find(type);
    if (row != table.end()) {
      for (OutputType need : row->second.require) visit(need);
    }
    marks[type] = Mark::Done;
  };
  for (const auto& [type, node] : table) visit(type);
  nodes_ = std::move(table);
}

void DAGBase::_get_timestamp(GraphCache& cache) {
  // Stores the type's own value as a marker, not a time. request() swaps it in the results at the
  // end, while the cache keeps the marker, so a later request on the same cache gets a new
  // reading.
  cache.set(OutputType::TimeStamp, outputTypeValue(OutputType::TimeStamp));
}

OutputType DAGBase::checkedType(const utils::Value& type) const {
  const std::optional<OutputType> member = outputTypeOf(type);
  // The bound is exclusive: with the default of 100 a type valued 99 is served and one valued 100
  // is refused. Only types named in a request come through here; types pulled in as requirements
  // are not held to the bound.
  if (!member || static_cast<std::int64_t>(value(*member)) >= otvalue_) {
    std::string shown;
    try {
      shown = utils::pyStr(type);
    } catch (const std::exception&) {
      shown = "<unprintable>";
    }
    throw std::invalid_argument("Bad OutputType: " + shown);
  }
  return *member;
}

void DAGBase::_getOutputType(OutputType data_type, GraphCache& cache) {
  // The flag shows that the cache belongs to a running request, since evaluateRequest() sets it
  // before it gets here. A cache that was never marked is refused before anything is computed.
  if (!cache.isPrivate()) throw std::runtime_error("Private function cannot be called");
  // The cache is consulted before the table, so a type without a row can still be served when a
  // peer, the caller or an earlier node has put it there.
  if (cache.contains(data_type)) return;
  auto row = nodes_.find(data_type);
  if (row == nodes_.end()) throw std::out_of_range(outputTypeString(data_type));
  // False means nothing was run and the plain recursion below has to do the work: there is no
  // helper, a row is missing or carries no step key, or only one step is left.
  if (evaluateBySteps(data_type, cache)) return;
  for (OutputType need : row->second.require) {
    // An earlier requirement may have filled this one as a side product, so each is checked again
    // just before it would be evaluated.
    if (!cache.contains(need)) _getOutputType(need, cache);
  }
  row->second.function(cache);
}

// Builds the list of steps still missing, then keeps up to two going: one on this thread, writing
// straight to the request's cache, and one on the helper, writing to a copy merged in afterwards.
// Returns false before running anything if the plan does not suit; otherwise it runs it all and
// returns true or rethrows a step's exception.
bool DAGBase::evaluateBySteps(OutputType data_type, GraphCache& cache) {
  if (!helper_) return false;
  // The steps still to run, each after the steps it needs: the order the
  // depth-first evaluator would run them in.
  struct Step {
    const Node* node;
    std::vector<std::size_t> needs;
  };
  std::vector<Step> plan;
  // Keyed by the step's address and not the type, so rows of one function become one step:
  // Marker2D and Marker2DFlip in the split table both map to a single _cal_marker_2d. Only the
  // requirements of the first row visited are used, so rows that share a function must list the
  // same ones.
  std::unordered_map<const void*, std::size_t> planned;
  bool in_order_only = false;
  std::function<std::optional<std::size_t>(OutputType)> visit =
      [&](OutputType type) -> std::optional<std::size_t> {
    if (in_order_only || cache.contains(type)) return std::nullopt;
    auto row = nodes_.find(type);
    // A missing row fails in the evaluator's own order and words.
    if (row == nodes_.end() || row->second.step == nullptr) {
      in_order_only = true;
      return std::nullopt;
    }
    if (auto it = planned.find(row->second.step); it != planned.end()) return it->second;
    std::vector<std::size_t> needs;
    for (OutputType need : row->second.require) {
      if (auto at = visit(need)) needs.push_back(*at);
    }
    // The step is appended after its requirements, so indices in needs are smaller than its own.
    // For Depth in the split table on an empty cache the plan is rectify 0, diff 1, fine depth 2,
    // marker enhance 3, marker 2D 4, depth 5.
    planned.emplace(row->second.step, plan.size());
    plan.push_back({&row->second, std::move(needs)});
    return plan.size() - 1;
  };
  visit(data_type);
  // The plan may be partial when a row was missing, and with a single step there is nothing to run
  // beside it. Both cases go back to the ordinary evaluator with the cache untouched.
  if (in_order_only || plan.size() < 2) return false;

  enum class State : std::uint8_t { Waiting, Running, Done };
  std::vector<State> state(plan.size(), State::Waiting);
  auto ready = [&](std::size_t i) {
    if (state[i] != State::Waiting) return false;
    for (std::size_t j : plan[i].needs) {
      if (state[j] != State::Done) return false;
    }
    return true;
  };
  // The first failure in plan order is the one reported, as in order.
  std::exception_ptr error;
  std::size_t error_at = plan.size();
  auto fail = [&](std::size_t i, std::exception_ptr e) {
    // Compares positions because the step on the helper may stand earlier or later in the plan
    // than the one that failed here. The smaller index wins whichever thread finished first, so
    // the reported error does not depend on timing.
    if (i < error_at) {
      error = std::move(e);
      error_at = i;
    }
  };
  struct Away {
    std::size_t step;
    std::shared_ptr<GraphCache> cache;
    std::shared_ptr<StepHelper::Outcome> done;
  };
  std::optional<Away> away;
  auto collect = [&] {
    try {
      away->done->get();
      // Reached only when get() did not throw, so a failed step adds nothing to the request's
      // cache. The merge comes before the step is marked Done, as steps waiting for it read their
      // inputs from this cache.
      cache.adoptMissing(*away->cache);
    } catch (...) {
      fail(away->step, std::current_exception());
    }
    state[away->step] = State::Done;
    away.reset();
  };
  for (;;) {
    if (error) {
      // The helper's step has to end before leaving: it runs a node through a plain pointer into
      // the runner's table. Collecting it also lets an earlier failure of that step replace the
      // one already recorded.
      if (away) collect();
      break;
    }
    std::optional<std::size_t> mine, theirs;
    // Finds the first two ready steps in plan order, the first for this thread and the second for
    // the helper. In the Depth plan, once diff is done, fine depth (2) is run here while marker
    // enhance (3) goes to the helper.
    for (std::size_t i = 0; i < plan.size() && !theirs; ++i) {
      if (!ready(i)) continue;
      (mine ? theirs : mine) = i;
    }
    if (theirs && !away) {
      // The copy shares the arrays; the helper's step adds entries of its own.
      auto copy = std::make_shared<GraphCache>(cache);
      const Node* node = plan[*theirs].node;
      // If the helper is busy the step stays Waiting and no copy is kept. A later round finds it
      // again, by then possibly as this thread's own step, so the plan completes without the
      // helper too.
      if (auto done = helper_->tryRun([node, copy] { node->function(*copy); })) {
        state[*theirs] = State::Running;
        away = Away{*theirs, std::move(copy), std::move(done)};
      }
    }
    if (mine) {
      state[*mine] = State::Running;
      try {
        plan[*mine].node->function(cache);
      } catch (...) {
        fail(*mine, std::current_exception());
      }
      state[*mine] = State::Done;
      if (away && away->done->ready()) collect();
      continue;
    }
    // Nothing is ready here, so what remains waits, directly or not, for the helper's step.
    // Blocking on it is then the only way forward.
    if (away) {
      collect();
      continue;
    }
    // No step is ready and none is running. As the table has no cycles, that means the whole plan
    // is done.
    break;
  }
  if (error) std::rethrow_exception(error);
  return true;
}

void DAGBase::evaluateRequest(std::span<const utils::Value> types, GraphCache& cache,
                              std::vector<utils::Value>* results) {
  // Must come before the first evaluation, because _getOutputType() refuses a cache that is not
  // private.
  cache.setPrivate(true);
  for (const utils::Value& requested : types) {
    const OutputType type = checkedType(requested);
    _getOutputType(type, cache);
    // The value is copied into the results at once, since the reference from at() may not survive
    // the next type's additions to the cache. A type listed twice is computed once and answered
    // twice.
    if (results) results->push_back(cache.at(type));
  }
}

namespace {

std::vector<utils::Value> asValues(std::span<const OutputType> types) {
  std::vector<utils::Value> values;
  values.reserve(types.size());
  for (OutputType type : types) values.push_back(outputTypeValue(type));
  return values;
}

double wallClockSeconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The TimeStamp marker becomes a clock reading, one per occurrence in list
// order, once every node has run.
void stampTimes(std::vector<utils::Value>& results) {
  for (utils::Value& v : results) {
    // Any result that reads as an output type is taken for the marker. Running after all nodes
    // puts the reading at the end of the work, not at the place the type had in the request.
    if (outputTypeOf(v)) v = utils::Value(wallClockSeconds());
  }
}

utils::Value oneOrList(std::vector<utils::Value> results) {
  // One requested type yields the bare value, two or more a list, and an empty request an empty
  // list.
  if (results.size() == 1) return std::move(results.front());
  return utils::Value::list(std::move(results));
}

}  // namespace

std::vector<utils::Value> DAGBase::request(std::span<const utils::Value> types,
                                           GraphCache* cache) {
  GraphCache fresh;
  std::vector<utils::Value> results;
  results.reserve(types.size());
  // A caller's cache is filled in place, so types it already holds are not computed again and
  // those added now stay for the next call. Without one, the intermediate results go when the
  // request returns.
  evaluateRequest(types, cache ? *cache : fresh, &results);
  stampTimes(results);
  return results;
}

std::vector<utils::Value> DAGBase::selectSensorInfoList(std::span<const OutputType> types,
                                                        GraphCache* cache) {
  const std::vector<utils::Value> values = asValues(types);
  return request(values, cache);
}

utils::Value DAGBase::selectSensorInfo(std::span<const OutputType> types, GraphCache* cache) {
  return oneOrList(selectSensorInfoList(types, cache));
}

utils::Value DAGBase::selectSensorInfo(std::span<const utils::Value> types, GraphCache* cache) {
  return oneOrList(request(types, cache));
}

GraphCache DAGBase::selectSensorInfoDict(std::span<const OutputType> types, GraphCache* cache) {
  GraphCache fresh;
  GraphCache& used = cache ? *cache : fresh;
  const std::vector<utils::Value> values = asValues(types);
  evaluateRequest(values, used, nullptr);
  // Clearing the flag closes the cache to direct node evaluation once it is handed out. The times
  // are not stamped on this path, so a TimeStamp entry holds the marker. With a caller's cache the
  // returned one is a copy of it.
  used.setPrivate(false);
  return cache ? *cache : std::move(fresh);
}

// ---- reference images ------------------------------------------------------

cv::Mat DAGBase::reference_image() const {
  auto refs = references_.load();
  return refs ? refs->image : cv::Mat();
}

cv::Mat DAGBase::reference_image_binary() const {
  auto refs = references_.load();
  return refs ? refs->binary : cv::Mat();
}

void DAGBase::storeReferences(cv::Mat image, cv::Mat binary) {
  // Image and mask are published as one immutable pair behind a single pointer. A reader that
  // loads the pointer once gets two that belong together, even while a new reference is being
  // stored.
  references_.store(std::make_shared<const ReferenceImages>(
      ReferenceImages{std::move(image), std::move(binary)}));
}

cv::Mat DAGBase::cameraInferenceImage(GraphSensor& sensor) const {
  GraphCamera* camera = sensor.real_camera();
  if (camera == nullptr) throw std::runtime_error("the sensor has no camera to read a frame from");
  auto [ok, frame] = camera->get_frame();
  if (!ok || frame.empty()) throw std::runtime_error("the camera returned no frame");
  return convertUint8ToInfer(frame, sensor.infer_size());
}

namespace {

std::shared_ptr<const tavixInfer::InferBase> engineOf(GraphSensor& sensor) {
  // Returned as a shared pointer so that the engine outlives the call made on it, even if the
  // sensor is given another one meanwhile.
  auto engine = sensor.infer_engine();
  if (!engine) throw std::runtime_error("the sensor has no inference engine");
  return engine;
}

// A processing setting, looked up by key at every use so a change applies
// from the next request on.
double setting(const ConfigManager& config, const char* key) {
  const utils::Value* value = config.kwargs.find(utils::Value(key));
  if (value == nullptr) throw std::out_of_range(key);
  return utils::numberOf(*value, utils::gotType(std::string(key) + " must be a number"));
}

float binaryThreshold(const ConfigManager& config) {
  return static_cast<float>(setting(config, "binary_threshold"));
}

// One row of truncToUint8. In vector registers the clip is by min/max (a
// NaN gives 0, as truncSaturate's does), the fraction dropped by v_trunc and
// the packs saturate; the tail goes the scalar way.
void truncRowToUint8(const float* src, std::uint8_t* dst, int n) {
  // With 8 floats to a register one pass takes 32 elements: four loads become 32-bit integers, two
  // packs make them 16-bit and a last one 8-bit, in source order. A row of 70 elements takes two
  // passes and leaves 6 for the scalar loop.
  int i = 0;
#if CV_SIMD
  using namespace cv;
  const v_float32 lo = vx_setzero_f32(), hi = vx_setall_f32(255.0f);
  const int quarter = v_float32::nlanes;
  const auto one = [&](int at) { return v_trunc(v_min(v_max(vx_load(src + at), lo), hi)); };
  for (; i + 4 * quarter <= n; i += 4 * quarter) {
    const v_int16 first = v_pack(one(i), one(i + quarter));
    const v_int16 second = v_pack(one(i + 2 * quarter), one(i + 3 * quarter));
    v_store(dst + i, v_pack_u(first, second));
  }
  vx_cleanup();
#endif
  for (; i < n; ++i) dst[i] = vistane::experimental::truncSaturate<std::uint8_t>(src[i]);
}

// numpy's astype(uint8) of values already in 0..255: the fraction dropped
// (convertTo would round, 0.999 * 255 must give 254).
cv::Mat truncToUint8(const cv::Mat& img) {
  cv::Mat out(img.size(), CV_MAKETYPE(CV_8U, img.channels()));
  // Channels are interleaved, so a row is handled as cols x channels plain floats. Going through
  // ptr(r) for each row lets the source be a region with gaps. The source must be float32, since
  // the type is not checked here.
  const int n = img.cols * img.channels();
  for (int r = 0; r < img.rows; ++r) truncRowToUint8(img.ptr<float>(r), out.ptr<std::uint8_t>(r), n);
  return out;
}

}  // namespace

// A capture's network input and the marker-free image the engine made of
// it, both the capture's own (no caller holds them).
struct DAGBase::ReferenceFrame {
  cv::Mat input;
  cv::Mat marker_free;
  std::shared_ptr<const tavixInfer::InferBase> engine;
};

namespace {

// Whether two arrays hold the very same elements: size, type, every byte.
bool sameArray(const cv::Mat& a, const cv::Mat& b) {
  if (a.dims != 2 || b.dims != 2 || a.size() != b.size() || a.type() != b.type()) return false;
  // Only the bytes of the elements are compared, row by row, because a region's rows may be
  // followed by bytes that belong to its parent. The cheap tests of size and type come first, and
  // the first differing row ends the comparison.
  const std::size_t row = static_cast<std::size_t>(a.cols) * a.elemSize();
  for (int r = 0; r < a.rows; ++r) {
    if (std::memcmp(a.ptr(r), b.ptr(r), row) != 0) return false;
  }
  return true;
}

}  // namespace

// Either argument may be left out: the frame is then read from the camera, and the reference image
// is made from the frame by the engine. The mask is always computed here. Everything is prepared
// before anything is stored, so a failure on the way leaves the former references in place.
void DAGBase::resetReferenceImage(std::optional<cv::Mat> image_float,
                                  std::optional<cv::Mat> image_ref) {
  auto owner = sensor();
  const bool own_frame = !image_float;
  if (!image_float) image_float = cameraInferenceImage(*owner);
  const ConfigManager& config = owner->config_manager();
  // Stays null when a reference image was handed in or the graph is not the split one. Storing
  // that null at the end clears an older capture, which would no longer belong to the new
  // reference.
  std::shared_ptr<const ReferenceFrame> frame;
  if (!image_ref) {
    auto engine = engineOf(*owner);
    image_ref = convertMarkerFree(*engine, *image_float);
    if (config.infer_config.dag_type == DAGType::Split) {
      // Copies where a caller holds the array (its frame; the reference
      // image, which reference_image() hands out): what is served later must
      // be what the network gave.
      frame = std::make_shared<const ReferenceFrame>(ReferenceFrame{
          own_frame ? *image_float : image_float->clone(), image_ref->clone(), std::move(engine)});
    }
  }
  cv::Mat binary;
  if (config.infer_config.dag_type == DAGType::AllInOne) {
    // The network wants a reference mask it does not have yet; the frame's
    // blue channel stands in, as an H x W x 1 array.
    cv::Mat blue;
    cv::extractChannel(*image_float, blue, 0);
    tavixInfer::AllInOneResult out = engineOf(*owner)->inferAllInOne(*image_float, *image_ref, blue);
    binary = out.img_marker_enhance;
  } else {
    binary = convertMarkerEnhance(*image_float, *image_ref, binaryThreshold(config));
  }
  storeReferences(std::move(*image_ref), std::move(binary));
  reference_frame_.store(std::move(frame));  // none for images handed in
}

cv::Mat DAGBase::markerFreeImage(const std::shared_ptr<const tavixInfer::InferBase>& engine,
                                 const cv::Mat& img_float) {
  // One look: whether or not it matches, the capture's image is let go.
  if (auto frame = reference_frame_.load(); frame && reference_frame_.storeIf(frame, nullptr)) {
    // The stored image stands for a network run only if the same engine produced it from
    // byte-identical input; then _cal_diff() saves one inference. Any difference in size, type or
    // content falls through to the engine.
    if (frame->engine == engine && sameArray(frame->input, img_float)) return frame->marker_free;
  }
  return convertMarkerFree(*engine, img_float);
}

// ---- image-level nodes ------------------------------------------------------

namespace {

// Channels 0 and 1 of a flow map (a view or not), as the tracker takes them.
cv::Mat firstTwoChannels(const cv::Mat& flow) {
  // mixChannels needs its output allocated beforehand. The pairs copy channel 0 to 0 and 1 to 1,
  // so the input needs at least two channels. The result is continuous and does not share pixels
  // with the flow map.
  cv::Mat out(flow.size(), CV_MAKETYPE(flow.depth(), 2));
  const int from_to[] = {0, 0, 1, 1};
  cv::mixChannels(&flow, 1, &out, 1, from_to, 2);
  return out;
}

// fineness x fine + (1 - fineness) x coarse, element by element in float32.
cv::Mat blendDepth(const cv::Mat& fine, const cv::Mat& coarse, float fineness) {
  if (fine.size() != coarse.size() || fine.type() != CV_32FC1 || coarse.type() != CV_32FC1) {
    throw std::invalid_argument("FineDepth and CoarseDepth must be float32 maps of one size");
  }
  cv::Mat depth(fine.size(), CV_32FC1);
  // The weights add up to one: with fineness 0.75, a fine value of 2.0 and a coarse value of 1.0
  // the depth is 1.5 + 0.25 = 1.75.
  const float rest = 1.0f - fineness;
  for (int r = 0; r < fine.rows; ++r) {
    const float* a = fine.ptr<float>(r);
    const float* b = coarse.ptr<float>(r);
    float* d = depth.ptr<float>(r);
    for (int c = 0; c < fine.cols; ++c) d[c] = fineness * a[c] + rest * b[c];
  }
  return depth;
}

// The reference pair for a node that needs it; none set fails the request
// rather than pairing the frame with an arbitrary rest state.
std::shared_ptr<const ReferenceImages> requireReferences(
    std::shared_ptr<const ReferenceImages> refs) {
  if (!refs || refs->image.empty()) throw std::runtime_error("no reference image is set");
  return refs;
}

// (x255 then the fraction dropped): numpy's (a * 255).astype(uint8).
cv::Mat times255ToUint8(const cv::Mat& img) {
  cv::Mat scaled;
  img.convertTo(scaled, CV_MAKETYPE(CV_32F, img.channels()), 255.0);  // exact float32 products
  return truncToUint8(scaled);
}

}  // namespace

void DAGBase::_cal_rectify(GraphCache& cache) {
  auto owner = sensor();
  GraphCamera* camera = owner->real_camera();
  if (camera == nullptr) throw std::runtime_error("the sensor has no camera to read a frame from");
  auto [ok, frame] = camera->get_raw_frame();
  if (!ok || frame.empty()) throw std::runtime_error("the camera returned no frame");
  // Both entries come from one capture, so a request for Raw and Rectify gets a matching pair.
  // Both rows share this function, and asking for the second one finds it already cached.
  cache.set(OutputType::Rectify, camera->rectify(frame));
  cache.set(OutputType::Raw, frame);
}

void DAGBase::_cal_diff(GraphCache& cache) {
  auto owner = sensor();
  const cv::Mat img_float = convertUint8ToInfer(cache.mat(OutputType::Rectify), owner->infer_size());
  // ImgFloat, ImgMarkerFree and ImgObjEnhance have no rows in the split table; they appear only as
  // products of this node. Rows whose functions read them therefore require Difference, and a
  // cache preset with Difference alone would not be enough for those nodes.
  cache.set(OutputType::ImgFloat, img_float);
  const cv::Mat marker_free = markerFreeImage(engineOf(*owner), img_float);
  cache.set(OutputType::ImgMarkerFree, marker_free);
  // Adopting this frame when no reference is set would take whatever
  // touches the gel now as its rest state.
  const auto refs = requireReferences(references_.load());
  const cv::Mat enhanced = convertObjectEnhance(marker_free, refs->image);
  cache.set(OutputType::ImgObjEnhance, enhanced);
  cv::Mat scaled;
  enhanced.convertTo(scaled, enhanced.type(), 255.0);  // float32 x 255, exact in float
  // Scaling and resizing are done in float and the fraction is dropped last, so only the final
  // pixel values are truncated and not the inputs of the resize.
  cache.set(OutputType::Difference, truncToUint8(convertOriginSize(scaled, owner->rectify_size())));
}

void DAGBase::_cal_marker_enhance(GraphCache& cache) {
  auto owner = sensor();
  const float threshold = binaryThreshold(owner->config_manager());
  cache.set(OutputType::ImgMarkerEnhance,
            convertMarkerEnhance(cache.mat(OutputType::ImgFloat),
                                 cache.mat(OutputType::ImgMarkerFree), threshold));
}

void DAGBase::_cal_fine_depth(GraphCache& cache) {
  auto owner = sensor();
  // Reads ImgObjEnhance, which _cal_diff() writes together with the Difference this row requires.
  const cv::Mat depth = convertDepth(*engineOf(*owner), cache.mat(OutputType::ImgObjEnhance));
  cache.set(OutputType::FineDepth, convertOriginSize(depth, owner->rectify_size()));
}

void DAGBase::_cal_marker_2d(GraphCache& cache) {
  auto owner = sensor();
  const cv::Mat flow_map = predictMarker(*engineOf(*owner), cache.mat(OutputType::ImgMarkerEnhance),
                                         reference_image_binary());
  const int h = flow_map.rows, w = flow_map.cols;
  // Cutting 4 elements from each side needs more than 8 in both directions; a 9 x 9 map leaves a
  // single element. Channels 0 and 1 are the flow and channel 2 the coarse depth, hence at least
  // three.
  if (h <= 8 || w <= 8 || flow_map.channels() < 3 || flow_map.depth() != CV_32F) {
    throw std::invalid_argument("the marker network's flow map must be float32, more than 8 x 8, "
                                "with at least 3 channels");
  }
  const cv::Mat inner = flow_map(cv::Range(4, h - 4), cv::Range(4, w - 4));
  const cv::Mat flow_xy = firstTwoChannels(inner);
  // This request's own grid: another request may replace the tracker's
  // current grid before this one reads it back.
  const cv::Mat grid = owner->flow_tracker().update(flow_xy);
  cv::Mat coarse;
  // The depth is cropped by 3 on each side where the flow loses 4. A 40 x 60 map gives a 34 x 54
  // coarse depth, resized afterwards, and a 32 x 52 flow.
  cv::extractChannel(flow_map(cv::Range(3, h - 3), cv::Range(3, w - 3)), coarse, 2);
  cache.set(OutputType::CoarseDepth, convertOriginSize(coarse, owner->rectify_size()));
  // The inner map goes in as a view with all its channels, so it costs no copy unless a caller
  // asks for the value. The all-in-one node stores two channels under the same type.
  cache.set(OutputType::Flow, inner);
  cv::Mat marker_2d;
  grid.convertTo(marker_2d, CV_32F);
  cache.set(OutputType::Marker2D, marker_2d);
  // The flipped form for the FEM nodes is made from the same grid in the same step. That is why
  // the shared rows can require Marker2D and read Marker2DFlip.
  cache.set(OutputType::Marker2DFlip, convertMarkerToFem(marker_2d, owner->grid_coord_size()));
}

void DAGBase::_cal_depth(GraphCache& cache) {
  auto owner = sensor();
  // The setting is read whether or not the sensor has markers, so a missing or non-numeric
  // fineness fails the request in both cases. Without markers Depth is the fine depth itself,
  // sharing its pixels.
  const auto fineness = static_cast<float>(setting(owner->config_manager(), "fineness"));
  const cv::Mat fine = cache.mat(OutputType::FineDepth);
  const cv::Mat coarse = cache.mat(OutputType::CoarseDepth);
  cache.set(OutputType::Depth, owner->has_marker() ? blendDepth(fine, coarse, fineness) : fine);
}

// ---- force and geometry nodes ----------------------------------------------

namespace {

// Depth as the FEM model reads it: negated, columns reversed; a new array,
// the cache's entry stays.
cv::Mat femDepth(const cv::Mat& depth) {
  // A row of 1, 2, 3 becomes -3, -2, -1. The negation already makes a new matrix, so neither step
  // writes to the depth that other nodes read from the cache.
  cv::Mat negated = -depth;
  cv::Mat out;
  cv::flip(negated, out, 1);
  return out;
}

// numpy's a + b: the wider float type of the two.
cv::Mat addArrays(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat out;
  // Asking for the output depth explicitly is needed because cv::add rejects inputs of different
  // types otherwise. Two float32 arrays stay float32, and one float64 operand makes the result
  // float64.
  const int depth = std::max(a.depth(), b.depth()) == CV_64F ? CV_64F : CV_32F;
  cv::add(a, b, out, cv::noArray(), depth);
  return out;
}

std::vector<double> calibrationFactors(const ConfigManager& config) {
  std::vector<double> out;
  if (const auto& factors = config.sensor_config.force_calibrate_param) {
    for (const utils::Number& n : *factors) out.push_back(utils::toDouble(n));
  } else {
    throw std::invalid_argument("force_calibrate_param is not set");
  }
  return out;
}

}  // namespace

void DAGBase::_cal_marker_3d(GraphCache& cache) {
  auto owner = sensor();
  orvo::fem::FemModel& fem = owner->fem();
  // The displacement is computed once and stored twice: as it is, and added to the rest positions
  // to give absolute ones. Both rows that name this function are thus served by one run.
  const cv::Mat flow = fem.get_marker_flow(cache.mat(OutputType::Marker2DFlip),
                                           femDepth(cache.mat(OutputType::Depth)));
  cache.set(OutputType::Marker3DFlow, flow);
  cache.set(OutputType::Marker3D, addArrays(fem.marker_xyz_init(), flow));
}

void DAGBase::_cal_force_approx(GraphCache& cache) {
  auto owner = sensor();
  const std::vector<double> scale = calibrationFactors(owner->config_manager());
  // The calibration factors are fetched before the model is used, so a configuration without them
  // fails the request early. Force and ForceNorm come from the same call and are stored together.
  auto [force, norm] = owner->fem().get_approx_force(
      cache.mat(OutputType::Marker2DFlip), femDepth(cache.mat(OutputType::Depth)), scale);
  cache.set(OutputType::Force, force);
  cache.set(OutputType::ForceNorm, norm);
}

void DAGBase::_cal_force_resultant(GraphCache& cache) {
  auto owner = sensor();
  // Works on the finished Force entry and not on depth or markers, so its row requires only Force,
  // and the steps behind Force are run when it is missing.
  const cv::Vec6d r = owner->fem().get_force_resultant(cache.mat(OutputType::Force));
  utils::NDArray six(utils::DType::Float64, {6});
  for (int i = 0; i < 6; ++i) six.ptr<double>()[i] = r[i];
  cache.set(OutputType::ForceResultant, utils::Value(std::move(six)));  // 1-D, as numpy
}

void DAGBase::_cal_mesh_flow(GraphCache& cache) {
  auto owner = sensor();
  orvo::fem::FemModel& fem = owner->fem();
  auto [flow, norm] = fem.get_mesh_flow(cache.mat(OutputType::Marker2DFlip),
                                        femDepth(cache.mat(OutputType::Depth)));
  cache.set(OutputType::Mesh3DFlow, flow);
  cache.set(OutputType::Mesh3DNorm, norm);
  // As with the markers, the displacement plus the surface's rest positions gives the deformed
  // mesh; the rest positions come from the same model that computed the flow.
  cache.set(OutputType::Mesh3D, addArrays(flow, fem.top_xyz()));
}

void DAGBase::_get_marker_2d_init(GraphCache& cache) {
  cache.set(OutputType::Marker2DInit, sensor()->flow_tracker().grid_init());
}

void DAGBase::_get_marker_3d_init(GraphCache& cache) {
  cache.set(OutputType::Marker3DInit, sensor()->fem().marker_xyz_init());
}

void DAGBase::_get_mesh_3d_init(GraphCache& cache) {
  cache.set(OutputType::Mesh3DInit, sensor()->fem().top_xyz());
}

namespace {
constexpr const char* kForceApproxReason = "Use _cal_force_approx instead";
}

void DAGBase::_cal_force(GraphCache& cache, const std::source_location& caller) {
  utils::warnDeprecated("_cal_force", std::string(kForceApproxReason), caller);
  // Reads Mesh3DFlow straight from the cache without evaluating it, so it must be there already or
  // mat() throws. A Force entry set earlier is replaced.
  cache.set(OutputType::Force, sensor()->fem().get_mesh_force(cache.mat(OutputType::Mesh3DFlow)));
}

void DAGBase::_cal_force_norm(GraphCache& cache, const std::source_location& caller) {
  utils::warnDeprecated("_cal_force_norm", std::string(kForceApproxReason), caller);
  cache.set(OutputType::ForceNorm,
            sensor()->fem().get_mesh_force(cache.mat(OutputType::Mesh3DNorm)));
}

// ---- marker blobs -------------------------------------------------------------

void DAGBase::_cal_marker_unorder(GraphCache& cache) {
  auto owner = sensor();
  // Uses a fixed 80 in the place where the non-fix variant below passes marker_config.min_area.
  cache.set(OutputType::MarkerUnorder,
            detectMarker(cache.mat(OutputType::ImgMarkerEnhance), 80, owner->grid_coord_size()));
}

void DAGBase::_cal_nonfix_marker_unorder(GraphCache& cache) {
  auto owner = sensor();
  const double min_area = utils::toDouble(owner->config_manager().marker_config.min_area);
  cache.set(OutputType::MarkerUnorderNonFix,
            detectMarker(cache.mat(OutputType::ImgMarkerEnhance), min_area,
                         owner->grid_coord_size()));
}

// ---- all-in-one nodes -----------------------------------------------------------

void DAGBase::_cal_infer(GraphCache& cache) {
  auto owner = sensor();
  const cv::Mat img_float = convertUint8ToInfer(cache.mat(OutputType::Rectify), owner->infer_size());
  cache.set(OutputType::ImgFloat, img_float);
  // Checked before the inference, since the network takes the reference pair as input. One loaded
  // pointer serves for image and mask, so they come from the same reset.
  const auto refs = requireReferences(references_.load());
  tavixInfer::AllInOneResult out = engineOf(*owner)->inferAllInOne(img_float, refs->image, refs->binary);
  const cv::Mat& flow_map = out.flow;
  const int hf = flow_map.rows, wf = flow_map.cols;
  if (hf <= 8 || wf <= 8 || flow_map.channels() < 3 || flow_map.depth() != CV_32F) {
    throw std::invalid_argument("the all-in-one network's flow map must be float32, more than "
                                "8 x 8, with at least 3 channels");
  }
  // ImgMarkerEnhance and Flow have no rows in the all-in-one table. The marker nodes read them
  // from here and therefore require Difference, which this same step writes.
  cache.set(OutputType::ImgMarkerFree, out.img_marker_free);
  cache.set(OutputType::ImgMarkerEnhance, out.img_marker_enhance);
  // Channels 0 and 1 of the inner map: a channel subset is no view in
  // OpenCV, so this is the one copy the node makes.
  cache.set(OutputType::Flow,
            firstTwoChannels(flow_map(cv::Range(4, hf - 4), cv::Range(4, wf - 4))));
  // Values outside 0..1 saturate instead of wrapping.
  cache.set(OutputType::Difference, times255ToUint8(out.img_obj_enhance));
  const cv::Mat fine = out.img_depth;
  cache.set(OutputType::FineDepth, fine);
  const auto fineness = static_cast<float>(setting(owner->config_manager(), "fineness"));
  if (owner->has_marker()) {
    cv::Mat coarse;
    cv::extractChannel(flow_map(cv::Range(3, hf - 3), cv::Range(3, wf - 3)), coarse, 2);
    // Here the coarse map is brought to the size of the network's fine depth, because blendDepth()
    // refuses maps of different sizes. CoarseDepth is written only for a sensor with markers.
    coarse = convertOriginSize(coarse, fine.size());
    cache.set(OutputType::CoarseDepth, coarse);
    cache.set(OutputType::Depth, blendDepth(fine, coarse, fineness));
  } else {
    cache.set(OutputType::Depth, fine);
  }
}

void DAGBase::_cal_marker_allinone(GraphCache& cache) {
  auto owner = sensor();
  // This request's own grid, as in the split marker node.
  const cv::Mat grid = owner->flow_tracker().update(cache.mat(OutputType::Flow));
  cv::Mat marker_2d;
  grid.convertTo(marker_2d, CV_32F);
  cache.set(OutputType::Marker2D, marker_2d);
  cache.set(OutputType::Marker2DFlip, convertMarkerToFem(marker_2d, owner->grid_coord_size()));
}

// ---- node tables ---------------------------------------------------------------

namespace {

using NodeFn = void (DAGBase::*)(GraphCache&);

// A row of the node function `fn`: rows of one function are one step.
template <NodeFn fn>
DAGBase::Node row(DAGBase* self, std::vector<OutputType> require) {
  // Each instantiation has its own static, and its address serves as the step's identity; the
  // value is never read. Two rows made from the same function get the same address and are planned
  // as one step.
  static const char step = 0;
  // The function keeps a plain pointer to the runner, so a table must not be used by another
  // runner or outlive this one.
  return {[self](GraphCache& cache) { (self->*fn)(cache); }, std::move(require), &step};
}

// The rows every table shares: rest shapes, 3D, force and mesh, TimeStamp.
// `marker` is what the FEM rows require besides Depth: Marker2D where the
// marker node writes Marker2DFlip with it, Marker2DFlip where the peer
// supplies it.
void addSharedRows(DAGBase* self, DAGBase::NodeTable& t, OutputType marker) {
  using OT = OutputType;
  t[OT::Marker2DInit] = row<&DAGBase::_get_marker_2d_init>(self, {});
  // Marker3D and Marker3DFlow repeat function and requirements on purpose, as do the force and
  // mesh pairs: whichever is asked for first fills both. A change to one row's requirements has to
  // be made to its twin.
  t[OT::Marker3D] = row<&DAGBase::_cal_marker_3d>(self, {OT::Depth, marker});
  t[OT::Marker3DFlow] = row<&DAGBase::_cal_marker_3d>(self, {OT::Depth, marker});
  t[OT::Marker3DInit] = row<&DAGBase::_get_marker_3d_init>(self, {});
  t[OT::Force] = row<&DAGBase::_cal_force_approx>(self, {OT::Depth, marker});
  t[OT::ForceNorm] = row<&DAGBase::_cal_force_approx>(self, {OT::Depth, marker});
  t[OT::ForceResultant] = row<&DAGBase::_cal_force_resultant>(self, {OT::Force});
  t[OT::Mesh3D] = row<&DAGBase::_cal_mesh_flow>(self, {OT::Depth, marker});
  t[OT::Mesh3DFlow] = row<&DAGBase::_cal_mesh_flow>(self, {OT::Depth, marker});
  t[OT::Mesh3DInit] = row<&DAGBase::_get_mesh_3d_init>(self, {});
  t[OT::TimeStamp] = row<&DAGBase::_get_timestamp>(self, {});
}

DAGBase::NodeTable splitTable(DAGBase* self) {
  using OT = OutputType;
  DAGBase::NodeTable t;
  t[OT::Raw] = row<&DAGBase::_cal_rectify>(self, {});
  t[OT::Rectify] = row<&DAGBase::_cal_rectify>(self, {});
  t[OT::Difference] = row<&DAGBase::_cal_diff>(self, {OT::Rectify});
  t[OT::Depth] = row<&DAGBase::_cal_depth>(self, {OT::FineDepth, OT::CoarseDepth});
  // FineDepth and ImgMarkerEnhance depend on Difference alone and not on each other, which is
  // where the split graph branches and the helper finds work.
  t[OT::FineDepth] = row<&DAGBase::_cal_fine_depth>(self, {OT::Difference});
  t[OT::CoarseDepth] = row<&DAGBase::_cal_marker_2d>(self, {OT::ImgMarkerEnhance});
  t[OT::Marker2D] = row<&DAGBase::_cal_marker_2d>(self, {OT::ImgMarkerEnhance});
  t[OT::Marker2DFlip] = row<&DAGBase::_cal_marker_2d>(self, {OT::ImgMarkerEnhance});
  t[OT::MarkerUnorder] = row<&DAGBase::_cal_marker_unorder>(self, {OT::ImgMarkerEnhance});
  t[OT::MarkerUnorderNonFix] =
      row<&DAGBase::_cal_nonfix_marker_unorder>(self, {OT::ImgMarkerEnhance});
  t[OT::ImgMarkerEnhance] = row<&DAGBase::_cal_marker_enhance>(self, {OT::Difference});
  t[OT::Flow] = row<&DAGBase::_cal_marker_2d>(self, {OT::ImgMarkerEnhance});
  addSharedRows(self, t, OT::Marker2D);
  return t;
}

DAGBase::NodeTable allInOneTable(DAGBase* self) {
  using OT = OutputType;
  DAGBase::NodeTable t;
  t[OT::Raw] = row<&DAGBase::_cal_rectify>(self, {});
  t[OT::Rectify] = row<&DAGBase::_cal_rectify>(self, {});
  // The network's outputs all hang on Rectify through one function, so a request for Difference,
  // Depth and FineDepth runs it once.
  t[OT::Difference] = row<&DAGBase::_cal_infer>(self, {OT::Rectify});
  t[OT::Depth] = row<&DAGBase::_cal_infer>(self, {OT::Rectify});
  t[OT::FineDepth] = row<&DAGBase::_cal_infer>(self, {OT::Rectify});
  t[OT::Marker2D] = row<&DAGBase::_cal_marker_allinone>(self, {OT::Difference});
  t[OT::Marker2DFlip] = row<&DAGBase::_cal_marker_allinone>(self, {OT::Difference});
  t[OT::MarkerUnorder] = row<&DAGBase::_cal_marker_unorder>(self, {OT::Difference});
  addSharedRows(self, t, OT::Marker2D);
  return t;
}

DAGBase::NodeTable remoteTable(DAGBase* self) {
  DAGBase::NodeTable t;
  // Only the local computations get rows. Depth and Marker2DFlip are required but have none, so
  // they must be in the cache before evaluation; the remote request() sees to that.
  addSharedRows(self, t, OutputType::Marker2DFlip);
  return t;
}

}  // namespace

// ---- runners -------------------------------------------------------------------

SplitDAGRunner::SplitDAGRunner(std::weak_ptr<GraphSensor> sensor) : DAGBase(std::move(sensor)) {
  installNodes(splitTable(this));
}

// Passes the sensor on and installs nothing, so a derived runner can put in its own table. Until
// it does, the table is empty and no type has a row.
SplitDAGRunner::SplitDAGRunner(std::weak_ptr<GraphSensor> sensor, BaseOnly)
    : DAGBase(std::move(sensor)) {}

AllInOneDAGRunner::AllInOneDAGRunner(std::weak_ptr<GraphSensor> sensor)
    : DAGBase(std::move(sensor)) {
  installNodes(allInOneTable(this));
}

void SolverDAGRunner::setReferenceImage(cv::Mat ref, cv::Mat ref_binary) {
  storeReferences(std::move(ref), std::move(ref_binary));
}

// Deliberately does nothing: for the solver runners the references change only through
// setReferenceImage(), and a reset neither reads a camera nor runs a network.
void SolverDAGRunner::resetReferenceImage(std::optional<cv::Mat>, std::optional<cv::Mat>) {}

void SolverAllInOneDAGRunner::setReferenceImage(cv::Mat ref, cv::Mat ref_binary) {
  storeReferences(std::move(ref), std::move(ref_binary));
}

void SolverAllInOneDAGRunner::resetReferenceImage(std::optional<cv::Mat>, std::optional<cv::Mat>) {}

// ---- remote runner -----------------------------------------------------------

namespace {

// A peer's Depth may be at most this many elements (a 4K frame): it goes
// into the FEM model's sampling as it came.
constexpr std::int64_t kMaxPeerDepthElements = 4096LL * 4096LL;

// What the FEM nodes and the tracker read of a peer value; anything else
// fails the request naming the type.
void checkPeerValue(OutputType type, const utils::Value& value, cv::Size grid) {
  // Builds the exception and leaves the throwing to the caller, so the error paths share one
  // wording that names the type.
  auto bad = [&](const std::string& why) {
    return std::invalid_argument("the peer's " + outputTypeString(type) + " " + why);
  };
  if (!value.isArray()) throw bad("is not an array");
  const utils::NDArray& a = value.asArray();
  if (type == OutputType::Depth) {
    const bool floating =
        a.dtype() == utils::DType::Float32 || a.dtype() == utils::DType::Float64;
    if (a.ndim() != 2 || !floating) throw bad("must be a 2-D float array");
    // The element count is widened to 64 bits and compared with 4096 x 4096 = 16,777,216. The
    // limit is on the product, so a long narrow map is accepted as long as its total fits.
    if (a.shape()[0] < 1 || a.shape()[1] < 1 ||
        static_cast<std::int64_t>(a.size()) > kMaxPeerDepthElements) {
      throw bad("has a size out of range");
    }
    return;
  }
  // Marker2D, Marker2DFlip: the tracker grid's rows x columns x 2.
  if (a.ndim() != 3 || a.shape()[0] != grid.height || a.shape()[1] != grid.width ||
      a.shape()[2] != 2 || utils::dtypeCvDepth(a.dtype()) < 0) {
    throw bad("must be " + std::to_string(grid.height) + " x " + std::to_string(grid.width) +
              " x 2 numbers");
  }
}

}  // namespace

const std::vector<OutputType>& RemoteDAGRunner::remoteTypes() {
  using OT = OutputType;
  // The types the peer supplies. request() stops its search at them and suppliedWithoutRow()
  // reports them as available, so a type added here is fetched even if the table has a row for it.
  static const std::vector<OutputType> types{OT::Raw,        OT::Rectify,       OT::Difference,
                                             OT::Depth,      OT::Marker2D,      OT::Marker2DFlip,
                                             OT::MarkerUnorder, OT::FineDepth, OT::ImgMarkerEnhance};
  return types;
}

RemoteDAGRunner::RemoteDAGRunner(std::weak_ptr<GraphSensor> sensor)
    : SplitDAGRunner(std::move(sensor), BaseOnly{}) {
  installNodes(remoteTable(this));
}

bool RemoteDAGRunner::suppliedWithoutRow(OutputType type) const {
  const auto& remote = remoteTypes();
  return std::find(remote.begin(), remote.end(), type) != remote.end();
}

RemoteGraphCamera& RemoteDAGRunner::remoteCamera() const {
  RemoteGraphCamera* camera = sensor()->remote_camera();
  if (camera == nullptr) throw std::runtime_error("the sensor has no remote camera");
  return *camera;
}

void RemoteDAGRunner::resetReferenceImage(std::optional<cv::Mat> image_float,
                                          std::optional<cv::Mat> image_ref) {
  if (image_float || image_ref) {
    throw std::invalid_argument("the remote runner's reference is the peer's: it takes no images");
  }
  remoteCamera().reset_reference();
}

std::vector<utils::Value> RemoteDAGRunner::request(std::span<const utils::Value> types,
                                                   GraphCache* cache) {
  // The cache of a remote request is the map fetched from the peer, so a caller's cache cannot be
  // used and is refused rather than ignored.
  if (cache != nullptr) {
    throw std::invalid_argument("selectSensorInfo() got an unexpected keyword argument 'cache'");
  }
  // The peer types this request needs, directly or through local rows.
  std::vector<OutputType> requested;
  for (const utils::Value& v : types) {
    const std::optional<OutputType> type = outputTypeOf(v);
    if (!type) throw std::out_of_range(utils::pyStr(v));
    requested.push_back(*type);
  }
  std::vector<OutputType> from_remote;
  // Seeding the set with the requested types keeps them from being pushed again as somebody's
  // requirement. For Force the walk finds the row, pushes Depth and Marker2DFlip, and both end up
  // in from_remote.
  std::unordered_set<OutputType> visited(requested.begin(), requested.end());
  std::vector<OutputType> stack = requested;
  while (!stack.empty()) {
    const OutputType type = stack.back();
    stack.pop_back();
    if (suppliedWithoutRow(type)) {
      from_remote.push_back(type);
      continue;
    }
    const Node* node = findNode(type);
    // A type that neither the peer nor a local row provides fails here, before anything is
    // fetched.
    if (node == nullptr) throw std::out_of_range(outputTypeString(type));
    for (OutputType need : node->require) {
      if (visited.insert(need).second) stack.push_back(need);
    }
  }
  std::shared_ptr<GraphCache> map = fetchRemoteData(from_remote);
  GraphCache& used = *map;
  std::vector<utils::Value> results;
  results.reserve(types.size());
  // The fetched map is used as the cache, so peer types count as already evaluated and only the
  // local rows run. The bound on requested types is checked in this call, after the fetch.
  evaluateRequest(types, used, &results);
  stampTimes(results);
  return results;
}

std::shared_ptr<GraphCache> RemoteDAGRunner::fetchRemoteData(const std::vector<OutputType>& types) {
  constexpr int kTries = 50;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    // A request that needs nothing from the peer, such as one for TimeStamp alone, gets an empty
    // private cache and does not touch the camera.
    if (types.empty()) {
      auto fresh = std::make_shared<GraphCache>();
      fresh->setPrivate(true);
      return fresh;
    }
    // Fetching happens outside the lock, so one request waiting for data does not hold up
    // another's claim. A null map ends the request at once, while a used or incomplete one costs
    // one of the 50 tries.
    std::shared_ptr<GraphCache> map = remoteCamera().get_data(types);
    if (!map) throw std::runtime_error("Remote data fetch failed");
    auto owner = sensor();
    // One request claims a map: its test and the private mark happen under
    // the lock, and a claimed map is only written by its owner, so nobody
    // else looks inside it after the mark.
    std::scoped_lock lock(claim_mutex_);
    if (map->isPrivate()) continue;  // served an earlier request
    if (map->contains(OutputType::Marker2D)) {
      const cv::Size grid = owner->flow_tracker().grid_init().size();
      const utils::Value& peer = map->at(OutputType::Marker2D);
      checkPeerValue(OutputType::Marker2D, peer, grid);
      // The tracker takes over the peer's grid as soon as Marker2D is seen, even if the map then
      // turns out to be incomplete. The check comes first, so a grid of the wrong shape fails the
      // request instead of reaching the tracker.
      owner->flow_tracker().set_grid_curr(peer.toMat());  // truncated toward zero
    }
    bool complete = true;
    for (OutputType t : types) complete = complete && map->contains(t);
    // An incomplete map is left unmarked, so another request that needs fewer types may still
    // claim it.
    if (!complete) continue;
    for (OutputType t : {OutputType::Depth, OutputType::Marker2DFlip}) {
      if (map->contains(t)) {
        checkPeerValue(t, map->at(t), owner->flow_tracker().grid_init().size());
      }
    }
    // Marked last, after all checks, and while the lock is held. Marking earlier would use up a
    // map that this request then turns down.
    map->setPrivate(true);
    return map;
  }
  throw std::runtime_error("Remote data fetch failed, check connection");
}

// ---- factory -------------------------------------------------------------------

std::shared_ptr<DAGBase> DAGManager::create(const std::shared_ptr<GraphSensor>& sensor) {
  if (!sensor) throw std::invalid_argument("DAGManager.create needs a sensor");
  const ConfigManager& config = sensor->config_manager();
  const std::optional<ConnectionType> connection = config.sensor_config.connection_type;
  const bool split = config.infer_config.dag_type == DAGType::Split;
  std::weak_ptr<GraphSensor> weak = sensor;
  // Remote is decided before the graph type is looked at, so a split or all-in-one setting makes
  // no difference there. An unset connection type equals neither constant and falls through to the
  // local runners, for example SplitDAGRunner when the graph type is Split.
  if (connection == ConnectionType::Remote) return build<RemoteDAGRunner>(weak);
  if (connection == ConnectionType::Solver) {
    if (split) return build<SolverDAGRunner>(weak);
    return build<SolverAllInOneDAGRunner>(weak);
  }
  if (split) return build<SplitDAGRunner>(weak);
  return build<AllInOneDAGRunner>(weak);
}

const DAGBase::Node* DAGBase::findNode(OutputType type) const {
  auto it = nodes_.find(type);
  return it == nodes_.end() ? nullptr : &it->second;
}

std::vector<OutputType> DAGBase::requestableTypes() const {
  std::vector<OutputType> out;
  for (const OutputType type : outputTypes()) {
    // The same exclusive bound as in checkedType(), so a listed type is not refused for its value.
    // By-products without a row, such as ImgFloat, are left out although a node may put them in a
    // cache.
    if (static_cast<std::int64_t>(value(type)) >= otvalue_) continue;
    if (nodes_.contains(type) || suppliedWithoutRow(type)) out.push_back(type);
  }
  return out;
}

}  // namespace tavixsdk::tavixInterface
