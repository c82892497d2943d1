#pragma once

// The GUI application object, set up the way the toolkit's views expect.

#include <memory>
#include <string_view>

#include <QApplication>
#include <QSurfaceFormat>

#include "tavixsdk/export.h"

namespace tavixsdk::vistane {

/// The surface format the toolkit's GL code is written for: OpenGL 3.3 with
/// the compatibility profile and the deprecated functions (the items use
/// fixed-function state next to their shaders).
TAVIX_EXPORT QSurfaceFormat toolkitSurfaceFormat();

/// Creates a new QApplication with the high-DPI scale-factor rounding policy
/// PassThrough (Qt 6) or high-DPI scaling enabled (Qt 5), set before the
/// object exists. Before it, the default surface format becomes
/// toolkitSurfaceFormat(), Qt::AA_ShareOpenGLContexts is set (so a 3D view
/// keeps its GL context, and its items their GL objects, when it moves into
/// another window) and, once per process, Qt Quick's graphics API OpenGL
/// (the Qt Quick view draws with GL). No existing application object
/// is looked for: Qt permits one per process, so call this at most once.
TAVIX_EXPORT std::unique_ptr<QApplication> getQApplication();

/// The process's QApplication: the one that exists, or, when there is none,
/// one made through getQApplication and kept until the process ends (Qt's
/// teardown during static destruction would run after parts of Qt are
/// gone). Never makes a second one.
/// \throws std::logic_error "<user> needs a QApplication, the process runs a
/// <class>" when the process runs a QCoreApplication or QGuiApplication.
TAVIX_EXPORT QApplication& sharedQApplication(std::string_view user);

}  // namespace tavixsdk::vistane
