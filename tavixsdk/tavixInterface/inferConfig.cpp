/*
 * Completes an inference configuration for the board it runs on and converts it to and from its
 * stored form. create detects the board before choosing the graph layout, since detection may
 * change the width that choice depends on. toValue and fromValue must use the same field names, or
 * a saved setting is lost or refused on reading.
 */
#include "tavixsdk/tavixInterface/inferConfig.h"

#include <stdexcept>
#include <string>

#include "tavixsdk/tavixInterface/detail/storedRecord.h"

namespace tavixsdk::tavixInterface {

InferConfig InferConfig::create(InferConfig fields, const std::filesystem::path& device_tree) {
  InferConfig config = std::move(fields);
  config.detectMachineType(device_tree);
  // This matters for x86 and Jetson, where the caller's width survives detection: 96 there
  // overrides a requested Split layout.
  if (config.width == 96) config.dag_type = DAGType::AllInOne;
  // machine_type holds a value here, because detection assigns one in each branch.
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
    // Any board name not matched above counts as X86 and keeps the caller's size.
    machine_type = MachineType::X86;
  }
  if (machine_type != MachineType::X86 && machine_type != MachineType::Jetson) {
    width = 96;
    height = 160;
  }
}

utils::ClassName InferConfig::storedClass() {
  return {std::string(detail::kConfigManagerModule), "InferConfig"};
}

utils::Value InferConfig::toValue() const {
  // The qualified name is needed: inside this method a plain toValue would find the member
  // function, which hides the free ones.
  const auto member = [](auto m) { return tavixInterface::toValue(m); };
  utils::ValueDict state;
  state.set("width", width);
  state.set("height", height);
  state.set("machine_type", detail::optionalValue(machine_type, member));
  state.set("infer_type", detail::optionalValue(infer_type, member));
  state.set("dag_type", tavixInterface::toValue(dag_type));
  std::vector<utils::Value> cached;
  for (OutputType t : cache_from_remote) cached.push_back(tavixInterface::toValue(t));
  state.set("cache_from_remote", utils::Value::set(std::move(cached)));
  return utils::Value::record(storedClass(), std::move(state));
}

InferConfig InferConfig::fromValue(const utils::Value& stored) {
  const detail::StoredRecord r(stored, storedClass());
  InferConfig config;
  // A field without a value keeps the struct's default, here 144.
  config.width = r.integer("width").value_or(config.width);
  config.height = r.integer("height").value_or(config.height);
  config.machine_type = r.member<MachineType>("machine_type");
  config.infer_type = r.member<InferType>("infer_type");
  config.dag_type = r.member<DAGType>("dag_type").value_or(config.dag_type);
  // An absent or None entry leaves the set empty.
  if (const utils::Value* v = r.find("cache_from_remote"); v && !v->isNone()) {
    if (!v->isSet() && !v->isFrozenSet()) r.wrongKind("cache_from_remote", "set", *v);
    for (const utils::Value& item : v->asSet()) {
      config.cache_from_remote.insert(enumFromValue<OutputType>(item));
    }
  }
  return config;
}

}  // namespace tavixsdk::tavixInterface
