#pragma once

// Reading and writing the kit's records in their stored form (runtime files,
// replies of remote sensor hosts): a record value of a known class whose
// attributes are the record's fields. Attributes that a stored record lacks
// keep the field's default, as an object restored without them would.

#include <optional>
#include <string>
#include <utility>

#include "tavixsdk/tavixInterface/sensorEnum.h"
#include "tavixsdk/utils/value.h"

namespace tavixsdk::tavixInterface::detail {

/// The module of the configuration manager and its records.
inline constexpr std::string_view kConfigManagerModule = "tavixsdk.tavixInterface.configManager";

class StoredRecord {
 public:
  /// \throws std::invalid_argument "expected <Class> record, got <type>".
  StoredRecord(const utils::Value& value, const utils::ClassName& cls);

  /// The attribute, or nullptr when the record does not hold it.
  const utils::Value* find(std::string_view key) const;

  /// Absent or None: nullopt. \throws std::invalid_argument for another kind.
  std::optional<std::string> text(std::string_view key) const;
  std::optional<int> integer(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;
  template <KitEnum E>
  std::optional<E> member(std::string_view key) const {
    const utils::Value* v = find(key);
    if (v == nullptr || v->isNone()) return std::nullopt;
    return enumFromValue<E>(*v);
  }

  /// "<Class>.<key>: expected <what>, got <type>".
  [[noreturn]] void wrongKind(std::string_view key, std::string_view what,
                              const utils::Value& got) const;

 private:
  const utils::ValueDict& state_;
  std::string class_name_;
};

/// None for an empty optional, else `convert(*value)`.
template <typename T, typename F>
utils::Value optionalValue(const std::optional<T>& value, F convert) {
  return value ? utils::Value(convert(*value)) : utils::Value();
}

/// An int or an integral value checked to fit an int.
/// \throws std::invalid_argument (with `what` naming the field) otherwise.
int intOf(const utils::Value& v, std::string_view what);

}  // namespace tavixsdk::tavixInterface::detail
