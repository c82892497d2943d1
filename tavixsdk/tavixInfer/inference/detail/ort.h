#pragma once

// The kit's binding of ONNX Runtime's C API. The library is the official
// build that scripts/setup.sh fetches; the build copies it to
// PROJ_DIR()/lib/<arch>/libonnxruntime.so.1, and it is loaded from there by
// absolute path when the first session is made. Only the slots of the
// function table that the kit calls are declared, from their documented
// signatures.
//
// One environment per process (logging at severity 4, fatal only). The
// environment stays alive as long as any session (every Session co-owns the
// Runtime); the library stays loaded for the life of the process.
//
// Threads: the environment owns the one intra-op pool that every session
// shares (sessions have no pools of their own), sized by the kit setting
// "infer_threads": "auto" (the default) is the number of CPUs the loading
// thread may run on (its affinity mask, so `taskset` and cgroups count), a
// number asks for that many. The caller's thread is one of them, so a size
// of n starts n - 1 workers. The workers do not spin while they wait for
// work, and they are never given an affinity of their own: they inherit the
// loading thread's, so they stay on the CPUs the process was given (the
// runtime's default pool pins one worker onto every core of the machine).
// No inter-op pool: the kit's networks run their nodes in order.
//
// Runs share the pool as poolShare.h says: a run alone has every thread;
// one that starts beside another runs on its own thread alone, in the
// single-threaded twin of its session (made when first needed, with no
// threads of its own), and only so many runs are under way at once (the
// pool's threads and half as many again): the others wait for their turns in
// the order they came.
//
// Process exit: ONNX Runtime's own static objects are destroyed among the
// exit handlers, and sessions kept to the end (engines live as long as the
// process) would otherwise be released after them. So at exit, before the
// library's statics go, every live session is released, then every
// environment; from then on the runtime is closed: making a session or
// running one throws, and what is released later only lets go of its handle.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavixsdk/tavixInfer/inference/detail/poolShare.h"
#include "tavixsdk/utils/value.h"

namespace tavixsdk::tavixInfer::detail::ort {

// Opaque handles of the C API.
struct OrtStatus;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtTensorTypeAndShapeInfo;
struct OrtAllocator;
struct OrtRunOptions;
struct OrtCUDAProviderOptionsV2;
struct OrtThreadingOptions;

class Teardown;

/// The function table version asked for: the first that holds every slot
/// below (the CUDA V2 provider options came with it).
inline constexpr std::uint32_t kApiVersion = 11;

/// The slots of OrtApi the kit uses, copied out of the library's table.
/// Tests may replace an entry on a Runtime of their own to reach error
/// paths that the real library never takes here.
struct Api {
  const char* (*GetErrorMessage)(const OrtStatus*);                                  // 2
  OrtStatus* (*CreateEnv)(int level, const char* logid, OrtEnv** out);               // 3
  OrtStatus* (*CreateSessionFromArray)(const OrtEnv*, const void* data, std::size_t len,
                                       const OrtSessionOptions*, OrtSession** out);  // 8
  OrtStatus* (*Run)(OrtSession*, const OrtRunOptions*, const char* const* input_names,
                    const OrtValue* const* inputs, std::size_t input_count,
                    const char* const* output_names, std::size_t output_count,
                    OrtValue** outputs);                                              // 9
  OrtStatus* (*CreateSessionOptions)(OrtSessionOptions** out);                       // 10
  OrtStatus* (*DisableCpuMemArena)(OrtSessionOptions*);                              // 19
  OrtStatus* (*SetIntraOpNumThreads)(OrtSessionOptions*, int count);                 // 24
  OrtStatus* (*SetInterOpNumThreads)(OrtSessionOptions*, int count);                 // 25
  OrtStatus* (*SessionGetInputCount)(const OrtSession*, std::size_t* out);          // 30
  OrtStatus* (*SessionGetOutputCount)(const OrtSession*, std::size_t* out);         // 31
  OrtStatus* (*SessionGetInputName)(const OrtSession*, std::size_t index, OrtAllocator*,
                                    char** out);                                     // 36
  OrtStatus* (*SessionGetOutputName)(const OrtSession*, std::size_t index, OrtAllocator*,
                                     char** out);                                    // 37
  OrtStatus* (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo*, void* data,
                                               std::size_t bytes, const std::int64_t* shape,
                                               std::size_t rank, int element_type,
                                               OrtValue** out);                      // 49
  OrtStatus* (*IsTensor)(const OrtValue*, int* out);                                 // 50
  OrtStatus* (*GetTensorMutableData)(OrtValue*, void** out);                         // 51
  OrtStatus* (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo*, int* out);    // 60
  OrtStatus* (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo*, std::size_t* out);  // 61
  OrtStatus* (*GetDimensions)(const OrtTensorTypeAndShapeInfo*, std::int64_t* dims,
                              std::size_t count);                                    // 62
  OrtStatus* (*GetTensorTypeAndShape)(const OrtValue*, OrtTensorTypeAndShapeInfo** out);  // 65
  OrtStatus* (*CreateCpuMemoryInfo)(int allocator_type, int mem_type,
                                    OrtMemoryInfo** out);                            // 69
  OrtStatus* (*AllocatorFree)(OrtAllocator*, void* p);                               // 76
  OrtStatus* (*GetAllocatorWithDefaultOptions)(OrtAllocator** out);                  // 78
  void (*ReleaseEnv)(OrtEnv*);                                                       // 92
  void (*ReleaseStatus)(OrtStatus*);                                                 // 93
  void (*ReleaseMemoryInfo)(OrtMemoryInfo*);                                         // 94
  void (*ReleaseSession)(OrtSession*);                                               // 95
  void (*ReleaseValue)(OrtValue*);                                                   // 96
  void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo*);                 // 99
  void (*ReleaseSessionOptions)(OrtSessionOptions*);                                 // 100
  OrtStatus* (*CreateEnvWithGlobalThreadPools)(int level, const char* logid,
                                               const OrtThreadingOptions*,
                                               OrtEnv** out);                        // 119
  OrtStatus* (*DisablePerSessionThreads)(OrtSessionOptions*);                        // 120
  OrtStatus* (*CreateThreadingOptions)(OrtThreadingOptions** out);                   // 121
  void (*ReleaseThreadingOptions)(OrtThreadingOptions*);                             // 122
  OrtStatus* (*AddSessionConfigEntry)(OrtSessionOptions*, const char* key,
                                      const char* value);                            // 130
  OrtStatus* (*SetGlobalIntraOpNumThreads)(OrtThreadingOptions*, int count);         // 147
  OrtStatus* (*SetGlobalInterOpNumThreads)(OrtThreadingOptions*, int count);         // 148
  OrtStatus* (*SetGlobalSpinControl)(OrtThreadingOptions*, int allow_spinning);      // 149
  OrtStatus* (*SessionOptionsAppendExecutionProvider_CUDA_V2)(
      OrtSessionOptions*, const OrtCUDAProviderOptionsV2*);                          // 204
  OrtStatus* (*CreateCUDAProviderOptions)(OrtCUDAProviderOptionsV2** out);           // 205
  void (*ReleaseCUDAProviderOptions)(OrtCUDAProviderOptionsV2*);                     // 208
};

/// ONNX tensor element types (TensorProto.DataType).
enum ElementType : int {
  kFloat = 1,
  kUInt8 = 2,
  kInt8 = 3,
  kUInt16 = 4,
  kInt16 = 5,
  kInt32 = 6,
  kInt64 = 7,
  kBool = 9,
  kFloat16 = 10,
  kDouble = 11,
  kUInt32 = 12,
  kUInt64 = 13,
};

/// Owner of one handle of the C API; the deleter calls the table's release
/// function for its type.
template <typename T>
struct Releaser {
  void (*release)(T*) = nullptr;
  void operator()(T* p) const noexcept {
    if (p && release) release(p);
  }
};
template <typename T>
using OrtPtr = std::unique_ptr<T, Releaser<T>>;

/// Where the kit keeps the library: PROJ_DIR()/lib/<arch>/libonnxruntime.so.1.
std::filesystem::path libraryPath();

/// The number of CPUs the calling thread may run on (at least 1).
int allowedCpuCount();

/// The size of the shared intra-op pool the kit setting "infer_threads"
/// asks for (threadsSetting; "auto" when unset).
/// \throws std::invalid_argument "infer_threads must be auto or a number of
/// threads from 1 to 256, not '<text>'".
int inferThreadsSetting();
inline constexpr int kMaxInferThreads = 256;  // kMaxThreadsSetting

/// The loaded library and the process's environment.
class Runtime {
 public:
  /// Loads the library at `path` and creates an environment whose shared
  /// pool has `threads` threads (the caller's included; see above).
  /// \throws std::runtime_error naming the path and scripts/setup.sh when the
  /// file is missing or cannot be loaded, or offers no table of kApiVersion.
  Runtime(const std::filesystem::path& path, int threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  const Api& api() const { return api_; }
  Api& api() { return api_; }
  /// Null once the runtime is closed (process exit).
  OrtEnv* env() const { return env_.get(); }
  const OrtMemoryInfo* cpuMemory() const { return cpu_memory_.get(); }
  /// The library's version text ("1.30.0").
  std::string version() const;
  /// The size of the shared intra-op pool.
  int threads() const { return threads_; }
  /// Who of the runs under way has the pool.
  PoolShare& share() { return share_; }

  /// Throws std::runtime_error with the status's message, releasing it; does
  /// nothing for a null status.
  void check(OrtStatus* status) const;
  /// Takes ownership of a handle just made.
  template <typename T>
  OrtPtr<T> own(T* p, void (*release)(T*)) const {
    return OrtPtr<T>(p, Releaser<T>{release});
  }

 private:
  friend class Teardown;
  // The library is never unloaded: its own static state (thread pools,
  // provider registries) is torn down by the loader at process exit, and
  // unloading it earlier, during static destruction, is not safe.
  void* library_ = nullptr;
  const char* (*version_)() = nullptr;
  Api api_{};
  OrtPtr<OrtEnv> env_;
  OrtPtr<OrtMemoryInfo> cpu_memory_;
  int threads_ = 1;
  PoolShare share_;
};

/// The process's runtime, loaded on first use from libraryPath() with the
/// pool size of inferThreadsSetting(). A failed load is tried again on the
/// next call.
/// \throws std::runtime_error once the process is exiting (see Runtime);
/// the setting's std::invalid_argument.
std::shared_ptr<Runtime> runtime();

/// A tensor handed to or returned from a session. Float16 data are raw
/// IEEE 754 half bits.
using Tensor = utils::NDArray;

class Session {
 public:
  /// A session on a serialised model held in memory, running on the
  /// runtime's shared pool. With `use_gpu` the CUDA provider is appended
  /// first; when the runtime refuses it, the session runs on the CPU alone.
  /// \throws std::runtime_error with ONNX Runtime's message for a model it
  /// cannot load, or once the runtime is closed.
  Session(std::shared_ptr<Runtime> runtime, std::string_view model, bool use_gpu);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  /// The execution providers the session uses, in priority order.
  const std::vector<std::string>& providers() const { return providers_; }
  /// The model's input and output names in order.
  std::vector<std::string> inputNames() const;
  std::vector<std::string> outputNames() const;

  /// One run: the named inputs, the outputs asked for in that order, each
  /// in the network's own element type. Thread-safe: a run beside others runs
  /// on its own thread alone (see above; a session on the GPU is left to
  /// its provider).
  /// \throws std::runtime_error with ONNX Runtime's message (an unknown
  /// input name, a wrong shape or type); std::invalid_argument for an input
  /// of an element type the kit does not pass; std::runtime_error once the
  /// runtime is closed (likewise the name queries).
  std::vector<Tensor> run(const std::vector<std::pair<std::string, Tensor>>& inputs,
                          const std::vector<std::string>& output_names) const;

  const std::shared_ptr<Runtime>& runtime() const { return runtime_; }
  OrtSession* handle() const { return session_.get(); }

 private:
  friend class Teardown;
  // The single-threaded twin, made on the first run that shares the pool.
  OrtSession* single() const;

  std::shared_ptr<Runtime> runtime_;  // declared first: outlives the session
  OrtPtr<OrtSession> session_;        // null once the runtime is closed
  std::vector<std::string> providers_;
  bool on_gpu_ = false;
  std::string model_;                   // for the twin; empty on the GPU
  mutable std::mutex single_mutex_;
  mutable OrtPtr<OrtSession> single_;  // guarded by single_mutex_; null once closed
  mutable std::once_flag ran_;         // the first run may bring statics of the library
};

/// A tensor's element type as ONNX names it.
int elementTypeOf(utils::DType dtype);

}  // namespace tavixsdk::tavixInfer::detail::ort
