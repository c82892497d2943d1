/*
 * Holds each texture as a CPU-side snapshot (image, size, formats and a pending flag) beside a GL
 * object that is made at the first bind. Setting an image makes no GL call: it copies the pixels
 * and publishes a new snapshot marked pending. bindTexUnit later takes a unit from the shared
 * ring, binds the texture there and uploads the snapshot if it is still pending. resize and
 * getTexture bind first and then work on level 0 at once. The 2D and 1D classes share the helpers,
 * which take the GL target where the two differ.
 */
#include "tavixsdk/vistane/items/texture.h"

#include <cerrno>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/vistane/detail/gl.h"
#include "tavixsdk/vistane/functions/containers.h"
#include "tavixsdk/vistane/items/detail/elements.h"

namespace tavixsdk::vistane::items {
namespace {

namespace glcall = vistane::detail::glcall;

// This name is the key into the InternalFormat and DataType tables, so an image whose depth they
// lack is refused when it is set, not when it is drawn.
std::string dtypeNameOf(const cv::Mat& img) {
  return utils::dtypeName(detail::dtypeOfDepth(img.depth()));
}

// The state after a new image: everything from the image itself.
std::shared_ptr<const TextureImage> imageState(cv::Mat img, int channels, int width,
                                               std::optional<int> height) {
  // Taken before img is moved into the state below. The table lookups throw for an unsupported
  // image, and since callers store the result only afterwards, the texture then keeps its previous
  // state.
  const std::string name = dtypeNameOf(img);
  auto state = std::make_shared<TextureImage>();
  state->internal_format = Texture2D::InternalFormat(channels, name);
  state->format = Texture2D::Format(channels);
  state->data_type = Texture2D::DataType(name);
  state->width = width;
  state->height = height;
  state->img = std::move(img);
  state->pending = true;
  return state;
}

// The image as stored: flipped or copied, so the caller's Mat may change
// afterwards without reaching the texture.
cv::Mat storedCopy(const cv::Mat& img, bool flip_x, bool flip_y) {
  cv::Mat out = flip_image(img, flip_x, flip_y);
  // Without a flip, flip_image returns a Mat on the caller's own pixels, which the equal data
  // pointers reveal. The clone also packs the rows without gaps, as specify() hands GL nothing but
  // a pointer.
  if (out.data == img.data) out = img.clone();
  return out;
}

// Covers GL_DEPTH_COMPONENT as well, which Format() never yields but a caller may pass as the
// format of a texture without image.
int componentsOf(GLenum format) {
  switch (format) {
    case GL_RED:
    case GL_DEPTH_COMPONENT:
      return 1;
    case GL_RG:
      return 2;
    case GL_RGB:
      return 3;
    case GL_RGBA:
      return 4;
    default:
      throw std::invalid_argument(fmt::format("No read-back for pixel format {:#x}", format));
  }
}

// The reverse of DataType(), giving the OpenCV depth that has the same element size as the GL
// type.
int depthOf(GLenum data_type) {
  switch (data_type) {
    case GL_UNSIGNED_BYTE:
      return CV_8U;
    case GL_HALF_FLOAT:
      return CV_16F;
    case GL_FLOAT:
      return CV_32F;
    default:
      throw std::invalid_argument(fmt::format("No read-back for data type {:#x}", data_type));
  }
}

// Rows whose byte length is no multiple of 4 would be read with GL's
// default padding; 1 reads them tightly packed.
void setUnpackAlignment(std::size_t row_bytes) {
  // Five RGB pixels of 8 bits make rows of 15 bytes, so alignment 1; with 4, GL would step 16
  // bytes and skew each row after the first. Four such pixels make 12 bytes and keep 4. The
  // setting is context state and is set anew before each image upload here.
  glcall::PixelStorei(GL_UNPACK_ALIGNMENT, row_bytes % 4 != 0 ? 1 : 4);
}

// Reads level 0 of the texture bound to `target`, sized from what the GPU
// holds (the CPU-side fields may describe a newer image), packed tightly.
cv::Mat readLevel0(GLenum target, const TextureImage& state) {
  GLint width = 0;
  // Stays 1 for a 1D texture, whose height is not queried, so that the size check below serves
  // both targets.
  GLint height = 1;
  glcall::GetTexLevelParameteriv(target, 0, GL_TEXTURE_WIDTH, &width);
  if (target == GL_TEXTURE_2D) glcall::GetTexLevelParameteriv(target, 0, GL_TEXTURE_HEIGHT, &height);
  if (width <= 0 || height <= 0 || !state.format || !state.data_type) {
    throw std::runtime_error("The texture has no storage to read back");
  }
  const int channels = componentsOf(*state.format);
  const int depth = depthOf(*state.data_type);
  // A 2D result carries its components as channels; a 1D one has a row per texel and a column per
  // component, so 256 RGBA texels give 256 x 4 with one channel.
  cv::Mat out = target == GL_TEXTURE_2D ? cv::Mat(height, width, CV_MAKETYPE(depth, channels))
                                        : cv::Mat(width, channels, depth);
  const GLint pack = glcall::getInteger(GL_PACK_ALIGNMENT);
  // The Mat's rows have no padding. With a larger alignment GL could pad the rows and write past
  // the end of the buffer. The previous value is put back afterwards, as other code in the context
  // may rely on it.
  glcall::PixelStorei(GL_PACK_ALIGNMENT, 1);
  glcall::GetTexImage(target, 0, *state.format, *state.data_type, out.data);
  glcall::PixelStorei(GL_PACK_ALIGNMENT, pack);
  return out;
}

// Specifies level 0 from `state`: its image, or empty storage of its size
// and formats.
void specify(GLenum target, const TextureImage& state) {
  // States made from an image have all of these fields, so this stops only a texture without image
  // whose size or formats were not given. A 1D texture needs no height.
  if (!state.width || (target == GL_TEXTURE_2D && !state.height) || !state.internal_format ||
      !state.format || !state.data_type) {
    throw std::invalid_argument(
        "A texture without image needs its size and formats to allocate storage");
  }
  // A null pointer makes GL allocate the storage without filling it, so the texels are undefined
  // until something writes them.
  const void* pixels = nullptr;
  if (state.img) {
    const cv::Mat& img = *state.img;
    // A 2D row is one image row; a 1D texture's row is its whole texel run.
    setUnpackAlignment(target == GL_TEXTURE_2D ? static_cast<std::size_t>(img.cols) * img.elemSize()
                                               : img.total() * img.elemSize());
    pixels = img.data;
  }
  if (target == GL_TEXTURE_2D) {
    glcall::TexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(*state.internal_format), *state.width,
                       *state.height, 0, *state.format, *state.data_type, pixels);
  } else {
    glcall::TexImage1D(GL_TEXTURE_1D, 0, static_cast<GLint>(*state.internal_format), *state.width,
                       0, *state.format, *state.data_type, pixels);
  }
}

// Uploads the current snapshot and records that this very snapshot is on
// the GPU: an image set meanwhile stays pending.
void upload(GLenum target, utils::Snapshot<TextureImage>& snapshot) {
  // The shared pointer keeps this snapshot and its pixels alive during the upload, even if another
  // image is set in the meantime.
  const auto state = snapshot.load();
  specify(target, *state);
  // Published snapshots are const, so the flag is changed on a copy. That is cheap, as copying a
  // cv::Mat shares its pixels.
  auto uploaded = std::make_shared<TextureImage>(*state);
  uploaded->pending = false;
  snapshot.storeIf(state, std::move(uploaded));
}

// Keeps the formats and drops the image, since its pixels no longer match the size. Without a
// height, as for a 1D texture, the current one stays.
std::shared_ptr<const TextureImage> resizedState(const TextureImage& current, int width,
                                                 std::optional<int> height) {
  auto state = std::make_shared<TextureImage>(current);
  state->img.reset();
  state->width = width;
  if (height) state->height = height;
  state->pending = false;
  return state;
}

// What the caller gave, with gaps allowed: an image set later replaces all five fields, and only
// allocating without an image needs them complete.
std::shared_ptr<const TextureImage> initialState(std::optional<int> width,
                                                 std::optional<int> height,
                                                 std::optional<GLenum> internal_format,
                                                 std::optional<GLenum> format,
                                                 std::optional<GLenum> data_type) {
  auto state = std::make_shared<TextureImage>();
  state->width = width;
  state->height = height;
  state->internal_format = internal_format;
  state->format = format;
  state->data_type = data_type;
  return state;
}

}  // namespace

// ---------------------------------------------------------------------------
// Unit ring, tables, flip

int TextureUnitPool::gen_num() {
  // The range is a function-local static, so 2D and 1D textures draw from one sequence whose
  // position carries over between calls. A unit is not reserved: once the sequence comes round,
  // another texture may be bound to it.
  static LoopRange looprange(0, 32);
  return static_cast<int>(looprange.next());
}

// With no flip asked for, the result shares its pixels with the input; copy it before changing
// either.
cv::Mat flip_image(const cv::Mat& img, bool flip_x, bool flip_y) {
  if (!flip_x && !flip_y) return img;
  cv::Mat out;
  // OpenCV's flip codes: 1 mirrors left to right, 0 turns top to bottom, -1 does both.
  cv::flip(img, out, flip_x && flip_y ? -1 : (flip_x ? 1 : 0));
  return out;
}

GLenum Texture2D::Format(int channels) {
  switch (channels) {
    case 1:
      return GL_RED;
    case 2:
      return GL_RG;
    case 3:
      return GL_RGB;
    case 4:
      return GL_RGBA;
    default:
      throw std::out_of_range(fmt::format("Format has no entry for {} channels", channels));
  }
}

GLenum Texture2D::InternalFormat(int channels, std::string_view dtype_name) {
  // Rows are channel counts 1 to 4, columns are uint8, float32, float16. Three channels of float32
  // pick row 2, column 1: GL_RGB32F. Both indices are checked before the table is read.
  static constexpr GLenum kTable[4][3] = {
      {GL_R8, GL_R32F, GL_R16F},
      {GL_RG8, GL_RG32F, GL_RG16F},
      {GL_RGB8, GL_RGB32F, GL_RGB16F},
      {GL_RGBA8, GL_RGBA32F, GL_RGBA16F},
  };
  const int column = dtype_name == "uint8" ? 0 : dtype_name == "float32" ? 1
                                                 : dtype_name == "float16" ? 2
                                                                           : -1;
  if (channels < 1 || channels > 4 || column < 0) {
    throw std::out_of_range(
        fmt::format("InternalFormat has no entry for ({}, '{}')", channels, dtype_name));
  }
  return kTable[channels - 1][column];
}

GLenum Texture2D::DataType(std::string_view dtype_name) {
  if (dtype_name == "uint8") return GL_UNSIGNED_BYTE;
  if (dtype_name == "float16") return GL_HALF_FLOAT;
  if (dtype_name == "float32") return GL_FLOAT;
  throw std::out_of_range(fmt::format("DataType has no entry for '{}'", dtype_name));
}

// ---------------------------------------------------------------------------
// Texture2D

Texture2D::Texture2D(std::optional<Source> source, Params params)
    : flip_y(params.flip_y),
      flip_x(params.flip_x),
      mag_filter(params.mag_filter),
      min_filter(params.min_filter),
      wrap_s(params.wrap_s),
      wrap_t(params.wrap_t),
      type(std::move(params.tex_type)),
      generate_mipmaps(params.min_filter == GL_LINEAR_MIPMAP_LINEAR),
      state_(initialState(params.width, params.height, params.internal_format, params.format,
                          params.data_type)) {
  // Runs after the initialisers because the flips must be known when the image is copied. With a
  // source, its size and formats replace those in params; without one, params stay and resize()
  // can allocate from them.
  setTexture(source);
}

std::optional<cv::Mat> Texture2D::img() const { return state()->img; }

std::optional<GLuint> Texture2D::id() const {
  return id_ ? std::optional<GLuint>(id_.id()) : std::nullopt;
}

// Needs no GL context. The flips are applied to the stored copy, so changing flip_x or flip_y
// later affects only images set after that.
void Texture2D::setTexture(const cv::Mat& img) {
  if (img.dims > 2) {
    throw std::invalid_argument("A 2D texture image has rows and columns (and channels)");
  }
  cv::Mat stored = storedCopy(img, flip_x, flip_y);
  const int channels = stored.channels();
  const int width = stored.cols;
  const int height = stored.rows;
  state_.store(imageState(std::move(stored), channels, width, height));
}

void Texture2D::setTexture(const std::filesystem::path& path) {
  std::string bytes;
  try {
    bytes = utils::readFileBytes(path, utils::kMaxMeshFileBytes);
  } catch (const utils::OSError& e) {
    // A missing file gets the short message; other read errors add the system's reason.
    if (e.code().value() == ENOENT) throw std::runtime_error("Cannot read image file: " + path.string());
    throw std::runtime_error("Cannot read image file: " + path.string() + " (" + e.what() + ")");
  }
  cv::Mat image;
  // An empty file skips the decoder and leaves image empty, so it ends in the same error as data
  // that cannot be decoded.
  if (!bytes.empty()) {
    image = cv::imdecode(cv::Mat(1, static_cast<int>(bytes.size()), CV_8U, bytes.data()),
                         cv::IMREAD_UNCHANGED);
  }
  if (image.empty()) throw std::runtime_error("Cannot read image file: " + path.string());
  // OpenCV decodes to blue first, while Format() describes 3 and 4 channels as GL_RGB and GL_RGBA.
  // Without the swap red and blue would trade places.
  if (image.channels() == 3) cv::cvtColor(image, image, cv::COLOR_BGR2RGB);
  if (image.channels() == 4) cv::cvtColor(image, image, cv::COLOR_BGRA2RGBA);
  setTexture(image);
}

void Texture2D::setTexture(const std::optional<Source>& source) {
  if (!source) return;
  // The overload is chosen by the type held: pixels are stored directly, a path is read and
  // decoded first.
  std::visit([this](const auto& s) { setTexture(s); }, *source);
}

// Wrap modes and filters reach GL only here, so changing those members afterwards has no effect on
// an existing texture object.
void Texture2D::_initialize() {
  id_ = TextureHandle::create();
  glcall::BindTexture(GL_TEXTURE_2D, id_.id());
  glcall::TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, static_cast<GLint>(wrap_s));
  glcall::TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, static_cast<GLint>(wrap_t));
  glcall::TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(min_filter));
  glcall::TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(mag_filter));
}

void Texture2D::bind() {
  if (!id_) {
    _initialize();
    // _initialize() has left the new texture bound.
    return;
  }
  id_.requireCurrent();
  glcall::BindTexture(GL_TEXTURE_2D, id_.id());
}

void Texture2D::uploadTexture() { upload(GL_TEXTURE_2D, state_); }

void Texture2D::resize(int width, int height) {
  if (width < 0 || height < 0) {
    throw std::invalid_argument(fmt::format("A texture size is not negative: {} x {}", width, height));
  }
  // The upload acts on whatever texture is bound to the target, so this one has to be bound first.
  bind();
  state_.store(resizedState(*state(), width, height));
  uploadTexture();
}

int Texture2D::bindTexUnit() {
  // Already a complete enum value such as GL_TEXTURE0 + 3, so it is handed back below without
  // adding the base again.
  const GLint previous = glcall::getInteger(GL_ACTIVE_TEXTURE);
  const int unit = TextureUnitPool::gen_num();
  // Must come before bind(), because GL attaches a texture to the unit that is active at that
  // moment.
  glcall::ActiveTexture(static_cast<GLenum>(GL_TEXTURE0 + unit));
  bind();
  if (pending()) {
    uploadTexture();
    // The upload fills level 0 only; the smaller levels are rebuilt from it each time, or a mipmap
    // filter would sample stale or absent ones.
    if (generate_mipmaps) glcall::GenerateMipmap(GL_TEXTURE_2D);
  }
  glcall::ActiveTexture(static_cast<GLenum>(previous));
  return unit;
}

cv::Mat Texture2D::getTexture() {
  bind();
  // Turned over where it was read: a second picture would cost another
  // allocation and its page faults.
  cv::Mat img = readLevel0(GL_TEXTURE_2D, *state());
  // Code 0 reverses the row order in place, so the last row GL delivers becomes the first of the
  // result.
  cv::flip(img, img, 0);
  return img;
}

// Only the GL object goes: id() is empty from then on, while img() still returns the stored image.
void Texture2D::destroy() { id_.reset(); }

// ---------------------------------------------------------------------------
// Texture1D

Texture1D::Texture1D(std::optional<cv::Mat> source, Params params)
    : flip(params.flip),
      mag_filter(params.mag_filter),
      min_filter(params.min_filter),
      wrap_s(params.wrap_s),
      generate_mipmaps(params.min_filter == GL_LINEAR_MIPMAP_LINEAR),
      state_(initialState(params.width, std::nullopt, params.internal_format, params.format,
                          params.data_type)) {
  setTexture(source);
}

std::optional<cv::Mat> Texture1D::img() const { return state()->img; }

std::optional<GLuint> Texture1D::id() const {
  return id_ ? std::optional<GLuint>(id_.id()) : std::nullopt;
}

void Texture1D::setTexture(const cv::Mat& img) {
  // Components may lie in columns or in channels but not in both, since their product would be
  // taken as the component count.
  if (img.dims > 2 || (img.cols > 1 && img.channels() > 1)) {
    throw std::invalid_argument(
        "1D texture data is n texels of 1 to 4 components: n x c, or n x 1 with c channels");
  }
  // Each row is a texel, so a vertical flip reverses the order of the texels and leaves their
  // components alone.
  cv::Mat stored = storedCopy(img, false, flip);
  // Both layouts give the same count: n x 3 with one channel is 3 * 1, n x 1 with three channels
  // is 1 * 3.
  const int channels = stored.cols * stored.channels();
  const int width = stored.rows;
  state_.store(imageState(std::move(stored), channels, width, std::nullopt));
}

void Texture1D::setTexture(const std::optional<cv::Mat>& img) {
  if (img) setTexture(*img);
}

void Texture1D::_initialize() {
  id_ = TextureHandle::create();
  glcall::BindTexture(GL_TEXTURE_1D, id_.id());
  glcall::TexParameteri(GL_TEXTURE_1D, GL_TEXTURE_WRAP_S, static_cast<GLint>(wrap_s));
  glcall::TexParameteri(GL_TEXTURE_1D, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(min_filter));
  glcall::TexParameteri(GL_TEXTURE_1D, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(mag_filter));
}

void Texture1D::bind() {
  if (!id_) {
    _initialize();
    return;
  }
  id_.requireCurrent();
  glcall::BindTexture(GL_TEXTURE_1D, id_.id());
}

void Texture1D::uploadTexture() { upload(GL_TEXTURE_1D, state_); }

void Texture1D::resize(int width) {
  if (width < 0) throw std::invalid_argument(fmt::format("A texture width is not negative: {}", width));
  bind();
  state_.store(resizedState(*state(), width, std::nullopt));
  uploadTexture();
}

// Unlike the 2D version, this leaves the returned unit active, so texture binds that follow act on
// it until another unit is selected.
int Texture1D::bindTexUnit() {
  const int unit = TextureUnitPool::gen_num();
  glcall::ActiveTexture(static_cast<GLenum>(GL_TEXTURE0 + unit));
  bind();
  if (pending()) {
    uploadTexture();
    if (generate_mipmaps) glcall::GenerateMipmap(GL_TEXTURE_1D);
  }
  return unit;
}

// Row i of the result is texel i as GL holds it; a flip made when the image was set is not undone.
cv::Mat Texture1D::getTexture() {
  bind();
  return readLevel0(GL_TEXTURE_1D, *state());
}

void Texture1D::destroy() { id_.reset(); }

}  // namespace tavixsdk::vistane::items
