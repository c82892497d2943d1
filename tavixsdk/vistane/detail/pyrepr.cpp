#include "tavixsdk/vistane/detail/pyrepr.h"

namespace tavixsdk::vistane::detail {

std::string tupleText(const std::vector<int>& extents) {
  std::string out = "(";
  for (std::size_t i = 0; i < extents.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(extents[i]);
  }
  if (extents.size() == 1) out += ",";
  return out + ")";
}

}  // namespace tavixsdk::vistane::detail
