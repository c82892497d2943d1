#pragma once

// GLBoxItem: a solid axis-aligned box centred on the item's origin, in one
// colour, lit (ambient and diffuse) by a fixed white light at the world
// point (3, 2, 2). It takes no part in the scene's lights or shadows. The
// box never changes after construction; its transform moves it.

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

/// The box's settings; the parent comes with the factory's placement.
struct BoxOptions {
  /// Extents along x, y, z.
  std::vector<double> size = {1.0, 1.0, 1.0};
  /// Red, green, blue on the 0..1 scale, used as given (not scaled from 0..255).
  std::vector<double> color = {1.0, 0.5, 0.31};
  GLOptionsArg glOptions = std::string("opaque");
};

class TAVIX_EXPORT GLBoxItem : public GLGraphicsItem {
 public:
  using Options = BoxOptions;

  static const char* const vertex_shader;
  static const char* const fragment_shader;

  /// Made through GLGraphicsItem::create<GLBoxItem>({parent}, options).
  /// \throws std::invalid_argument for a size or colour of fewer than three
  /// values; what setGLOptions throws.
  GLBoxItem(Passkey key, Options options = {});
  ~GLBoxItem() override;

  /// The stored extents as float32.
  std::array<float, 3> size() const { return {_size.x(), _size.y(), _size.z()}; }
  std::array<float, 3> color() const { return {_color.x(), _color.y(), _color.z()}; }
  const GLDataBlock& vertices() const { return *_vert; }
  const GLDataBlock& normals() const { return *_norm; }

  void initializeGL() override;
  void paint(Camera& camera) override;

 private:
  Vector3 _size;
  Vector3 _color;
  std::shared_ptr<GLDataBlock> _vert;
  std::shared_ptr<GLDataBlock> _norm;
  std::unique_ptr<Shader> shader;
  std::unique_ptr<VAO> vao;
  std::unique_ptr<VBO> vbo1;
};

}  // namespace tavixsdk::vistane::items
