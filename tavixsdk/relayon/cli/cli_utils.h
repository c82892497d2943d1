#pragma once

// What the command's thread and a scan thread share, and the console forms
// of the command line.

#include <atomic>
#include <optional>

#include "tavixsdk/export.h"
#include "tavixsdk/relayon/cli/discovery.h"

namespace tavixsdk::relayon::cli {

/// One scan's shared state: the stop request one way, the result the other.
/// `result` and `delivered` are written by the scan just before it ends and
/// read only after its thread was joined.
struct LiveData {
  std::atomic<bool> terminate{false};
  std::optional<DiscoveryResult> result;
  bool delivered = false;
};

}  // namespace tavixsdk::relayon::cli
