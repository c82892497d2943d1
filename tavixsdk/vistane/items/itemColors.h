#pragma once

// The one rule by which items feed a colour attribute from a block of RGBA
// rows: one row is a constant; at least as many rows as the draw reads are
// an array; anything else (no row, or too few) becomes one constant colour —
// the first row, or the item's fallback when there is none — with one
// warning per item. No draw reads past the colour buffer.
//
// Two steps, because the rows may only be read while the item's writers are
// shut out (right after the commit, under the item's lock), while the
// attribute is set up later, inside the pass, after the item's own array
// set-up.

#include <array>
#include <atomic>
#include <cstddef>
#include <optional>
#include <string_view>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/gltypes.h"

namespace tavixsdk::vistane::items {

class GLDataBlock;

/// The unlit program of the items coloured per vertex (the colour surface,
/// the 3D grid): positions at location 0, RGBA at 1, "view", "proj" and
/// "model"; the colour reaches the fragment unchanged, alpha included.
inline constexpr const char* vertex_color_vertex_shader = R"(
#version 330 core
layout (location = 0) in vec3 aPos;
layout (location = 1) in vec4 aColor;
uniform mat4 view;
uniform mat4 proj;
uniform mat4 model;
out vec4 oColor;
void main() {
    gl_Position = proj * view * model * vec4(aPos, 1.0);
    oColor = aColor;
}
)";
inline constexpr const char* vertex_color_fragment_shader = R"(
#version 330 core
in vec4 oColor;
out vec4 fragColor;
void main() {
    fragColor = oColor;
}
)";

/// How the colour reaches the draw.
enum class ColorFeed {
  Array,     ///< one row per element the draw reads
  Constant,  ///< one value for everything: the only row, the first of too few, or the fallback
  None,      ///< no row and no fallback: the caller colours by other means
};

struct ColorChoice {
  ColorFeed feed = ColorFeed::None;
  std::array<float, 4> value{0, 0, 0, 0};
};

/// Decides from the committed rows of `colors` for a draw that reads
/// `needed` rows. `warned` (one flag per item) makes the warning about a
/// short block, or a missing one replaced by `fallback`, appear once; `who`
/// names the item in it. No GL call.
TAVIX_EXPORT ColorChoice chooseColorRows(const GLDataBlock& colors, std::size_t needed,
                                         const std::optional<std::array<float, 4>>& fallback,
                                         std::atomic<bool>& warned, std::string_view who);
/// Sets attribute `location` of the bound vertex array as chosen: a constant
/// (array disabled) for Constant, the array disabled for None, nothing for
/// Array (the item's own set-up stands).
TAVIX_EXPORT void applyColorChoice(GLuint location, const ColorChoice& choice);

}  // namespace tavixsdk::vistane::items
