// The text label: its rasteriser against Pillow's basic layout (Debian's
// python3-pil), the colour and font rules, construction and setData without
// a context, and what it draws: a viewport label blended as computed, an
// adaptive label of constant on-screen size, the quad of each mode.

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tavixsdk/vistane/functions/paths.h"
#include "tavixsdk/vistane/items/GLTextItem.h"
#include "tavixsdk/vistane/items/camera.h"
#include "tavixsdk/vistane/items/detail/textRender.h"
#include "tavixsdk/vistane/items/render.h"
#include "tavixsdk/utils/fileio.h"
#include "tests/support/gl_test.h"
#include "tests/support/hostile_files.h"
#include "tests/support/numpy_script.h"
#include "tests/support/support.h"
#include "tests/vistane/items/fixed_host.h"

namespace tavixsdk::vistane::items {
namespace {

using Bytes = std::array<std::uint8_t, 4>;

// DefaultsAndModes shows that a label constructed without a font gets this one, whereas setData
// without a font switches to the platform's. Tests that update a label and still expect this font
// therefore pass it again.
std::string kitFont() { return (get_path() / "resources/fonts/SmileySans-Oblique.ttf").string(); }
// Besides the comparison in TextFont, SetDataRules renders with this file, so it has to exist on
// the machine that runs the tests.
const char* const kNotoMono = "/usr/share/fonts/truetype/noto/NotoMono-Regular.ttf";

// Pixels that any glyph covers (alpha above 0) as a box: x0, y0, x1, y1
// (exclusive); all zero without ink.
cv::Rect inkBox(const cv::Mat& mask) {
  std::vector<cv::Point> points;
  cv::findNonZero(mask, points);
  // boundingRect counts both end pixels: ink in columns 3 to 7 gives x 3 and width 5. The empty
  // case is answered explicitly, with a box of zero width and height.
  return points.empty() ? cv::Rect() : cv::boundingRect(points);
}

// The result is a single-channel image of its own, the form that countNonZero and findNonZero
// accept; the four-channel text image could not be passed to them directly.
cv::Mat alphaOf(const cv::Mat& rgba) {
  cv::Mat a;
  cv::extractChannel(rgba, a, 3);
  return a;
}

// --- the rasteriser -----------------------------------------------------------

TEST(TextRender, MatchesPillowsBasicLayoutAtAnchorLa) {
  TAVIX_REQUIRE_NUMPY();
  struct Case {
    std::string text;
    int size;
    Bytes color;
  };
  // The third text is UTF-8 written as byte escapes. Its literal is split before the "e" because a
  // hex escape takes in all the hex digits that follow, so \x9F and "e" would otherwise merge into
  // one escape too large for a char.
  const std::vector<Case> cases = {
      {"Ag", 40, {255, 255, 255, 255}},
      {"Ag", 300, {10, 20, 30, 200}},
      {"Gr\xC3\xB6\xC3\x9F" "e \xC3\x84", 40, {255, 128, 0, 255}},
      {"AV fj", 40, {90, 180, 45, 77}},
      {"", 40, {255, 255, 255, 255}},
  };
  test::NumpyScript py;
  std::string script = fmt::format(R"(
from PIL import Image, ImageDraw, ImageFont
font = '{}'
cases = [
)",
                                   kitFont());
  for (const Case& c : cases) {
    // The text goes unescaped between single quotes in the Python source, so a new case must hold
    // no quote, backslash or line break. A quote would end the literal early and make the whole
    // script fail to parse.
    script += fmt::format("    ('{}', {}, ({}, {}, {}, {})),\n", c.text, c.size, c.color[0],
                          c.color[1], c.color[2], c.color[3]);
  }
  // This part is appended as it stands and not passed through fmt::format, which is why the braces
  // of the Python f-strings need no doubling. The image is made box[2] by box[3], measured from
  // the pen at (0, 0) and not from the box's left edge; an empty box saves no image.
  script += R"(]
for i, (text, size, color) in enumerate(cases):
    f = ImageFont.truetype(font, size, layout_engine=ImageFont.Layout.BASIC)
    box = f.getbbox(text, anchor="la")
    np.save(f"box{i}.npy", np.array(box, np.int32))
    if box[2] > 0 and box[3] > 0:
        im = Image.new("RGBA", (box[2], box[3]), (0, 0, 0, 0))
        ImageDraw.Draw(im).text((0, 0), text, font=f, fill=color, anchor="la")
        a = np.asarray(im)
        np.save(f"img{i}.npy", a.reshape(a.shape[0], -1))
)";
  py.run(script);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.text + " at " + std::to_string(c.size));
    const detail::RenderedText got = detail::render_text(c.text, kitFont(), c.size, c.color);
    const cv::Mat box = py.get("box" + std::to_string(i));
    ASSERT_EQ(box.total(), 4u);
    // The script saves the box as int32 because at<int> reads four-byte elements without
    // converting; numpy's usual 64-bit integers would be misread here.
    for (int k = 0; k < 4; ++k) EXPECT_EQ(got.bbox[k], box.at<int>(k)) << "box value " << k;
    ASSERT_EQ(got.image.type(), CV_8UC4);
    // The width runs from the pen to the right end of the ink, not across the whole box. "Ag" at
    // 40 has the box -3, 9, 52, 46, so the image is 52 wide and not 55.
    EXPECT_EQ(got.image.cols, std::max(0, got.bbox[2]));
    if (got.bbox[2] <= 0) {
      EXPECT_TRUE(got.image.empty());
      continue;
    }
    const cv::Mat want = py.get("img" + std::to_string(i));
    // The script flattens the four channels into the columns, since a plain matrix has two
    // dimensions. The same is done here: 46 rows of 52 RGBA pixels become 46 rows of 208 bytes. A
    // difference of 0 then means equality byte for byte, colour under transparent pixels included.
    const cv::Mat mine = got.image.reshape(1, got.image.rows);
    ASSERT_EQ(mine.size(), want.size());
    EXPECT_EQ(cv::norm(mine, want, cv::NORM_INF), 0.0);
  }
}

TEST(TextRender, InkLeftOfTheStartIsCutAndTheCoverageIsTheAlpha) {
  // Measured with Pillow: the oblique "A" reaches 3 pixels left of the pen.
  const detail::RenderedText ag = detail::render_text("Ag", kitFont(), 40, {255, 255, 255, 255});
  EXPECT_EQ(ag.bbox, (std::array<int, 4>{-3, 9, 52, 46}));
  EXPECT_EQ(ag.image.size(), cv::Size(52, 46));
  // Ink touches the left edge: the cut glyph, not a margin.
  EXPECT_GT(cv::countNonZero(alphaOf(ag.image).col(0)), 0);
  // Half the colour's alpha halves every covered pixel's alpha, rounded.
  const detail::RenderedText half = detail::render_text("Ag", kitFont(), 40, {255, 255, 255, 128});
  cv::Mat expected;
  // A fully covered pixel goes from 255 to 128, and one of alpha 100 to 50.2, which is stored as
  // 50. Rounding to the nearest integer is off by at most 0.5, hence the bound below; truncation
  // could exceed it.
  alphaOf(ag.image).convertTo(expected, CV_32F, 128.0 / 255.0);
  cv::Mat got;
  alphaOf(half.image).convertTo(got, CV_32F);
  EXPECT_LE(cv::norm(expected, got, cv::NORM_INF), 0.5);
}

TEST(TextRender, RefusesBadInputWithClearErrors) {
  test::TempDir dir;
  // This file exists and can be read, so it gets past opening and fails at parsing. That separates
  // its message from the one for the missing path.
  const std::string not_a_font = dir.write("notes.ttf", "plain text, no font").string();
  const Bytes white{255, 255, 255, 255};
  EXPECT_THROW_MSG(detail::render_text("A", (dir.path() / "missing.ttf").string(), 40, white),
                   std::runtime_error, "cannot open resource");
  EXPECT_THROW_MSG(detail::render_text("A", not_a_font, 40, white), std::runtime_error,
                   "unknown file format");
  EXPECT_THROW_MSG(detail::render_text("A", kitFont(), 0, white), std::invalid_argument,
                   "fontsize must be at least 1");
  // 0xFF can never start a UTF-8 sequence. The message has to give its byte offset, 1 after the
  // "A", in the wording of Python's decoder.
  EXPECT_THROW_MSG(detail::render_text("A\xFF", kitFont(), 40, white), std::invalid_argument,
                   "'utf-8' codec can't decode byte 0xff in position 1: invalid start byte");
  // Some 13 GB of pixels: refused before anything is allocated.
  EXPECT_THROW_MSG(detail::render_text("Ag", kitFont(), 30000, white), std::runtime_error,
                   "text image too large");
}

// A font named by a label is read as every file the kit is given: a pipe
// fails at once instead of blocking the label (FreeType opened it and waited
// for a writer), a device or an oversized file before anything is read.
TEST(TextRender, AFontThatIsNoRegularFileOfAFontsSizeIsRefusedNamingIt) {
  test::TempDir dir;
  const auto files = test::hostileFiles(dir.path(), utils::kMaxMeshFileBytes, ".ttf");
  // Opening a pipe to read blocks until a writer appears, so a reader that lost its check would
  // hang here instead of failing an expectation. The loop runs under the watchdog for that case.
  test::withWatchdog(dir.path(), [&] {
    for (const auto& f : files) {
      SCOPED_TRACE(f.name);
      // The expected text is taken from an OSError built with the same errno and path, so the
      // error must name the offending file as well as the right cause.
      EXPECT_THROW_MSG(detail::render_text("A", f.path.string(), 40, {255, 255, 255, 255}), utils::OSError,
                       utils::OSError(f.errno_value, f.path).what());
    }
  });
}

// --- colour and font rules -------------------------------------------------------------

TEST(TextColorBytes, HalfPrecisionTimes255TruncatedLikeNumpy) {
  TAVIX_REQUIRE_NUMPY();
  // Half precision shows in the result. 0.2 is held as 0.19995, and times 255 that is 50.988;
  // halves near 51 are 1/32 apart, so the product rounds to 51.0 and truncates to 51, where double
  // arithmetic on the same held value would give 50. 0.5 gives exactly 127.5 and so 127.
  const std::vector<std::vector<double>> colors = {
      {0.5, 0.5, 0.5},       {200, 100, 50},        {0.5, 0.5, 0.5, 1.0}, {0.2, 0.4, 0.6, 0.8},
      {1, 0.5, 0.25},        {0.1, 0.3, 0.7, 0.9},  {13, 77, 191, 128},   {0.999, 0.001, 0.333},
      {255, 255, 255, 255},  {0, 0, 0}};
  test::NumpyScript py;
  std::string script = "colors = [\n";
  for (const auto& c : colors) script += "    (" + fmt::format("{}", fmt::join(c, ", ")) + "),\n";
  // The largest value, alpha included, picks the scale: above 10 all the values are divided by
  // 255. A missing alpha is appended after that division, so its 1 means opaque on either scale
  // and becomes 255.
  script += R"(]
out = []
for c in colors:
    a = np.array(c, dtype=np.float16)
    if a.max() > 10:
        a = a / np.float16(255)
    if len(a) == 3:
        a = np.append(a, np.float16(1))
    out.append((a * 255).astype(np.uint8))
np.save("bytes.npy", np.array(out, np.int32))
)";
  py.run(script);
  const cv::Mat want = py.get("bytes");
  for (std::size_t i = 0; i < colors.size(); ++i) {
    const Bytes got = detail::textColorBytes(colors[i]);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(got[k], want.at<int>(static_cast<int>(i), k)) << i << "," << k;
  }
}

TEST(TextColorBytes, FirstOfSeveralCountsAndOutOfRangeSaturates) {
  struct Case {
    TextColor color;
    Bytes bytes;
  };
  const double nan = std::nan("");
  // The second and fourth cases sit on either side of the scale rule: 200 marks a 0..255 colour,
  // while 2 is still read on the 0..1 scale and overflows it. Negative values and NaN give 0, and
  // three values get alpha 255.
  const std::vector<Case> cases = {
      {{0.5, 0.5, 0.5}, {127, 127, 127, 255}},
      {{200, 100, 50}, {200, 100, 50, 255}},
      {std::vector<std::vector<double>>{{0, 1, 0}, {1, 0, 0}}, {0, 255, 0, 255}},
      // On the 0..1 scale beyond 1 numpy would wrap (2 -> 254); held to 255.
      {{2, 0.5, -0.5}, {255, 127, 0, 255}},
      {{nan, 0, 0, 1}, {0, 0, 0, 255}},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::textColorBytes(c.color), c.bytes);
  EXPECT_THROW_MSG(detail::textColorBytes(std::vector<double>{}), std::invalid_argument, "empty colour");
}

TEST(TextFont, PlatformDefaults) {
  struct Case {
    const char* system;
    const char* windir;
    std::optional<std::string> font;
  };
  const std::vector<Case> cases = {
      {"linux", nullptr, kNotoMono},
      {"windows", "C:\\Windows", "C:\\Windows\\Fonts\\Deng.ttf"},
      // Never the bare name, which the working directory would resolve.
      {"windows", nullptr, std::nullopt},
      {"windows", "", std::nullopt},
      {"darwin", nullptr, std::nullopt},
  };
  // System name and Windows directory are arguments, so the rules of the other platforms can be
  // checked on whichever machine runs the test. A null directory and an empty one both yield no
  // font.
  for (const Case& c : cases) {
    EXPECT_EQ(detail::platformDefaultFont(c.system, c.windir), c.font) << c.system;
  }
}

// --- construction and setData, without a context ---------------------------------------

TEST(GLTextItem, DefaultsAndModes) {
  auto label = GLGraphicsItem::create<GLTextItem>({}, TextOptions{.text = "Ag"});
  EXPECT_EQ(label->mode(), GLTextItem::World);
  EXPECT_EQ(label->depthValue(), 100);
  EXPECT_EQ(label->glOptions(), GLOptions()[1].second) << "translucent";
  const auto state = label->state();
  EXPECT_EQ(state->text, "Ag");
  EXPECT_EQ(state->font, kitFont());
  EXPECT_EQ(state->fontsize, 40);
  EXPECT_EQ(state->color, (Bytes{255, 255, 255, 255}));
  EXPECT_EQ(state->pos, (std::array<double, 3>{0, 0, -10}));
  EXPECT_EQ(state->pixel_wh, (std::array<int, 2>{52, 46}));
  ASSERT_TRUE(state->image);
  EXPECT_EQ(state->image->size(), cv::Size(52, 46));
  // The size in pixels is known as soon as the text is rendered, but the quad stays 0 by 0 until a
  // paint or updateGL works it out; QuadSizeByModeAndRefusals reads it after those calls.
  EXPECT_EQ(label->quadSize(), (std::array<double, 2>{0, 0}));

  struct Mode {
    const char* name;
    int mode;
  };
  for (const Mode m : {Mode{"adaptive", 0}, Mode{"world", 1}, Mode{"viewport", 2}}) {
    EXPECT_EQ(GLGraphicsItem::create<GLTextItem>({}, TextOptions{.mode = m.name})->mode(), m.mode);
  }
}

TEST(GLTextItem, AFailedConstructionLeavesTheParentAlone) {
  auto parent = GLGraphicsItem::create();
  EXPECT_THROW_MSG(GLGraphicsItem::create<GLTextItem>({parent}, TextOptions{.mode = "screen"}),
                   std::invalid_argument, "'screen' is not in list");
  EXPECT_THROW_MSG(
      GLGraphicsItem::create<GLTextItem>({parent}, TextOptions{.text = "x", .font = "/nonexistent.ttf"}),
      std::runtime_error, "cannot open resource");
  // No text is given here, so nothing would be rendered; the font size is refused all the same.
  EXPECT_THROW(GLGraphicsItem::create<GLTextItem>({parent}, TextOptions{.fontsize = 0}),
               std::invalid_argument);
  // All three constructions named the parent and then threw. An item that attached itself before
  // its options were checked would leave a child behind here.
  EXPECT_TRUE(parent->childItems().empty());
  // A label under a parent joins at depth 0, then takes 100.
  auto sibling = GLGraphicsItem::create({parent, 50});
  auto label = GLGraphicsItem::create<GLTextItem>({parent});
  // The label stands first although its depth of 100 is above the sibling's 50: its place was
  // settled while it was still at 0, and the later change of depth does not reorder the list.
  EXPECT_EQ(parent->childItems().front(), label);
  EXPECT_EQ(label->depthValue(), 100);
}

TEST(GLTextItem, SetDataRules) {
  auto label = GLGraphicsItem::create<GLTextItem>({}, TextOptions{.text = "Ag", .fontsize = 24});
  // The state is a snapshot: what was fetched earlier keeps its values while setData moves the
  // label on to a new one. The test relies on this whenever it compares before with now.
  auto before = label->state();

  // A position alone moves the label and renders nothing.
  label->setData({.pos = std::array<double, 3>{1, 2, 3}});
  auto now = label->state();
  // Images are compared by identity, which tells whether a rendering took place and not what it
  // shows. Rendering the same text again, further down, gives a different image whose pixels are
  // equal.
  EXPECT_EQ(now->image, before->image);
  EXPECT_EQ(now->pos, (std::array<double, 3>{1, 2, 3}));
  // No font given: the platform's font replaces the one given before, and
  // shows only at the next rendering.
  EXPECT_EQ(now->font, kNotoMono);

  // A colour renders the current text again in the new colour, same size.
  label->setData({.color = TextColor{255, 0, 0}});
  now = label->state();
  EXPECT_NE(now->image, before->image);
  // Text and size were not part of the call, so "Ag" and 24 must come from construction, the font
  // from the position-only call before it and the colour from the latest one.
  const detail::RenderedText noto = detail::render_text("Ag", kNotoMono, 24, {255, 0, 0, 255});
  EXPECT_EQ(now->pixel_wh, (std::array<int, 2>{noto.image.cols, noto.image.rows}));
  EXPECT_EQ(cv::norm(*now->image, noto.image, cv::NORM_INF), 0.0) << "in the platform font";

  // The same text again renders again.
  before = now;
  label->setData({.text = "Ag"});
  now = label->state();
  EXPECT_NE(now->image, before->image);
  EXPECT_EQ(cv::norm(*now->image, *before->image, cv::NORM_INF), 0.0);

  // A larger size grows the image.
  label->setData({.fontsize = 48});
  EXPECT_GT(label->state()->pixel_wh[1], now->pixel_wh[1]);

  // Refused before anything changes.
  before = label->state();
  EXPECT_THROW_MSG(label->setData({.text = "x", .fontsize = 0}), std::invalid_argument,
                   "fontsize must be at least 1");
  // The lone 0xC3 announces a second byte that never comes. A position is passed along to show
  // that a valid field is not applied either when another field of the same call is refused.
  EXPECT_THROW(label->setData({.text = "\xC3", .pos = std::array<double, 3>{}}), std::invalid_argument);
  EXPECT_THROW(label->setData({.text = "x", .color = std::vector<double>{}}), std::invalid_argument);
  // Being equal to the earlier snapshot shows that none of the three refused calls published a new
  // state.
  EXPECT_EQ(label->state(), before);

  // A font that cannot be used: the call's settings stay, the image too,
  // and every rendering fails until a usable font comes.
  EXPECT_THROW_MSG(label->setData({.text = "new", .font = "/nonexistent.ttf"}), std::runtime_error,
                   "cannot open resource");
  now = label->state();
  EXPECT_EQ(now->text, "new");
  EXPECT_EQ(now->font, "/nonexistent.ttf");
  EXPECT_EQ(now->image, before->image);
  EXPECT_EQ(now->pixel_wh, before->pixel_wh);
  // This call fails as well, yet its size of 30 is kept: the next call names just a font, and the
  // image it yields has the size of "new" at 30.
  EXPECT_THROW(label->setData({.font = "/nonexistent.ttf", .fontsize = 30}), std::runtime_error);
  label->setData({.font = kitFont()});
  EXPECT_EQ(label->state()->pixel_wh,
            (std::array<int, 2>{detail::render_text("new", kitFont(), 30, {255, 0, 0, 255}).image.cols,
                                detail::render_text("new", kitFont(), 30, {255, 0, 0, 255}).image.rows}));
}

TEST(GLTextItem, WithoutTextNothingIsRenderedUntilATextComes) {
  auto label = GLGraphicsItem::create<GLTextItem>();
  label->setData({.color = TextColor{0, 0, 255}, .fontsize = 20, .pos = std::array<double, 3>{1, 1, 1}});
  label->setData({.font = "/nonexistent.ttf"});  // not opened: nothing to render
  label->setData({.font = kitFont()});
  auto state = label->state();
  EXPECT_FALSE(state->text);
  EXPECT_FALSE(state->image);
  EXPECT_EQ(state->pixel_wh, (std::array<int, 2>{0, 0}));

  // Size 20 and blue were set while there was no text. They were stored without rendering and take
  // effect with this first text.
  label->setData({.text = "Ag", .font = kitFont()});
  state = label->state();
  const detail::RenderedText want = detail::render_text("Ag", kitFont(), 20, {0, 0, 255, 255});
  ASSERT_TRUE(state->image);
  EXPECT_EQ(cv::norm(*state->image, want.image, cv::NORM_INF), 0.0);

  // An empty text has no width and nothing to show.
  label->setData({.text = ""});
  EXPECT_EQ(label->state()->pixel_wh, (std::array<int, 2>{0, 0}));
}

TEST(GLTextItem, ConcurrentWritersKeepEachOthersFieldsAndEveryImageItsSize) {
  auto label = GLGraphicsItem::create<GLTextItem>({}, TextOptions{.text = "A", .fontsize = 12});
  std::atomic<bool> stop = false;
  std::atomic<int> mismatches = 0;
  std::thread reader([&] {
    while (!stop) {
      const auto s = label->state();
      // Both sides of the comparison come from one snapshot. Calling state() once for the image
      // and again for its size could straddle an update and report a mismatch that no single state
      // ever had.
      if (s->image && (s->image->cols != s->pixel_wh[0] || s->image->rows != s->pixel_wh[1])) ++mismatches;
    }
  });
  std::thread texts([&] {
    // Lengths cycle from 1 to 5, and the last round, i = 39, gives 1 + 4 = 5 letters, the text
    // expected at the end. A writer that stored a stale copy of the state could bring back an
    // older text or position.
    for (int i = 0; i < 40; ++i) label->setData({.text = std::string(1 + i % 5, 'W'), .font = kitFont()});
  });
  std::thread moves([&] {
    for (int i = 0; i < 40; ++i) label->setData({.pos = std::array<double, 3>{double(i), 0, 0}});
  });
  // The writers are joined before stop is set, so the reader keeps checking for as long as they
  // run. Setting stop must come before the reader's join, which would otherwise never return.
  texts.join();
  moves.join();
  stop = true;
  reader.join();
  EXPECT_EQ(mismatches, 0);
  const auto s = label->state();
  EXPECT_EQ(s->text, std::string(5, 'W'));
  EXPECT_EQ(s->pos, (std::array<double, 3>{39, 0, 0}));
}

// --- drawing --------------------------------------------------------------------------

class TextGL : public test::GLTest {
 protected:
  // Tests that read pixels give their host this same size. A viewport quad is 2 * w / host width
  // wide in a view that spans 2, so one texel falls on one pixel only while host and target agree.
  static constexpr int kW = 91;
  static constexpr int kH = 57;
  cv::Size targetSize() const override { return {kW, kH}; }

  void clear(const cv::Scalar& rgba) {
    glClearColor(float(rgba[0]), float(rgba[1]), float(rgba[2]), float(rgba[3]));
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  }
  // The model matrix is brought up to date before painting, so a transform set just before the
  // call counts. Tests draw one label repeatedly, so initialize has to bear being called again
  // without new uploads.
  void draw(GLTextItem& label, Camera& camera) {
    label.initialize();
    label.update_model_matrix();
    label.paint(camera);
  }
};

TEST_F(TextGL, ViewportLabelAtTheOriginShowsItsImageUprightBlended) {
  test::FixedSizeHost host(kW, kH);
  auto cam = GLGraphicsItem::create<Camera>();
  auto label = GLGraphicsItem::create<GLTextItem>(
      {}, TextOptions{.text = "Ag", .pos = {0, 0, 5}, .color = {250, 200, 40, 180}, .fontsize = 24,
                      .mode = "viewport"});
  label->setView(&host);
  const cv::Scalar bg(0.1, 0.2, 0.3, 1.0);
  clear(bg);
  draw(*label, *cam);
  EXPECT_NO_GL_ERROR();
  const cv::Mat image = *label->state()->image;
  // The comparison needs a label smaller than the target in both directions: the pixel in row 0
  // and the last column serves as the bare background, and the rows above the image must exist.
  ASSERT_LT(image.cols, kW);
  ASSERT_LT(image.rows, kH);
  const cv::Mat got = gl().readPixels();
  // The background as the view holds it (8 bits) before the label blends;
  // the label does not reach the upper-right pixel.
  const cv::Vec4b held = got.at<cv::Vec4b>(0, kW - 1);
  double worst = 0;
  cv::Point worst_at;
  int covered = 0;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      // The image's top row lies on the quad's top edge, its left column on
      // the view's left edge; the quad's bottom on the view's bottom.
      const int r = y - (kH - image.rows);
      // Pixels beside the image keep this transparent source, so the formula below expects the
      // plain background there and the loop also catches stray drawing outside the quad.
      cv::Vec4d src(0, 0, 0, 0);
      if (r >= 0 && x < image.cols) src = cv::Vec4d(image.at<cv::Vec4b>(r, x));
      covered += src[3] > 0;
      const double a = src[3] / 255;
      const cv::Vec4b px = got.at<cv::Vec4b>(y, x);
      for (int k = 0; k < 3; ++k) {
        // The expected value is source over background. Full coverage with red 250 and alpha 180
        // over a background of 26 gives 250 * 0.706 + 26 * 0.294, about 184. The target's own
        // alpha is not compared.
        const double d = std::abs(px[k] - (src[k] * a + held[k] * (1 - a)));
        if (d > worst) {
          worst = d;
          worst_at = {x, y};
        }
      }
    }
  }
  // A label that drew from an empty image would match the background everywhere; this count makes
  // sure there was ink to compare.
  EXPECT_GT(covered, 50);
  // The worst pixel may lie beside the image, so the message looks up a texel only after checking
  // that the position is inside it.
  EXPECT_LE(worst, 1.0) << "at " << worst_at << ": " << got.at<cv::Vec4b>(worst_at)
                        << " texel " << (worst_at.y - (kH - image.rows) >= 0 && worst_at.x < image.cols
                                             ? image.at<cv::Vec4b>(worst_at.y - (kH - image.rows), worst_at.x)
                                             : cv::Vec4b());
}

TEST_F(TextGL, AdaptiveLabelKeepsItsSizeOnScreen) {
  auto label = GLGraphicsItem::create<GLTextItem>(
      {}, TextOptions{.text = "Ag", .pos = {0, 0, 0}, .fontsize = 20, .mode = "adaptive"});
  // Turning and scaling the item moves the anchor only.
  label->rotate(30, 0, 0, 1).scale(2, 2, 2);
  const cv::Rect ink = inkBox(alphaOf(*label->state()->image));
  std::vector<cv::Rect> seen;
  for (const double distance : {6.0, 3.0}) {
    auto cam = GLGraphicsItem::create<Camera>(
        {}, CameraOptions{.eye = {0, 0, distance}, .aspect = double(kW) / kH});
    test::FixedSizeHost host(kW, kH, cam.get());
    // The host lives for one round of the loop and is passed by address, so the label is given the
    // new one before it is drawn again.
    label->setView(&host);
    clear({0, 0, 0, 1});
    draw(*label, *cam);
    EXPECT_NO_GL_ERROR();
    cv::Mat grey;
    cv::extractChannel(gl().readPixels(), grey, 0);
    // The text is white on black, so one colour channel is enough, and any value above 0 counts as
    // ink, faint edges included. The quad's edges may fall between pixel centres, hence the
    // tolerance of one pixel below.
    seen.push_back(inkBox(grey > 0));
    // One text pixel to one screen pixel: a quad half as large at half the
    // distance.
    EXPECT_NEAR(label->quadSize()[0], label->state()->pixel_wh[0] * host.pixelSize(Eigen::Vector3d(0, 0, 0)), 1e-9);
  }
  for (const cv::Rect& r : seen) {
    EXPECT_NEAR(r.width, ink.width, 1);
    EXPECT_NEAR(r.height, ink.height, 1);
  }
  EXPECT_NEAR(seen[0].width, seen[1].width, 1);
  EXPECT_NEAR(seen[0].height, seen[1].height, 1);
}

TEST_F(TextGL, QuadSizeByModeAndRefusals) {
  auto cam = GLGraphicsItem::create<Camera>();
  test::FixedSizeHost host(800, 600, cam.get());
  const TextOptions base{.text = "Ag", .pos = {0.5, 0.5, 7}};
  auto world = GLGraphicsItem::create<GLTextItem>({}, base);
  draw(*world, *cam);
  const auto [w, h] = world->state()->pixel_wh;
  // In world mode a unit holds 40 image pixels: the 52 by 46 image of "Ag" becomes a quad of 1.3
  // by 1.15, with no view needed.
  EXPECT_EQ(world->quadSize(), (std::array<double, 2>{w / 40.0, h / 40.0}));

  TextOptions viewport_options = base;
  viewport_options.mode = "viewport";
  auto viewport = GLGraphicsItem::create<GLTextItem>({}, viewport_options);
  viewport->initialize();
  EXPECT_THROW_MSG(viewport->paint(*cam), std::logic_error, "the label's mode needs a view");
  viewport->setView(&host);
  // updateGL can be called without painting: it sets the quad's size and returns a position, which
  // for a viewport label is the origin and not the 0.5, 0.5, 7 of its options. At 800 by 600 a
  // width of 52 gives 2 * 52 / 800 = 0.13.
  EXPECT_EQ(viewport->updateGL(viewport->model_matrix()), (std::array<double, 3>{0, 0, 0}));
  EXPECT_EQ(viewport->quadSize(), (std::array<double, 2>{2.0 * w / 800, 2.0 * h / 600}));
  // A view of no width would make that quotient infinite; the paint has to throw instead of
  // drawing with it.
  test::FixedSizeHost flat(0, 600);
  viewport->setView(&flat);
  EXPECT_THROW_MSG(viewport->paint(*cam), std::domain_error, "float division by zero");

  TextOptions adaptive_options = base;
  adaptive_options.mode = "adaptive";
  auto adaptive = GLGraphicsItem::create<GLTextItem>({}, adaptive_options);
  adaptive->initialize();
  EXPECT_THROW_MSG(adaptive->paint(*cam), std::logic_error, "the label's mode needs a view");
  adaptive->setView(&host);
  draw(*adaptive, *cam);
  EXPECT_NEAR(adaptive->quadSize()[1], h * host.pixelSize(Eigen::Vector3d(0.5, 0.5, 7)), 1e-12);
  // Behind the camera the pixel size is 0: a quad of no size.
  adaptive->setData({.pos = std::array<double, 3>{0, 0, 10}});
  draw(*adaptive, *cam);
  EXPECT_EQ(adaptive->quadSize(), (std::array<double, 2>{0, 0}));
  EXPECT_NO_GL_ERROR();
}

TEST_F(TextGL, UploadsOnlyWhatChanged) {
  auto cam = GLGraphicsItem::create<Camera>();
  auto empty = GLGraphicsItem::create<GLTextItem>();
  empty->initialize();
  {
    // The counter starts at its construction, so each step has a scope of its own and sees none of
    // the calls made by earlier ones.
    test::GLCallDelta calls(kit());
    empty->paint(*cam);
    EXPECT_EQ(calls.total(), 0u) << "no text: nothing at all";
  }
  auto label = GLGraphicsItem::create<GLTextItem>({}, TextOptions{.text = "Ag"});
  draw(*label, *cam);
  {
    test::GLCallDelta calls(kit());
    label->setData({.pos = std::array<double, 3>{1, 0, 0}});
    draw(*label, *cam);
    EXPECT_EQ(calls(GLCall::BufferSubData), 0u);
    EXPECT_EQ(calls(GLCall::TexImage2D), 0u);
  }
  {
    // The same text again: a new image of the same size, the quad kept.
    test::GLCallDelta calls(kit());
    // The font is named because the position-only call above switched the label to the platform's
    // font. Rendering with that one could change the image's size, and then the quad would be
    // uploaded too.
    label->setData({.text = "Ag", .font = kitFont()});
    draw(*label, *cam);
    EXPECT_EQ(calls(GLCall::BufferSubData), 0u);
    EXPECT_EQ(calls(GLCall::TexImage2D), 1u);
  }
  {
    test::GLCallDelta calls(kit());
    // Font and size arrive in one call and lead to one rendering, so there is a single texture
    // upload; the new size also changes the quad, which is sent once.
    label->setData({.font = kitFont(), .fontsize = 20});
    draw(*label, *cam);
    EXPECT_EQ(calls(GLCall::BufferSubData), 1u);
    EXPECT_EQ(calls(GLCall::TexImage2D), 1u);
  }
  EXPECT_NO_GL_ERROR();
}

}  // namespace
}  // namespace tavixsdk::vistane::items
