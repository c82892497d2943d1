#pragma once

// The enumerations the whole kit shares. Six are fixed lists with fixed
// values (values are what runtime files and remote peers store); SensorType
// follows the model files an installation holds.
//
// Every enumeration offers, through the functions below: the member's name
// and value, lookup by name (exact, case-sensitive) and by value, iteration
// in declaration order, a validity test for a stored value and the printed
// form "<Enumeration>.<Member>". A leaf header: the members as dynamic values
// (how runtime files and remote peers hold them) are in sensorEnum.h.

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavixsdk/export.h"

namespace tavixsdk::utils {
class Value;
}  // namespace tavixsdk::utils

namespace tavixsdk::tavixInterface {

/// How a sensor is reached.
enum class ConnectionType { Local = 1, Virtual = 2, Remote = 3, Solver = 4 };

/// What a request asks for. Values 1..21 are the outputs applications
/// request; values above 100 are the processing graph's own intermediates.
enum class OutputType {
  Raw = 1000,
  Rectify = 1,
  Difference = 2,
  Depth = 3,
  Marker2D = 4,
  Marker3D = 5,
  Marker3DFlow = 6,
  Marker3DInit = 7,
  MarkerUnorder = 8,
  Force = 9,
  ForceResultant = 16,
  ForceNorm = 10,
  Mesh3D = 11,
  Mesh3DFlow = 12,
  Mesh3DInit = 13,
  Marker2DInit = 14,
  Marker2DFlip = 15,
  TimeStamp = 17,
  MarkerUnorderNonFix = 20,
  FineDepth = 21,
  Mesh3DNorm = 101,
  Flow = 103,
  ImgFloat = 104,
  ImgMarkerFree = 105,
  ImgMarkerEnhance = 106,
  ImgObjEnhance = 107,
  CoarseDepth = 109,
};

/// The inference runtime.
enum class InferType { ONNX = 0, Torch = 1, RKNN = 2, NoInfer = 3 };

/// The layout of the processing graph.
enum class DAGType { Split = 0, AllInOne = 1 };

/// The board the kit runs on.
enum class MachineType { X86 = 0, Jetson = 1, RK3588 = 2, RDK_X5 = 3, RK3576 = 4 };

/// The capture back-end that opens a local camera.
enum class CameraSource { CV2_MSMF = 1, CV2_DSHOW = 2, CV2_V4L2 = 3, AV_V4L2 = 4 };

/// One member of a fixed enumeration: the value and its name.
template <typename E>
struct EnumMember {
  E member;
  std::string_view name;
};

/// Name and members, in declaration order, of each fixed enumeration.
template <typename E>
struct EnumTraits;

template <>
struct EnumTraits<ConnectionType> {
  static constexpr std::string_view name = "ConnectionType";
  static constexpr std::array<EnumMember<ConnectionType>, 4> members{{
      {ConnectionType::Local, "Local"},
      {ConnectionType::Virtual, "Virtual"},
      {ConnectionType::Remote, "Remote"},
      {ConnectionType::Solver, "Solver"},
  }};
};

template <>
struct EnumTraits<OutputType> {
  static constexpr std::string_view name = "OutputType";
  static constexpr std::array<EnumMember<OutputType>, 27> members{{
      {OutputType::Raw, "Raw"},
      {OutputType::Rectify, "Rectify"},
      {OutputType::Difference, "Difference"},
      {OutputType::Depth, "Depth"},
      {OutputType::Marker2D, "Marker2D"},
      {OutputType::Marker3D, "Marker3D"},
      {OutputType::Marker3DFlow, "Marker3DFlow"},
      {OutputType::Marker3DInit, "Marker3DInit"},
      {OutputType::MarkerUnorder, "MarkerUnorder"},
      {OutputType::Force, "Force"},
      {OutputType::ForceResultant, "ForceResultant"},
      {OutputType::ForceNorm, "ForceNorm"},
      {OutputType::Mesh3D, "Mesh3D"},
      {OutputType::Mesh3DFlow, "Mesh3DFlow"},
      {OutputType::Mesh3DInit, "Mesh3DInit"},
      {OutputType::Marker2DInit, "Marker2DInit"},
      {OutputType::Marker2DFlip, "Marker2DFlip"},
      {OutputType::TimeStamp, "TimeStamp"},
      {OutputType::MarkerUnorderNonFix, "MarkerUnorderNonFix"},
      {OutputType::FineDepth, "FineDepth"},
      {OutputType::Mesh3DNorm, "Mesh3DNorm"},
      {OutputType::Flow, "Flow"},
      {OutputType::ImgFloat, "ImgFloat"},
      {OutputType::ImgMarkerFree, "ImgMarkerFree"},
      {OutputType::ImgMarkerEnhance, "ImgMarkerEnhance"},
      {OutputType::ImgObjEnhance, "ImgObjEnhance"},
      {OutputType::CoarseDepth, "CoarseDepth"},
  }};
};

template <>
struct EnumTraits<InferType> {
  static constexpr std::string_view name = "InferType";
  static constexpr std::array<EnumMember<InferType>, 4> members{{
      {InferType::ONNX, "ONNX"},
      {InferType::Torch, "Torch"},
      {InferType::RKNN, "RKNN"},
      {InferType::NoInfer, "NoInfer"},
  }};
};

template <>
struct EnumTraits<DAGType> {
  static constexpr std::string_view name = "DAGType";
  static constexpr std::array<EnumMember<DAGType>, 2> members{{
      {DAGType::Split, "Split"},
      {DAGType::AllInOne, "AllInOne"},
  }};
};

template <>
struct EnumTraits<MachineType> {
  static constexpr std::string_view name = "MachineType";
  static constexpr std::array<EnumMember<MachineType>, 5> members{{
      {MachineType::X86, "X86"},
      {MachineType::Jetson, "Jetson"},
      {MachineType::RK3588, "RK3588"},
      {MachineType::RDK_X5, "RDK_X5"},
      {MachineType::RK3576, "RK3576"},
  }};
};

template <>
struct EnumTraits<CameraSource> {
  static constexpr std::string_view name = "CameraSource";
  static constexpr std::array<EnumMember<CameraSource>, 4> members{{
      {CameraSource::CV2_MSMF, "CV2_MSMF"},
      {CameraSource::CV2_DSHOW, "CV2_DSHOW"},
      {CameraSource::CV2_V4L2, "CV2_V4L2"},
      {CameraSource::AV_V4L2, "AV_V4L2"},
  }};
};

template <typename E>
concept KitEnum = requires {
  EnumTraits<E>::members;
};

/// The errors of fromName and fromValue for a name or value that `enumeration`
/// does not have: std::out_of_range "'<name>' is not a member of
/// <Enumeration>", std::invalid_argument "<value> is not a valid <Enumeration>".
[[noreturn]] TAVIX_EXPORT void throwUnknownEnumName(std::string_view enumeration,
                                                    std::string_view name);
[[noreturn]] TAVIX_EXPORT void throwUnknownEnumValue(std::string_view enumeration, long long value);

/// The enumeration's name ("OutputType").
template <KitEnum E>
constexpr std::string_view enumName() {
  return EnumTraits<E>::name;
}

/// The members in declaration order.
template <KitEnum E>
constexpr auto members() {
  std::array<E, EnumTraits<E>::members.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = EnumTraits<E>::members[i].member;
  return out;
}

/// The member's value, the number stored in files and messages.
template <KitEnum E>
constexpr int value(E member) {
  return static_cast<int>(member);
}

/// The member's name ("Depth").
template <KitEnum E>
constexpr std::string_view name(E member) {
  for (const auto& m : EnumTraits<E>::members) {
    if (m.member == member) return m.name;
  }
  return {};
}

/// The names of the runtime and board members, from the core library: the
/// layer libraries above it call these rather than instantiating the
/// enumerations' tables a second time.
TAVIX_EXPORT std::string_view inferTypeName(InferType member);
TAVIX_EXPORT std::string_view machineTypeName(MachineType member);
/// The same for the output types: "OutputType.Depth" and every member in
/// declaration order (their dynamic values: sensorEnum.h).
TAVIX_EXPORT std::string outputTypeString(OutputType member);
TAVIX_EXPORT std::span<const OutputType> outputTypes();

/// Whether `v` is the value of a member of E.
template <KitEnum E>
constexpr bool isMemberValue(long long v) {
  for (const auto& m : EnumTraits<E>::members) {
    if (static_cast<long long>(m.member) == v) return true;
  }
  return false;
}

/// The member named `member_name`, exactly.
/// \throws std::out_of_range when no member has that name.
template <KitEnum E>
E fromName(std::string_view member_name) {
  for (const auto& m : EnumTraits<E>::members) {
    if (m.name == member_name) return m.member;
  }
  throwUnknownEnumName(EnumTraits<E>::name, member_name);
}

/// The member of value `v`.
/// \throws std::invalid_argument "<v> is not a valid <Enumeration>".
template <KitEnum E>
E fromValue(long long v) {
  if (!isMemberValue<E>(v)) throwUnknownEnumValue(EnumTraits<E>::name, v);
  return static_cast<E>(v);
}

/// "OutputType.Depth".
template <KitEnum E>
std::string toString(E member) {
  return std::string(EnumTraits<E>::name) + "." + std::string(name(member));
}

template <KitEnum E>
std::ostream& operator<<(std::ostream& out, E member) {
  return out << toString(member);
}

/// A sensor model. Members are made only by the SensorType enumeration
/// (SensorTypes); two members are equal exactly when their names are equal.
class TAVIX_EXPORT SensorType {
 public:
  /// The model's name, the model file's name ("Orvo").
  const std::string& name() const noexcept { return name_; }
  /// A member's value is the same text as its name.
  const std::string& value() const noexcept { return name_; }

  friend bool operator==(const SensorType&, const SensorType&) = default;
  friend auto operator<=>(const SensorType&, const SensorType&) = default;

  /// The members the kit's code names, looked up in the kit's enumeration
  /// (sensorTypes()). Each exists only where its model file is installed.
  /// \throws std::out_of_range when the model file is not installed.
  static SensorType Orvo();
  static SensorType OrvoB();
  static SensorType Quillon();
  static SensorType Finger();

 private:
  friend class SensorTypes;
  explicit SensorType(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

/// "SensorType.Orvo".
TAVIX_EXPORT std::string toString(const SensorType& member);
TAVIX_EXPORT std::ostream& operator<<(std::ostream& out, const SensorType& member);

/// The SensorType enumeration: one member per regular file in a model
/// directory, in the order the directory listing yields them.
class TAVIX_EXPORT SensorTypes {
 public:
  /// Lists `model_dir` (not recursively): every regular file, symbolic links
  /// followed, becomes a member named by its whole file name.
  /// \throws std::filesystem::filesystem_error when the directory is missing
  /// or cannot be listed.
  static SensorTypes fromDirectory(const std::filesystem::path& model_dir);

  /// The members in declaration order.
  const std::vector<SensorType>& members() const noexcept { return members_; }
  bool contains(std::string_view name) const noexcept;
  /// \throws std::out_of_range "'<name>' is not a member of SensorType".
  SensorType fromName(std::string_view name) const;
  /// The member whose value is `value` (the same text as its name).
  /// \throws std::invalid_argument "'<value>' is not a valid SensorType".
  SensorType fromValue(std::string_view value) const;
  /// The member a dynamic value holds, restored by its stored value.
  /// \throws std::invalid_argument when `v` is no SensorType member or no
  /// member of this enumeration has its value.
  SensorType fromStored(const utils::Value& v) const;

 private:
  std::vector<SensorType> members_;
};

/// The kit's SensorType enumeration, built from ORVO_DIR()/"config" on first
/// use and unchanged for the life of the process.
/// \throws std::filesystem::filesystem_error when that directory is missing
/// (every use fails then, as the kit cannot work without its model files).
TAVIX_EXPORT const SensorTypes& sensorTypes();

}  // namespace tavixsdk::tavixInterface

template <>
struct std::hash<tavixsdk::tavixInterface::SensorType> {
  std::size_t operator()(const tavixsdk::tavixInterface::SensorType& t) const noexcept {
    return std::hash<std::string>{}(t.name());
  }
};
