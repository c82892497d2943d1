/*
 * Renders a UTF-8 string into an RGBA image with FreeType and shows it on a textured quad whose
 * size depends on the label's mode. setData copies the current TextState, changes the copy,
 * renders on the calling thread and then publishes the copy, so paint works from a complete
 * snapshot without taking the setters' mutex. paint fits the quad through updateGL, uploads the
 * image if it is not the one last uploaded, and draws. initializeGL must come before the first
 * paint of a label that has text.
 */
#include "tavixsdk/vistane/items/GLTextItem.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_GLYPH_H

#include "tavixsdk/settings.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/text.h"
#include "tavixsdk/vistane/detail/gl.h"
#include "tavixsdk/vistane/functions/paths.h"
#include "tavixsdk/vistane/items/MeshData.h"
#include "tavixsdk/vistane/items/camera.h"
#include "tavixsdk/vistane/items/detail/textRender.h"
#include "tavixsdk/vistane/items/shader.h"
#include "tavixsdk/vistane/items/texture.h"

namespace tavixsdk::vistane::items {

namespace glcall = vistane::detail::glcall;

// Mode 2 uses the position and quad directly as clip coordinates. Mode 0 carries only the anchor
// into eye space and adds the quad there, so the label faces the viewer whatever the model's
// rotation. Otherwise the quad goes through the model matrix and turns and scales with it.
const char* const GLTextItem::vertex_shader = R"(
#version 330 core
uniform mat4 model;
uniform mat4 view;
uniform mat4 proj;
uniform int mode;
uniform vec3 text_pos;
layout (location = 0) in vec3 iPos;
layout (location = 1) in vec2 iTexCoord;
out vec2 TexCoord;
void main() {
    if (mode == 2) {
        gl_Position = vec4(text_pos + iPos, 1.0);
    } else if (mode == 0) {
        vec4 anchor = view * model * vec4(text_pos, 1.0);
        gl_Position = proj * vec4(anchor.xyz + iPos, 1.0);
    } else {
        gl_Position = proj * view * model * vec4(text_pos + iPos, 1.0);
    }
    TexCoord = iTexCoord;
}
)";

const char* const GLTextItem::fragment_shader = R"(
#version 330 core
in vec2 TexCoord;
uniform sampler2D texture1;
out vec4 FragColor;
void main() {
    FragColor = texture(texture1, TexCoord);
}
)";

// ---------------------------------------------------------------------------
// Colour and font rules

TextColor::TextColor(const std::vector<double>& color)
    : rows_(1, static_cast<int>(color.size()), CV_64F) {
  std::copy(color.begin(), color.end(), rows_.ptr<double>());
}

TextColor::TextColor(const std::vector<std::vector<double>>& colors) {
  // The first colour sets the width that the others must match, since the matrix has one column
  // count; an empty list gives a 0 x 0 matrix.
  const std::size_t width = colors.empty() ? 0 : colors.front().size();
  for (const auto& c : colors) {
    if (c.size() != width) {
      throw std::invalid_argument(
          "setting an array element with a sequence: the colours have unequal lengths");
    }
  }
  rows_.create(static_cast<int>(colors.size()), static_cast<int>(width), CV_64F);
  for (int r = 0; r < rows_.rows; ++r) {
    std::copy(colors[r].begin(), colors[r].end(), rows_.ptr<double>(r));
  }
}

TextColor::TextColor(const cv::Mat& colors) { colors.convertTo(rows_, CV_64F); }

namespace detail {

// Reduces a colour setting to one RGBA value: only the first row that make_color returns is read,
// so further rows have no effect.
std::array<std::uint8_t, 4> textColorBytes(const TextColor& color) {
  const std::optional<cv::Mat> rgba = make_color(color.rows());
  if (!rgba) throw std::invalid_argument("empty colour");
  std::array<std::uint8_t, 4> out{};
  const auto* first = rgba->ptr<cv::float16_t>(0);
  for (int c = 0; c < 4; ++c) {
    // numpy multiplies float16 by 255 in float16: the product is rounded to
    // half before it is truncated, so 200/255 gives 200 again.
    const float scaled = static_cast<float>(cv::float16_t(static_cast<float>(first[c]) * 255.0f));
    // NaN and values outside 0..255 have no defined conversion to a byte, so NaN becomes 0 and the
    // rest is clamped before the cast. A component of 0.5 gives 127.5 and ends as 127; 1.5 gives
    // 382.5 and ends as 255.
    out[c] = std::isnan(scaled) ? 0 : static_cast<std::uint8_t>(std::clamp(std::trunc(scaled), 0.0f, 255.0f));
  }
  return out;
}

// The answer depends on the arguments alone; the overload below supplies the running system's
// values. Whether the file exists is not checked, so a missing font shows up only in render_text.
std::optional<std::string> platformDefaultFont(std::string_view system, const char* windir) {
  if (system == "linux") return "/usr/share/fonts/truetype/noto/NotoMono-Regular.ttf";
  if (system == "windows") {
    if (windir == nullptr || *windir == '\0') return std::nullopt;
    return std::string(windir) + "\\Fonts\\Deng.ttf";
  }
  return std::nullopt;
}

std::optional<std::string> platformDefaultFont() {
  return platformDefaultFont(SYSTEM(), std::getenv("WINDIR"));
}

// ---------------------------------------------------------------------------
// Rasterising

namespace {

// FreeType's own message texts, by error code.
#undef FTERRORS_H_
// FreeType's error header expands these macros once per error code, which turns the include below
// into the table's initialiser. The #undef above lets the header be read again although the
// FreeType headers may have included it already.
#define FT_ERRORDEF(e, v, s) {e, s},
#define FT_ERROR_START_LIST {
#define FT_ERROR_END_LIST {0, nullptr}};
const struct {
  int code;
  const char* message;
} kFreeTypeErrors[] =
#include FT_ERRORS_H

[[noreturn]] void throwFreeType(FT_Error error) {
  // The closing entry has no message and is skipped, so a code missing from the table reaches the
  // numbered text below.
  for (const auto& e : kFreeTypeErrors) {
    if (e.message != nullptr && e.code == error) throw std::runtime_error(e.message);
  }
  throw std::runtime_error("unknown freetype error " + std::to_string(error));
}

void checkFreeType(FT_Error error) {
  if (error != 0) throwFreeType(error);
}

// These deleters free the FreeType objects when render_text returns or throws. Its locals are
// declared library, font bytes, face, so the face goes first, while the data and the library it
// depends on still exist.
struct LibraryDeleter {
  void operator()(FT_Library library) const { FT_Done_FreeType(library); }
};
struct FaceDeleter {
  void operator()(FT_Face face) const { FT_Done_Face(face); }
};
struct GlyphDeleter {
  void operator()(FT_Glyph glyph) const { FT_Done_Glyph(glyph); }
};
using LibraryPtr = std::unique_ptr<std::remove_pointer_t<FT_Library>, LibraryDeleter>;
using FacePtr = std::unique_ptr<std::remove_pointer_t<FT_Face>, FaceDeleter>;
using GlyphPtr = std::unique_ptr<std::remove_pointer_t<FT_Glyph>, GlyphDeleter>;

// 26.6 fixed point to whole pixels, halves rounded up.
long pixelOf(FT_Pos value) { return ((value + 32) & -64) / 64; }

// Returns a separate copy, because a face has a single glyph slot that each load overwrites. The
// slot's metrics stay readable until the next load, which the measuring loop uses for the advance.
GlyphPtr loadGlyph(FT_Face face, FT_UInt index) {
  checkFreeType(FT_Load_Glyph(face, index, FT_LOAD_DEFAULT));
  FT_Glyph glyph = nullptr;
  checkFreeType(FT_Get_Glyph(face->glyph, &glyph));
  return GlyphPtr(glyph);
}

// Carries the layout from the measuring loop to the drawing loop, which cannot start until the
// image size is known.
struct PlacedGlyph {
  FT_UInt index;
  long pen;  // whole pixels right of the start point
};

}  // namespace

// Works in two passes: the first walks the pen along the text to find the box, the second
// rasterises each glyph into a coverage mask of that size, which is then coloured. Image row 0 is
// the ascender line and column 0 the start point. The pen moves by each glyph's advance alone,
// without kerning, and a line break starts no new line.
RenderedText render_text(std::string_view text, const std::string& font, int fontsize,
                         const std::array<std::uint8_t, 4>& color) {
  // A negative size would otherwise become a huge one in the cast to FT_UInt further down.
  if (fontsize < 1) throw std::invalid_argument("fontsize must be at least 1");
  const std::u32string points = utils::utf8CodePoints(text);

  // One library per call: a FreeType library is not to be shared between
  // threads, and labels are rendered on their callers' threads.
  FT_Library raw_library = nullptr;
  checkFreeType(FT_Init_FreeType(&raw_library));
  const LibraryPtr library(raw_library);
  // The font file through the kit's bounded reader: FreeType would open a
  // pipe named as a font and wait on it for ever. A name that opens nothing
  // keeps FreeType's (and Pillow's) words. Declared before the face, which
  // reads from it.
  std::string font_bytes;
  try {
    font_bytes = utils::readFileBytes(font, utils::kMaxMeshFileBytes);
  } catch (const utils::OSError& e) {
    // Only a missing file or path is reworded; any other OSError passes on unchanged.
    if (e.code().value() == ENOENT || e.code().value() == ENOTDIR) throwFreeType(FT_Err_Cannot_Open_Resource);
    throw;
  }
  FT_Face raw_face = nullptr;
  const FT_Error opened = FT_New_Memory_Face(library.get(), reinterpret_cast<const FT_Byte*>(font_bytes.data()),
                                             static_cast<FT_Long>(font_bytes.size()), 0, &raw_face);
  // Every driver read past the end of the data: no font it knows, as
  // FreeType says of the same bytes opened by name.
  checkFreeType(opened == FT_Err_Invalid_Stream_Operation ? FT_Err_Unknown_File_Format : opened);
  const FacePtr face(raw_face);
  // A width of 0 tells FreeType to use the height for both directions.
  checkFreeType(FT_Set_Pixel_Sizes(face.get(), 0, static_cast<FT_UInt>(fontsize)));
  // A font without a Unicode map keeps the map FreeType chose.
  FT_Select_Charmap(face.get(), FT_ENCODING_UNICODE);

  RenderedText out;
  // Tested after the font is opened, so an unusable font is reported even for an empty text.
  if (points.empty()) {
    out.image.create(0, 0, CV_8UC4);
    return out;
  }

  // The box holds the pen's path from the start point, so (0, 0) on the
  // baseline is always inside it.
  std::vector<PlacedGlyph> glyphs;
  glyphs.reserve(points.size());
  long long x_min = 0, x_max = 0, y_min = 0, y_max = 0;
  FT_Pos position = 0;
  for (const char32_t cp : points) {
    const FT_UInt index = FT_Get_Char_Index(face.get(), cp);
    // Rounded from the exact running position, so rounding errors do not add up along the text. A
    // position of 96 units, 1.5 pixels, gives (96 + 32) & -64 = 128 and thus pen 2.
    const long pen = pixelOf(position);
    const GlyphPtr glyph = loadGlyph(face.get(), index);
    position += face->glyph->metrics.horiAdvance;
    // The pen's end counts as well as the ink, so trailing spaces widen the image.
    x_max = std::max<long long>(x_max, pixelOf(position));
    FT_BBox box;
    FT_Glyph_Get_CBox(glyph.get(), FT_GLYPH_BBOX_PIXELS, &box);
    x_min = std::min<long long>(x_min, box.xMin + pen);
    x_max = std::max<long long>(x_max, box.xMax + pen);
    y_min = std::min<long long>(y_min, box.yMin);
    y_max = std::max<long long>(y_max, box.yMax);
    glyphs.push_back({index, pen});
  }
  const long long ascender = pixelOf(face->size->metrics.ascender);
  // FreeType counts y upwards from the baseline, the image downwards from the ascender line. With
  // an ascender of 20, a top at 15 and a bottom at -5, the box runs from row 5 to row 25.
  out.bbox = {static_cast<int>(x_min), static_cast<int>(ascender - y_max),
              static_cast<int>(x_max), static_cast<int>(ascender - y_min)};

  // The image reaches from the anchor to the box's far edges.
  const long long width = x_max;
  // x_min and y_max play no part in the size: ink left of the start point or above the ascender
  // lies outside the image and is dropped in the copy loop.
  const long long height = ascender - y_min;
  if (width <= 0 || height <= 0) {
    out.image.create(static_cast<int>(std::max(0LL, height)), static_cast<int>(std::max(0LL, width)),
                     CV_8UC4);
    return out;
  }
  // Keeps the image's four bytes per pixel within the range of int. Dividing instead of
  // multiplying means the test itself cannot overflow.
  if (width > INT_MAX / 4 / height) throw std::runtime_error("text image too large");
  cv::Mat coverage(static_cast<int>(height), static_cast<int>(width), CV_8U, cv::Scalar(0));
  for (const PlacedGlyph& placed : glyphs) {
    // Loaded again because the measuring pass kept only index and pen.
    GlyphPtr glyph = loadGlyph(face.get(), placed.index);
    // FT_Glyph_To_Bitmap replaces the pointer and, with its last argument 1, destroys the outline
    // glyph on success; on failure the pointer stays as it was. Ownership is therefore given up
    // before the call and taken back before the error is checked, so neither path leaks or frees
    // twice.
    FT_Glyph raw = glyph.release();
    const FT_Error error = FT_Glyph_To_Bitmap(&raw, FT_RENDER_MODE_NORMAL, nullptr, 1);
    glyph.reset(raw);
    checkFreeType(error);
    const auto* bitmap_glyph = reinterpret_cast<FT_BitmapGlyph>(glyph.get());
    const FT_Bitmap& bitmap = bitmap_glyph->bitmap;
    const long long x0 = placed.pen + bitmap_glyph->left;
    // top is the height of the bitmap's first row above the baseline. Both this row and the column
    // above can be negative, hence the range checks in the loops.
    const long long y0 = ascender - bitmap_glyph->top;
    for (unsigned r = 0; r < bitmap.rows; ++r) {
      const long long y = y0 + r;
      if (y < 0 || y >= height) continue;
      // pitch is the signed byte distance between rows and may exceed the width; the cast to long
      // keeps a negative pitch from being multiplied as unsigned.
      const unsigned char* source = bitmap.buffer + static_cast<long>(r) * bitmap.pitch;
      auto* target = coverage.ptr<std::uint8_t>(static_cast<int>(y));
      for (unsigned c = 0; c < bitmap.width; ++c) {
        const long long x = x0 + c;
        // Where glyphs overlap the denser coverage counts, as one mask.
        if (x >= 0 && x < width) target[x] = std::max(target[x], source[c]);
      }
    }
  }
  out.image.create(coverage.rows, coverage.cols, CV_8UC4);
  for (int y = 0; y < coverage.rows; ++y) {
    const auto* m = coverage.ptr<std::uint8_t>(y);
    auto* px = out.image.ptr<cv::Vec4b>(y);
    for (int x = 0; x < coverage.cols; ++x) {
      if (m[x] == 0) {
        px[x] = cv::Vec4b(0, 0, 0, 0);
      } else {
        // color alpha x coverage / 255, rounded, in integers.
        const unsigned t = static_cast<unsigned>(color[3]) * m[x] + 128;
        // The colour stays at full strength and only alpha carries the coverage. With alpha 200
        // and coverage 128, t is 25728, (t >> 8) + t is 25828 and the result is 100, the rounded
        // value of 100.39.
        px[x] = cv::Vec4b(color[0], color[1], color[2], static_cast<std::uint8_t>(((t >> 8) + t) >> 8));
      }
    }
  }
  return out;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// GLTextItem

namespace {

// The returned value goes unchanged into the shader's mode uniform, so the enumerators and the
// shader's branches have to agree.
int modeIndex(const std::string& mode) {
  if (mode == "adaptive") return GLTextItem::Adaptive;
  if (mode == "world") return GLTextItem::World;
  if (mode == "viewport") return GLTextItem::Viewport;
  throw std::invalid_argument("'" + mode + "' is not in list");
}

// The quad at construction: the square from -1 to 1 until the first image
// of non-zero size.
cv::Mat initialQuad() {
  // Each row holds x, y, z, u, v, and the six rows form two triangles. updateGL rewrites only the
  // first three columns, so the texture coordinates set here stay.
  return (cv::Mat_<float>(6, 5) << -1, -1, 0, 0, 0,  //
          1, -1, 0, 1, 0,                            //
          1, 1, 0, 1, 1,                             //
          1, 1, 0, 1, 1,                             //
          -1, 1, 0, 0, 1,                            //
          -1, -1, 0, 0, 0);
}

}  // namespace

GLTextItem::GLTextItem(Passkey key, Options options)
    : GLGraphicsItem(key), _mode(1), _vert(initialQuad()) {
  applyGLOptionsArg(*this, options.glOptions);
  _mode = modeIndex(options.mode);
  // Splits the five floats of a row into two attributes, three for the position and two for the
  // texture coordinates.
  _vert_block = std::make_shared<GLDataBlock>(utils::DType::Float32, IntOrList{3, 2}, TypedArray(_vert));
  _texture = std::make_unique<Texture2D>(
      std::nullopt, Texture2D::Params{.wrap_s = gl::kClampToEdge, .wrap_t = gl::kClampToEdge,
                                      .flip_y = true});
  // setData copies the current state, so one must exist before the first call.
  state_.store(std::make_shared<const TextState>());
  // A font is always passed here, the bundled one if the options name none, so the platform
  // fallback in setData is not taken during construction.
  setData({.text = options.text,
           .font = options.font.value_or((get_path() / "resources/fonts/SmileySans-Oblique.ttf").string()),
           .color = options.color,
           .fontsize = options.fontsize,
           .pos = options.pos});
}

GLTextItem::~GLTextItem() = default;

void GLTextItem::created() {
  // Placed among the parent's children at depth 0; drawn after the items of
  // lower depth in a view it is added to.
  setDepthValue(100);
}

void GLTextItem::setData(const TextData& data) {
  // Everything that can be refused is checked before any setting changes.
  if (data.fontsize && *data.fontsize < 1) throw std::invalid_argument("fontsize must be at least 1");
  // The decoded text is dropped; the call is made for what it refuses.
  if (data.text) utils::utf8CodePoints(*data.text);
  std::optional<std::array<std::uint8_t, 4>> color;
  if (data.color) color = detail::textColorBytes(*data.color);

  // Held from the copy to the store, rendering included. Two setters working at once would
  // otherwise start from the same state, and the later store would lose the earlier one's change.
  std::scoped_lock lock(set_mutex_);
  auto next = std::make_shared<TextState>(*state_.load());
  bool render = false;
  if (data.text) {
    next->text = *data.text;
    render = true;
  }
  if (color) {
    next->color = *color;
    render = true;
  }
  if (data.font) {
    next->font = *data.font;
    render = true;
  } else if (std::optional<std::string> fallback = detail::platformDefaultFont()) {
    // The platform's font replaces any font given before; it shows at the
    // next rendering.
    next->font = *fallback;
  }
  if (data.fontsize) {
    next->fontsize = *data.fontsize;
    render = true;
  }
  if (data.pos) next->pos = *data.pos;
  // A change of position alone needs no new image. Before any text is given, colour, font and size
  // are just kept for the call that brings one.
  if (!render || !next->text) {
    state_.store(std::move(next));
    return;
  }
  try {
    detail::RenderedText rendered = detail::render_text(*next->text, next->font, next->fontsize, next->color);
    // The size is read before the image is moved away, and both travel in the same state, so the
    // quad always fits its picture.
    next->pixel_wh = {rendered.image.cols, rendered.image.rows};
    next->image = std::make_shared<const cv::Mat>(std::move(rendered.image));
  } catch (...) {
    // The call's settings stay; the image and its size are the previous ones.
    state_.store(std::move(next));
    throw;
  }
  state_.store(std::move(next));
}

void GLTextItem::initializeGL() {
  shader = std::make_unique<Shader>(vertex_shader, fragment_shader);
  vao = std::make_unique<VAO>();
  auto bound = vao->scope();
  vbo = std::make_unique<VBO>(VBO::BlockList{_vert_block}, false, gl::kStaticDraw);
  // The nested list gives the single block two attribute locations, 0 for the position and 1 for
  // the texture coordinates.
  vbo->setAttrPointer(0, std::vector<IntOrList>{IntOrList{0, 1}});
}

std::array<double, 3> GLTextItem::updateGL(const Matrix4x4& model_matrix) {
  return updateGL(model_matrix, *state_.load());
}

// Fits the quad to the image for the current mode and returns the anchor for the text_pos uniform,
// which differs from state.pos only in viewport mode. Needs the buffers from initializeGL, because
// it ends with a commit.
std::array<double, 3> GLTextItem::updateGL(const Matrix4x4& model_matrix, const TextState& state) {
  const double width = state.pixel_wh[0];
  const double height = state.pixel_wh[1];
  std::array<double, 3> pos = state.pos;
  double w = 0, h = 0;
  if (_mode == World) {
    // Forty image pixels make one unit of the model's space: an image 200 pixels wide gives a quad
    // 5 units wide.
    w = width / 40;
    h = height / 40;
  } else {
    if (view() == nullptr) throw std::logic_error("the label's mode needs a view");
    if (_mode == Adaptive) {
      const std::vector<double> world = model_matrix * std::span<const double>(state.pos);
      // Taken at the anchor's world position and used as the length of one image pixel there: at
      // 0.02 an image 100 pixels wide gets a quad 2 units wide. It is asked for in each frame,
      // since it can change with the view.
      const double s = view()->pixelSize(Eigen::Vector3d(world[0], world[1], world[2]));
      w = width * s;
      h = height * s;
    } else {
      const int device_width = view()->deviceWidth();
      const int device_height = view()->deviceHeight();
      if (device_width == 0 || device_height == 0) throw std::domain_error("float division by zero");
      // Clip space is 2 wide across the view, so 200 pixels on a device width of 800 give 0.5.
      w = 2 * width / device_width;
      h = 2 * height / device_height;
      // Positions from 0 to 1 across the view become -1 to 1, with (0, 0) at the lower left; 0.25
      // becomes -0.5. The third coordinate is ignored.
      pos = {2 * state.pos[0] - 1, 2 * state.pos[1] - 1, 0};
    }
  }
  // The rows are rewritten only when the size changes, which spares an unchanged label a new
  // upload each frame.
  if (w != _text_w || h != _text_h) {
    _text_w = w;
    _text_h = h;
    // The quad grows right and up from the origin, so the label's position is its lower left
    // corner.
    const float corners[6][2] = {{0, 0}, {1, 0}, {1, 1}, {1, 1}, {0, 1}, {0, 0}};
    for (int r = 0; r < 6; ++r) {
      _vert.at<float>(r, 0) = static_cast<float>(corners[r][0] * w);
      _vert.at<float>(r, 1) = static_cast<float>(corners[r][1] * h);
      _vert.at<float>(r, 2) = 0;
    }
    _vert_block->set_data(TypedArray(_vert));
  }
  vbo->commit();
  return pos;
}

void GLTextItem::paint(Camera& camera) {
  // One snapshot for the whole frame: the quad and the texture show the
  // same rendering.
  const std::shared_ptr<const TextState> state = state_.load();
  // Stands before updateGL, so a label without text needs neither a view nor GL buffers.
  if (!state->text) return;
  const Matrix4x4& model = model_matrix();
  const std::array<double, 3> pos = updateGL(model, *state);
  // Compares pointers, not pixels: setData makes a new image only when it renders, so moving the
  // label uploads nothing. Because uploaded_ shares ownership, the old image's address cannot be
  // reused by a new one and mistaken for it.
  if (state->image != uploaded_) {
    // An empty image has nothing to upload; its quad has no area.
    if (state->image && !state->image->empty()) _texture->setTexture(*state->image);
    uploaded_ = state->image;
  }
  setupGLState();
  shader->set_uniform("proj", camera.get_proj_matrix(), "mat4");
  shader->set_uniform("view", camera.get_view_matrix(), "mat4");
  shader->set_uniform("model", model, "mat4");
  shader->set_uniform("mode", _mode, "int");
  shader->set_uniform("text_pos", std::vector<double>(pos.begin(), pos.end()), "vec3");
  shader->scoped([&](Shader& s) {
    auto bound = vao->scope();
    s.set_uniform("texture1", _texture->bindTexUnit(), "sampler2D");
    glcall::DrawArrays(GL_TRIANGLES, 0, 6);
  });
}

}  // namespace tavixsdk::vistane::items
