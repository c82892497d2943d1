#pragma once

namespace tavixsdk {

// The kit's version as a whole; the name mirrors the package attribute that
// tools and sensor hosts report.
inline constexpr const char __version__[] = "1.7.0";

}  // namespace tavixsdk
