// What a frame's inference costs with the shipped (trained) networks against
// the analytic reference networks, and each against ONNX Runtime itself.
// One sensor type's stores (Orvo), one frame of the kit's rendered press
// (its deepest press against its first rest frame), inputs made once.
//
//   Split_TrainedVsAnalytic     a split frame at 240 x 144 (inferDiff,
//                               inferDepth, inferMarker) through the kit's
//                               ONNX engine, trained and analytic networks
//                               alternated, same engine settings
//   AllInOne_TrainedVsAnalytic  inferAllInOne at 160 x 96, likewise
//   Split_BareTrainedVsAnalytic the two split sets through bare ONNX Runtime
//                               (the networks' own ratio, no engine)
//   Split_<set>_KitVsBare       one set through the kit's engine against the
//                               same networks in sessions of ONNX Runtime's
//                               C API made here with its best settings for
//                               the cores the process may use (every graph
//                               optimisation, one intra-op thread per core,
//                               no spinning), inputs converted beforehand
//
// Each pair alternates in one loop (bench/paired.h): "ratio" is wall time,
// "cpu_ratio" process CPU time, first over second. Five repetitions give
// the spread (the _stddev and _cv rows). Where the analytic stores are not
// built beside the trained ones, both names are the shipped stores and
// "same_stores" says so. TAVIX_BENCH_TRAINED_STORES and
// TAVIX_BENCH_ANALYTIC_STORES name other store directories.
//
// The process is pinned to one core (TAVIX_BENCH_ALL_CORES=1 leaves it
// free). The kit's sessions keep ONNX Runtime's default thread pool, whose
// workers place themselves on every core and spin for a while after a run:
// some of that CPU lands on whichever side runs next.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench/paired.h"
#include "bench/pinning.h"
#include "tavixsdk/settings.h"
#include "tavixsdk/tavixInfer/inference/inference.h"
#include "tavixsdk/tavixInterface/graph/dataProcessor.h"
#include "tavixsdk/utils/encryptDB.h"
#include "tools/synth/pressScene.h"

namespace {

namespace fs = std::filesystem;
using namespace tavixsdk;
using namespace tavixsdk::tavixInfer;

const bool pinned = tavixsdk::bench::pinToOneCore();

fs::path storeDir(const char* variable, const fs::path& fallback) {
  const char* set = std::getenv(variable);
  return set && *set ? fs::path(set) : fallback;
}

const fs::path& trainedDir() {
  static const fs::path dir = storeDir("TAVIX_BENCH_TRAINED_STORES", PROJ_DIR() / "tavixInterface" / "guiConfig");
  return dir;
}

const fs::path& analyticDir() {
  static const fs::path dir = [] {
    // Where the build writes the analytic stores beside the shipped ones.
    const fs::path beside = PROJ_DIR() / "tavixInterface" / "analytic";
    return storeDir("TAVIX_BENCH_ANALYTIC_STORES", fs::exists(beside / "orvo.edb") ? beside : trainedDir());
  }();
  return dir;
}

std::shared_ptr<utils::EncryptDB> store(const fs::path& dir) {
  return std::make_shared<utils::EncryptDB>(false, (dir / "orvo.edb").string(), kitSetting("store_password"));
}

// The kit's engine on a store, with the settings the sensor's factory
// gives it (no GPU here).
std::shared_ptr<OnnxInfer> engine(const fs::path& dir, const std::string& size) {
  static std::map<std::string, std::shared_ptr<OnnxInfer>> engines;
  auto& e = engines[dir.string() + size];
  if (!e) e = OnnxInfer::make(store(dir), size, false);
  return e;
}

// The press's deepest frame against its first, as the graph prepares them.
struct Frame {
  cv::Mat image, reference, enhanced, mask, ref_mask;
  Frame(cv::Size size, const InferBase& prep) {
    image = tavixInterface::convertUint8ToInfer(synth::render(synth::kPeakPressFrame), size);
    reference = tavixInterface::convertUint8ToInfer(synth::render(0), size);
    const cv::Mat free = tavixInterface::convertMarkerFree(prep, image);
    const cv::Mat ref_free = tavixInterface::convertMarkerFree(prep, reference);
    enhanced = tavixInterface::convertObjectEnhance(free, ref_free);
    mask = tavixInterface::convertMarkerEnhance(image, free, -0.025f);
    ref_mask = tavixInterface::convertMarkerEnhance(reference, ref_free, -0.025f);
  }
};

const Frame& splitFrame() {
  static const Frame f({144, 240}, *engine(analyticDir(), "240x144"));
  return f;
}

// ---- bare ONNX Runtime ---------------------------------------------------------
//
// The library through its own C API: OrtGetApiBase and the function table,
// slots by their index in the version the setup script installs.

struct OrtApiTable {
  const void* const* slot = nullptr;
  template <class F>
  F at(int i) const {
    return reinterpret_cast<F>(const_cast<void*>(slot[i]));
  }
};

using Status = void*;

class BareOrt {
 public:
  static BareOrt& get() {
    static BareOrt ort;
    return ort;
  }

  void check(Status s) const {
    if (!s) return;
    const std::string message = api_.at<const char* (*)(Status)>(2)(s);
    api_.at<void (*)(Status)>(93)(s);
    throw std::runtime_error("ONNX Runtime: " + message);
  }

  // A session with the runtime's best settings for the cores this process
  // may use.
  void* session(const std::string& model) const {
    void* options = nullptr;
    check(api_.at<Status (*)(void**)>(10)(&options));
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    const int cores = std::max(1, CPU_COUNT(&allowed));
    check(api_.at<Status (*)(void*, int)>(23)(options, 99));     // SetSessionGraphOptimizationLevel: all
    check(api_.at<Status (*)(void*, int)>(24)(options, cores));  // SetIntraOpNumThreads
    check(api_.at<Status (*)(void*, int)>(25)(options, 1));      // SetInterOpNumThreads
    check(api_.at<Status (*)(void*, const char*, const char*)>(130)(options, "session.intra_op.allow_spinning",
                                                                     "0"));
    void* session = nullptr;
    const Status s =
        api_.at<Status (*)(void*, const void*, std::size_t, void*, void**)>(8)(env_, model.data(), model.size(),
                                                                              options, &session);
    api_.at<void (*)(void*)>(100)(options);
    check(s);
    return session;
  }

  void* tensor(std::vector<std::uint16_t>& half, const std::vector<std::int64_t>& shape) const {
    void* value = nullptr;
    check(api_.at<Status (*)(void*, void*, std::size_t, const std::int64_t*, std::size_t, int, void**)>(49)(
        memory_, half.data(), half.size() * 2, shape.data(), shape.size(), 10, &value));
    return value;
  }

  void run(void* session, const std::vector<const char*>& in_names, const std::vector<void*>& in,
           const std::vector<const char*>& out_names) const {
    std::vector<void*> out(out_names.size(), nullptr);
    check(api_.at<Status (*)(void*, void*, const char* const*, void* const*, std::size_t, const char* const*,
                             std::size_t, void**)>(9)(session, nullptr, in_names.data(), in.data(), in.size(),
                                                      out_names.data(), out_names.size(), out.data()));
    for (void* v : out) api_.at<void (*)(void*)>(96)(v);
  }

 private:
  BareOrt() {
    const fs::path library = LIB_DIR() / "libonnxruntime.so.1";
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw std::runtime_error(std::string("cannot load ") + library.string() + ": " + dlerror());
    struct Base {
      const void* (*GetApi)(std::uint32_t);
      const char* (*GetVersionString)();
    };
    auto base = reinterpret_cast<const Base* (*)()>(dlsym(handle, "OrtGetApiBase"));
    if (!base) throw std::runtime_error("no OrtGetApiBase in " + library.string());
    // The slot numbers below are those of this version's table.
    if (std::strcmp(base()->GetVersionString(), "1.30.0") != 0) {
      throw std::runtime_error(std::string("the slots are those of ONNX Runtime 1.30.0, not ") +
                               base()->GetVersionString());
    }
    api_.slot = static_cast<const void* const*>(base()->GetApi(11));
    check(api_.at<Status (*)(int, const char*, void**)>(3)(3, "bare", &env_));
    check(api_.at<Status (*)(int, int, void**)>(69)(1, 0, &memory_));
  }
  OrtApiTable api_;
  void* env_ = nullptr;     // kept for the process: the library outlives every benchmark
  void* memory_ = nullptr;
};

std::vector<std::uint16_t> halfNchw(const cv::Mat& hwc) {
  std::vector<cv::Mat> planes;
  cv::split(hwc, planes);
  std::vector<std::uint16_t> out;
  for (const cv::Mat& p : planes) {
    cv::Mat h;
    p.convertTo(h, CV_16F);
    const auto* begin = reinterpret_cast<const std::uint16_t*>(h.data);
    out.insert(out.end(), begin, begin + h.total());
  }
  return out;
}

// One network as a bare session with its inputs made once.
class BareNet {
 public:
  BareNet(const utils::EncryptDB& db, const std::string& key, std::vector<std::pair<std::string, cv::Mat>> inputs,
          std::vector<std::string> outputs)
      : out_(std::move(outputs)) {
    BareOrt& ort = BareOrt::get();
    session_ = ort.session(entryBytes(db, key));
    for (auto& [name, mat] : inputs) {
      names_.push_back(name);
      data_.push_back(halfNchw(mat));
    }
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const cv::Mat& m = inputs[i].second;
      values_.push_back(ort.tensor(data_[i], {1, m.channels(), m.rows, m.cols}));
    }
  }
  void operator()() const {
    std::vector<const char*> in, out;
    for (const auto& n : names_) in.push_back(n.c_str());
    for (const auto& n : out_) out.push_back(n.c_str());
    BareOrt::get().run(session_, in, values_, out);
  }

 private:
  void* session_ = nullptr;  // kept for the process, as the kit's engines are
  std::vector<std::string> names_, out_;
  std::vector<std::vector<std::uint16_t>> data_;  // the tensors' memory
  std::vector<void*> values_;
};

struct BareSplit {
  BareNet diff, depth, flow;
  explicit BareSplit(const fs::path& dir)
      : diff(*store(dir), "diff-240x144.onnx", {{"image", splitFrame().image}}, {"image_plain"}),
        depth(*store(dir), "depth-240x144.onnx", {{"image_diff", splitFrame().enhanced}}, {"image_depth"}),
        flow(*store(dir), "flow-240x144.onnx", {{"image_ref", splitFrame().ref_mask}, {"image_deform", splitFrame().mask}},
             {"flow"}) {}
  void operator()() const {
    diff();
    depth();
    flow();
  }
};

const BareSplit& bareSplit(const fs::path& dir) {
  static std::map<std::string, std::unique_ptr<BareSplit>> sets;
  auto& s = sets[dir.string()];
  if (!s) s = std::make_unique<BareSplit>(dir);
  return *s;
}

// ---- the frames -------------------------------------------------------------------

void kitSplit(const OnnxInfer& e) {
  const Frame& f = splitFrame();
  cv::Mat free = e.inferDiff(f.image);
  cv::Mat depth = e.inferDepth(f.enhanced);
  cv::Mat flow = e.inferMarker(f.mask, f.ref_mask);
  benchmark::DoNotOptimize(free.data);
  benchmark::DoNotOptimize(depth.data);
  benchmark::DoNotOptimize(flow.data);
}

void report(benchmark::State& state) {
  state.counters["pinned"] = tavixsdk::bench::pinnedCounter(pinned);
  state.counters["same_stores"] = fs::equivalent(trainedDir(), analyticDir()) ? 1 : 0;
}

void Split_TrainedVsAnalytic(benchmark::State& state) {
  auto trained = engine(trainedDir(), "240x144");
  auto analytic = engine(analyticDir(), "240x144");
  tavixsdk::bench::alternate(state, "trained", [&] { kitSplit(*trained); }, "analytic", [&] { kitSplit(*analytic); });
  report(state);
}
BENCHMARK(Split_TrainedVsAnalytic)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3)->Repetitions(5);

void AllInOne_TrainedVsAnalytic(benchmark::State& state) {
  auto trained = engine(trainedDir(), "160x96");
  auto analytic = engine(analyticDir(), "160x96");
  // The combined network's own marker-free output prepares its frame.
  static const Frame f({96, 160}, *analytic);
  auto once = [&](const OnnxInfer& e) {
    AllInOneResult r = e.inferAllInOne(f.image, f.reference, f.ref_mask);
    benchmark::DoNotOptimize(r.flow.data);
  };
  tavixsdk::bench::alternate(state, "trained", [&] { once(*trained); }, "analytic", [&] { once(*analytic); });
  report(state);
}
BENCHMARK(AllInOne_TrainedVsAnalytic)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3)->Repetitions(5);

void Split_BareTrainedVsAnalytic(benchmark::State& state) {
  const BareSplit& trained = bareSplit(trainedDir());
  const BareSplit& analytic = bareSplit(analyticDir());
  tavixsdk::bench::alternate(state, "trained", [&] { trained(); }, "analytic", [&] { analytic(); });
  report(state);
}
BENCHMARK(Split_BareTrainedVsAnalytic)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3)->Repetitions(5);

void Split_Trained_KitVsBare(benchmark::State& state) {
  auto kit = engine(trainedDir(), "240x144");
  const BareSplit& bare = bareSplit(trainedDir());
  tavixsdk::bench::alternate(state, "kit", [&] { kitSplit(*kit); }, "bare", [&] { bare(); });
  report(state);
}
BENCHMARK(Split_Trained_KitVsBare)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3)->Repetitions(5);

void Split_Analytic_KitVsBare(benchmark::State& state) {
  auto kit = engine(analyticDir(), "240x144");
  const BareSplit& bare = bareSplit(analyticDir());
  tavixsdk::bench::alternate(state, "kit", [&] { kitSplit(*kit); }, "bare", [&] { bare(); });
  report(state);
}
BENCHMARK(Split_Analytic_KitVsBare)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3)->Repetitions(5);

}  // namespace
