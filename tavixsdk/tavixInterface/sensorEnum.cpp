#include "tavixsdk/tavixInterface/sensorEnum.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "tavixsdk/tavixInterface/modelFile.h"
#include "tavixsdk/utils/pickle.h"
#include "tavixsdk/utils/pyrepr.h"

namespace tavixsdk::tavixInterface {

namespace fs = std::filesystem;

void throwUnknownEnumName(std::string_view enumeration, std::string_view name) {
  throw std::out_of_range("'" + std::string(name) + "' is not a member of " +
                          std::string(enumeration));
}

void throwUnknownEnumValue(std::string_view enumeration, long long value) {
  throw std::invalid_argument(std::to_string(value) + " is not a valid " +
                              std::string(enumeration));
}

const utils::EnumMember& enumMemberOf(const utils::Value& v, const utils::ClassName& cls) {
  if (!v.isEnum() || !(v.asEnum().cls == cls)) {
    throw std::invalid_argument("expected " + cls.name + " member, got " + v.typeName());
  }
  return v.asEnum();
}

void throwUnknownStoredEnum(std::string_view enumeration, const utils::Value& stored) {
  throw std::invalid_argument(utils::pyRepr(stored) + " is not a valid " +
                              std::string(enumeration));
}

namespace {

template <KitEnum E>
void allowEnum() {
  std::vector<std::pair<std::string, utils::Value>> stored;
  for (E m : members<E>()) stored.emplace_back(std::string(name(m)), utils::Value(value(m)));
  utils::pickle::allowEnumClass(enumClass<E>(), std::move(stored));
}

}  // namespace

void allowPickledEnumerations() {
  static std::once_flag once;
  std::call_once(once, [] {
    allowEnum<ConnectionType>();
    allowEnum<OutputType>();
    allowEnum<InferType>();
    allowEnum<DAGType>();
    allowEnum<MachineType>();
    allowEnum<CameraSource>();
    std::vector<std::pair<std::string, utils::Value>> stored;
    for (const SensorType& t : sensorTypes().members()) stored.emplace_back(t.name(), t.value());
    utils::pickle::allowEnumClass(sensorTypeClass(), std::move(stored));
  });
}

utils::ClassName sensorTypeClass() { return {std::string(kSensorEnumModule), "SensorType"}; }

utils::Value toValue(const SensorType& member) {
  return utils::Value::enumMember(sensorTypeClass(), member.name(), member.value());
}

std::string toString(const SensorType& member) { return "SensorType." + member.name(); }

std::string_view inferTypeName(InferType member) { return name(member); }
std::string_view machineTypeName(MachineType member) { return name(member); }

std::string outputTypeString(OutputType member) { return toString(member); }
utils::Value outputTypeValue(OutputType member) { return toValue(member); }

std::optional<OutputType> outputTypeOf(const utils::Value& v) {
  if (!v.isEnum() || !(v.asEnum().cls == enumClass<OutputType>())) return std::nullopt;
  const utils::Value& stored = v.asEnum().value;
  if (!stored.isInt() || stored.isBigInt() || !isMemberValue<OutputType>(stored.asInt())) {
    return std::nullopt;
  }
  return static_cast<OutputType>(stored.asInt());
}

std::span<const OutputType> outputTypes() {
  static constexpr auto all = members<OutputType>();
  return all;
}

std::ostream& operator<<(std::ostream& out, const SensorType& member) {
  return out << toString(member);
}

SensorType SensorType::Orvo() { return sensorTypes().fromName("Orvo"); }
SensorType SensorType::OrvoB() { return sensorTypes().fromName("OrvoB"); }
SensorType SensorType::Quillon() { return sensorTypes().fromName("Quillon"); }
SensorType SensorType::Finger() { return sensorTypes().fromName("Finger"); }

SensorTypes SensorTypes::fromDirectory(const fs::path& model_dir) {
  SensorTypes types;
  // Listing order, unsorted: the model-file search walks the same order.
  for (const auto& entry : fs::directory_iterator(model_dir)) {
    std::error_code ec;
    // is_regular_file follows links; a dangling link is simply skipped.
    if (!entry.is_regular_file(ec)) continue;
    std::string name = entry.path().filename().string();
    if (!types.contains(name)) types.members_.push_back(SensorType(std::move(name)));
  }
  return types;
}

bool SensorTypes::contains(std::string_view name) const noexcept {
  return std::any_of(members_.begin(), members_.end(),
                     [&](const SensorType& t) { return t.name() == name; });
}

SensorType SensorTypes::fromName(std::string_view name) const {
  for (const auto& t : members_) {
    if (t.name() == name) return t;
  }
  throwUnknownEnumName("SensorType", name);
}

SensorType SensorTypes::fromValue(std::string_view value) const {
  for (const auto& t : members_) {
    if (t.value() == value) return t;
  }
  throw std::invalid_argument("'" + std::string(value) + "' is not a valid SensorType");
}

SensorType SensorTypes::fromStored(const utils::Value& v) const {
  const utils::Value& stored = enumMemberOf(v, sensorTypeClass()).value;
  if (!stored.isStr()) throwUnknownStoredEnum("SensorType", stored);
  return fromValue(stored.asStr());
}

const SensorTypes& sensorTypes() {
  static std::once_flag once;
  static SensorTypes types;
  // A failed listing leaves the flag unset: the next use tries (and reports)
  // again instead of working on an empty enumeration.
  std::call_once(once, [] { types = SensorTypes::fromDirectory(kitModelDirectory()); });
  return types;
}

}  // namespace tavixsdk::tavixInterface
