#pragma once

// The camera interface every camera kind offers, and the factory that turns
// a sensor's configuration into the camera of its connection type.

#include <memory>
#include <optional>

#include <opencv2/core.hpp>

#include "tavixsdk/export.h"
#include "tavixsdk/orvo/cameraBackend.h"
#include "tavixsdk/orvo/transforms.h"

namespace tavixsdk::orvo {

/// What the sensor facade, the processing graph and the reference refresher
/// use of a camera, whatever its kind. Kind-specific entries (a local
/// camera's index and connection callbacks, a remote camera's data) are on
/// the kinds themselves.
class TAVIX_EXPORT Camera {
 public:
  virtual ~Camera();

  /// The newest frame rectified (and, where the kind has it and it is on,
  /// turned into the difference image); (false, empty) without a frame.
  virtual FramePair get_frame() = 0;
  /// The newest raw frame; (false, empty) without one.
  virtual FramePair get_raw_frame() = 0;
  /// The rectification the caller reconfigures in place with set.
  virtual Rectify& rectify() = 0;
  /// Switches the difference output of get_frame (a kind without one
  /// accepts the call and does nothing).
  virtual void set_diff_enabled(bool enabled) = 0;
  /// Closes the device or source; harmless when already closed.
  virtual void release() = 0;
  /// Stops the camera's own threads; harmless when already stopped.
  virtual void destroyFetchThread() = 0;
};

}  // namespace tavixsdk::orvo
