#pragma once

// The inference record: the image size at the inference boundary, the board
// the kit runs on, the inference runtime and the processing graph's layout.

#include <filesystem>
#include <optional>
#include <set>

#include "tavixsdk/export.h"
#include "tavixsdk/tavixInterface/sensorEnum.h"
#include "tavixsdk/utils/plat.h"
#include "tavixsdk/utils/value.h"

namespace tavixsdk::tavixInterface {

struct TAVIX_EXPORT InferConfig {
  int width = 144;
  int height = 240;
  /// Always replaced by the detected board when the record is created.
  std::optional<MachineType> machine_type;
  std::optional<InferType> infer_type;
  DAGType dag_type = DAGType::Split;
  /// Stored and carried with the record; nothing in the kit reads it.
  std::set<OutputType> cache_from_remote;

  /// Creates a record from `fields` and completes it for the board read from
  /// `device_tree`: RK3588/RK3576 boards run 96 x 160 on RKNN with the
  /// all-in-one graph, a width of 96 means the all-in-one graph everywhere.
  /// A record built as a plain aggregate is a stored one: not detected.
  /// \throws std::runtime_error "RDK_X5 not support yet!" on an RDK X5 board,
  /// or when the device-tree file exists but cannot be read.
  static InferConfig create(
      InferConfig fields, const std::filesystem::path& device_tree = utils::kDeviceTreeCompatible);

  /// Sets `machine_type` from the device tree and, on boards other than x86
  /// machines and Jetson boards, the inference size to 96 x 160.
  /// \throws std::runtime_error when the file exists but cannot be read.
  void detectMachineType(const std::filesystem::path& device_tree = utils::kDeviceTreeCompatible);

  /// The class under which the record is stored.
  static utils::ClassName storedClass();
  /// The stored form: the six fields in declaration order, the enumerations
  /// as members, `cache_from_remote` as a set of OutputType members.
  utils::Value toValue() const;
  /// A record restored from its stored form, not detected again.
  /// \throws std::invalid_argument for a value that is no InferConfig
  /// record, or a field of the wrong kind.
  static InferConfig fromValue(const utils::Value& stored);

  friend bool operator==(const InferConfig&, const InferConfig&) = default;
};

}  // namespace tavixsdk::tavixInterface
