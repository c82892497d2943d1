#pragma once

// GLTextItem: one line of text rasterised from a TrueType or OpenType font
// into an RGBA image and drawn as a textured quad with alpha blending. The
// quad is placed in one of three modes fixed at construction: "world" (in
// the item's x-y plane, 40 text pixels to a unit), "adaptive" (anchored at a
// point of the item but parallel to the screen, one text pixel to about one
// device pixel) or "viewport" (over the view, at a position in viewport
// fractions, one text pixel to one device pixel).
//
// Threads: setData rasterises on the caller's thread and publishes the
// settings together with their image as one snapshot, so any thread may call
// it while another draws. The drawing thread hands that image to the texture
// and sizes the quad from the same snapshot, so a frame never shows one
// text's image on another text's quad.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/snapshot.h"
#include "tavixsdk/vistane/GLGraphicsItem.h"
#include "tavixsdk/vistane/items/Buffer.h"
#include "tavixsdk/vistane/items/GLLinePlotItem.h"

namespace tavixsdk::vistane::items {

class Shader;
class Texture2D;

/// A text colour as make_color takes it: three or four components on the
/// 0..1 or the 0..255 scale, or rows of such colours of which the first
/// counts.
class TAVIX_EXPORT TextColor {
 public:
  TextColor(std::initializer_list<double> color) : TextColor(std::vector<double>(color)) {}
  TextColor(const std::vector<double>& color);
  TextColor(const std::vector<std::vector<double>>& colors);
  /// One colour per row (or one row of components), any depth.
  TextColor(const cv::Mat& colors);
  /// The colours as given, double rows.
  const cv::Mat& rows() const { return rows_; }

 private:
  cv::Mat rows_;
};

/// The label's settings at construction; the parent comes with the
/// factory's placement.
struct TextOptions {
  /// UTF-8; none draws nothing until setData gives a text.
  std::optional<std::string> text = std::nullopt;
  std::array<double, 3> pos = {0, 0, -10};
  /// Font file; none is the toolkit's font
  /// "resources/fonts/SmileySans-Oblique.ttf" below get_path().
  std::optional<std::string> font = std::nullopt;
  TextColor color = {255, 255, 255, 255};
  /// Nominal size (em height) in pixels.
  int fontsize = 40;
  /// "adaptive", "world" or "viewport".
  std::string mode = "world";
  GLOptionsArg glOptions = std::string("translucent");
};

/// What setData changes; absent fields keep theirs, except the font (see
/// setData).
struct TextData {
  std::optional<std::string> text = std::nullopt;
  std::optional<std::string> font = std::nullopt;
  std::optional<TextColor> color = std::nullopt;
  std::optional<int> fontsize = std::nullopt;
  std::optional<std::array<double, 3>> pos = std::nullopt;
};

/// The settings and the image rendered from them, published as a whole.
struct TextState {
  /// None until a text is given; nothing is rendered or drawn before.
  std::optional<std::string> text;
  std::string font;
  std::array<std::uint8_t, 4> color{};
  int fontsize = 40;
  std::array<double, 3> pos{};
  /// Width and height of `image` (0, 0 before the first rendering).
  std::array<int, 2> pixel_wh{0, 0};
  /// RGBA rows from the top of the text down; null before the first rendering.
  std::shared_ptr<const cv::Mat> image;
};

class TAVIX_EXPORT GLTextItem : public GLGraphicsItem {
 public:
  using Options = TextOptions;
  enum Mode : int { Adaptive = 0, World = 1, Viewport = 2 };

  static const char* const vertex_shader;
  static const char* const fragment_shader;

  /// Made through GLGraphicsItem::create<GLTextItem>({parent}, options); the
  /// label joins the parent at depth 0, then takes depth value 100. The
  /// first text is rendered here; no GL context is needed.
  /// \throws std::invalid_argument "'<mode>' is not in list" for another
  /// mode; what setGLOptions and setData throw. Nothing is attached then.
  GLTextItem(Passkey key, Options options = {});
  ~GLTextItem() override;

  /// Takes the settings given; a text, font, colour or font size given
  /// renders the current text again (a position alone only moves it). An
  /// absent font sets the platform's default font (Linux:
  /// "/usr/share/fonts/truetype/noto/NotoMono-Regular.ttf"; Windows:
  /// "Deng.ttf" from the system's font folder; elsewhere the font stays),
  /// shown at the next rendering. Any thread; no GL call.
  /// \throws std::invalid_argument "fontsize must be at least 1" and the
  /// UTF-8 error of a text that is not UTF-8, before anything changes; what
  /// make_color throws, before anything changes. std::runtime_error with
  /// FreeType's message for a font that cannot be used, and "text image too
  /// large": the settings of the call are kept, the previous image stays.
  void setData(const TextData& data);

  /// The settings and image as of now.
  std::shared_ptr<const TextState> state() const { return state_.load(); }
  int mode() const { return _mode; }
  /// The quad's width and height as last built by updateGL (0, 0 before).
  std::array<double, 2> quadSize() const { return {_text_w, _text_h}; }

  void initializeGL() override;
  /// Sizes the quad for the current image, mode and view, uploads changed
  /// vertices and returns the position for the shader. Drawing thread.
  /// \throws std::logic_error "the label's mode needs a view" for the
  /// adaptive and viewport modes without a view; std::domain_error "float
  /// division by zero" for a viewport label in a view of zero size; what
  /// the view's pixelSize throws.
  std::array<double, 3> updateGL(const Matrix4x4& model_matrix);
  /// Nothing without a text; else one textured quad. Throws as updateGL,
  /// before anything is drawn.
  void paint(Camera& camera) override;

 protected:
  void created() override;

 private:
  std::array<double, 3> updateGL(const Matrix4x4& model_matrix, const TextState& state);

  int _mode;
  // Orders writers: each setData reads the current settings and publishes
  // the next whole, so two callers never lose one another's fields.
  std::mutex set_mutex_;
  tavixsdk::utils::Snapshot<TextState> state_;
  // Drawing thread only from here on.
  double _text_w = 0;
  double _text_h = 0;
  cv::Mat _vert;
  std::shared_ptr<GLDataBlock> _vert_block;
  std::unique_ptr<Texture2D> _texture;
  // The image the texture was last given: a new snapshot image is handed
  // over once.
  std::shared_ptr<const cv::Mat> uploaded_;
  std::unique_ptr<Shader> shader;
  std::unique_ptr<VAO> vao;
  std::unique_ptr<VBO> vbo;
};

}  // namespace tavixsdk::vistane::items
