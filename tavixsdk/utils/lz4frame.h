#pragma once

// LZ4 frames (the published LZ4 frame format), in which the kit's pub/sub
// payloads travel compressed.

#include <cstddef>
#include <string>
#include <string_view>

#include "tavixsdk/export.h"

namespace tavixsdk::utils {

/// `data` as one LZ4 frame: default settings, with the content size in the
/// frame header (what Python's lz4.frame.compress writes).
TAVIX_EXPORT std::string lz4FrameCompress(std::string_view data);

/// The content of the one LZ4 frame that `frame` holds, at most `max_size`
/// bytes. A content size in the header sizes the first buffer (one pass),
/// but only up to what the frame's length can expand to and `max_size`;
/// beyond that, memory grows only with what actually decompresses.
/// \throws std::invalid_argument for bytes that are not one whole valid
/// frame (LZ4's own error name in the text), trailing bytes after it, or
/// content beyond `max_size` bytes.
TAVIX_EXPORT std::string lz4FrameDecompress(std::string_view frame,
                                            std::size_t max_size = std::size_t{1} << 31);

}  // namespace tavixsdk::utils
