// The reference refresher: when a frame is adopted, what it prints, its
// timer, and the SSIM helper against a numpy reference.

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tavixsdk/tavixInterface/graph/autoRefresher.h"
#include "tests/support/numpy_script.h"
#include "tests/tavixInterface/graph/fakes.h"

namespace tavixsdk::tavixInterface {
namespace {

using test::FakeSensor;

cv::Mat grey(int value) { return cv::Mat(481, 643, CV_8UC3, cv::Scalar::all(value)); }

struct Rig {
  std::shared_ptr<FakeSensor> sensor = std::make_shared<FakeSensor>();
  std::shared_ptr<DAGBase> runner;
  Rig() {
    sensor->camera->push(grey(100));
    runner = DAGManager::create(sensor);
  }
  // The next frame the refresher reads.
  void frame(const cv::Mat& f) {
    sensor->camera = std::make_shared<test::ScriptedCamera>();
    sensor->camera->push(f);
  }
};

std::string runCapturingOutput(AutoRefresher& refresher) {
  testing::internal::CaptureStdout();
  refresher.refreshReference();
  return testing::internal::GetCapturedStdout();
}

TEST(AutoRefresher, AdoptsOnlyFramesNoBrighterThanTheFirstReference) {
  // Uniform frames: the marker-free image rises by exactly k / 255 for a
  // frame k levels brighter. The bound is 0.0275 (about 7 levels).
  struct Step {
    int level;
    bool adopted;
  };
  const Step steps[] = {
      {105, true},   // +0.0196
      {108, false},  // +0.0314
      {50, true},    // darker everywhere
      {110, false},  // +0.039 against the first reference, though the last is darker
      {106, true},   // +0.0235 against the first
  };
  Rig rig;
  AutoRefresher refresher(rig.runner);
  const cv::Mat first = rig.runner->reference_image();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.level);
    rig.frame(grey(s.level));
    const cv::Mat before = rig.runner->reference_image();
    EXPECT_EQ(runCapturingOutput(refresher), "");
    EXPECT_EQ(refresher.original_ref().data, first.data);
    const cv::Mat after = rig.runner->reference_image();
    EXPECT_EQ(after.data != before.data, s.adopted);
    if (s.adopted) {
      const float expected = static_cast<float>(s.level) / 255.0f + 0.05f;
      EXPECT_NEAR(after.at<cv::Vec3f>(10, 10)[0], expected, 1e-6);
    }
  }
}

TEST(AutoRefresher, ErrorsPrintOneLineAndChangeNothing) {
  Rig rig;
  AutoRefresher refresher(rig.runner);
  rig.sensor->camera = std::make_shared<test::ScriptedCamera>();  // no frame
  const cv::Mat before = rig.runner->reference_image();
  EXPECT_EQ(runCapturingOutput(refresher), "Auto refresher error:the camera returned no frame\n");
  EXPECT_EQ(rig.runner->reference_image().data, before.data);
  EXPECT_EQ(refresher.original_ref().data, before.data);

  // A refresher that outlives its sensor finds it gone.
  rig.sensor.reset();
  EXPECT_EQ(runCapturingOutput(refresher),
            "Auto refresher error:the sensor of this graph runner no longer exists\n");
}

TEST(AutoRefresher, WithoutAReferenceRunsDoNothingUntilOneIsSet) {
  auto sensor = std::make_shared<FakeSensor>();
  sensor->config.sensor_config.connection_type = ConnectionType::Solver;
  auto runner = DAGManager::create(sensor);
  AutoRefresher refresher(runner);
  EXPECT_EQ(runCapturingOutput(refresher), "");
  EXPECT_EQ(sensor->camera->reads, 0);
  EXPECT_TRUE(refresher.original_ref().empty());
  const cv::Mat ref(240, 144, CV_32FC3, cv::Scalar::all(0.5f));
  dynamic_cast<SolverRunner&>(*runner).setReferenceImage(ref, cv::Mat(240, 144, CV_32FC1));
  sensor->camera->push(grey(100));
  runCapturingOutput(refresher);
  EXPECT_EQ(refresher.original_ref().data, ref.data);
}

TEST(AutoRefresher, TimerRunsAfterStartAndStopsOnRelease) {
  Rig rig;
  {
    AutoRefresher idle(rig.runner);  // never started: reads nothing
  }
  EXPECT_EQ(rig.sensor->camera->reads, 1);  // the runner's own capture
  EXPECT_FALSE(rig.runner->reference_image().empty());

  AutoRefresher refresher(rig.runner);
  refresher.release();  // before any start: only marks it stopped
  rig.frame(grey(103));
  testing::internal::CaptureStdout();
  refresher.start();
  refresher.start();  // one thread
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (rig.sensor->camera->reads == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  refresher.release();
  refresher.release();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(rig.sensor->camera->reads, 1);  // the next run is 30 s away
}

TEST(AutoRefresher, RequestsOnTwoThreadsWhileTheReferencesAreReplaced) {
  // Two threads request everything while a third refreshes over and over
  // (frames darker than the reference, so each run adopts one): every
  // request sees one whole reference generation and its own tracker grid.
  Rig rig;
  rig.sensor->camera->push(grey(90));
  AutoRefresher refresher(rig.runner);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  const std::vector<OutputType> all = rig.runner->requestableTypes();
  auto requests = [&] {
    for (int i = 0; i < 6; ++i) {
      try {
        GraphCache cache;
        rig.runner->selectSensorInfoList(all, &cache);
        // The grid is the one this request's update returned.
        const cv::Mat grid = cache.mat(OutputType::Marker2D);
        const cv::Mat init = rig.sensor->tracker.grid_init();
        if (grid.at<cv::Vec2f>(0, 0)[0] != static_cast<float>(init.at<cv::Vec2i>(0, 0)[0] + 6)) {
          ++failures;
        }
      } catch (const std::exception&) {
        ++failures;
      }
    }
  };
  std::thread refreshing([&] {
    testing::internal::CaptureStdout();
    while (!stop) refresher.refreshReference();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  });
  std::thread a(requests), b(requests);
  a.join();
  b.join();
  stop = true;
  refreshing.join();
  EXPECT_EQ(failures, 0);
}

TEST(AutoRefresher, SsimAgainstNumpy) {
  cv::Mat a(37, 23, CV_8UC1), b(37, 23, CV_8UC1);
  cv::randu(a, 0, 256);
  cv::randu(b, 0, 256);
  EXPECT_DOUBLE_EQ(AutoRefresher::calSSIM(a, a), 1.0);
  // Three copies of one pair give the one-channel value.
  cv::Mat a3, b3;
  cv::merge(std::vector<cv::Mat>{a, a, a}, a3);
  cv::merge(std::vector<cv::Mat>{b, b, b}, b3);
  const double one = AutoRefresher::calSSIM(a, b);
  EXPECT_NEAR(AutoRefresher::calSSIM(a3, b3), one, 1e-12);
  EXPECT_THROW(AutoRefresher::calSSIM(a, a3), std::invalid_argument);

  TAVIX_REQUIRE_NUMPY();
  tavixsdk::test::NumpyScript py;
  py.put("a", a);
  py.put("b", b);
  py.run(R"(
a = np.load('a.npy').astype(np.float64); b = np.load('b.npy').astype(np.float64)
x = np.arange(11) - 5.0
k = np.exp(-x * x / (2 * 1.5 ** 2)); k /= k.sum()
w = np.outer(k, k)
def F(img):
    p = np.pad(img, 5, mode='reflect')  # numpy's reflect leaves the edge out, as BORDER_REFLECT_101
    out = np.zeros_like(img)
    for i in range(11):
        for j in range(11):
            out += w[i, j] * p[i:i + img.shape[0], j:j + img.shape[1]]
    return out
C1 = (0.01 * 255) ** 2; C2 = (0.03 * 255) ** 2
m1, m2 = F(a), F(b)
s1 = F(a * a) - m1 * m1; s2 = F(b * b) - m2 * m2; s12 = F(a * b) - m1 * m2
m = ((2 * m1 * m2 + C1) * (2 * s12 + C2)) / ((m1 * m1 + m2 * m2 + C1) * (s1 + s2 + C2))
np.save('ssim.npy', np.array([[m.mean()]]))
)");
  EXPECT_NEAR(one, py.get("ssim").at<double>(0, 0), 1e-9);
}

}  // namespace
}  // namespace tavixsdk::tavixInterface
