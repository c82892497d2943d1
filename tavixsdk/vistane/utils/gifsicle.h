#pragma once

// Turning videos into animated GIFs, and optimising GIFs with the external
// `gifsicle` program (which the user installs; it is looked up on PATH).

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/export.h"

namespace tavixsdk::vistane::utils {

/// A crop rectangle (x, y, w, h) in fractions: x and w of the image's width,
/// y and h of its height, (x, y) the top-left corner. {0, 0, 1, 1} is the
/// whole image.
using CropRect = std::array<double, 4>;

/// The part of `img` that `rect` covers (rows and columns truncated; ranges
/// end at the image's edge; may be empty). Shares `img`'s pixels.
/// \throws std::invalid_argument for a fraction that is negative or not
/// finite.
TAVIX_EXPORT cv::Mat crop_img(const cv::Mat& img, const CropRect& rect);

/// Settings of video2gif(), in the order the function has always taken them.
struct Video2GifOptions {
  /// The GIF to write; by default the video path with every ".mp4" replaced
  /// by ".gif".
  std::optional<std::filesystem::path> save_path = std::nullopt;
  /// How many times faster than the video the GIF plays.
  double speed = 1;
  /// GIF frames per second.
  double fps = 12;
  /// Applied to the output size, also to an explicit `img_shape`.
  double shape_scale = 1;
  /// (height, width) before `shape_scale`; by default the cropped first
  /// frame's size.
  std::optional<std::array<int, 2>> img_shape = std::nullopt;
  /// Options for optimize_gif().
  std::vector<std::string> optimize_options = {"-O3"};
  CropRect crop_rect = {0, 0, 1, 1};
};

/// Converts a video into an animated GIF: frames at least speed/fps seconds
/// of video apart, cropped and scaled, shown at `fps`; a progress bar on
/// standard output; then optimize_gif() rewrites the GIF in place.
/// \throws std::invalid_argument for a speed or fps that is not positive, a
/// bad crop rectangle, an empty output size, or a GIF path that is the video
/// itself (nothing is written then); std::runtime_error when the video cannot
/// be read or gives no frame for the GIF, and for FFmpeg errors; what
/// optimize_gif() throws.
TAVIX_EXPORT void video2gif(const std::filesystem::path& video_path,
                            const Video2GifOptions& options = {});

/// Writes the name of every codec of the linked FFmpeg libraries, one per
/// line, each once.
TAVIX_EXPORT void avalible_codecs();

/// Runs "gifsicle <options> <sources> --colors <colors> --output
/// <destination>" and waits for it. No `destination` means the first source
/// (rewritten in place); `optimize` adds "-O3" to the options unless present.
/// Paths that start with "-" are passed as "./-…" so that they are never read
/// as options.
/// \throws std::invalid_argument "Given source path `<path>` does not
/// exist.", "Given source path `<path>` is not a gif image.", "Given
/// destination path is not a gif image." (nothing runs then), and for an empty
/// source list; std::system_error with std::errc::no_such_file_or_directory
/// when gifsicle is not installed, another std::system_error when it cannot
/// be started; std::runtime_error when it fails.
TAVIX_EXPORT void optimize_gif(
    const std::vector<std::filesystem::path>& sources,
    const std::optional<std::filesystem::path>& destination = std::nullopt, bool optimize = false,
    int colors = 256, const std::vector<std::string>& options = {});

/// optimize_gif() on one source.
TAVIX_EXPORT void optimize_gif(
    const std::filesystem::path& source,
    const std::optional<std::filesystem::path>& destination = std::nullopt, bool optimize = false,
    int colors = 256, const std::vector<std::string>& options = {});

}  // namespace tavixsdk::vistane::utils
