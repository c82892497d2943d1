#pragma once

// What the command's thread and a scan thread share, and the console forms
// of the command line.

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "tavixsdk/export.h"
#include "tavixsdk/relayon/cli/discovery.h"
#include "tavixsdk/utils/value.h"
#include "tavixsdk/vistane/functions/colorstr.h"

namespace tavixsdk::relayon::cli {

/// The console colours of the command line are the toolkit's.
using vistane::colorstr;

/// One scan's shared state: the stop request one way, the result the other.
/// `result` and `delivered` are written by the scan just before it ends and
/// read only after its thread was joined.
struct LiveData {
  std::atomic<bool> terminate{false};
  std::optional<DiscoveryResult> result;
  bool delivered = false;
};

/// Occupies the calling thread for `timeout` seconds (wall clock) or until
/// `data.terminate` is set: a heading "扫描网络中... (预计 N 秒)" and a bar of
/// 30 cells redrawn in place every 0.2 s, then a line break and a 0.1 s
/// pause. `quiet` draws nothing. Ctrl+C (utils::Interrupted on the
/// interruptible thread) sets `data.terminate`; outside quiet mode it closes
/// the bar line with "扫描被中断". The interrupt is consumed.
TAVIX_EXPORT void show_progress(double timeout, LiveData& data, bool quiet = false);

/// `value` with `digits` decimals, correctly rounded from its exact binary
/// value with ties to even, as Python's format(value, ".<digits>f").
TAVIX_EXPORT std::string fixedDecimals(double value, int digits);

/// fixedDecimals(value, 0): "2" for 2.5, "-0" for -0.2.
inline std::string noDecimals(double value) { return fixedDecimals(value, 0); }

/// A call argument typed on the command line: ASCII digits → an integer of
/// any length; digits with one "." among them → a real; "true"/"false" in
/// any case → a boolean; anything else (signs, exponents, blanks) the text
/// unchanged.
TAVIX_EXPORT utils::Value validate_value(std::string_view value);

}  // namespace tavixsdk::relayon::cli
