#include "tavixsdk/tavixInfer/inference/detail/ort.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <vector>

#include "tavixsdk/settings.h"
#include "tavixsdk/tavixInfer/inference/inference.h"
#include "tavixsdk/utils/heap.h"
#include "tavixsdk/utils/pyrepr.h"
#include "tavixsdk/utils/thread.h"

namespace tavixsdk::tavixInfer::detail::ort {

namespace {

struct OrtApiBase {
  const void* (*GetApi)(std::uint32_t version);
  const char* (*GetVersionString)();
};

constexpr int kSeverityFatal = 4;
constexpr int kArenaAllocator = 1;
constexpr int kMemTypeDefault = 0;

template <typename F>
void bind(F& slot, const void* const* table, std::size_t index) {
  slot = reinterpret_cast<F>(const_cast<void*>(table[index]));
}

[[noreturn]] void missingLibrary(const std::filesystem::path& path, const std::string& why) {
  throw std::runtime_error("ONNX Runtime cannot be loaded from " + path.string() + " (" + why +
                           "); run scripts/setup.sh and rebuild the kit to install it");
}

}  // namespace

// Exit-time release of what the library holds. Its static objects are made
// when it is loaded and, lazily, when the first environment, session, run
// or name query needs them; their destructors are exit handlers, run in
// reverse order of registration, so before the destructors of our own
// statics (made before the library was loaded), which hold the engines and
// so their sessions: those would be released into a library whose statics
// are gone, in an order that depends on what was made first. So an exit
// handler of ours is registered again after each of those calls: the last
// one registered runs before any of the library's statics go; it waits for
// calls under way, releases every live session, then every environment, and
// closes the runtime. The handlers registered earlier find it closed.
class Teardown {
 public:
  // Never destroyed: exit handlers and late destructors still reach it.
  static Teardown& instance() {
    static Teardown* const teardown = new Teardown;
    return *teardown;
  }

  // Held (shared) by every call into the library; taken whole by the
  // release at exit, which so waits for calls under way. Refuses once the
  // release has begun (without waiting for the gate then).
  class Call {
   public:
    explicit Call(Teardown& t) {
      if (t.closing_.load()) refuse();
      lock_ = std::shared_lock(t.gate_);
      if (t.closed_) refuse();
    }

   private:
    std::shared_lock<std::shared_mutex> lock_;
  };

  // Registers the release to run at exit after everything registered so far.
  void arm() { std::atexit(&Teardown::atExit); }

  void add(Session* s) {
    std::scoped_lock lock(members_mutex_);
    sessions_.insert(s);
  }
  void remove(Session* s) {
    std::scoped_lock lock(members_mutex_);
    sessions_.erase(s);
  }
  void add(Runtime* r) {
    std::scoped_lock lock(members_mutex_);
    runtimes_.insert(r);
  }
  void remove(Runtime* r) {
    std::scoped_lock lock(members_mutex_);
    runtimes_.erase(r);
  }

  // Releases the handles of an owner going away (already taken out of the
  // registry). Once the release at exit has begun, the library may be gone:
  // the handles are then kept unreleased (reachable, so leak checkers stay
  // quiet), and the gate is not waited for.
  template <typename... Ptrs>
  void release(Ptrs&... handles) {
    if (!closing_.load()) {
      std::shared_lock gate(gate_);
      if (!closed_) {
        (handles.reset(), ...);
        return;
      }
    }
    std::scoped_lock lock(members_mutex_);
    ((handles ? orphans_.push_back(handles.release()) : void()), ...);
  }
  // An output's handle, released unless the release at exit has begun. An
  // output is independent of its session, so the gate is not taken (a run
  // that fails releases its outputs while it holds it).
  void releaseValue(const Api& api, OrtValue* value) {
    if (!closing_.load()) {
      api.ReleaseValue(value);
      return;
    }
    std::scoped_lock lock(members_mutex_);
    orphans_.push_back(value);
  }

 private:
  [[noreturn]] static void refuse() {
    throw std::runtime_error("ONNX Runtime is closed: the process is exiting");
  }

  static void atExit() {
    Teardown& t = instance();
    t.closing_.store(true);
    std::unique_lock gate(t.gate_);
    if (t.closed_) return;
    t.closed_ = true;
    std::scoped_lock lock(t.members_mutex_);
    for (Session* s : t.sessions_) {
      s->session_.reset();
      std::scoped_lock single(s->single_mutex_);
      s->single_.reset();
    }
    t.sessions_.clear();
    for (Runtime* r : t.runtimes_) {
      r->cpu_memory_.reset();
      r->env_.reset();
    }
    t.runtimes_.clear();
  }

  std::shared_mutex gate_;
  std::atomic<bool> closing_{false};
  bool closed_ = false;  // under gate_
  std::mutex members_mutex_;
  std::set<Session*> sessions_;
  std::set<Runtime*> runtimes_;
  std::vector<void*> orphans_;
};

std::filesystem::path libraryPath() {
  return LIB_DIR() / "libonnxruntime.so.1";
}

int allowedCpuCount() { return utils::allowedCpuCount(); }

int inferThreadsSetting() { return threadsSetting("infer_threads", "auto"); }

Runtime::Runtime(const std::filesystem::path& path, int threads) : threads_(threads), share_(PoolShare::turnsFor(threads)) {
  Teardown& teardown = Teardown::instance();
  const Teardown::Call call(teardown);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) missingLibrary(path, "no such file");
  // The library's usage telemetry stays off unless the user's environment
  // asks for it: it would keep a thread of its own that the library's exit
  // teardown races with (a use-after-free at exit, its statics going before
  // the thread), and it stores events under the home directory and in /tmp
  // for upload to a third party. Set before the library is loaded, so it
  // holds whenever the library reads it.
  ::setenv("ORT_DISABLE_TELEMETRY", "1", /*overwrite=*/0);
  // By absolute path, never through the loader's search path.
  library_ = dlopen(std::filesystem::absolute(path).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library_) missingLibrary(path, dlerror());
  auto get_base = reinterpret_cast<const OrtApiBase* (*)()>(dlsym(library_, "OrtGetApiBase"));
  if (!get_base) missingLibrary(path, "OrtGetApiBase is not exported");
  const OrtApiBase* base = get_base();
  const void* table_ptr = base ? base->GetApi(kApiVersion) : nullptr;
  if (!table_ptr) {
    missingLibrary(path, "no function table of version " + std::to_string(kApiVersion));
  }
  version_ = base->GetVersionString;
  const auto* table = static_cast<const void* const*>(table_ptr);
  bind(api_.GetErrorMessage, table, 2);
  bind(api_.CreateEnv, table, 3);
  bind(api_.CreateSessionFromArray, table, 8);
  bind(api_.Run, table, 9);
  bind(api_.CreateSessionOptions, table, 10);
  bind(api_.DisableCpuMemArena, table, 19);
  bind(api_.SetIntraOpNumThreads, table, 24);
  bind(api_.SetInterOpNumThreads, table, 25);
  bind(api_.SessionGetInputCount, table, 30);
  bind(api_.SessionGetOutputCount, table, 31);
  bind(api_.SessionGetInputName, table, 36);
  bind(api_.SessionGetOutputName, table, 37);
  bind(api_.CreateTensorWithDataAsOrtValue, table, 49);
  bind(api_.IsTensor, table, 50);
  bind(api_.GetTensorMutableData, table, 51);
  bind(api_.GetTensorElementType, table, 60);
  bind(api_.GetDimensionsCount, table, 61);
  bind(api_.GetDimensions, table, 62);
  bind(api_.GetTensorTypeAndShape, table, 65);
  bind(api_.CreateCpuMemoryInfo, table, 69);
  bind(api_.AllocatorFree, table, 76);
  bind(api_.GetAllocatorWithDefaultOptions, table, 78);
  bind(api_.ReleaseEnv, table, 92);
  bind(api_.ReleaseStatus, table, 93);
  bind(api_.ReleaseMemoryInfo, table, 94);
  bind(api_.ReleaseSession, table, 95);
  bind(api_.ReleaseValue, table, 96);
  bind(api_.ReleaseTensorTypeAndShapeInfo, table, 99);
  bind(api_.ReleaseSessionOptions, table, 100);
  bind(api_.CreateEnvWithGlobalThreadPools, table, 119);
  bind(api_.DisablePerSessionThreads, table, 120);
  bind(api_.CreateThreadingOptions, table, 121);
  bind(api_.ReleaseThreadingOptions, table, 122);
  bind(api_.AddSessionConfigEntry, table, 130);
  bind(api_.SetGlobalIntraOpNumThreads, table, 147);
  bind(api_.SetGlobalInterOpNumThreads, table, 148);
  bind(api_.SetGlobalSpinControl, table, 149);
  bind(api_.SessionOptionsAppendExecutionProvider_CUDA_V2, table, 204);
  bind(api_.CreateCUDAProviderOptions, table, 205);
  bind(api_.ReleaseCUDAProviderOptions, table, 208);

  // Every count is explicit: a count of 0 would be the runtime's default,
  // one thread per core, each pinned to its core.
  OrtThreadingOptions* raw_threading = nullptr;
  check(api_.CreateThreadingOptions(&raw_threading));
  auto threading = own(raw_threading, api_.ReleaseThreadingOptions);
  check(api_.SetGlobalIntraOpNumThreads(threading.get(), threads_));
  check(api_.SetGlobalInterOpNumThreads(threading.get(), 1));
  check(api_.SetGlobalSpinControl(threading.get(), 0));
  OrtEnv* env = nullptr;
  check(api_.CreateEnvWithGlobalThreadPools(kSeverityFatal, "tavixsdk", threading.get(), &env));
  env_ = own(env, api_.ReleaseEnv);
  OrtMemoryInfo* memory = nullptr;
  check(api_.CreateCpuMemoryInfo(kArenaAllocator, kMemTypeDefault, &memory));
  cpu_memory_ = own(memory, api_.ReleaseMemoryInfo);
  teardown.add(this);
  teardown.arm();
}

Runtime::~Runtime() {
  Teardown& teardown = Teardown::instance();
  teardown.remove(this);
  teardown.release(cpu_memory_, env_);
}

std::string Runtime::version() const { return version_ ? version_() : ""; }

void Runtime::check(OrtStatus* status) const {
  if (!status) return;
  auto owned = own(status, api_.ReleaseStatus);
  const char* message = api_.GetErrorMessage(status);
  throw std::runtime_error(message ? message : "ONNX Runtime error");
}

std::shared_ptr<Runtime> runtime() {
  static std::mutex mutex;
  static std::shared_ptr<Runtime> loaded;
  std::scoped_lock lock(mutex);
  if (!loaded) loaded = std::make_shared<Runtime>(libraryPath(), inferThreadsSetting());
  return loaded;
}

int elementTypeOf(utils::DType dtype) {
  switch (dtype) {
    case utils::DType::Float32:
      return kFloat;
    case utils::DType::UInt8:
      return kUInt8;
    case utils::DType::Int8:
      return kInt8;
    case utils::DType::UInt16:
      return kUInt16;
    case utils::DType::Int16:
      return kInt16;
    case utils::DType::Int32:
      return kInt32;
    case utils::DType::Int64:
      return kInt64;
    case utils::DType::Bool:
      return kBool;
    case utils::DType::Float16:
      return kFloat16;
    case utils::DType::Float64:
      return kDouble;
    case utils::DType::UInt32:
      return kUInt32;
    case utils::DType::UInt64:
      return kUInt64;
  }
  throw std::invalid_argument("no ONNX element type for this array");
}

namespace {

utils::DType dtypeOf(int element_type) {
  switch (element_type) {
    case kFloat:
      return utils::DType::Float32;
    case kUInt8:
      return utils::DType::UInt8;
    case kInt8:
      return utils::DType::Int8;
    case kUInt16:
      return utils::DType::UInt16;
    case kInt16:
      return utils::DType::Int16;
    case kInt32:
      return utils::DType::Int32;
    case kInt64:
      return utils::DType::Int64;
    case kBool:
      return utils::DType::Bool;
    case kFloat16:
      return utils::DType::Float16;
    case kDouble:
      return utils::DType::Float64;
    case kUInt32:
      return utils::DType::UInt32;
    case kUInt64:
      return utils::DType::UInt64;
    default:
      throw std::runtime_error("network output of ONNX element type " +
                               std::to_string(element_type) + " is not numeric");
  }
}

}  // namespace

namespace {

// Options for a session on the CPU: on the environment's shared pool, or
// with a pool of one thread of its own, which starts no thread (the caller
// runs every node).
OrtPtr<OrtSessionOptions> cpuOptions(const Runtime& rt, bool shared_pool) {
  const Api& api = rt.api();
  OrtSessionOptions* raw_options = nullptr;
  rt.check(api.CreateSessionOptions(&raw_options));
  auto options = rt.own(raw_options, api.ReleaseSessionOptions);
  // No arena of the session's own where the heap keeps what is freed (the
  // sensors' default): a sensor's three networks run one after another, and
  // each takes from the heap the memory the one before gave back, where an
  // arena per session keeps each network's peak apart (2 900 fewer pages
  // touched by a first open, about 5 ms). A heap that hands freed blocks
  // back to the system would fault them in again at every run: there the
  // arenas stay.
  if (utils::keepsFreedMemory()) rt.check(api.DisableCpuMemArena(options.get()));
  if (shared_pool) {
    rt.check(api.DisablePerSessionThreads(options.get()));
  } else {
    rt.check(api.SetIntraOpNumThreads(options.get(), 1));
    rt.check(api.SetInterOpNumThreads(options.get(), 1));
  }
  return options;
}

OrtPtr<OrtSession> openSession(const Runtime& rt, std::string_view model, const OrtSessionOptions* options) {
  OrtSession* raw_session = nullptr;
  rt.check(rt.api().CreateSessionFromArray(rt.env(), model.data(), model.size(), options, &raw_session));
  return rt.own(raw_session, rt.api().ReleaseSession);
}

}  // namespace

Session::Session(std::shared_ptr<Runtime> runtime, std::string_view model, bool use_gpu)
    : runtime_(std::move(runtime)) {
  Teardown& teardown = Teardown::instance();
  const Teardown::Call call(teardown);
  const Api& api = runtime_->api();
  auto options = cpuOptions(*runtime_, /*shared_pool=*/true);
  providers_ = {"CPUExecutionProvider"};
  if (use_gpu) {
    // A refusal (no CUDA provider libraries, no device) leaves the CPU alone.
    OrtCUDAProviderOptionsV2* raw_cuda = nullptr;
    OrtStatus* status = api.CreateCUDAProviderOptions(&raw_cuda);
    if (!status) {
      auto cuda = runtime_->own(raw_cuda, api.ReleaseCUDAProviderOptions);
      status = api.SessionOptionsAppendExecutionProvider_CUDA_V2(options.get(), cuda.get());
    }
    if (status) {
      api.ReleaseStatus(status);
    } else {
      providers_.insert(providers_.begin(), "CUDAExecutionProvider");
      on_gpu_ = true;
    }
  }
  session_ = openSession(*runtime_, model, options.get());
  if (!on_gpu_) model_ = model;
  teardown.add(this);
  teardown.arm();
}

Session::~Session() {
  Teardown& teardown = Teardown::instance();
  // Out of the registry, nothing else reaches the twin.
  teardown.remove(this);
  teardown.release(session_, single_);
}

OrtSession* Session::single() const {
  std::scoped_lock lock(single_mutex_);
  if (!single_) {
    // Made by a run, which holds the runtime open (Teardown::Call).
    auto options = cpuOptions(*runtime_, /*shared_pool=*/false);
    single_ = openSession(*runtime_, model_, options.get());
  }
  return single_.get();
}

namespace {

template <typename CountFn, typename NameFn>
std::vector<std::string> sessionNames(const Runtime& rt, const OrtSession* session, CountFn count_fn,
                                      NameFn name_fn) {
  const Api& api = rt.api();
  std::size_t count = 0;
  rt.check(count_fn(session, &count));
  OrtAllocator* allocator = nullptr;
  rt.check(api.GetAllocatorWithDefaultOptions(&allocator));
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    rt.check(name_fn(session, i, allocator, &name));
    std::string copy(name ? name : "");
    rt.check(api.AllocatorFree(allocator, name));
    names.push_back(std::move(copy));
  }
  return names;
}

// The first name query brings the library's default allocator.
std::once_flag named;

}  // namespace

std::vector<std::string> Session::inputNames() const {
  Teardown& teardown = Teardown::instance();
  const Teardown::Call call(teardown);
  const Api& api = runtime_->api();
  auto names = sessionNames(*runtime_, session_.get(), api.SessionGetInputCount,
                            api.SessionGetInputName);
  std::call_once(named, [&] { teardown.arm(); });
  return names;
}

std::vector<std::string> Session::outputNames() const {
  Teardown& teardown = Teardown::instance();
  const Teardown::Call call(teardown);
  const Api& api = runtime_->api();
  auto names = sessionNames(*runtime_, session_.get(), api.SessionGetOutputCount,
                            api.SessionGetOutputName);
  std::call_once(named, [&] { teardown.arm(); });
  return names;
}

std::vector<Tensor> Session::run(const std::vector<std::pair<std::string, Tensor>>& inputs,
                                 const std::vector<std::string>& output_names) const {
  Teardown& teardown = Teardown::instance();
  const Teardown::Call call(teardown);
  const Api& api = runtime_->api();
  std::vector<OrtPtr<OrtValue>> input_values;
  std::vector<const OrtValue*> input_ptrs;
  std::vector<const char*> input_names;
  for (const auto& [name, tensor] : inputs) {
    const int type = elementTypeOf(tensor.dtype());
    OrtValue* value = nullptr;
    // The tensor wraps the caller's array; ONNX Runtime only reads it.
    runtime_->check(api.CreateTensorWithDataAsOrtValue(
        runtime_->cpuMemory(), const_cast<std::uint8_t*>(tensor.data()), tensor.nbytes(),
        tensor.shape().data(), tensor.shape().size(), type, &value));
    input_values.push_back(runtime_->own(value, api.ReleaseValue));
    input_ptrs.push_back(value);
    input_names.push_back(name.c_str());
  }
  std::vector<const char*> out_names;
  for (const auto& name : output_names) out_names.push_back(name.c_str());
  std::vector<OrtValue*> outputs(output_names.size(), nullptr);
  {
    // A session on the GPU leaves the CPUs' pool to the others; a pool of
    // one thread is the caller's alone already.
    std::optional<PoolShare::Turn> turn;
    OrtSession* session = session_.get();
    if (!on_gpu_ && runtime_->threads() > 1) {
      turn.emplace(runtime_->share());
      if (turn->width() == PoolShare::Width::Single) session = single();
    }
    runtime_->check(api.Run(session, nullptr, input_names.data(), input_ptrs.data(), input_ptrs.size(),
                            out_names.data(), out_names.size(), outputs.data()));
  }
  std::call_once(ran_, [&] { teardown.arm(); });
  // Every output is owned at once, so a failure below releases them all.
  // An output may outlive the session and be released at any time, even
  // after the close.
  std::vector<std::shared_ptr<OrtValue>> owned;
  owned.reserve(outputs.size());
  for (OrtValue* value : outputs) {
    owned.emplace_back(value, [rt = runtime_](OrtValue* v) {
      if (v) Teardown::instance().releaseValue(rt->api(), v);
    });
  }
  std::vector<Tensor> results;
  results.reserve(outputs.size());
  for (std::size_t i = 0; i < owned.size(); ++i) {
    OrtValue* value = owned[i].get();
    int is_tensor = 0;
    runtime_->check(api.IsTensor(value, &is_tensor));
    if (!is_tensor) throw std::runtime_error("network output " + output_names[i] + " is not a tensor");
    OrtTensorTypeAndShapeInfo* raw_info = nullptr;
    runtime_->check(api.GetTensorTypeAndShape(value, &raw_info));
    auto info = runtime_->own(raw_info, api.ReleaseTensorTypeAndShapeInfo);
    int type = 0;
    runtime_->check(api.GetTensorElementType(info.get(), &type));
    std::size_t rank = 0;
    runtime_->check(api.GetDimensionsCount(info.get(), &rank));
    std::vector<std::int64_t> shape(rank);
    runtime_->check(api.GetDimensions(info.get(), shape.data(), rank));
    void* data = nullptr;
    runtime_->check(api.GetTensorMutableData(value, &data));
    // The array shares the output's buffer; the OrtValue lives as long as it.
    results.emplace_back(dtypeOf(type), std::move(shape), std::shared_ptr<void>(owned[i], data),
                         data);
  }
  return results;
}

}  // namespace tavixsdk::tavixInfer::detail::ort
