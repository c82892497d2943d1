/*
 * Checks 2D and 1D textures, first their CPU state without a context, then their GL side. A new
 * image is stored with its size and formats and stays pending until bindTexUnit() creates the GL
 * texture if needed, uploads the image and binds it to the next unit of a ring of 32 that both
 * kinds share. getTexture() reads what the GPU holds, not the stored image, and for 2D textures it
 * reverses the rows. A refused image must leave the state exactly as it was, and destroy() gives
 * up only the GL side.
 */
#include "tavixsdk/vistane/items/texture.h"

#include <epoxy/gl.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "tavixsdk/utils/fileio.h"
#include "tests/support/gl_test.h"
#include "tests/support/hostile_files.h"
#include "tests/support/support.h"

namespace tavixsdk::vistane::items {
namespace {

using test::GLCallDelta;

// An image of awkward size whose every element differs from its neighbours.
cv::Mat noise(int rows, int cols, int type, std::uint64_t seed = 7) {
  cv::Mat m(rows, cols, type);
  cv::RNG rng(seed);
  // The upper bound of the fill is exclusive, so 256 covers all byte values. Other depths are
  // drawn as 32-bit floats and converted, which gives half floats the same way. The fixed seed
  // makes each run use the same pixels.
  if (CV_MAT_DEPTH(type) == CV_8U) {
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
  } else {
    cv::Mat f(rows, cols, CV_MAKETYPE(CV_32F, CV_MAT_CN(type)));
    rng.fill(f, cv::RNG::UNIFORM, -4.0, 4.0);
    f.convertTo(m, type);
  }
  return m;
}

// --- without a context -------------------------------------------------------------------

TEST(TextureUnitPool, HandsOutThe32UnitsInRotation) {
  // The ring is shared by the whole process and may stand anywhere when this test starts, so units
  // are compared with the first one drawn. From 30 the next are 31, 0, 1, and the 32nd draw after
  // it gives 30 again.
  const int first = TextureUnitPool::gen_num();
  for (int i = 1; i <= 32; ++i) EXPECT_EQ(TextureUnitPool::gen_num(), (first + i) % 32);
}

TEST(TextureTables, EveryRowAndNothingElse) {
  struct Row {
    int channels;
    const char* dtype;
    GLenum internal;
    GLenum format;
    GLenum type;
  };
  const Row rows[] = {
      {1, "uint8", GL_R8, GL_RED, GL_UNSIGNED_BYTE},     {2, "uint8", GL_RG8, GL_RG, GL_UNSIGNED_BYTE},
      {3, "uint8", GL_RGB8, GL_RGB, GL_UNSIGNED_BYTE},   {4, "uint8", GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE},
      {1, "float32", GL_R32F, GL_RED, GL_FLOAT},         {2, "float32", GL_RG32F, GL_RG, GL_FLOAT},
      {3, "float32", GL_RGB32F, GL_RGB, GL_FLOAT},       {4, "float32", GL_RGBA32F, GL_RGBA, GL_FLOAT},
      {1, "float16", GL_R16F, GL_RED, GL_HALF_FLOAT},    {2, "float16", GL_RG16F, GL_RG, GL_HALF_FLOAT},
      {3, "float16", GL_RGB16F, GL_RGB, GL_HALF_FLOAT},  {4, "float16", GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT},
  };
  // The internal format depends on channels and element type together, the pixel format on
  // channels alone and the data type on the element type alone.
  for (const Row& r : rows) {
    EXPECT_EQ(Texture2D::InternalFormat(r.channels, r.dtype), r.internal) << r.channels << r.dtype;
    EXPECT_EQ(Texture2D::Format(r.channels), r.format);
    EXPECT_EQ(Texture2D::DataType(r.dtype), r.type);
  }
  EXPECT_THROW_MSG(Texture2D::Format(5), std::out_of_range, "Format has no entry for 5 channels");
  EXPECT_THROW(Texture2D::Format(0), std::out_of_range);
  EXPECT_THROW_MSG(Texture2D::InternalFormat(3, "int16"), std::out_of_range,
                   "InternalFormat has no entry for (3, 'int16')");
  // Element types outside the table are refused, not converted, so a caller with doubles has to
  // convert them first.
  for (const char* missing : {"float64", "uint16", "int32", "uint32", "bool", "int8"}) {
    EXPECT_THROW(Texture2D::DataType(missing), std::out_of_range) << missing;
  }
  EXPECT_THROW_MSG(Texture2D::DataType("float64"), std::out_of_range,
                   "DataType has no entry for 'float64'");
}

TEST(FlipImage, MirrorsColumnsRowsOrBothAndKeepsChannels) {
  const cv::Mat img = (cv::Mat_<uchar>(2, 3) << 'a', 'b', 'c', 'd', 'e', 'f');
  // The first flag mirrors columns and the second mirrors rows: abc/def becomes cba/fed, then
  // def/abc.
  EXPECT_TRUE(test::sameBytes(flip_image(img, true, false), (cv::Mat_<uchar>(2, 3) << 'c', 'b', 'a', 'f', 'e', 'd')));
  EXPECT_TRUE(test::sameBytes(flip_image(img, false, true), (cv::Mat_<uchar>(2, 3) << 'd', 'e', 'f', 'a', 'b', 'c')));
  EXPECT_TRUE(test::sameBytes(flip_image(img, true, true), (cv::Mat_<uchar>(2, 3) << 'f', 'e', 'd', 'c', 'b', 'a')));
  // Without a flip the result shares its pixels with the input, so writing to one changes the
  // other.
  EXPECT_EQ(flip_image(img).data, img.data) << "no flip is the input itself";

  cv::Mat rgb(1, 2, CV_8UC3);
  rgb.at<cv::Vec3b>(0, 0) = {1, 2, 3};
  rgb.at<cv::Vec3b>(0, 1) = {4, 5, 6};
  // Whole pixels trade places; the channel order inside each stays.
  const cv::Mat flipped = flip_image(rgb, true, false);
  EXPECT_EQ(flipped.at<cv::Vec3b>(0, 0), cv::Vec3b(4, 5, 6));
  EXPECT_EQ(flipped.at<cv::Vec3b>(0, 1), cv::Vec3b(1, 2, 3));
}

TEST(Texture2DState, ImagesWaitOnTheCPUSideWithTheirFormats) {
  // cv::Mat takes rows before columns, so this 3 by 4 image has width 4 and height 3.
  Texture2D texture(cv::Mat(3, 4, CV_32F, cv::Scalar(1)));
  EXPECT_FALSE(texture.id());
  EXPECT_TRUE(texture.pending());
  EXPECT_EQ(texture.internal_format(), GLenum(GL_R32F));
  EXPECT_EQ(texture.format(), GLenum(GL_RED));
  EXPECT_EQ(texture.data_type(), GLenum(GL_FLOAT));
  EXPECT_EQ(texture.width(), 4);
  EXPECT_EQ(texture.height(), 3);
  EXPECT_TRUE(texture.generate_mipmaps);
  EXPECT_EQ(texture.type, "tex_diffuse");

  texture.setTexture(cv::Mat(5, 7, CV_8UC4));
  EXPECT_EQ(texture.internal_format(), GLenum(GL_RGBA8));
  const auto before = texture.state();
  // Signed 16-bit elements and five channels have no table entry. The lookup has to fail before
  // any member is assigned, or the snapshot comparison below would differ.
  EXPECT_THROW(texture.setTexture(cv::Mat(2, 2, CV_16SC1)), std::out_of_range);
  EXPECT_THROW(texture.setTexture(cv::Mat(2, 2, CV_8UC(5))), std::out_of_range);
  texture.setTexture(std::nullopt);
  EXPECT_EQ(texture.state(), before) << "refused and absent images change nothing";

  // The stored image is the texture's own: flipped as asked, or a copy.
  cv::Mat mine = (cv::Mat_<uchar>(2, 2) << 1, 2, 3, 4);
  // The flip is applied when the image is stored: rows 1 2 / 3 4 become 3 4 / 1 2. Clearing the
  // source afterwards shows that no pixels are shared with it.
  Texture2D flipped(mine, {.tex_type = std::nullopt, .flip_y = true});
  mine.setTo(0);
  EXPECT_TRUE(test::sameBytes(*flipped.img(), (cv::Mat_<uchar>(2, 2) << 3, 4, 1, 2)));
  EXPECT_FALSE(flipped.type);
  // GL_LINEAR does not sample mipmap levels, so choosing it as the minifying filter turns their
  // generation off.
  Texture2D linear(std::nullopt, {.min_filter = GL_LINEAR});
  EXPECT_FALSE(linear.generate_mipmaps);
  EXPECT_FALSE(linear.pending());
}

TEST(Texture2DState, FilesAreReadWithTheirOwnChannelsAsRGB) {
  test::TempDir dir;
  cv::Mat bgr(3, 5, CV_8UC3, cv::Scalar(10, 20, 30));  // blue 10, red 30
  const auto path = dir.path() / "swatch.png";
  ASSERT_TRUE(cv::imwrite(path.string(), bgr));
  Texture2D texture(path);
  ASSERT_TRUE(texture.img());
  // OpenCV writes and reads colour as BGR, while the texture holds RGB: 10, 20, 30 is stored as
  // 30, 20, 10.
  EXPECT_EQ(texture.img()->at<cv::Vec3b>(2, 4), cv::Vec3b(30, 20, 10));
  EXPECT_EQ(texture.format(), GLenum(GL_RGB));

  cv::Mat gray(4, 6, CV_8UC1, cv::Scalar(9));
  ASSERT_TRUE(cv::imwrite((dir.path() / "gray.png").string(), gray));
  texture.setTexture(dir.path() / "gray.png");
  // A grey file keeps its single channel and is not widened to three.
  EXPECT_EQ(texture.format(), GLenum(GL_RED));
  EXPECT_EQ(texture.width(), 6);

  const auto before = texture.state();
  const auto missing = dir.path() / "missing.png";
  EXPECT_THROW_MSG(texture.setTexture(missing), std::runtime_error,
                   "Cannot read image file: " + missing.string());
  EXPECT_EQ(texture.state(), before);
}

// An image path that is a pipe, a device, a folder or a file over the cap
// fails at once with the reader's reason and leaves the texture as it was.
TEST(Texture2DState, WhatIsNoRegularImageFileIsRefusedAtOnce) {
  test::TempDir dir;
  Texture2D texture(cv::Mat(2, 3, CV_8UC3, cv::Scalar(1, 2, 3)));
  const auto before = texture.state();
  const auto files = test::hostileFiles(dir.path(), utils::kMaxMeshFileBytes, ".png");
  // Opening a pipe that has no writer can block for good, so the whole loop runs under the
  // watchdog.
  test::withWatchdog(dir.path(), [&] {
    for (const auto& f : files) {
      SCOPED_TRACE(f.name);
      // The reader's reason is added in brackets here, unlike the plain message for a missing file
      // in the test above.
      EXPECT_THROW_MSG(texture.setTexture(f.path), std::runtime_error,
                       "Cannot read image file: " + f.path.string() + " (" +
                           utils::OSError(f.errno_value, f.path).what() + ")");
      EXPECT_EQ(texture.state(), before);
    }
  });
}

TEST(Texture1DState, TexelsAreRowsAndFlipReversesThem) {
  Texture1D table((cv::Mat_<float>(3, 1) << 1, 2, 3), {.flip = true});
  EXPECT_TRUE(test::sameBytes(*table.img(), (cv::Mat_<float>(3, 1) << 3, 2, 1)));
  EXPECT_EQ(table.width(), 3);
  EXPECT_EQ(table.format(), GLenum(GL_RED));
  EXPECT_FALSE(table.generate_mipmaps);

  table.setTexture(cv::Mat(256, 1, CV_8UC3));
  EXPECT_EQ(table.internal_format(), GLenum(GL_RGB8));
  // With single-channel elements the columns count as channels, so 10 by 4 is ten RGBA texels. The
  // 256 by 1 image above carries its three channels in the element type instead.
  table.setTexture(cv::Mat(10, 4, CV_16F));
  EXPECT_EQ(table.internal_format(), GLenum(GL_RGBA16F));
  EXPECT_EQ(table.width(), 10);
  // Two columns of two-channel elements name the channels in both ways at once, so the shape is
  // refused. Five columns would mean five channels, which have no format.
  EXPECT_THROW(table.setTexture(cv::Mat(10, 2, CV_8UC2)), std::invalid_argument);
  EXPECT_THROW(table.setTexture(cv::Mat(10, 5, CV_8U)), std::out_of_range);
  EXPECT_EQ(table.width(), 10);
}

// --- with a context ----------------------------------------------------------------------

using TextureGL = test::GLTest;

TEST_F(TextureGL, TheFirstDrawBindMakesUploadsAndMipmapsOnce) {
  Texture2D texture(noise(5, 7, CV_8UC3));
  EXPECT_FALSE(texture.id());
  // Unit 3 is made active so that its restoration after the bind can be seen.
  glActiveTexture(GL_TEXTURE3);
  const GLCallDelta first(kit());
  const int unit = texture.bindTexUnit();
  ASSERT_TRUE(texture.id());
  EXPECT_FALSE(texture.pending());
  EXPECT_EQ(first(GLCall::TexImage2D), 1u);
  EXPECT_EQ(first(GLCall::GenerateMipmap), 1u);
  EXPECT_EQ(test::glInteger(GL_ACTIVE_TEXTURE), GL_TEXTURE3) << "the active unit is restored";
  // The binding query answers for the active unit only, so the texture's unit has to be selected
  // first.
  glActiveTexture(static_cast<GLenum>(GL_TEXTURE0 + unit));
  EXPECT_EQ(static_cast<GLuint>(test::glInteger(GL_TEXTURE_BINDING_2D)), *texture.id());

  const GLCallDelta second(kit());
  const int next = texture.bindTexUnit();
  EXPECT_EQ(next, (unit + 1) % 32);
  EXPECT_EQ(second(GLCall::TexImage2D) + second(GLCall::GenerateMipmap), 0u);

  // Both kinds draw from the one ring.
  Texture1D table(noise(4, 1, CV_8UC1));
  EXPECT_EQ(table.bindTexUnit(), (next + 1) % 32);
  // A 1D bind leaves its own unit active, so unit 3 is selected again by hand.
  glActiveTexture(GL_TEXTURE3);

  Texture2D nearest(noise(5, 7, CV_8UC3), {.min_filter = GL_NEAREST});
  const GLCallDelta plain(kit());
  nearest.bindTexUnit();
  EXPECT_EQ(plain(GLCall::GenerateMipmap), 0u);

  // With no image and no size there is nothing to upload, yet the bind still creates a texture
  // name.
  Texture2D nothing;
  nothing.bindTexUnit();
  EXPECT_TRUE(nothing.id()) << "made and bound without storage";
  EXPECT_NO_GL_ERROR();
}

TEST_F(TextureGL, RowsThatAreNoMultipleOfFourBytesUploadTightly) {
  struct Case {
    cv::Mat image;
    GLint alignment;
  };
  // The alignment is 4 when the row length in bytes divides by 4, otherwise 1. Five RGB pixels
  // take 15 bytes and get 1; four take 12 and get 4; three half floats take 6 and get 1.
  const Case cases[] = {
      {noise(3, 5, CV_8UC3), 1},  {noise(3, 4, CV_8UC3), 4},  {noise(3, 3, CV_16FC1), 1},
      {noise(3, 37, CV_8UC4), 4}, {noise(2, 37, CV_32FC3), 4}, {noise(1, 1, CV_8UC1), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image.cols);
    // A leftover alignment of 8 would make GL step 16 bytes for a 15-byte row and skew the
    // picture, so the upload must set its own value.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 8);
    Texture2D texture(c.image, {.min_filter = GL_NEAREST, .flip_y = true});
    texture.bindTexUnit();
    EXPECT_EQ(test::glInteger(GL_UNPACK_ALIGNMENT), c.alignment);
    // The flip on storing and the row reversal on reading cancel out, so the result equals the
    // source.
    EXPECT_TRUE(test::sameBytes(texture.getTexture(), c.image)) << "round trip of an odd width";
  }
  EXPECT_NO_GL_ERROR();
}

TEST_F(TextureGL, ReadBackReversesTheRows) {
  const cv::Mat image = noise(23, 37, CV_8UC3);
  Texture2D plain(image);
  plain.bindTexUnit();
  cv::Mat reversed;
  // Flip code 0 mirrors the rows, which is what an unflipped texture looks like when read back.
  cv::flip(image, reversed, 0);
  EXPECT_TRUE(test::sameBytes(plain.getTexture(), reversed));

  const cv::Mat gray = noise(9, 13, CV_32FC1);
  Texture2D one(gray, {.flip_y = true});
  one.bindTexUnit();
  const cv::Mat back = one.getTexture();
  EXPECT_EQ(back.type(), CV_32FC1);
  EXPECT_TRUE(test::sameBytes(back, gray));
  EXPECT_NO_GL_ERROR();
}

TEST_F(TextureGL, ReadBackIsSizedByWhatTheGPUHolds) {
  Texture2D texture(noise(4, 5, CV_8UC4), {.flip_y = true});
  texture.bindTexUnit();
  texture.setTexture(noise(40, 50, CV_8UC4));  // pending, not on the GPU yet
  // The buffer must follow the 4 by 5 storage on the GPU, not the 40 by 50 image still waiting.
  // Reading back does not upload that image either.
  const cv::Mat back = texture.getTexture();
  EXPECT_EQ(back.rows, 4);
  EXPECT_EQ(back.cols, 5);
  EXPECT_TRUE(texture.pending());

  Texture2D empty;
  EXPECT_THROW_MSG(empty.getTexture(), std::runtime_error, "The texture has no storage to read back");
  EXPECT_THROW_MSG(empty.uploadTexture(), std::invalid_argument,
                   "A texture without image needs its size and formats to allocate storage");
  // Reading the error flag clears it, so nothing raised by the refused calls is carried further.
  glGetError();
}

TEST_F(TextureGL, ResizeDropsTheImageAndKeepsTheFormats) {
  Texture2D texture(noise(4, 5, CV_8UC3));
  texture.bindTexUnit();
  glActiveTexture(GL_TEXTURE5);
  // This draw itself advances the ring. If resize() took no unit, the next draw gives exactly one
  // more.
  const int ring = TextureUnitPool::gen_num();
  texture.resize(11, 3);
  EXPECT_EQ(TextureUnitPool::gen_num(), (ring + 1) % 32) << "no unit taken";
  EXPECT_FALSE(texture.img());
  EXPECT_EQ(texture.width(), 11);
  EXPECT_EQ(texture.height(), 3);
  EXPECT_EQ(texture.internal_format(), GLenum(GL_RGB8));
  // New storage is allocated at once, through the active unit, where the texture stays bound;
  // nothing is left for a later bind.
  EXPECT_FALSE(texture.pending());
  EXPECT_EQ(test::glInteger(GL_ACTIVE_TEXTURE), GL_TEXTURE5);
  EXPECT_EQ(static_cast<GLuint>(test::glInteger(GL_TEXTURE_BINDING_2D)), *texture.id());
  GLint width = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
  EXPECT_EQ(width, 11);
  EXPECT_THROW(texture.resize(-1, 3), std::invalid_argument);

  // Without an image nothing can be derived, so size and all three formats are given by hand.
  // Depth storage reads back as one float channel.
  Texture2D depth(std::nullopt, {.tex_type = std::nullopt,
                                 .min_filter = GL_NEAREST,
                                 .width = 6,
                                 .height = 2,
                                 .internal_format = GL_DEPTH_COMPONENT,
                                 .format = GL_DEPTH_COMPONENT,
                                 .data_type = GL_FLOAT});
  depth.bind();
  depth.uploadTexture();
  const cv::Mat storage = depth.getTexture();
  EXPECT_EQ(storage.type(), CV_32FC1);
  EXPECT_EQ(storage.size(), cv::Size(6, 2));
  EXPECT_NO_GL_ERROR();
}

TEST_F(TextureGL, DestroyAndNamesCounted) {
  Texture2D texture(noise(2, 3, CV_8UC3));
  texture.destroy();  // never bound: nothing
  texture.bindTexUnit();
  const GLuint first = *texture.id();
  texture.destroy();
  texture.destroy();
  // destroy() empties the id, which is why the second call finds nothing to delete.
  EXPECT_FALSE(texture.id());
  EXPECT_FALSE(glIsTexture(first));
  EXPECT_TRUE(texture.img()) << "the CPU side stays";
  texture.bind();
  EXPECT_TRUE(texture.id());
  GLuint held = 0;
  {
    Texture1D table(noise(8, 1, CV_8UC1));
    table.bindTexUnit();
    held = *table.id();
    EXPECT_TRUE(glIsTexture(held));
  }
  EXPECT_FALSE(glIsTexture(held)) << "the GL texture dies with its object";
  // The one live object is the name made anew by bind(); the first name and the 1D table's are
  // gone.
  EXPECT_EQ(kit().liveObjects(), 1);
  EXPECT_NO_GL_ERROR();
}

TEST_F(TextureGL, OneDimensionalTexturesUploadTheLastDataAndLeaveTheirUnitActive) {
  const cv::Mat ramp = [] {
    cv::Mat m(256, 1, CV_8U);
    for (int i = 0; i < 256; ++i) m.at<uchar>(i) = static_cast<uchar>(i);
    return m;
  }();
  Texture1D table(noise(7, 1, CV_8UC1));
  // Only the last image set before a bind is uploaded; the noise is replaced without reaching the
  // GPU, hence a single TexImage1D.
  table.setTexture(ramp);
  const GLCallDelta delta(kit());
  const int unit = table.bindTexUnit();
  EXPECT_EQ(delta(GLCall::TexImage1D), 1u);
  // Unlike the 2D kind, a 1D bind does not put the earlier active unit back.
  EXPECT_EQ(test::glInteger(GL_ACTIVE_TEXTURE), GL_TEXTURE0 + unit);
  EXPECT_EQ(test::glInteger(GL_UNPACK_ALIGNMENT), 4);
  const cv::Mat back = table.getTexture();
  EXPECT_EQ(back.size(), cv::Size(1, 256));
  EXPECT_TRUE(test::sameBytes(back, ramp));
  EXPECT_EQ(table.bindTexUnit(), (unit + 1) % 32);

  struct Case {
    cv::Mat texels;
    GLint alignment;
  };
  // A 1D image is uploaded as a single row, so its total size decides the alignment: 3 RGB texels
  // make 9 bytes and get 1, 3 floats make 12 and get 4, and 5 texels of 4 columns make 20 and get
  // 4.
  for (const Case& c : {Case{noise(3, 1, CV_8UC3), 1}, Case{noise(3, 1, CV_32FC1), 4},
                        Case{noise(3, 1, CV_16FC1), 1}, Case{noise(5, 4, CV_8UC1), 4}}) {
    Texture1D t(c.texels);
    t.bindTexUnit();
    EXPECT_EQ(test::glInteger(GL_UNPACK_ALIGNMENT), c.alignment);
  }

  // 1D textures make no mipmaps by default; a minifying filter that samples them switches
  // generation on.
  Texture1D flipped((cv::Mat_<float>(3, 1) << 1, 2, 3), {.min_filter = GL_LINEAR_MIPMAP_LINEAR, .flip = true});
  const GLCallDelta mip(kit());
  flipped.bindTexUnit();
  EXPECT_EQ(mip(GLCall::GenerateMipmap), 1u);
  EXPECT_TRUE(test::sameBytes(flipped.getTexture(), (cv::Mat_<float>(3, 1) << 3, 2, 1)));

  glActiveTexture(GL_TEXTURE2);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 8);
  flipped.resize(9);
  // Resizing sends no pixels, so it drops the image, keeps the format and leaves both the active
  // unit and the alignment of 8 alone.
  EXPECT_FALSE(flipped.img());
  EXPECT_EQ(flipped.width(), 9);
  EXPECT_EQ(flipped.format(), GLenum(GL_RED));
  EXPECT_EQ(test::glInteger(GL_ACTIVE_TEXTURE), GL_TEXTURE2);
  EXPECT_EQ(test::glInteger(GL_UNPACK_ALIGNMENT), 8);
  EXPECT_EQ(flipped.getTexture().rows, 9);
  EXPECT_NO_GL_ERROR();
}

// A writer thread keeps replacing the image with ones of other sizes while
// the drawing thread uploads: every upload pairs an image with its own size.
TEST_F(TextureGL, ImagesSetOnAnotherThreadNeverMixWithAnothersSize) {
  // The first image is the only one a single column wide, since the writer's images have at least
  // four, so the reader can tell it apart.
  Texture2D texture(cv::Mat(1, 1, CV_8UC1, cv::Scalar(200)), {.min_filter = GL_NEAREST});
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int n = 1; !stop.load(); n = n % 40 + 1) {
      // Each image describes itself: n rows, n + 3 columns, every byte n, with n running from 1 to
      // 40 and round again. The writer touches only the CPU side and needs no context.
      texture.setTexture(cv::Mat(n, n + 3, CV_8UC1, cv::Scalar(n)));
    }
  });
  for (int i = 0; i < 300; ++i) {
    texture.bindTexUnit();
    const cv::Mat back = texture.getTexture();
    const int n = back.rows;
    double lo = 0;
    double hi = 0;
    cv::minMaxLoc(back, &lo, &hi);
    if (back.cols == 1) {
      ASSERT_EQ(lo, 200) << "only the first image is one column wide";
    } else {
      // For n = 5 the read-back must be 5 by 8 and hold nothing but 5. Pixels paired with another
      // image's size would break one of these checks.
      ASSERT_EQ(back.cols, n + 3);
      ASSERT_EQ(lo, n);
      ASSERT_EQ(hi, n);
    }
  }
  // The writer loops until it sees the flag, so it has to be set before the join.
  stop = true;
  writer.join();
  EXPECT_NO_GL_ERROR();
}

}  // namespace
}  // namespace tavixsdk::vistane::items
