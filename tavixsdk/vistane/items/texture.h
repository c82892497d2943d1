#pragma once

// Textures of the toolkit: one- and two-dimensional GL textures that keep
// their image on the CPU side until they are bound for drawing, the one
// process-wide ring of texture units they are bound on, the pixel-format
// tables and the image flip.
//
// Image, size and formats are one snapshot, replaced whole under a lock:
// setTexture may run on any thread (no GL call, no context needed) while the
// drawing thread uploads, and an upload never pairs one image's pixels with
// another's size or formats. Everything else runs on the drawing thread
// inside a ContextScope. The GL texture is made at the first bind and
// deleted when the object dies; destroy() deletes it early.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <opencv2/core/mat.hpp>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/snapshot.h"
#include "tavixsdk/vistane/glcontext.h"
#include "tavixsdk/vistane/gltypes.h"

namespace tavixsdk::vistane::items {

/// The ring of texture-unit numbers 0 to 31 that every texture of the
/// process is bound on: each bind for drawing takes the next number, which
/// is good for the draw that follows (it comes round again 32 binds later).
/// Any thread may take numbers.
class TAVIX_EXPORT TextureUnitPool {
 public:
  TextureUnitPool() = delete;
  static int gen_num();
};

/// `img` mirrored: the columns reversed (flip_x), the rows reversed
/// (flip_y) or both (a half-turn); channels keep their order. Without flips
/// the result is `img` itself. Flipped results are new Mats: OpenCV has no
/// negative strides to share the storage.
TAVIX_EXPORT cv::Mat flip_image(const cv::Mat& img, bool flip_x = false, bool flip_y = false);

/// What a texture holds on the CPU side, replaced whole: the image as set
/// (flipped), its size and formats, and whether it waits for upload. Without
/// image, the size and formats of the storage an upload allocates.
struct TAVIX_EXPORT TextureImage {
  std::optional<cv::Mat> img;
  std::optional<int> width = std::nullopt;
  std::optional<int> height = std::nullopt;
  std::optional<GLenum> internal_format = std::nullopt;
  std::optional<GLenum> format = std::nullopt;
  std::optional<GLenum> data_type = std::nullopt;
  bool pending = false;
};

/// The settings a texture is made with. The size and formats count only
/// for a texture without source (they are what an upload allocates).
struct TAVIX_EXPORT Texture2DParams {
  /// The texture's role in a material; the texture never reads it.
  std::optional<std::string> tex_type = "tex_diffuse";
  GLenum mag_filter = gl::kLinear;
  GLenum min_filter = gl::kLinearMipmapLinear;
  GLenum wrap_s = gl::kRepeat;
  GLenum wrap_t = gl::kRepeat;
  bool flip_y = false;
  bool flip_x = false;
  std::optional<int> width = std::nullopt;
  std::optional<int> height = std::nullopt;
  std::optional<GLenum> internal_format = std::nullopt;
  std::optional<GLenum> format = std::nullopt;
  std::optional<GLenum> data_type = std::nullopt;
};

/// The settings a one-dimensional texture is made with.
struct TAVIX_EXPORT Texture1DParams {
  GLenum mag_filter = gl::kLinear;
  GLenum min_filter = gl::kLinear;
  GLenum wrap_s = gl::kRepeat;
  /// Reverse the texel order of every array set.
  bool flip = false;
  std::optional<int> width = std::nullopt;
  std::optional<GLenum> internal_format = std::nullopt;
  std::optional<GLenum> format = std::nullopt;
  std::optional<GLenum> data_type = std::nullopt;
};

/// A two-dimensional texture (GL_TEXTURE_2D).
class TAVIX_EXPORT Texture2D {
 public:
  using Params = Texture2DParams;
  /// An image, or the path of an image file.
  using Source = std::variant<cv::Mat, std::filesystem::path>;

  /// Makes no GL call; hands `source` to setTexture.
  explicit Texture2D(std::optional<Source> source = std::nullopt, Params params = {});
  Texture2D(const Texture2D&) = delete;
  Texture2D& operator=(const Texture2D&) = delete;

  /// Pixel format by channel count (1 to 4).
  /// \throws std::out_of_range naming the missing key.
  static GLenum Format(int channels);
  /// Sized internal format by channel count and element type name ("uint8",
  /// "float16", "float32").
  static GLenum InternalFormat(int channels, std::string_view dtype_name);
  /// Pixel data type by element type name.
  static GLenum DataType(std::string_view dtype_name);

  /// The image as stored (flipped), or none.
  std::optional<cv::Mat> img() const;
  /// The GL name, or none before the first bind and after destroy.
  std::optional<GLuint> id() const;
  /// The whole CPU-side state as one snapshot.
  std::shared_ptr<const TextureImage> state() const { return state_.load(); }
  std::optional<int> width() const { return state()->width; }
  std::optional<int> height() const { return state()->height; }
  std::optional<GLenum> internal_format() const { return state()->internal_format; }
  std::optional<GLenum> format() const { return state()->format; }
  std::optional<GLenum> data_type() const { return state()->data_type; }
  bool pending() const { return state()->pending; }

  /// A new image, flipped as the texture says and copied, pending upload.
  /// Rows by columns (one channel) or with 1 to 4 channels, of uint8,
  /// float16 or float32. Any thread; no GL call.
  /// \throws std::out_of_range from the format tables for other images (the
  /// texture is unchanged); std::invalid_argument for a Mat of more than two
  /// dimensions.
  void setTexture(const cv::Mat& img);
  /// The image file at `path`, read with its own channels and element type;
  /// BGR(A) becomes RGB(A).
  /// \throws std::runtime_error "Cannot read image file: <path>"; the
  /// texture is unchanged.
  void setTexture(const std::filesystem::path& path);
  /// Nothing.
  void setTexture(std::nullopt_t) {}
  void setTexture(const std::optional<Source>& source);

  /// Makes the GL texture, binds it on the active unit and sets its filters
  /// and wrap modes; no storage. Called by bind.
  void _initialize();
  /// Specifies level 0 of the texture bound on the active unit from the
  /// snapshot: its image (unpack alignment 1 for rows of a byte length that
  /// is no multiple of 4, else 4) or empty storage of its size and formats.
  /// \throws std::invalid_argument for a texture without image whose size or
  /// formats were never set; nothing is allocated.
  void uploadTexture();
  /// Drops the image and allocates empty storage of the new size, on the
  /// active unit.
  /// \throws std::invalid_argument for a negative size, before any change.
  void resize(int width, int height);
  /// Binds on the active unit, making the GL texture first when needed.
  void bind();
  /// Takes the next unit of the ring, binds there, uploads a pending image
  /// (then makes mipmaps when the texture was made with
  /// GL_LINEAR_MIPMAP_LINEAR), restores the unit that was active and returns
  /// the unit number for a sampler2D uniform.
  int bindTexUnit();
  /// Level 0 as the GPU holds it, in the texture's format and data type,
  /// rows reversed (the texture's last row is row 0): height x width with
  /// the format's channels. The buffer is sized from the GPU's level size.
  /// \throws std::runtime_error "The texture has no storage to read back".
  cv::Mat getTexture();
  /// Deletes the GL texture now (the CPU side stays; the next bind makes a
  /// new one). A second call does nothing.
  void destroy();

  bool flip_y;
  bool flip_x;
  GLenum mag_filter;
  GLenum min_filter;
  GLenum wrap_s;
  GLenum wrap_t;
  std::optional<std::string> type;
  /// Whether min_filter was GL_LINEAR_MIPMAP_LINEAR at construction.
  const bool generate_mipmaps;

 private:
  TextureHandle id_;
  tavixsdk::utils::Snapshot<TextureImage> state_;
};

/// A one-dimensional texture (GL_TEXTURE_1D): n texels as n rows of 1 to 4
/// components (an n x 1 Mat, an n x c one-channel Mat or an n x 1 Mat of c
/// channels). Uses Texture2D's format tables.
class TAVIX_EXPORT Texture1D {
 public:
  using Params = Texture1DParams;

  explicit Texture1D(std::optional<cv::Mat> source = std::nullopt, Params params = {});
  Texture1D(const Texture1D&) = delete;
  Texture1D& operator=(const Texture1D&) = delete;

  std::optional<cv::Mat> img() const;
  std::optional<GLuint> id() const;
  std::shared_ptr<const TextureImage> state() const { return state_.load(); }
  std::optional<int> width() const { return state()->width; }
  std::optional<GLenum> internal_format() const { return state()->internal_format; }
  std::optional<GLenum> format() const { return state()->format; }
  std::optional<GLenum> data_type() const { return state()->data_type; }
  bool pending() const { return state()->pending; }

  /// New texels (reversed when `flip`), copied, pending upload. Any thread.
  /// \throws std::out_of_range from the format tables; std::invalid_argument
  /// for a Mat with both several columns and several channels.
  void setTexture(const cv::Mat& img);
  void setTexture(std::nullopt_t) {}
  void setTexture(const std::optional<cv::Mat>& img);

  void _initialize();
  void uploadTexture();
  /// \throws std::invalid_argument for a negative width.
  void resize(int width);
  void bind();
  /// Takes the next unit of the ring, binds there, uploads pending texels
  /// (mipmaps as for Texture2D) and returns the unit number; that unit stays
  /// active.
  int bindTexUnit();
  /// The texels as the GPU holds them, in stored order: width rows by the
  /// format's components.
  /// \throws std::runtime_error "The texture has no storage to read back".
  cv::Mat getTexture();
  void destroy();

  bool flip;
  GLenum mag_filter;
  GLenum min_filter;
  GLenum wrap_s;
  const bool generate_mipmaps;

 private:
  TextureHandle id_;
  tavixsdk::utils::Snapshot<TextureImage> state_;
};

}  // namespace tavixsdk::vistane::items
