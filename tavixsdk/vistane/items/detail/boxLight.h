#pragma once

// What the two boxes that carry their own light share: the white light at
// the world point (3, 2, 2) and the uniforms of their lit pass.

namespace tavixsdk::vistane {
class Matrix4x4;
}

namespace tavixsdk::vistane::items {
class Camera;
class Shader;
}  // namespace tavixsdk::vistane::items

namespace tavixsdk::vistane::items::detail {

/// "view", "proj" and "model" (mat4), "lightPos" (3, 2, 2) and "lightColor"
/// (1, 1, 1) (vec3); kept by a shader that is not bound until its next use.
void setBoxLightUniforms(Shader& shader, const Camera& camera, const Matrix4x4& model);

}  // namespace tavixsdk::vistane::items::detail
