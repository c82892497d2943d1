#pragma once

// The demonstration table: eleven of the table panel's fourteen kinds
// ("directory", "label" and "spacer" are left out).

#include "tavixsdk/utils/value.h"

namespace qttools_demo {

inline tavixsdk::utils::Value params() {
  using tavixsdk::utils::Value;
  const auto list = [](std::vector<Value> items) { return Value::list(std::move(items)); };
  return Value::dict({
      {"path", list({"path", "a"})},
      {"str", list({"str", ""})},
      {"int", list({"int", -20, -30, 100, 1})},
      {"float", list({"float", 0.89, -1, 1, 0.01})},
      {"Option", list({"option", 0, list({"a", "b", "c"})})},
      {"Option1", list({"option", 0, list({""})})},
      {"Bool", list({"bool", 0})},
      {"Click", list({"button"})},
      {"Check", list({"checkbutton", 1})},
      {"Bool1", list({"status", 1})},
      {"Status1", list({"status", 0})},
      {"CheckList", list({"checklist", 0, list({"r", "g", "b"}), "h", true})},
      {"line1", list({"line"})},
  });
}

}  // namespace qttools_demo
