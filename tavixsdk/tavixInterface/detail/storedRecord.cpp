#include "tavixsdk/tavixInterface/detail/storedRecord.h"

#include <stdexcept>

#include "tavixsdk/utils/number.h"

namespace tavixsdk::tavixInterface::detail {

using utils::Value;

namespace {

const utils::ValueDict& stateOf(const Value& value, const utils::ClassName& cls) {
  if (!value.isRecord() || !(value.asRecord().cls == cls)) {
    throw std::invalid_argument("expected " + cls.name + " record, got " + value.typeName());
  }
  return value.asRecord().state;
}

}  // namespace

StoredRecord::StoredRecord(const Value& value, const utils::ClassName& cls)
    : state_(stateOf(value, cls)), class_name_(cls.name) {}

const Value* StoredRecord::find(std::string_view key) const { return state_.find(Value(key)); }

void StoredRecord::wrongKind(std::string_view key, std::string_view what, const Value& got) const {
  throw std::invalid_argument(class_name_ + "." + std::string(key) + ": expected " +
                              std::string(what) + ", got " + got.typeName());
}

std::optional<std::string> StoredRecord::text(std::string_view key) const {
  const Value* v = find(key);
  if (v == nullptr || v->isNone()) return std::nullopt;
  if (!v->isStr()) wrongKind(key, "str", *v);
  return v->asStr();
}

std::optional<int> StoredRecord::integer(std::string_view key) const {
  const Value* v = find(key);
  if (v == nullptr || v->isNone()) return std::nullopt;
  return intOf(*v, class_name_ + "." + std::string(key));
}

std::optional<bool> StoredRecord::boolean(std::string_view key) const {
  const Value* v = find(key);
  if (v == nullptr || v->isNone()) return std::nullopt;
  if (!v->isBool()) wrongKind(key, "bool", *v);
  return v->asBool();
}

int intOf(const Value& v, std::string_view what) {
  const std::string name(what);
  return utils::intOf(v, utils::gotType(name + ": expected int"),
                      {.bools = false, .out_of_range = name + ": integer out of range"});
}

}  // namespace tavixsdk::tavixInterface::detail
