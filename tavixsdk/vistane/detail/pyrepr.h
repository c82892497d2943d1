#pragma once

// Text forms of values as the toolkit's messages print them. Private to
// vistane; the str/repr templates are public (functions/pytext.h).

#include <string>
#include <vector>

#include "tavixsdk/vistane/functions/pytext.h"

namespace tavixsdk::vistane::detail {

/// "(30, 20, 3)"; one extent reads "(5,)", none "()".
std::string tupleText(const std::vector<int>& extents);

}  // namespace tavixsdk::vistane::detail
