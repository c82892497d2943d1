#pragma once

// The kit's enumerations (enums.h) as dynamic values: how runtime files and
// remote peers hold a member (class, name and value), and how the pickle
// reader restores one.

#include <optional>
#include <string>
#include <string_view>

#include "tavixsdk/export.h"
#include "tavixsdk/tavixInterface/enums.h"
#include "tavixsdk/utils/value.h"

namespace tavixsdk::tavixInterface {

/// The output type as a dynamic value, and the member a dynamic value holds
/// (none for anything else).
TAVIX_EXPORT utils::Value outputTypeValue(OutputType member);
TAVIX_EXPORT std::optional<OutputType> outputTypeOf(const utils::Value& v);

/// The module the enumerations belong to in stored data.
inline constexpr std::string_view kSensorEnumModule = "tavixsdk.tavixInterface.sensorEnum";

/// The class under which members of E are stored.
template <KitEnum E>
utils::ClassName enumClass() {
  return {std::string(kSensorEnumModule), std::string(EnumTraits<E>::name)};
}

/// The member as a dynamic value: <OutputType.Rectify: 1>.
template <KitEnum E>
utils::Value toValue(E member) {
  return utils::Value::enumMember(enumClass<E>(), std::string(name(member)), value(member));
}

/// The member held by `v` when it is a member of class `cls`.
/// \throws std::invalid_argument "expected <Enumeration> member, got <type>".
TAVIX_EXPORT const utils::EnumMember& enumMemberOf(const utils::Value& v,
                                                   const utils::ClassName& cls);
/// \throws std::invalid_argument "<repr of stored> is not a valid <Enumeration>".
[[noreturn]] TAVIX_EXPORT void throwUnknownStoredEnum(std::string_view enumeration,
                                                      const utils::Value& stored);

/// The member that a dynamic value holds. A stored member is restored by its
/// value, as stored data is.
/// \throws std::invalid_argument when `v` is no member of E, or its value
/// names none.
template <KitEnum E>
E enumFromValue(const utils::Value& v) {
  const utils::Value& stored = enumMemberOf(v, enumClass<E>()).value;
  if (!stored.isInt() || stored.isBigInt()) throwUnknownStoredEnum(EnumTraits<E>::name, stored);
  return fromValue<E>(stored.asInt());
}

/// Lets the pickle reader restore members of the six fixed enumerations and
/// of the kit's SensorType (built first when needed). Idempotent.
TAVIX_EXPORT void allowPickledEnumerations();

/// The class under which SensorType members are stored.
TAVIX_EXPORT utils::ClassName sensorTypeClass();
/// A SensorType member as a dynamic value: <SensorType.Orvo: 'Orvo'>.
TAVIX_EXPORT utils::Value toValue(const SensorType& member);

}  // namespace tavixsdk::tavixInterface
