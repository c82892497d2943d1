#pragma once

// The video layer, libtavixsdk_video: FFmpeg and OpenCV's video and image
// I/O in a library of their own above the core, with the kit's video files
// (vistane/utils/video_utils.h, gifsicle.h) and the back-ends the core's
// cameras and recorder borrow (videoBackends.h, videoFiles.h). The core
// loads the library the first time it needs one of them, so a program that
// only replays recordings maps none of it.

#include "tavixsdk/export.h"

namespace tavixsdk::orvo {

/// Registers the video layer's back-ends with the core: the OpenCV capture,
/// the video-file capture, the FFmpeg input and the image decoder of the
/// cameras, the recorder's video writer, and the picture writers of
/// tavixInterface/videoFiles.h. Runs when libtavixsdk_video
/// loads; a program that links the kit's static archives calls it itself (or
/// links the object tavix_video_on_load). Once per process.
TAVIX_EXPORT void enableVideo();

}  // namespace tavixsdk::orvo
