#include "tavixsdk/utils/decorator.h"

namespace tavixsdk::utils {

std::string deprecationMessage(const std::string& name, const std::optional<std::string>& reason) {
  std::string text = "函数 " + name + " 已弃用";
  if (reason && !reason->empty()) text += "。" + *reason;
  return text;
}

void warnDeprecated(const std::string& name, const std::optional<std::string>& reason,
                    const std::source_location& caller) {
  warn(WarningCategory::Deprecation, deprecationMessage(name, reason), caller);
}

}  // namespace tavixsdk::utils
