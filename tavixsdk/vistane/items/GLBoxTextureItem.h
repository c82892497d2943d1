#pragma once

// GLBoxTextureItem: a box centred on the item's origin that shows the
// toolkit's image "resources/textures/box.png" once on each of its six faces,
// lit (ambient and diffuse) by a fixed white light at the world point
// (3, 2, 2). It takes no part in the scene's lights or shadows. The box
// never changes after construction; its transform moves it.

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/GLGraphicsItem.h"
#include "tavixsdk/vistane/items/Buffer.h"
#include "tavixsdk/vistane/items/GLLinePlotItem.h"

namespace tavixsdk::vistane::items {

class Shader;
class Texture2D;

/// The textured box's settings; the parent comes with the factory's placement.
struct BoxTextureOptions {
  /// Edge lengths along x, y, z.
  std::vector<double> size = {1.0, 1.0, 1.0};
  GLOptionsArg glOptions = std::string("opaque");
};

class TAVIX_EXPORT GLBoxTextureItem : public GLGraphicsItem {
 public:
  using Options = BoxTextureOptions;

  static const char* const vertex_shader;
  static const char* const fragment_shader;

  /// Made through GLGraphicsItem::create<GLBoxTextureItem>({parent}, options);
  /// reads and decodes the image here, without a GL context.
  /// \throws std::invalid_argument for a size of fewer than three values;
  /// what setGLOptions throws; std::runtime_error "Cannot read image file:
  /// <path>" when the image is missing or unreadable. Nothing is attached
  /// then.
  GLBoxTextureItem(Passkey key, Options options = {});
  ~GLBoxTextureItem() override;

  /// The edge lengths as float32.
  std::array<float, 3> size() const { return {_size.x(), _size.y(), _size.z()}; }
  const Texture2D& texture() const { return *_texture; }
  const GLDataBlock& vertices() const { return *_vert; }
  const GLDataBlock& normals() const { return *_norm; }
  const GLDataBlock& texcoords() const { return *_uv; }

  void initializeGL() override;
  void paint(Camera& camera) override;

 private:
  Vector3 _size;
  std::unique_ptr<Texture2D> _texture;
  std::shared_ptr<GLDataBlock> _vert;
  std::shared_ptr<GLDataBlock> _norm;
  std::shared_ptr<GLDataBlock> _uv;
  std::unique_ptr<Shader> shader;
  std::unique_ptr<VAO> vao;
  std::unique_ptr<VBO> vbo;
};

}  // namespace tavixsdk::vistane::items
