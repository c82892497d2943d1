#include <cstring>
#include <fstream>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "tavixsdk/orvo/camera/cameraBackend.h"
#include "tavixsdk/detail/ffmpeg/ffmpeg.h"
#include "tests/orvo/camera/camera_fixture.h"

namespace tavixsdk::orvo {
namespace {

using test::Scripted;
using ::testing::ElementsAre;

const std::vector<cv::Scalar> kColours{{200, 30, 30}, {30, 200, 30}, {30, 30, 200}};

// An MJPEG stream (JPEG images one after another) of flat frames, made by
// FFmpeg's own encoder.
std::filesystem::path writeMjpeg(const tavixsdk::test::TempDir& dir, cv::Size size) {
  namespace av = tavixsdk::detail::ffmpeg;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  if (codec == nullptr) throw std::runtime_error("no MJPEG encoder");
  av::CodecContextPtr encoder(avcodec_alloc_context3(codec));
  encoder->width = size.width;
  encoder->height = size.height;
  encoder->pix_fmt = AV_PIX_FMT_YUVJ420P;
  encoder->time_base = {1, 30};
  // The flag selects constant quality, and global_quality is given in lambda units, hence the
  // factor on quantiser 2. Such a fine quantiser helps the decoded colours stay within the
  // tolerance of 6 that expectFlat() allows.
  encoder->flags |= AV_CODEC_FLAG_QSCALE;
  encoder->global_quality = FF_QP2LAMBDA * 2;
  av::checkAv(avcodec_open2(encoder.get(), codec, nullptr), "Could not open the MJPEG encoder");
  const auto path = dir.path() / "clip.mjpeg";
  std::ofstream out(path, std::ios::binary);
  av::PacketPtr packet = av::allocPacket();
  for (const auto& bgr : kColours) {
    // The flat colour in full-range BT.601, JPEG's own colour space.
    const double b = bgr[0], g = bgr[1], r = bgr[2];
    // For the first colour, b = 200 and g = r = 30, this gives Y = 49, Cb = 213 and Cr = 114.
    const int yuv[3] = {cvRound(0.299 * r + 0.587 * g + 0.114 * b),
                        cvRound(128 - 0.168736 * r - 0.331264 * g + 0.5 * b),
                        cvRound(128 + 0.5 * r - 0.418688 * g - 0.081312 * b)};
    const av::FramePtr frame = av::allocFrame();
    frame->format = AV_PIX_FMT_YUVJ420P;
    frame->width = size.width;
    frame->height = size.height;
    av::checkAv(av_frame_get_buffer(frame.get(), 0), "Could not allocate a frame");
    for (int plane = 0; plane < 3; ++plane) {
      // In 4:2:0 the chroma planes have half the rows, rounded up: a height of 9 needs 5. Rounding
      // down would leave the last chroma row unset for odd heights. The fill covers whole lines of
      // linesize bytes, padding included, so it does not depend on the width.
      const int rows = plane == 0 ? size.height : (size.height + 1) / 2;
      std::memset(frame->data[plane], yuv[plane],
                  static_cast<std::size_t>(frame->linesize[plane]) * rows);
    }
    av::checkAv(avcodec_send_frame(encoder.get(), frame.get()), "Could not encode");
    // The packet is fetched before the next frame is sent, so this relies on the encoder holding
    // nothing back; if it did, the call would report an error and checkAv would throw. No flush is
    // needed at the end for the same reason.
    av::checkAv(avcodec_receive_packet(encoder.get(), packet.get()), "Could not encode");
    out.write(reinterpret_cast<const char*>(packet->data), packet->size);
    av_packet_unref(packet.get());
  }
  // Leaving the function closes the stream, which flushes its buffer before a back-end opens the
  // clip.
  return path;
}

// The FFmpeg back-end with the scripted OpenCV capture, a probe answer set by
// the test, and the device replaced by a file. Requests the device would get
// are recorded; the MJPEG request can be made to fail.
class FileBackend : public Scripted<LinuxAVBackend> {
 public:
  FileBackend(std::shared_ptr<test::CaptureScript> script, int cam_id, cv::Size size,
              const SensorType& type, std::filesystem::path file)
      : Scripted<LinuxAVBackend>(std::move(script), cam_id, size, type), file_(std::move(file)) {}

  bool probe_answer = true;
  bool mjpeg_fails = false;
  bool plain_fails = false;
  std::vector<AvInputRequest> requests;

 protected:
  bool probe() override {
    script()->log("probe");
    return probe_answer;
  }
  AvInputRequest resolveInput(AvInputRequest request) override {
    requests.push_back(request);
    // Options tell the two attempts apart: the MJPEG request carries input_format and video_size,
    // the plain fallback carries none. The answer drops them, since they are meant for the v4l2
    // input and not for a file.
    const bool fails = request.options.empty() ? plain_fails : mjpeg_fails;
    return {fails ? (file_.parent_path() / "absent.mjpeg").string() : file_.string(), "mjpeg", {}};
  }

 private:
  std::filesystem::path file_;
};

class AvBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    models.write("Orvo", test::modelJson(R"({"exposure": 156})", "{}"));
    clip = writeMjpeg(dir, {64, 48});
  }

  std::unique_ptr<FileBackend> make(int cam_id = 7) {
    // Handed back unopened, so that a test can set the failure flags before open() consults them.
    auto backend =
        std::make_unique<FileBackend>(script, cam_id, cv::Size(64, 48), models.type("Orvo"), clip);
    backend->setContext(models.context());
    return backend;
  }

  std::shared_ptr<test::CaptureScript> script = std::make_shared<test::CaptureScript>();
  test::ModelDirectory models;
  tavixsdk::test::TempDir dir;
  std::filesystem::path clip;
};

// Lowest and highest value of a channel both lying near the colour proves it for every pixel. A
// failed ASSERT leaves just this helper, so a caller's loop goes on with the next frame.
void expectFlat(const FramePair& read, const cv::Scalar& colour, cv::Size size = {64, 48}) {
  ASSERT_TRUE(read.first);
  ASSERT_EQ(read.second.size(), size);
  ASSERT_EQ(read.second.type(), CV_8UC3);
  // Every pixel, the last column included, holds the flat colour.
  std::vector<cv::Mat> channels;
  cv::split(read.second, channels);
  for (int c = 0; c < 3; ++c) {
    double lo = 0, hi = 0;
    cv::minMaxLoc(channels[c], &lo, &hi);
    EXPECT_NEAR(lo, colour[c], 6.0) << "channel " << c;
    EXPECT_NEAR(hi, colour[c], 6.0) << "channel " << c;
  }
}

// In the expected log, 200 is OpenCV's V4L2 API, 3 and 4 are its frame width and height
// properties, and 15 is the exposure, whose 156 comes from the model file written in SetUp().
TEST_F(AvBackendTest, DecodesTheMjpegStreamToBgrFrames) {
  auto backend = make();
  backend->open();
  EXPECT_EQ(backend->_api(), CameraSource::AV_V4L2);
  // Presets went through OpenCV, whose capture was closed before the probe.
  EXPECT_THAT(script->events(),
              ElementsAre("open 7 200 3 64 4 48", "set 15 156", "release", "probe"));
  ASSERT_EQ(backend->requests.size(), 1u);
  EXPECT_EQ(backend->requests[0],
            (AvInputRequest{
                "/dev/video7", "v4l2", {{"input_format", "mjpeg"}, {"video_size", "64x48"}}}));

  for (const auto& colour : kColours) expectFlat(backend->read(), colour);
  // Reading twice past the end shows that the ended state lasts and that no old frame is handed
  // out again.
  for (int i = 0; i < 2; ++i) {
    auto [ok, frame] = backend->read();
    EXPECT_FALSE(ok) << "the stream has ended";
    EXPECT_TRUE(frame.empty());
  }
  backend->release();
  EXPECT_FALSE(backend->read().first);
}

TEST_F(AvBackendTest, DecodesEveryFrameWidth) {
  std::vector<cv::Size> sizes;
  // Pixel converters that work in blocks tend to go wrong in the remainder at the right edge, so
  // each width from 2 to 64 is tried. Heights vary from 8 to 12 along with it: width 7 gets 8 + 7
  // % 5 = 10 rows.
  for (int w = 2; w <= 64; ++w) sizes.emplace_back(w, 8 + w % 5);
  for (int w : {152, 170, 184, 200, 330}) sizes.emplace_back(w, 9);
  sizes.emplace_back(200, 350);
  for (const cv::Size& size : sizes) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    // writeMjpeg() uses a fixed file name, so each size gets a directory of its own.
    tavixsdk::test::TempDir own;
    FileBackend backend(script, 7, size, models.type("Orvo"), writeMjpeg(own, size));
    backend.setContext(models.context());
    backend.open();
    for (const auto& colour : kColours) expectFlat(backend.read(), colour, size);
    backend.release();
  }
}

TEST_F(AvBackendTest, FallsBackToTheDevicesOwnFormat) {
  auto backend = make();
  backend->mjpeg_fails = true;
  tavixsdk::test::StdoutCapture out;
  backend->open();
  EXPECT_EQ(out.text(),
            "cannot open cam use format:mjpeg, size:64x48, fallback to other method\n"
            "actual image format:[0][0][0][0] size: 64x48\n");
  ASSERT_EQ(backend->requests.size(), 2u);
  // The fallback asks for the same device with no options at all, leaving format and size to the
  // driver.
  EXPECT_EQ(backend->requests[1], (AvInputRequest{"/dev/video7", "v4l2", {}}));
  expectFlat(backend->read(), kColours[0]);

  // With both requests led to an absent file there is nothing left to fall back to, and open() has
  // to throw.
  auto hopeless = make();
  hopeless->mjpeg_fails = true;
  hopeless->plain_fails = true;
  tavixsdk::test::StdoutCapture quiet;
  EXPECT_THROW(hopeless->open(), std::runtime_error);
}

TEST_F(AvBackendTest, FailedProbeOpensNothing) {
  auto backend = make(3);
  backend->probe_answer = false;
  EXPECT_THROW_MSG(backend->open(), std::runtime_error,
                   "[ERROR] Cannot open camera 3 using av probe, check hardware connection.");
  // An empty list proves that the probe's answer is checked before an input is even requested.
  EXPECT_TRUE(backend->requests.empty());
  EXPECT_EQ(script->events().back(), "probe");
}

TEST_F(AvBackendTest, HasNoCaptureProperties) {
  auto backend = make();
  backend->open();
  // The capture that took the presets is already released by now, so lookups by name and by
  // position are both refused with the same message.
  EXPECT_THROW_MSG(backend->getProperty("brightness"), std::runtime_error,
                   "please use debug mode to check property using cv2 backend");
  EXPECT_THROW_MSG(backend->getProperty(0), std::runtime_error,
                   "please use debug mode to check property using cv2 backend");
  EXPECT_THROW(backend->setProperty("brightness", 1.0), std::runtime_error);
}

TEST_F(AvBackendTest, MissingDeviceIsRefusedByTheProbe) {
  // The real back-end through the registry: OpenCV does not open the
  // device, which is no error; the probe's helper then fails at once.
  EXPECT_THROW_MSG(
      CameraBackendFactory::create(CameraSource::AV_V4L2, 9999, {640, 480}, models.type("Orvo")),
      std::runtime_error,
      "[ERROR] Cannot open camera 9999 using av probe, check hardware connection.");
}

}  // namespace
}  // namespace tavixsdk::orvo
