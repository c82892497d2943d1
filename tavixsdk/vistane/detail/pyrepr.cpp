/*
 * Widens the int extents to 64 bits and lets the shared shapeRepr print them.
 */
#include "tavixsdk/vistane/detail/pyrepr.h"

#include "tavixsdk/utils/pyrepr.h"

namespace tavixsdk::vistane::detail {

std::string tupleText(const std::vector<int>& extents) {
  return utils::shapeRepr(std::vector<std::int64_t>(extents.begin(), extents.end()));
}

}  // namespace tavixsdk::vistane::detail
