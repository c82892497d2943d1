#pragma once

// GLImageItem: "Display Image." One image in a fixed rectangle of the view,
// given in viewport fractions (left_bottom (0, 0) is the lower-left corner,
// width_height (1, 1) the whole view). The rectangle's corners are
// normalised device coordinates: neither the camera nor any transform moves
// it. The image is drawn opaque, upright and unmirrored.
//
// Threads: setData may run on any thread. The image goes to the texture's
// own snapshot; the rectangle is published as a snapshot of its own, and
// the drawing thread uploads it at its next paint. Writers are ordered by a
// mutex.

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <opencv2/core/mat.hpp>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/snapshot.h"
#include "tavixsdk/vistane/GLGraphicsItem.h"
#include "tavixsdk/vistane/items/Buffer.h"
#include "tavixsdk/vistane/items/GLLinePlotItem.h"

namespace tavixsdk::vistane::items {

class Shader;
class Texture2D;

/// The overlay's settings at construction; the parent comes with the
/// factory's placement.
struct ImageOptions {
  /// Rows from the top of the picture, channels red, green, blue (alpha):
  /// 8-bit, or 16- or 32-bit float in 0..1; other images whose largest value
  /// exceeds 1 become 8-bit (see setData).
  std::optional<cv::Mat> img = std::nullopt;
  std::optional<std::array<double, 2>> left_bottom = std::array<double, 2>{0, 0};
  std::optional<std::array<double, 2>> width_height = std::array<double, 2>{1, 1};
  GLOptionsArg glOptions = std::string("opaque");
};

/// What setData changes; absent fields keep theirs.
struct ImageData {
  std::optional<cv::Mat> img = std::nullopt;
  std::optional<std::array<double, 2>> left_bottom = std::nullopt;
  std::optional<std::array<double, 2>> width_height = std::nullopt;
};

/// The rectangle as last given, with its six vertex rows.
struct ImageRect {
  std::optional<std::array<double, 2>> left_bottom;
  std::optional<std::array<double, 2>> width_height;
  /// 6 rows of float32 x, y, z, u, v: two counter-clockwise triangles.
  cv::Mat vert;
};

class TAVIX_EXPORT GLImageItem : public GLGraphicsItem {
 public:
  using Options = ImageOptions;

  static const char* const vertex_shader;
  static const char* const fragment_shader;

  /// Made through GLGraphicsItem::create<GLImageItem>({parent}, options);
  /// no GL context is needed. Without both pairs the rectangle is the whole
  /// viewport.
  /// \throws what setGLOptions and setData throw; nothing is attached then.
  GLImageItem(Passkey key, Options options = {});
  ~GLImageItem() override;

  /// A new image and, when a pair is given, a new rectangle; absent fields
  /// keep theirs. An image that is not 8-bit and whose largest value (NaN
  /// left out) exceeds 1 is converted to 8 bits: fractions dropped, values
  /// held to 0..255, NaN 0. Any thread; no GL call.
  /// \throws std::invalid_argument "the image rectangle needs both
  /// left_bottom and width_height" when one pair is given and the other was
  /// never set; "zero-size array to reduction operation maximum which has no
  /// identity" for an empty image that is not 8-bit; what the texture's
  /// setTexture throws for an element type or channel count it does not
  /// take. Nothing changes then.
  void setData(const ImageData& data);

  /// The rectangle as given and its vertex rows, as the next frame draws them.
  std::shared_ptr<const ImageRect> rect() const { return rect_.load(); }
  const Texture2D& texture() const { return *_texture; }

  void initializeGL() override;
  /// Uploads a changed rectangle. Drawing thread.
  void updateGL();
  /// Nothing until an image was given; else the image in its rectangle.
  void paint(Camera& camera) override;

 private:
  std::unique_ptr<Texture2D> _texture;
  // Orders writers: each setData reads the rectangle and publishes the next.
  std::mutex set_mutex_;
  tavixsdk::utils::Snapshot<ImageRect> rect_;
  // Drawing thread only from here on.
  std::shared_ptr<GLDataBlock> _vert_block;
  // The rectangle the vertex block holds.
  std::shared_ptr<const ImageRect> uploaded_;
  std::unique_ptr<Shader> shader;
  std::unique_ptr<VAO> vao;
  std::unique_ptr<VBO> vbo;
};

}  // namespace tavixsdk::vistane::items
