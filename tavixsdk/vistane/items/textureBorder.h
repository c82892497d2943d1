#pragma once

// The border colour of a two-dimensional texture: what lookups outside 0..1
// read under clamp-to-border wrapping. A GL setting of the texture object,
// so it is set on the drawing thread once the texture exists.

#include <array>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/items/texture.h"

namespace tavixsdk::vistane::items {

/// Binds `texture` on the active unit (making its GL texture first when
/// needed) and sets its border colour (RGBA). Context current.
/// \throws std::logic_error outside a ContextScope.
TAVIX_EXPORT void setBorderColor(Texture2D& texture, const std::array<float, 4>& rgba);

}  // namespace tavixsdk::vistane::items
