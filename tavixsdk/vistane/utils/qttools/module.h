#pragma once

// The unit's load effects, run once per process before its first widget.

#include "tavixsdk/export.h"

namespace tavixsdk::vistane::qttools {

/// Sets the application-wide widget style "Fusion" through the panel
/// builder's one-time set-up (also before any application object exists).
/// Every widget of the unit calls it when it is made; a program may call it
/// earlier. Later calls do nothing.
TAVIX_EXPORT void loadQtTools();

}  // namespace tavixsdk::vistane::qttools
