// The image steps against numpy float32 arithmetic on awkward shapes, and
// their hand-checkable edge cases.

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <vector>

#include "tavixsdk/tavixInfer/inference/inference.h"
#include "tavixsdk/tavixInterface/graph/dataProcessor.h"
#include "tests/support/numpy_script.h"

namespace tavixsdk::tavixInterface {
namespace {

// The local generator starts from the given seed, so a shape and seed give the same values on each
// run. Values are uniform, with lo included and hi excluded.
cv::Mat randomFloat(int rows, int cols, int channels, float lo, float hi, int seed) {
  cv::RNG rng(seed);
  cv::Mat m(rows, cols, CV_32FC(channels));
  rng.fill(m, cv::RNG::UNIFORM, lo, hi);
  return m;
}

// Compares bytes, not numbers: 0.0 and -0.0 differ here, and two equal NaN patterns match. Size
// and type must agree first. A matrix with gaps between its rows is cloned, because the range from
// datastart to dataend would take in the gaps.
bool sameBits(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) return false;
  cv::Mat ac = a.isContinuous() ? a : a.clone();
  cv::Mat bc = b.isContinuous() ? b : b.clone();
  return std::equal(ac.datastart, ac.dataend, bc.datastart);
}

TEST(DataProcessor, ElementwiseStepsMatchNumpyFloat32) {
  TAVIX_REQUIRE_NUMPY();
  // 37 x 23: no multiple of anything vectorised; values around the mask's
  // threshold and past both clip bounds.
  const cv::Mat frame = randomFloat(37, 23, 3, 0.0f, 1.0f, 1);
  // Doubled, the noise spans -0.06 to 0.06, which straddles the -0.025 threshold. A pixel passes
  // only when all three channels are at or below -0.0125, so set pixels are few but present.
  const cv::Mat noise = randomFloat(37, 23, 3, -0.03f, 0.03f, 2);
  const cv::Mat marker_free = frame - noise;
  const cv::Mat reference = randomFloat(37, 23, 3, 0.0f, 1.0f, 3);
  cv::Mat grid(26, 15, CV_32SC2);
  // The range runs past both sides of the 400 px width, so mirrored x values also go negative: 750
  // would be beyond the last draw, 749 gives 400 - 749 = -349.
  cv::RNG(4).fill(grid, cv::RNG::UNIFORM, -50, 750);

  test::NumpyScript py;
  py.put("frame", frame);
  py.put("free", marker_free);
  py.put("ref", reference);
  py.put("grid", grid);
  py.run(R"(
frame = np.load('frame.npy'); free = np.load('free.npy'); ref = np.load('ref.npy')
grid = np.load('grid.npy')
np.save('enhance.npy', np.clip((free - ref) * 2.5 + 110 / 255, 0, 1).astype(np.float32)
        .reshape(37, -1))
thr = np.float32(-0.025)
mask = np.all((frame - free) * 2 <= thr, axis=2, keepdims=True).astype(np.float32)
np.save('mask.npy', mask[:, :, 0])
g = grid.astype(np.float32)
g[..., 0] = 400 - g[..., 0]
np.save('fem.npy', g[:, ::-1].reshape(26, -1))
)");
  // Flattening to one channel makes 37 x 69 (23 columns of 3), the layout the script saved.
  // Without it sameBits would stop at the type or size and never reach the values.
  const cv::Mat enhance = convertObjectEnhance(marker_free, reference);
  EXPECT_TRUE(sameBits(enhance.reshape(1, 37), py.get("enhance")));
  const cv::Mat mask = convertMarkerEnhance(frame, marker_free, -0.025f);
  EXPECT_EQ(mask.type(), CV_32FC1);
  EXPECT_TRUE(sameBits(mask, py.get("mask")));
  // Two all-zero masks would also match bit for bit, so this makes sure the comparison above
  // covered some set pixels.
  EXPECT_GT(cv::countNonZero(mask), 0);
  const cv::Mat fem = convertMarkerToFem(grid, {400, 700});
  EXPECT_TRUE(sameBits(fem.reshape(1, 26), py.get("fem")));
}

TEST(DataProcessor, HandCheckedValues) {
  // Scaling before resizing: bilinear samples of 0 and 1, not of 0 and 255.
  cv::Mat two(1, 2, CV_8UC3);
  // Output centres fall at -0.25, 0.25, 0.75 and 1.25 in source pixels; the outer two clamp to the
  // ends, giving 0, 0.25, 0.75 and 1. Resizing the bytes first would round 63.75 to 64, and 64 /
  // 255 is about 0.251, which the exact comparison rejects.
  two.at<cv::Vec3b>(0, 0) = {0, 0, 0};
  two.at<cv::Vec3b>(0, 1) = {255, 255, 255};
  const cv::Mat wide = convertUint8ToInfer(two, {4, 1});
  ASSERT_EQ(wide.type(), CV_32FC3);
  const float expected[] = {0.0f, 0.25f, 0.75f, 1.0f};
  for (int c = 0; c < 4; ++c) EXPECT_EQ(wide.at<cv::Vec3f>(0, c)[1], expected[c]) << c;

  // A uniform white frame must stay exactly 1.0 through the shrink, so interpolation may add no
  // rounding. The sizes are width first: {144, 240} is 240 rows.
  const cv::Mat white = convertUint8ToInfer(cv::Mat(700, 400, CV_8UC3, cv::Scalar::all(255)),
                                            {144, 240});
  EXPECT_EQ(white.size(), cv::Size(144, 240));
  EXPECT_EQ(cv::countNonZero(white.reshape(1) != 1.0f), 0);

  // Object enhancement: grey where equal, gain 2.5, clipped.
  struct Enh {
    float diff, expected;
  };
  // With the grey level 110 / 255 = 0.43137: 0.1 gives 0.25 + 0.43137 = 0.68137, 0.3 gives 1.18137
  // and clips to 1, and -0.2 gives -0.06863 and clips to 0.
  for (const Enh& e : {Enh{0.0f, 110.0f / 255.0f}, Enh{0.1f, 0.68137f}, Enh{0.3f, 1.0f},
                      Enh{-0.2f, 0.0f}}) {
    const cv::Mat base(2, 3, CV_32FC3, cv::Scalar::all(0.4f));
    const cv::Mat out = convertObjectEnhance(base + cv::Scalar::all(e.diff), base);
    EXPECT_NEAR(out.at<cv::Vec3f>(1, 2)[0], e.expected, 1e-5) << e.diff;
  }

  // The mask needs every channel; the threshold itself passes.
  struct Px {
    cv::Vec3f diff;
    float expected;
  };
  const float t = -0.0125f;
  // In the second case the last channel doubles to -0.02, which is above -0.025, so one channel
  // alone clears the pixel.
  for (const Px& p : {Px{{-0.02f, -0.02f, -0.02f}, 1.0f}, Px{{-0.02f, -0.02f, -0.01f}, 0.0f},
                     Px{{t, t, t}, 1.0f}}) {
    cv::Mat free(1, 1, CV_32FC3, cv::Scalar::all(0.5f));
    cv::Mat img = free + cv::Scalar(p.diff[0], p.diff[1], p.diff[2]);
    // Equal to the threshold in float32 once doubled.
    const cv::Vec3f d = img.at<cv::Vec3f>(0, 0) - free.at<cv::Vec3f>(0, 0);
    // 0.5 - 0.0125 is rounded in float32, so the threshold is built from the difference really
    // obtained. A literal -0.025 could land a bit to either side and would not test equality.
    const float threshold = p.diff == cv::Vec3f(t, t, t) ? d[0] * 2.0f : -0.025f;
    EXPECT_EQ(convertMarkerEnhance(img, free, threshold).at<float>(0, 0), p.expected);
  }

  // Mirroring: coordinates and column order; the input is untouched and
  // twice gives it back.
  cv::Mat grid(1, 2, CV_32SC2);
  grid.at<cv::Vec2i>(0, 0) = {10, 20};
  grid.at<cv::Vec2i>(0, 1) = {30, 40};
  const cv::Mat fem = convertMarkerToFem(grid, {400, 700});
  EXPECT_EQ(fem.type(), CV_32FC2);
  // Column 0 comes from input column 1: x = 400 - 30 = 370, and y stays 40.
  EXPECT_EQ(fem.at<cv::Vec2f>(0, 0), cv::Vec2f(370, 40));
  EXPECT_EQ(fem.at<cv::Vec2f>(0, 1), cv::Vec2f(390, 20));
  EXPECT_EQ(grid.at<cv::Vec2i>(0, 0), cv::Vec2i(10, 20));
  // The second pass takes the float result of the first, so it is compared with the grid converted
  // to float; the integer grid would fail on type alone.
  EXPECT_TRUE(sameBits(convertMarkerToFem(fem, {400, 700}), [&] {
    cv::Mat f;
    grid.convertTo(f, CV_32F);
    return f;
  }()));

  // Resizing keeps type and channels; a plain H x W map stays one channel.
  const cv::Mat depth(240, 144, CV_32FC1, cv::Scalar(2.0f));
  const cv::Mat big = convertOriginSize(depth, {401, 701});
  EXPECT_EQ(big.size(), cv::Size(401, 701));
  EXPECT_EQ(big.type(), CV_32FC1);
  EXPECT_EQ(convertOriginSize(depth, {144, 240}).at<float>(100, 100), 2.0f);
}

TEST(DataProcessor, ShapeMismatchFails) {
  const cv::Mat a(5, 7, CV_32FC3, cv::Scalar::all(0));
  const cv::Mat b(5, 8, CV_32FC3, cv::Scalar::all(0));
  // The inputs differ by one column only. OpenCV's own size error is a cv::Exception, which is not
  // a std::invalid_argument, so the steps must check the shapes themselves.
  EXPECT_THROW(convertObjectEnhance(a, b), std::invalid_argument);
  EXPECT_THROW(convertMarkerEnhance(a, b), std::invalid_argument);
  // Here the three channels are wrong: a grid entry is an x, y pair.
  EXPECT_THROW(convertMarkerToFem(a, {4, 4}), std::invalid_argument);
}

// Records the arguments it was given and answers fixed arrays.
class RecordingEngine : public tavixInfer::InferBase {
 public:
  cv::Mat inferDiff(const cv::Mat& image) const override {
    // Keeps a matrix header that shares the caller's pixels, so the tests can compare data
    // pointers to show that no copy was made on the way.
    diff_in = image;
    return cv::Mat(image.size(), CV_32FC3, cv::Scalar::all(0.5f));
  }
  cv::Mat inferDepth(const cv::Mat& image_diff) const override {
    depth_in = image_diff;
    return cv::Mat(image_diff.size(), CV_32FC1, cv::Scalar(1.5f));
  }
  cv::Mat inferMarker(const cv::Mat& deform, const cv::Mat& ref) const override {
    marker_in = {deform, ref};
    return cv::Mat(deform.size(), CV_32FC3, cv::Scalar::all(0.0f));
  }
  // Mutable because the inference methods are const in the interface.
  mutable cv::Mat diff_in, depth_in;
  mutable std::vector<cv::Mat> marker_in;
};

TEST(DataProcessor, EngineStepsPassArgumentsThrough) {
  RecordingEngine engine;
  const cv::Mat img = randomFloat(11, 9, 3, 0, 1, 5);
  EXPECT_EQ(convertMarkerFree(engine, img).at<cv::Vec3f>(3, 3)[2], 0.5f);
  EXPECT_EQ(engine.diff_in.data, img.data);
  EXPECT_EQ(convertDepth(engine, img).at<float>(10, 8), 1.5f);
  EXPECT_EQ(engine.depth_in.data, img.data);
  const cv::Mat current(11, 9, CV_32FC1, cv::Scalar(1.0f));
  const cv::Mat reference(11, 9, CV_32FC1, cv::Scalar(0.0f));
  // Both maps have the same size and type, so swapping them would raise no error; the pointer
  // checks below are what pin the order, current first and reference second.
  predictMarker(engine, current, reference);
  ASSERT_EQ(engine.marker_in.size(), 2u);
  EXPECT_EQ(engine.marker_in[0].data, current.data);
  EXPECT_EQ(engine.marker_in[1].data, reference.data);
}

}  // namespace
}  // namespace tavixsdk::tavixInterface
