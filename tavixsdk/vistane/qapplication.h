#pragma once

// The GUI application object, set up the way the toolkit's views expect.

#include <memory>

#include <QApplication>

#include "tavixsdk/export.h"

namespace tavixsdk::vistane {

/// Creates a new QApplication with the high-DPI scale-factor rounding policy
/// PassThrough (Qt 6) or high-DPI scaling enabled (Qt 5), set before the
/// object exists. No existing application object is looked for: Qt permits
/// one per process, so call this at most once.
TAVIX_EXPORT std::unique_ptr<QApplication> getQApplication();

}  // namespace tavixsdk::vistane
