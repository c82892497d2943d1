/*
 * Defines the camera interface's virtual destructor out of line.
 */
#include "tavixsdk/orvo/cameraFactory.h"

namespace tavixsdk::orvo {

Camera::~Camera() = default;

}  // namespace tavixsdk::orvo
