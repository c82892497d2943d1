#include "tavixsdk/tavixInterface/sensorEnum.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "tavixsdk/settings.h"

namespace tavixsdk::tavixInterface {

namespace fs = std::filesystem;

namespace detail {

void throwUnknownName(std::string_view enumeration, std::string_view name) {
  throw std::out_of_range("'" + std::string(name) + "' is not a member of " +
                          std::string(enumeration));
}

void throwUnknownValue(std::string_view enumeration, long long value) {
  throw std::invalid_argument(std::to_string(value) + " is not a valid " +
                              std::string(enumeration));
}

}  // namespace detail

std::string toString(const SensorType& member) { return "SensorType." + member.name(); }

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
  detail::throwUnknownName("SensorType", name);
}

SensorType SensorTypes::fromValue(std::string_view value) const {
  for (const auto& t : members_) {
    if (t.value() == value) return t;
  }
  throw std::invalid_argument("'" + std::string(value) + "' is not a valid SensorType");
}

const SensorTypes& sensorTypes() {
  static std::once_flag once;
  static SensorTypes types;
  // A failed listing leaves the flag unset: the next use tries (and reports)
  // again instead of working on an empty enumeration.
  std::call_once(once, [] { types = SensorTypes::fromDirectory(ORVO_DIR() / "config"); });
  return types;
}

}  // namespace tavixsdk::tavixInterface
