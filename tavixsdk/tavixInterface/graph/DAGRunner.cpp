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
#include "tavixsdk/utils/number.h"
#include "tavixsdk/utils/pyrepr.h"

namespace tavixsdk::tavixInterface {

GraphCamera::~GraphCamera() = default;
GraphSensor::~GraphSensor() = default;

// ---- cache ---------------------------------------------------------------

const utils::Value* GraphCache::find(OutputType type) const {
  for (const auto& [key, value] : entries_) {
    if (key == type) return &value;
  }
  return nullptr;
}

const utils::Value& GraphCache::at(OutputType type) const {
  const utils::Value* value = find(type);
  if (value == nullptr) throw std::out_of_range(outputTypeString(type));
  return *value;
}

cv::Mat GraphCache::mat(OutputType type) const { return at(type).toMat(); }

void GraphCache::set(OutputType type, utils::Value value) {
  for (auto& [key, held] : entries_) {
    if (key == type) {
      held = std::move(value);
      return;
    }
  }
  entries_.emplace_back(type, std::move(value));
}

bool GraphCache::erase(OutputType type) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == type) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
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

float binaryThreshold(const ConfigManager& config) {
  const utils::Value* setting = config.kwargs.find(utils::Value("binary_threshold"));
  if (setting == nullptr) throw std::out_of_range("binary_threshold");
  return static_cast<float>(
      utils::numberOf(*setting, utils::gotType("binary_threshold must be a number")));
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

std::vector<OutputType> DAGBase::requestableTypes() const {
  std::vector<OutputType> out;
  for (const OutputType type : outputTypes()) {
    if (static_cast<std::int64_t>(value(type)) >= otvalue_) continue;
    if (nodes_.contains(type) || suppliedWithoutRow(type)) out.push_back(type);
  }
  return out;
}

}  // namespace tavixsdk::tavixInterface
