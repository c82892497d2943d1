#include "tavixsdk/tavixInfer/inference/inference.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <vector>

#include "tavixsdk/settings.h"
#include "tavixsdk/tavixInfer/inference/detail/factory.h"
#include "tavixsdk/tavixInfer/inference/detail/layout.h"
#include "tavixsdk/tavixInfer/inference/detail/ort.h"
#include "tavixsdk/tavixInterface/configManager.h"
#include "tavixsdk/utils/console.h"
#include "tavixsdk/utils/encrypt.h"
#include "tavixsdk/utils/fd.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/pickle.h"
#include "tavixsdk/utils/pyrepr.h"
#include "tavixsdk/utils/text.h"
#include "tavixsdk/utils/thread.h"

namespace tavixsdk::tavixInfer {

namespace fs = std::filesystem;
using utils::Value;

// ---------------------------------------------------------------- sessions

InferenceSession::InferenceSession(std::shared_ptr<detail::ort::Session> session)
    : session_(std::move(session)) {}

InferenceSession::~InferenceSession() = default;

const std::vector<std::string>& InferenceSession::get_providers() const {
  return session_->providers();
}

std::vector<std::string> InferenceSession::inputNames() const { return session_->inputNames(); }

std::vector<std::string> InferenceSession::outputNames() const { return session_->outputNames(); }

std::vector<utils::NDArray> InferenceSession::run(
    const std::vector<std::string>& output_names,
    const std::vector<std::pair<std::string, utils::NDArray>>& inputs) const {
  return session_->run(inputs, output_names);
}

// ---------------------------------------------------------------- loaders

namespace {

SessionPtr openSession(std::string_view model, bool use_gpu) {
  return std::make_shared<InferenceSession>(
      std::make_shared<detail::ort::Session>(detail::ort::runtime(), model, use_gpu));
}

// The model bytes in a file of the system's temporary directory: created
// exclusively, readable by the owner only, removed on every path.
class TempModelFile {
 public:
  explicit TempModelFile(const std::string& bytes) {
    std::string name = (fs::temp_directory_path() / "tavix-rknn-XXXXXX").string();
    fd_ = utils::UniqueFd(::mkstemp(name.data()));
    if (fd_.get() < 0) throw utils::OSError(errno, name);
    path_ = name;
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const ssize_t put = ::write(fd_.get(), rest.data(), rest.size());
      if (put < 0) {
        if (errno == EINTR) continue;
        throw utils::OSError(errno, path_);
      }
      rest.remove_prefix(static_cast<std::size_t>(put));
    }
  }
  ~TempModelFile() {
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempModelFile(const TempModelFile&) = delete;
  TempModelFile& operator=(const TempModelFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  utils::UniqueFd fd_;
  std::string path_;
};

}  // namespace

SessionPtr load_to_onnx(const utils::EncryptDB& edb, const std::string& key, bool use_gpu) {
  return openSession(entryBytes(edb, key), use_gpu);
}

SessionPtr load_onnx(const std::string& path, bool use_gpu) {
  return openSession(utils::readFileBytes(path, utils::kMaxDataFileBytes), use_gpu);
}

std::unique_ptr<RKNN> load_to_rknn(const utils::EncryptDB& edb, const std::string& key,
                                   const std::string& target) {
  const std::string& bytes = entryBytes(edb, key);
  std::unique_ptr<RKNN> model = makeRknnRuntime();
  TempModelFile file(bytes);
  // A model that did not load or initialise fails here, not at the first
  // frame.
  if (const int status = model->load_rknn(file.path()); status != 0) {
    throw std::runtime_error("load_rknn failed with status " + std::to_string(status));
  }
  if (const int status = model->init_runtime(target); status != 0) {
    throw std::runtime_error("init_runtime failed with status " + std::to_string(status) +
                             " for target " + target);
  }
  return model;
}

// ---------------------------------------------------------------- engine keys

EngineKwargs::EngineKwargs(const Kwargs& kwargs) : kwargs_(kwargs) {
  // Names in sorted order, so the identity does not depend on the order the
  // settings were given in.
  std::vector<const Kwargs::Entry*> entries;
  for (const auto& entry : kwargs_) {
    entry.second.hash();  // refuses lists, dicts, sets and arrays
    entries.push_back(&entry);
  }
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
    return a->first.asStr() < b->first.asStr();
  });
  std::vector<Value> pairs;
  for (const auto* e : entries) pairs.push_back(Value::tuple({e->first, e->second}));
  identity_ = utils::pickle::dumps(Value::tuple(std::move(pairs)));
}

namespace {

[[noreturn]] void notImplemented(const char* what) {
  throw std::logic_error(std::string(what) + " not implemented");
}

cv::Mat zerosHalf(const cv::Mat& like) { return cv::Mat::zeros(like.rows, like.cols, CV_16FC1); }

}  // namespace

int threadsSetting(const std::string& key, const std::string& when_unset) {
  std::string text;
  try {
    text = kitSetting(key);
  } catch (const std::out_of_range&) {
    text = when_unset;
  }
  if (text == "auto") return utils::allowedCpuCount();
  int threads = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, threads);
  if (error != std::errc() || stop != end || threads < 1 || threads > kMaxThreadsSetting) {
    throw std::invalid_argument(key + " must be auto or a number of threads from 1 to " +
                                std::to_string(kMaxThreadsSetting) + ", not " + utils::strRepr(text));
  }
  return threads;
}

const std::string& entryBytes(const utils::EncryptDB& edb, const std::string& key) {
  const Value* entry = edb.data().find(Value(key));
  if (!entry) throw std::out_of_range(key + " not found");
  if (!entry->isBytes()) {
    throw std::invalid_argument(key + " holds " + entry->typeName() + ", not a serialised model");
  }
  return entry->asBytes();
}

void refuseRepeated(const char* cls, const Kwargs& kwargs,
                    std::initializer_list<std::pair<const char*, bool>> arguments) {
  for (const auto& [name, by_keyword] : arguments) {
    if (kwargs.contains(Value(name))) {
      throw std::invalid_argument(std::string(cls) + "() got multiple values for " +
                                  (by_keyword ? "keyword argument '" : "argument '") + name + "'");
    }
  }
}

std::vector<std::string> modelPaths(const Value& models) {
  if (!models.isTuple() && !models.isList()) {
    throw std::invalid_argument("models must be a sequence of network paths, not " + models.typeName());
  }
  std::vector<std::string> paths;
  for (const auto& item : models.items()) paths.push_back(utils::pyStr(item));
  return paths;
}

namespace {

std::mutex& torchMutex() {
  static std::mutex m;
  return m;
}

TorchEngineMaker& torchMaker() {
  static TorchEngineMaker maker;  // guarded by torchMutex()
  return maker;
}

}  // namespace

void registerTorchEngine(TorchEngineMaker make) {
  std::scoped_lock lock(torchMutex());
  torchMaker() = std::move(make);
}

namespace detail {

TorchEngineMaker torchEngine() {
  {
    std::scoped_lock lock(torchMutex());
    if (torchMaker()) return torchMaker();
  }
  return loadTorchEngine(LIB_DIR() / "libtavixsdk_torch.so");
}

TorchEngineMaker loadTorchEngine(const fs::path& library) {
  // LibTorch comes in only now, with the library that links it; the kit's
  // own libraries it needs are the ones this process has loaded already.
  const std::string where = "the PyTorch engine cannot be loaded from " + library.string() + ": ";
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* reason = dlerror();
    throw std::runtime_error(where + (reason ? reason : "unknown error"));
  }
  // Kept loaded for the life of the process: its engines live as long.
  auto* registration = reinterpret_cast<void (*)()>(dlsym(handle, "tavix_register_torch"));
  if (!registration) throw std::runtime_error(where + "it has no tavix_register_torch");
  registration();
  std::scoped_lock lock(torchMutex());
  if (!torchMaker()) throw std::runtime_error(where + "its registration entered no engine");
  return torchMaker();
}

}  // namespace detail

// ---------------------------------------------------------------- interface

InferBase::~InferBase() = default;

cv::Mat InferBase::inferDepth(const cv::Mat&) const { notImplemented("inferDepth"); }
cv::Mat InferBase::inferDiff(const cv::Mat&) const { notImplemented("inferDiff"); }
cv::Mat InferBase::inferMarker(const cv::Mat&, const cv::Mat&) const { notImplemented("inferMarker"); }
AllInOneResult InferBase::inferAllInOne(const cv::Mat&, const cv::Mat&, const cv::Mat&) const {
  notImplemented("inferAllInOne");
}

// ---------------------------------------------------------------- ONNX Runtime engine

namespace {

// The store entries an ONNX engine of this size runs: for each network the
// first entry in store order whose key holds "<network>-<size>" and "onnx";
// the combined network alone at 160x96, else depth, marker-free and flow.
struct OnnxEntries {
  std::optional<std::string> depth, diff, flow, multi;

  OnnxEntries(const utils::EncryptDB& edb, const std::string& size) {
    const std::vector<std::string> keys = edb.keys();
    auto choose = [&](const std::string& prefix) -> std::optional<std::string> {
      const std::string wanted = prefix + size;
      for (const auto& key : keys) {
        if (key.find(wanted) != std::string::npos && key.find("onnx") != std::string::npos) {
          return key;
        }
      }
      return std::nullopt;
    };
    if (size == "160x96") {
      multi = choose("multi-");
    } else {
      depth = choose("depth-");
      diff = choose("diff-");
      flow = choose("flow-");
    }
  }
  std::vector<std::string> present() const {
    std::vector<std::string> out;
    for (const auto* e : {&depth, &diff, &flow, &multi}) {
      if (*e) out.push_back(**e);
    }
    return out;
  }
};

// What makes two engines of a kind the same: the networks they run (the
// bytes of the store entries chosen; network files named by "models" are
// keyed by their paths among the keyword settings), the size, the runtime
// option (the GPU flag, the NPU target) and the keyword settings. Not the
// store object: a sensor opened again reads its store again, into a new
// object, and must find its engine. The runtime's pool size is the
// process's (see detail/ort.h), the same for every engine.
struct EngineKey {
  std::vector<std::pair<std::string, std::string>> networks;  // entry name, bytes
  std::string size;
  std::string option;
  EngineKwargs kwargs;

  EngineKey(const utils::EncryptDB* edb, const std::vector<std::string>& entries, std::string size,
            std::string option, const Kwargs& kwargs)
      : size(std::move(size)), option(std::move(option)), kwargs(kwargs) {
    if (!edb || kwargs.contains(Value("models"))) return;
    for (const auto& name : entries) networks.emplace_back(name, entryBytes(*edb, name));
  }
  friend bool operator<(const EngineKey& a, const EngineKey& b) {
    return std::tie(a.size, a.option, a.kwargs, a.networks) <
           std::tie(b.size, b.option, b.kwargs, b.networks);
  }
};

// The engines of one kind, kept for the life of the process, one per key.
// The lock is held while an engine is built, so two threads opening the
// same sensor share it. A failed construction keeps nothing.
template <typename Engine>
class EngineTable {
 public:
  static EngineTable& instance() {
    static EngineTable table;
    return table;
  }
  template <typename... Args>
  std::shared_ptr<Engine> get(EngineKey key, Args&&... args) {
    return getOrMake(std::move(key), [&](const EngineKwargs& kwargs) {
      return std::make_shared<Engine>(std::forward<Args>(args)..., kwargs);
    });
  }
  // The engine of `key`, or the one `make(kwargs)` builds for it.
  template <typename Make>
  std::shared_ptr<Engine> getOrMake(EngineKey key, Make&& make) {
    std::scoped_lock lock(mutex_);
    if (auto it = engines_.find(key); it != engines_.end()) return it->second;
    std::shared_ptr<Engine> engine = make(key.kwargs);
    engines_.emplace(std::move(key), engine);
    return engine;
  }
  std::size_t size() {
    std::scoped_lock lock(mutex_);
    return engines_.size();
  }

 private:
  std::mutex mutex_;
  std::map<EngineKey, std::shared_ptr<Engine>> engines_;
};

// The names the engine feeds each network and asks it for (fixed: none is
// read from the session).
struct NetworkNames {
  const char* network;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};
const NetworkNames kDepthNames{"depth", {"image_diff"}, {"image_depth"}};
const NetworkNames kDiffNames{"marker-free", {"image"}, {"image_plain"}};
const NetworkNames kFlowNames{"flow", {"image_ref", "image_deform"}, {"flow"}};
const NetworkNames kMultiNames{"combined",
                               {"image", "img_ref", "img_ref_binary"},
                               {"img_marker_free", "img_obj_enhance", "img_deform_binary", "img_depth", "flow"}};

std::string quotedList(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "\"" : ", \"") + n + "\"";
  return out.empty() ? "nothing" : out;
}

// Refuses a session that is not the network the engine takes it for, when
// it opens: a store whose entries were swapped (and sealed again) would
// otherwise run, and fail at the first frame with ONNX Runtime's bare
// "Invalid input name".
const SessionPtr& requireNetwork(const SessionPtr& session, const NetworkNames& want, const std::string& where) {
  const std::vector<std::string> inputs = session->inputNames();
  const std::vector<std::string> outputs = session->outputNames();
  const auto has = [](const std::vector<std::string>& names, const std::string& n) {
    return std::find(names.begin(), names.end(), n) != names.end();
  };
  const bool fits =
      inputs.size() == want.inputs.size() &&
      std::all_of(want.inputs.begin(), want.inputs.end(), [&](const auto& n) { return has(inputs, n); }) &&
      std::all_of(want.outputs.begin(), want.outputs.end(), [&](const auto& n) { return has(outputs, n); });
  if (!fits) {
    throw std::runtime_error(where + " holds no " + want.network + " network: it takes " + quotedList(inputs) +
                             " and gives " + quotedList(outputs) + ", where the " + want.network +
                             " network takes " + quotedList(want.inputs) + " and gives " +
                             quotedList(want.outputs));
  }
  return session;
}

// The network of `want` in the store entry `key`.
SessionPtr storeNetwork(const utils::EncryptDB& edb, const std::string& key, bool use_gpu,
                        const NetworkNames& want) {
  const std::string store = edb.path().empty() ? "a model store read from no file" : "the model store " + edb.path();
  return requireNetwork(load_to_onnx(edb, key, use_gpu), want, "The entry \"" + key + "\" of " + store);
}

// The first store entry whose key holds the size text and "rknn".
std::optional<std::string> rknnEntry(const utils::EncryptDB& edb, const std::string& size) {
  for (const auto& key : edb.keys()) {
    if (key.find(size) != std::string::npos && key.find("rknn") != std::string::npos) return key;
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<OnnxInfer> OnnxInfer::make(std::shared_ptr<utils::EncryptDB> edb,
                                           std::string infer_size_str, bool use_gpu,
                                           const Kwargs& kwargs) {
  refuseRepeated("OnnxInfer", kwargs, {{"edb", false}, {"infer_size_str", false}, {"use_gpu", true}});
  EngineKey key(edb.get(), edb ? OnnxEntries(*edb, infer_size_str).present() : std::vector<std::string>{},
                infer_size_str, use_gpu ? "gpu" : "cpu", kwargs);
  return EngineTable<OnnxInfer>::instance().get(std::move(key), std::move(edb),
                                                std::move(infer_size_str), use_gpu);
}

std::size_t detail::onnxEngineCount() { return EngineTable<OnnxInfer>::instance().size(); }
std::size_t detail::torchEngineCount() { return EngineTable<InferBase>::instance().size(); }

OnnxInfer::OnnxInfer(std::shared_ptr<utils::EncryptDB> edb, std::string infer_size_str,
                     bool use_gpu, const EngineKwargs& kwargs) {
  const std::string missing = "No " + infer_size_str + " model found in edb or kwargs.";
  SessionPtr reporting;
  if (const Value* models = kwargs.values().find(Value("models"))) {
    const std::vector<std::string> paths = modelPaths(*models);
    // Network files ask for the GPU first whatever use_gpu says.
    std::tie(depth_model_, diff_model_, flow_model_) =
        load_models(paths, [](const std::string& path) { return load_onnx(path); });
    if (!depth_model_ || !diff_model_ || !flow_model_) throw std::runtime_error(missing);
    // Each is the first file whose path holds its word (load_models).
    const auto fileOf = [&](const char* word) {
      return "The network file " + *std::find_if(paths.begin(), paths.end(), [&](const std::string& p) {
        return p.find(word) != std::string::npos;
      });
    };
    requireNetwork(depth_model_, kDepthNames, fileOf("depth"));
    requireNetwork(diff_model_, kDiffNames, fileOf("diff"));
    requireNetwork(flow_model_, kFlowNames, fileOf("flow"));
    reporting = depth_model_;
  } else if (edb) {
    const OnnxEntries entries(*edb, infer_size_str);
    if (infer_size_str == "160x96") {
      if (!entries.multi) throw std::runtime_error(missing);
      multi_model_ = storeNetwork(*edb, *entries.multi, use_gpu, kMultiNames);
      reporting = *multi_model_;
    } else {
      if (entries.depth) depth_model_ = storeNetwork(*edb, *entries.depth, use_gpu, kDepthNames);
      if (entries.diff) diff_model_ = storeNetwork(*edb, *entries.diff, use_gpu, kDiffNames);
      if (entries.flow) flow_model_ = storeNetwork(*edb, *entries.flow, use_gpu, kFlowNames);
      if (!depth_model_ || !diff_model_ || !flow_model_) throw std::runtime_error(missing);
      reporting = depth_model_;
    }
  } else {
    throw std::runtime_error(missing);
  }
  const auto& providers = reporting->get_providers();
  if (std::find(providers.begin(), providers.end(), "CUDAExecutionProvider") != providers.end()) {
    utils::printLine("infer session using GPU");
  } else {
    using_cpu_ = true;
    utils::printLine("infer session using CPU");
  }
}

namespace {

const SessionPtr& need(const SessionPtr& session, const char* what) {
  if (!session) throw std::runtime_error(std::string("this engine has no ") + what + " network");
  return session;
}

}  // namespace

AllInOneResult OnnxInfer::inferAllInOne(const cv::Mat& img_float, const cv::Mat& img_ref_float,
                                        const cv::Mat& img_ref_binary) const {
  if (!multi_model_) throw std::runtime_error("this engine has no combined network");
  auto image = detail::toNchwHalf(img_float, "img_float");
  auto ref = detail::toNchwHalf(img_ref_float, "img_ref_float");
  auto ref_binary = detail::toNchwHalf(img_ref_binary, "img_ref_binary");
  static const std::vector<std::string> names = {"img_marker_free", "img_obj_enhance",
                                                 "img_deform_binary", "img_depth", "flow"};
  auto out = (*multi_model_)->run(
      names, {{"image", std::move(image)}, {"img_ref", std::move(ref)},
              {"img_ref_binary", std::move(ref_binary)}});
  return AllInOneResult{detail::fromNchw(out[0], names[0], true),
                        detail::fromNchw(out[1], names[1], true),
                        detail::fromNchw(out[2], names[2], false),
                        detail::fromNchw(out[3], names[3], false),
                        detail::fromNchw(out[4], names[4], true)};
}

cv::Mat OnnxInfer::inferDepth(const cv::Mat& image_diff) const {
  auto out = need(depth_model_, "depth")
                 ->run({"image_depth"}, {{"image_diff", detail::toNchwHalf(image_diff, "image_diff")}});
  return detail::fromNchw(out[0], "image_depth", false);
}

cv::Mat OnnxInfer::inferDiff(const cv::Mat& image) const {
  if (!diff_model_) return inferAllInOne(image, image, zerosHalf(image)).img_marker_free;
  auto out = diff_model_->run({"image_plain"}, {{"image", detail::toNchwHalf(image, "image")}});
  return detail::fromNchw(out[0], "image_plain", true);
}

cv::Mat OnnxInfer::inferMarker(const cv::Mat& image_deform, const cv::Mat& image_ref_binary) const {
  const SessionPtr& flow = need(flow_model_, "flow");
  auto deform = detail::toNchwHalf(image_deform, "image_deform");
  auto ref = detail::toNchwHalf(image_ref_binary, "image_ref_binary");
  auto out = flow->run({"flow"}, {{"image_ref", std::move(ref)}, {"image_deform", std::move(deform)}});
  return detail::fromNchw(out[0], "flow", true);
}

// ---------------------------------------------------------------- NPU engine

std::shared_ptr<RknnInfer> RknnInfer::make(std::shared_ptr<utils::EncryptDB> edb,
                                           std::string infer_size_str, std::string target,
                                           const Kwargs& kwargs) {
  refuseRepeated("RknnInfer", kwargs,
                 {{"edb", false}, {"infer_size_str", false}, {"target", false}});
  std::vector<std::string> entries;
  if (edb) {
    if (auto entry = rknnEntry(*edb, infer_size_str)) entries.push_back(*entry);
  }
  EngineKey key(edb.get(), entries, infer_size_str, target, kwargs);
  return EngineTable<RknnInfer>::instance().get(std::move(key), std::move(edb),
                                                std::move(infer_size_str), std::move(target));
}

RknnInfer::RknnInfer(std::shared_ptr<utils::EncryptDB> edb, std::string infer_size_str,
                     std::string target, const EngineKwargs&) {
  if (!edb) throw std::runtime_error("RknnInfer needs a model store");
  const auto entry = rknnEntry(*edb, infer_size_str);
  if (!entry) throw std::runtime_error("Unsupported infer size: " + infer_size_str + ".");
  model_ = load_to_rknn(*edb, *entry, target);
}

AllInOneResult RknnInfer::inferAllInOne(const cv::Mat& img_float, const cv::Mat& img_ref_float,
                                        const cv::Mat& img_ref_binary) const {
  std::vector<utils::NDArray> inputs{detail::withBatchAxis(img_float, "img_float"),
                                     detail::withBatchAxis(img_ref_float, "img_ref_float"),
                                     detail::withBatchAxis(img_ref_binary, "img_ref_binary")};
  std::vector<utils::NDArray> out;
  {
    std::scoped_lock lock(mutex_);
    out = model_->inference(inputs, "nhwc");
  }
  if (out.size() > 5) throw std::runtime_error("too many values to unpack (expected 5)");
  if (out.size() < 5) {
    throw std::runtime_error("not enough values to unpack (expected 5, got " +
                             std::to_string(out.size()) + ")");
  }
  return AllInOneResult{detail::fromNchw(out[0], "img_marker_free", true, false),
                        detail::fromNchw(out[1], "img_obj_enhance", true, false),
                        detail::fromNchw(out[2], "img_marker_enhance", false, false),
                        detail::fromNchw(out[3], "img_depth", false, false),
                        detail::fromNchw(out[4], "flow", true, false)};
}

cv::Mat RknnInfer::inferDiff(const cv::Mat& img_float) const {
  return inferAllInOne(img_float, img_float.clone(), zerosHalf(img_float)).img_marker_free;
}

// ---------------------------------------------------------------- factory

namespace {

// The ONNX engines by the sealed store file they were made from. Finding a
// store's networks means opening it: decrypting and decoding the whole file.
// A sensor opened again finds its engine here instead, by the file's bytes
// as read now, compared whole, and by who opens them (the password's
// process-local id), so an unchanged store is not opened again, and a store
// changed on disk in any byte, or opened with another password, is opened as
// if new. What is kept is what lies on disk, sealed: nothing opened. One
// entry per file and settings: a file that changed replaces its entry.
class SealedStoreEngines {
 public:
  struct Key {
    std::string path;
    std::string size;
    bool use_gpu;
    EngineKwargs kwargs;
    friend bool operator==(const Key&, const Key&) = default;
  };

  // None for settings no engine can have (unhashable values): the factory
  // reports those in their place, after the store opened.
  static std::optional<Key> keyOf(std::string path, std::string size, bool use_gpu, const Kwargs& kwargs) {
    try {
      return Key{std::move(path), std::move(size), use_gpu, EngineKwargs(kwargs)};
    } catch (const std::invalid_argument&) {
      return std::nullopt;
    }
  }

  static SealedStoreEngines& instance() {
    static SealedStoreEngines table;
    return table;
  }

  // The engine kept for `key` when the file at `path` still holds the very
  // bytes it was made from and `password` opens them as it did: the file is
  // compared piece by piece, never copied whole. None on any difference.
  std::shared_ptr<InferBase> findInFile(const Key& key, const fs::path& path, std::string_view password) {
    std::scoped_lock lock(mutex_);
    for (const Entry& e : entries_) {
      if (!(e.key == key) || utils::envelopeOpenerId(e.envelope, password) != e.opener) continue;
      if (utils::fileHoldsBytes(path, e.envelope, utils::kMaxDataFileBytes)) return e.engine;
    }
    return nullptr;
  }

  std::shared_ptr<InferBase> find(const Key& key, std::string_view envelope,
                                   const std::array<unsigned char, 32>& opener) {
    std::scoped_lock lock(mutex_);
    for (const Entry& e : entries_) {
      if (e.key == key && e.opener == opener && e.envelope == envelope) return e.engine;
    }
    return nullptr;
  }

  void keep(Key key, std::string envelope, const std::array<unsigned char, 32>& opener,
            std::shared_ptr<InferBase> engine) {
    std::scoped_lock lock(mutex_);
    for (Entry& e : entries_) {
      if (e.key == key) {
        e = {std::move(key), std::move(envelope), opener, std::move(engine)};
        return;
      }
    }
    entries_.push_back({std::move(key), std::move(envelope), opener, std::move(engine)});
  }

 private:
  struct Entry {
    Key key;
    std::string envelope;
    std::array<unsigned char, 32> opener;
    std::shared_ptr<InferBase> engine;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;  // guarded by mutex_
};

}  // namespace

namespace detail {

std::optional<std::string> storeSuffix(std::string_view runtime, std::string_view board) {
  if (runtime == "onnx") return "edb";
  if (runtime == "torch") return "tedb";
  if (runtime == "rknn") {
    if (board == "rk3588") return "8redb";
    if (board == "rk3576") return "redb";
  }
  return std::nullopt;
}

std::shared_ptr<InferBase> createEngine(const tavixInterface::ConfigManager& config, bool use_gpu,
                                        const fs::path& store_dir) {
  using utils::asciiLower;
  const auto& sensor_type = config.sensor_config.sensor_type;
  if (!sensor_type) throw std::invalid_argument("the sensor configuration has no sensor type");
  const std::string type_text = asciiLower(sensor_type->name());
  const auto& infer = config.infer_config;
  const std::string size = std::to_string(infer.height) + "x" + std::to_string(infer.width);
  if (!infer.infer_type) throw std::invalid_argument("the inference configuration has no runtime");
  const std::string runtime = asciiLower(std::string(tavixInterface::inferTypeName(*infer.infer_type)));
  std::string board;
  if (runtime == "rknn" && infer.machine_type) {
    board = asciiLower(std::string(tavixInterface::machineTypeName(*infer.machine_type)));
  }
  const auto suffix = storeSuffix(runtime, board);

  try {
    if (!suffix) {
      throw std::runtime_error("no model store for the runtime " + runtime +
                               (board.empty() ? std::string() : " on the board " + board));
    }
    const fs::path path = store_dir / (type_text + "." + *suffix);
    std::shared_ptr<utils::EncryptDB> store;
    std::string envelope;
    std::optional<SealedStoreEngines::Key> sealed;
    std::optional<std::array<unsigned char, 32>> opener;
    if (fs::exists(path)) {
      const std::string password = kitSetting("store_password");
      if (runtime == "onnx") {
        sealed = SealedStoreEngines::keyOf(path.string(), size, use_gpu, config.kwargs);
        // A further sensor of a store already opened: its file is only
        // compared with the bytes kept.
        if (sealed) {
          if (auto engine = SealedStoreEngines::instance().findInFile(*sealed, path, password)) {
            utils::printLine("Init infer engine");
            return engine;
          }
        }
      }
      envelope = utils::readFileBytes(path, utils::kMaxDataFileBytes);
      if (runtime == "onnx") opener = utils::envelopeOpenerId(envelope, password);
      if (!opener) sealed.reset();
      if (sealed) {
        if (auto engine = SealedStoreEngines::instance().find(*sealed, envelope, *opener)) {
          utils::printLine("Init infer engine");
          return engine;
        }
      }
      store = std::make_shared<utils::EncryptDB>();
      store->load_envelope(envelope, path.string(), password);
      utils::printLine("Init infer engine");
    } else {
      utils::printLine("Cannot find " + type_text + " infer config");
    }
    if (runtime == "onnx") {
      std::shared_ptr<InferBase> engine = OnnxInfer::make(store, size, use_gpu, config.kwargs);
      if (sealed) SealedStoreEngines::instance().keep(*sealed, std::move(envelope), *opener, engine);
      return engine;
    }
    if (runtime == "rknn") return RknnInfer::make(store, size, board, config.kwargs);
    // The PyTorch engine picks its networks, their descriptions and flags
    // from the store's entries (not all of them bytes): keyed by the whole
    // store as it would be saved.
    EngineKey key(nullptr, {}, size, "", config.kwargs);
    if (store && !config.kwargs.contains(Value("models"))) {
      key.networks.emplace_back("", utils::pickle::dumps(Value::dict(store->data())));
    }
    return EngineTable<InferBase>::instance().getOrMake(
        std::move(key), [&](const EngineKwargs&) { return torchEngine()(store, size, config.kwargs); });
  } catch (const std::exception& e) {
    if (getEnvBool("TAVIX_DEBUG", false)) utils::printLine(e.what());
    std::throw_with_nested(std::runtime_error("cannot init infer engine."));
  } catch (...) {
    if (getEnvBool("TAVIX_DEBUG", false)) utils::printLine("unknown error");
    std::throw_with_nested(std::runtime_error("cannot init infer engine."));
  }
}

}  // namespace detail

std::shared_ptr<InferBase> InferBase::create(const tavixInterface::ConfigManager& config,
                                             bool use_gpu) {
  return detail::createEngine(config, use_gpu, PROJ_DIR() / "tavixInterface" / "guiConfig");
}

std::shared_ptr<InferBase> InferBase::create(const tavixInterface::ConfigManager& config, bool use_gpu,
                                             const fs::path& store_dir) {
  return detail::createEngine(config, use_gpu, store_dir);
}

}  // namespace tavixsdk::tavixInfer
