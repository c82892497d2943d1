#pragma once

// The kit's warning channel: categorised warnings attributed to a place in the
// caller's code. By default each warning is written to standard error as
// "<file>:<line>: <Category>Warning: <text>"; applications and tests may
// install their own handler to show, filter or count them.

#include <functional>
#include <source_location>
#include <string>

#include "tavixsdk/export.h"

namespace tavixsdk::utils {

enum class WarningCategory { User, Deprecation, Runtime };

/// "UserWarning", "DeprecationWarning", "RuntimeWarning".
TAVIX_EXPORT const char* warningCategoryName(WarningCategory category);

using WarningHandler =
    std::function<void(WarningCategory, const std::string& text, const std::source_location& where)>;

/// Emits a warning attributed to `where`.
TAVIX_EXPORT void warn(WarningCategory category, const std::string& text,
                       const std::source_location& where = std::source_location::current());

/// Installs `handler` (an empty one restores the default) and returns the
/// previous handler.
TAVIX_EXPORT WarningHandler setWarningHandler(WarningHandler handler);

}  // namespace tavixsdk::utils
