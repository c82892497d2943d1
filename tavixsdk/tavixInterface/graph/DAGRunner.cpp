#include "tavixsdk/tavixInterface/graph/DAGRunner.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <unordered_set>

#include "tavixsdk/tavixInfer/inference/inference.h"
#include "tavixsdk/tavixInterface/configManager.h"
#include "tavixsdk/tavixInterface/graph/dataProcessor.h"
#include "tavixsdk/orvo/fem/fem.h"
#include "tavixsdk/tavixInfer/markerTracker.h"
#include "tavixsdk/utils/decorator.h"
#include "tavixsdk/utils/number.h"
#include "tavixsdk/vistane/experimental/np_compat.h"
#include "tavixsdk/utils/pyrepr.h"

namespace tavixsdk::tavixInterface {

GraphCamera::~GraphCamera() = default;
GraphSensor::~GraphSensor() = default;

// ---- cache ---------------------------------------------------------------

GraphCache::GraphCache(const GraphCache& other)
    : entries_(other.entries_), private_(other.private_.load()) {}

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

const GraphCache::Entry* GraphCache::find(OutputType type) const {
  for (const Entry& e : entries_) {
    if (e.type == type) return &e;
  }
  return nullptr;
}

const utils::Value& GraphCache::at(OutputType type) const {
  const Entry* e = find(type);
  if (e == nullptr) throw std::out_of_range(outputTypeString(type));
  if (!e->value) e->value = utils::Value(e->view);  // a continuous copy of the view
  return *e->value;
}

cv::Mat GraphCache::mat(OutputType type) const {
  const Entry* e = find(type);
  if (e == nullptr) throw std::out_of_range(outputTypeString(type));
  if (!e->view.empty()) return e->view;
  return e->value->toMat();
}

void GraphCache::set(OutputType type, utils::Value value) {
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

std::vector<OutputType> GraphCache::keys() const {
  std::vector<OutputType> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back(e.type);
  return out;
}

// ---- bound ---------------------------------------------------------------

std::int64_t parseOutputTypeBound(const std::optional<std::string>& text) {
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
    magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
  }
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    return magnitude > max ? std::numeric_limits<std::int64_t>::min()
                           : -static_cast<std::int64_t>(magnitude);
  }
  return magnitude > max ? std::numeric_limits<std::int64_t>::max()
                         : static_cast<std::int64_t>(magnitude);
}

std::int64_t readOutputTypeBound() {
  const char* text = std::getenv("TAVIX_OTVALUE");
  return parseOutputTypeBound(text ? std::optional<std::string>(text) : std::nullopt);
}

// ---- runner base -----------------------------------------------------------

DAGBase::DAGBase(std::weak_ptr<GraphSensor> sensor)
    : sensor_(std::move(sensor)), otvalue_(readOutputTypeBound()) {}

DAGBase::~DAGBase() = default;

std::shared_ptr<GraphSensor> DAGBase::sensor() const {
  auto sensor = sensor_.lock();
  if (!sensor) throw std::runtime_error("the sensor of this graph runner no longer exists");
  return sensor;
}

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
  cache.set(OutputType::TimeStamp, outputTypeValue(OutputType::TimeStamp));
}

OutputType DAGBase::checkedType(const utils::Value& type) const {
  const std::optional<OutputType> member = outputTypeOf(type);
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
  if (!cache.isPrivate()) throw std::runtime_error("Private function cannot be called");
  if (cache.contains(data_type)) return;
  auto row = nodes_.find(data_type);
  if (row == nodes_.end()) throw std::out_of_range(outputTypeString(data_type));
  for (OutputType need : row->second.require) {
    if (!cache.contains(need)) _getOutputType(need, cache);
  }
  row->second.function(cache);
}

void DAGBase::evaluateRequest(std::span<const utils::Value> types, GraphCache& cache,
                              std::vector<utils::Value>* results) {
  cache.setPrivate(true);
  for (const utils::Value& requested : types) {
    const OutputType type = checkedType(requested);
    _getOutputType(type, cache);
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
    if (outputTypeOf(v)) v = utils::Value(wallClockSeconds());
  }
}

utils::Value oneOrList(std::vector<utils::Value> results) {
  if (results.size() == 1) return std::move(results.front());
  return utils::Value::list(std::move(results));
}

}  // namespace

std::vector<utils::Value> DAGBase::selectSensorInfoList(std::span<const OutputType> types,
                                                        GraphCache* cache) {
  GraphCache fresh;
  std::vector<utils::Value> results;
  results.reserve(types.size());
  const std::vector<utils::Value> values = asValues(types);
  evaluateRequest(values, cache ? *cache : fresh, &results);
  stampTimes(results);
  return results;
}

utils::Value DAGBase::selectSensorInfo(std::span<const OutputType> types, GraphCache* cache) {
  return oneOrList(selectSensorInfoList(types, cache));
}

utils::Value DAGBase::selectSensorInfo(std::span<const utils::Value> types, GraphCache* cache) {
  GraphCache fresh;
  std::vector<utils::Value> results;
  results.reserve(types.size());
  evaluateRequest(types, cache ? *cache : fresh, &results);
  stampTimes(results);
  return oneOrList(std::move(results));
}

GraphCache DAGBase::selectSensorInfoDict(std::span<const OutputType> types, GraphCache* cache) {
  GraphCache fresh;
  GraphCache& used = cache ? *cache : fresh;
  const std::vector<utils::Value> values = asValues(types);
  evaluateRequest(values, used, nullptr);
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

// numpy's astype(uint8) of values already in 0..255: the fraction dropped
// (convertTo would round, 0.999 * 255 must give 254).
cv::Mat truncToUint8(const cv::Mat& img) {
  cv::Mat out(img.size(), CV_MAKETYPE(CV_8U, img.channels()));
  const int n = img.cols * img.channels();
  for (int r = 0; r < img.rows; ++r) {
    const float* src = img.ptr<float>(r);
    auto* dst = out.ptr<std::uint8_t>(r);
    for (int i = 0; i < n; ++i) dst[i] = vistane::experimental::truncSaturate<std::uint8_t>(src[i]);
  }
  return out;
}

}  // namespace

void DAGBase::resetReferenceImage(std::optional<cv::Mat> image_float,
                                  std::optional<cv::Mat> image_ref) {
  auto owner = sensor();
  if (!image_float) image_float = cameraInferenceImage(*owner);
  if (!image_ref) image_ref = convertMarkerFree(*engineOf(*owner), *image_float);
  const ConfigManager& config = owner->config_manager();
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
}

// ---- image-level nodes ------------------------------------------------------

void DAGBase::_cal_rectify(GraphCache& cache) {
  auto owner = sensor();
  GraphCamera* camera = owner->real_camera();
  if (camera == nullptr) throw std::runtime_error("the sensor has no camera to read a frame from");
  auto [ok, frame] = camera->get_raw_frame();
  if (!ok || frame.empty()) throw std::runtime_error("the camera returned no frame");
  cache.set(OutputType::Rectify, camera->rectify(frame));
  cache.set(OutputType::Raw, frame);
}

void DAGBase::_cal_diff(GraphCache& cache) {
  auto owner = sensor();
  const cv::Mat img_float = convertUint8ToInfer(cache.mat(OutputType::Rectify), owner->infer_size());
  cache.set(OutputType::ImgFloat, img_float);
  const cv::Mat marker_free = convertMarkerFree(*engineOf(*owner), img_float);
  cache.set(OutputType::ImgMarkerFree, marker_free);
  auto refs = references_.load();
  if (!refs || refs->image.empty()) {
    // Adopting this frame would take whatever touches the gel now as its
    // rest state.
    throw std::runtime_error("no reference image is set");
  }
  const cv::Mat enhanced = convertObjectEnhance(marker_free, refs->image);
  cache.set(OutputType::ImgObjEnhance, enhanced);
  cv::Mat scaled;
  enhanced.convertTo(scaled, enhanced.type(), 255.0);  // float32 x 255, exact in float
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
  const cv::Mat depth = convertDepth(*engineOf(*owner), cache.mat(OutputType::ImgObjEnhance));
  cache.set(OutputType::FineDepth, convertOriginSize(depth, owner->rectify_size()));
}

void DAGBase::_cal_marker_2d(GraphCache& cache) {
  auto owner = sensor();
  const cv::Mat flow_map = predictMarker(*engineOf(*owner), cache.mat(OutputType::ImgMarkerEnhance),
                                         reference_image_binary());
  const int h = flow_map.rows, w = flow_map.cols;
  if (h <= 8 || w <= 8 || flow_map.channels() < 3 || flow_map.depth() != CV_32F) {
    throw std::invalid_argument("the marker network's flow map must be float32, more than 8 x 8, "
                                "with at least 3 channels");
  }
  const cv::Mat inner = flow_map(cv::Range(4, h - 4), cv::Range(4, w - 4));
  cv::Mat flow_xy;
  cv::extractChannel(inner, flow_xy, 0);
  cv::Mat flow_y;
  cv::extractChannel(inner, flow_y, 1);
  cv::merge(std::vector<cv::Mat>{flow_xy, flow_y}, flow_xy);
  // This request's own grid: another request may replace the tracker's
  // current grid before this one reads it back.
  const cv::Mat grid = owner->flow_tracker().update(flow_xy);
  cv::Mat coarse;
  cv::extractChannel(flow_map(cv::Range(3, h - 3), cv::Range(3, w - 3)), coarse, 2);
  cache.set(OutputType::CoarseDepth, convertOriginSize(coarse, owner->rectify_size()));
  cache.set(OutputType::Flow, inner);
  cv::Mat marker_2d;
  grid.convertTo(marker_2d, CV_32F);
  cache.set(OutputType::Marker2D, marker_2d);
  cache.set(OutputType::Marker2DFlip, convertMarkerToFem(marker_2d, owner->grid_coord_size()));
}

void DAGBase::_cal_depth(GraphCache& cache) {
  auto owner = sensor();
  const auto fineness = static_cast<float>(setting(owner->config_manager(), "fineness"));
  const cv::Mat fine = cache.mat(OutputType::FineDepth);
  const cv::Mat coarse = cache.mat(OutputType::CoarseDepth);
  if (!owner->has_marker()) {
    cache.set(OutputType::Depth, fine);
    return;
  }
  if (fine.size() != coarse.size() || fine.type() != CV_32FC1 || coarse.type() != CV_32FC1) {
    throw std::invalid_argument("FineDepth and CoarseDepth must be float32 maps of one size");
  }
  cv::Mat depth(fine.size(), CV_32FC1);
  const float rest = 1.0f - fineness;
  for (int r = 0; r < fine.rows; ++r) {
    const float* a = fine.ptr<float>(r);
    const float* b = coarse.ptr<float>(r);
    float* d = depth.ptr<float>(r);
    for (int c = 0; c < fine.cols; ++c) d[c] = fineness * a[c] + rest * b[c];
  }
  cache.set(OutputType::Depth, depth);
}

// ---- force and geometry nodes ----------------------------------------------

namespace {

// Depth as the FEM model reads it: negated, columns reversed; a new array,
// the cache's entry stays.
cv::Mat femDepth(const cv::Mat& depth) {
  cv::Mat negated = -depth;
  cv::Mat out;
  cv::flip(negated, out, 1);
  return out;
}

// numpy's a + b: the wider float type of the two.
cv::Mat addArrays(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat out;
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
  const cv::Mat flow = fem.get_marker_flow(cache.mat(OutputType::Marker2DFlip),
                                           femDepth(cache.mat(OutputType::Depth)));
  cache.set(OutputType::Marker3DFlow, flow);
  cache.set(OutputType::Marker3D, addArrays(fem.marker_xyz_init(), flow));
}

void DAGBase::_cal_force_approx(GraphCache& cache) {
  auto owner = sensor();
  const std::vector<double> scale = calibrationFactors(owner->config_manager());
  auto [force, norm] = owner->fem().get_approx_force(
      cache.mat(OutputType::Marker2DFlip), femDepth(cache.mat(OutputType::Depth)), scale);
  cache.set(OutputType::Force, force);
  cache.set(OutputType::ForceNorm, norm);
}

void DAGBase::_cal_force_resultant(GraphCache& cache) {
  auto owner = sensor();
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
  cache.set(OutputType::Force, sensor()->fem().get_mesh_force(cache.mat(OutputType::Mesh3DFlow)));
}

void DAGBase::_cal_force_norm(GraphCache& cache, const std::source_location& caller) {
  utils::warnDeprecated("_cal_force_norm", std::string(kForceApproxReason), caller);
  cache.set(OutputType::ForceNorm,
            sensor()->fem().get_mesh_force(cache.mat(OutputType::Mesh3DNorm)));
}

// ---- split runner ------------------------------------------------------------

SplitDAGRunner::SplitDAGRunner(std::weak_ptr<GraphSensor> sensor) : DAGBase(std::move(sensor)) {
  installNodes(splitTable());
}

SplitDAGRunner::SplitDAGRunner(std::weak_ptr<GraphSensor> sensor, BaseOnly)
    : DAGBase(std::move(sensor)) {}

DAGBase::NodeTable SplitDAGRunner::splitTable() {
  using OT = OutputType;
  auto bind = [this](void (DAGBase::*fn)(GraphCache&)) {
    return [this, fn](GraphCache& cache) { (this->*fn)(cache); };
  };
  NodeTable t;
  t[OT::Raw] = {bind(&DAGBase::_cal_rectify), {}};
  t[OT::Rectify] = {bind(&DAGBase::_cal_rectify), {}};
  t[OT::Difference] = {bind(&DAGBase::_cal_diff), {OT::Rectify}};
  t[OT::Depth] = {bind(&DAGBase::_cal_depth), {OT::FineDepth, OT::CoarseDepth}};
  t[OT::FineDepth] = {bind(&DAGBase::_cal_fine_depth), {OT::Difference}};
  t[OT::CoarseDepth] = {bind(&DAGBase::_cal_marker_2d), {OT::ImgMarkerEnhance}};
  t[OT::Marker2D] = {bind(&DAGBase::_cal_marker_2d), {OT::ImgMarkerEnhance}};
  t[OT::Marker2DFlip] = {bind(&DAGBase::_cal_marker_2d), {OT::ImgMarkerEnhance}};
  t[OT::ImgMarkerEnhance] = {bind(&DAGBase::_cal_marker_enhance), {OT::Difference}};
  t[OT::Flow] = {bind(&DAGBase::_cal_marker_2d), {OT::ImgMarkerEnhance}};
  t[OT::Marker2DInit] = {bind(&DAGBase::_get_marker_2d_init), {}};
  t[OT::Marker3D] = {bind(&DAGBase::_cal_marker_3d), {OT::Depth, OT::Marker2D}};
  t[OT::Marker3DFlow] = {bind(&DAGBase::_cal_marker_3d), {OT::Depth, OT::Marker2D}};
  t[OT::Marker3DInit] = {bind(&DAGBase::_get_marker_3d_init), {}};
  t[OT::Force] = {bind(&DAGBase::_cal_force_approx), {OT::Depth, OT::Marker2D}};
  t[OT::ForceNorm] = {bind(&DAGBase::_cal_force_approx), {OT::Depth, OT::Marker2D}};
  t[OT::ForceResultant] = {bind(&DAGBase::_cal_force_resultant), {OT::Force}};
  t[OT::Mesh3D] = {bind(&DAGBase::_cal_mesh_flow), {OT::Depth, OT::Marker2D}};
  t[OT::Mesh3DFlow] = {bind(&DAGBase::_cal_mesh_flow), {OT::Depth, OT::Marker2D}};
  t[OT::Mesh3DInit] = {bind(&DAGBase::_get_mesh_3d_init), {}};
  t[OT::TimeStamp] = {bind(&DAGBase::_get_timestamp), {}};
  return t;
}

std::vector<OutputType> DAGBase::requestableTypes() const {
  std::vector<OutputType> out;
  for (const OutputType type : outputTypes()) {
    if (static_cast<std::int64_t>(value(type)) >= otvalue_) continue;
    if (nodes_.contains(type) || suppliedWithoutRow(type)) out.push_back(type);
  }
  return out;
}

}  // namespace tavixsdk::tavixInterface
