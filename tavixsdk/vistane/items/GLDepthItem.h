#pragma once

// GLDepthItem: a mesh, or every mesh of a model file, drawn as a grey-level
// distance image: each surface point is shaded by its straight-line distance
// d from the camera's eye, g = max(20 - d, 0) / 20 * 1.2 (1.2 at the eye,
// 0.6 at 10, black from 20 on; unclamped, so floating-point targets keep
// values above 1). Its first draw turns the hosting view's background black.
// It takes no part in passes that bring their own program (shadow maps,
// off-screen depth cameras).
//
// No lock of its own: the view draws it under the read side of its lock.

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/GLGraphicsItem.h"
#include "tavixsdk/vistane/items/GLLinePlotItem.h"
#include "tavixsdk/vistane/items/MeshData.h"

namespace tavixsdk::vistane::items {

class Shader;

/// The constructor's settings, in the constructor's order. With `path`
/// given, the arrays are not used.
struct DepthItemOptions {
  std::optional<cv::Mat> vertexes = std::nullopt;
  std::optional<FaceIndices> indices = std::nullopt;
  /// A model file read with the up axis "y" (coordinates as stored).
  std::optional<std::filesystem::path> path = std::nullopt;
  GLOptionsArg glOptions = std::string("translucent_cull");
};

class TAVIX_EXPORT GLDepthItem : public GLGraphicsItem {
 public:
  using Options = DepthItemOptions;

  /// The depth program's fragment stage: the lit vertex stage's FragPos in
  /// camera coordinates, its length as the distance.
  static const char* const fragment_shader;

  /// Made through GLGraphicsItem::create<GLDepthItem>({parent}, options).
  /// No GL call.
  /// \throws what Mesh::load_model or the Mesh constructor throws; what
  /// setGLOptions throws. Nothing is attached then.
  explicit GLDepthItem(Passkey key, Options options = {});
  ~GLDepthItem() override;

  /// The program, every mesh's GPU objects (in list order), then the view's
  /// background made opaque black.
  /// \throws std::logic_error "the depth item has no view whose background
  /// it can set" without a view or for a host without a background.
  void initializeGL() override;
  /// The meshes in `_order` with the depth program.
  void paint(Camera& camera) override;

  /// The geometry, in the file's order.
  const std::vector<std::shared_ptr<Mesh>> meshes;
  /// Null before initializeGL.
  std::unique_ptr<Shader> shader;

 private:
  std::vector<int> _order;
};

}  // namespace tavixsdk::vistane::items
