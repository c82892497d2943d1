#include "tavixsdk/tavixInterface/inferConfig.h"

#include <stdexcept>
#include <string>

namespace tavixsdk::tavixInterface {

InferConfig InferConfig::create(InferConfig fields, const std::filesystem::path& device_tree) {
  InferConfig config = std::move(fields);
  config.detectMachineType(device_tree);
  if (config.width == 96) config.dag_type = DAGType::AllInOne;
  switch (*config.machine_type) {
    case MachineType::RK3588:
    case MachineType::RK3576:
      config.infer_type = InferType::RKNN;
      config.dag_type = DAGType::AllInOne;
      break;
    case MachineType::RDK_X5:
      throw std::runtime_error("RDK_X5 not support yet!");
    case MachineType::Jetson:
    case MachineType::X86:
      break;
  }
  return config;
}

void InferConfig::detectMachineType(const std::filesystem::path& device_tree) {
  // The kit's one board test; its names map onto MachineType here.
  const std::string board = utils::detectMachineType(device_tree);
  if (board == "rk3588") {
    machine_type = MachineType::RK3588;
  } else if (board == "rdk") {
    machine_type = MachineType::RDK_X5;
  } else if (board == "rk3576") {
    machine_type = MachineType::RK3576;
  } else if (board == "jetson") {
    machine_type = MachineType::Jetson;
  } else {
    machine_type = MachineType::X86;
  }
  if (machine_type != MachineType::X86 && machine_type != MachineType::Jetson) {
    width = 96;
    height = 160;
  }
}

}  // namespace tavixsdk::tavixInterface
