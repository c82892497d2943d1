#pragma once

// The text item's rasteriser and its setting rules, apart from the item so
// that they can be checked without GL. FreeType stays inside the item's
// source file.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <opencv2/core/mat.hpp>

#include "tavixsdk/vistane/items/GLTextItem.h"

namespace tavixsdk::vistane::items::detail {

/// One line of text rasterised as an RGBA image.
struct RenderedText {
  /// The ink's box in pixels around the anchor "la" (the pen's start on the
  /// ascender line; y down): left, top, right, bottom. It holds every glyph's
  /// pixel box and the pen's path along the baseline.
  std::array<int, 4> bbox{};
  /// bbox[3] rows by bbox[2] columns of CV_8UC4 (the anchor at pixel (0, 0),
  /// ink left of or above it cut off): the colour's red, green and blue
  /// where any glyph covers a pixel, alpha the colour's alpha times the
  /// glyphs' largest coverage / 255; transparent black elsewhere.
  cv::Mat image;
};

/// `text` (UTF-8) laid out on one line by the glyphs' hinted advances (no
/// kerning) at `fontsize` pixels, drawn in `color`.
/// \throws std::invalid_argument for text that is not UTF-8 or a fontsize
/// below 1; std::runtime_error with FreeType's message ("cannot open
/// resource", "unknown file format" ...) for a font that cannot be used, and
/// "text image too large" before allocating an image of more than 2^31 - 1
/// bytes.
RenderedText render_text(std::string_view text, const std::string& font, int fontsize,
                         const std::array<std::uint8_t, 4>& color);

/// The first colour through make_color, each component times 255 in half
/// precision, truncated toward zero and held to 0..255 (NaN gives 0).
/// \throws what make_color throws; std::invalid_argument "empty colour".
std::array<std::uint8_t, 4> textColorBytes(const TextColor& color);

/// The font an absent font argument stands for on `system` ("linux",
/// "windows", ...): the Noto mono font on Linux; on Windows "Deng.ttf" in
/// the Fonts folder of `windir` (none without it: a bare name would be
/// looked up relative to the working directory); none elsewhere.
std::optional<std::string> platformDefaultFont(std::string_view system, const char* windir);
/// The same for this machine (SYSTEM(), the WINDIR environment variable).
std::optional<std::string> platformDefaultFont();

}  // namespace tavixsdk::vistane::items::detail
