// Several sensors of one model in one process, as a program of several
// gels opens them: they share what is the model's (the engine and its
// sessions, the force model's data file), and the sharing never shows. Each
// sees the press exactly as a sensor alone sees it, whether they open at
// once on threads of their own or one after another, and however they close.

#include <gtest/gtest.h>

#include <cstring>
#include <latch>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "replay_demo/replayPress.h"
#include "tavixsdk/tavixInterface/sensor/TavixSensor.h"
#include "tests/support/support.h"

namespace tavixsdk::demo {
namespace {

namespace fs = std::filesystem;
using tavixInterface::Sensor;

constexpr int kFrames = 5;

std::shared_ptr<Sensor> openPress(const tavixInterface::Kwargs& kwargs = {}) {
  tavixInterface::SensorArgs args;
  args.cam_id = std::nullopt;
  args.video_path = fs::path(TAVIX_PRESS_DIR) / "press.h5";
  args.config_path = fs::path(TAVIX_PRESS_DIR) / "demo_calib.yaml";
  return Sensor::create(args, kwargs);
}

// Every array of the main job's request, frame after frame.
using Replay = std::vector<std::vector<cv::Mat>>;

void replayOn(Sensor& sensor, Replay& out, int frames) {
  for (int k = 0; k < frames; ++k) {
    std::vector<cv::Mat> arrays;
    for (const utils::Value& v :
         sensor.dagRunner().selectSensorInfoList(std::span<const tavixInterface::OutputType>(kReplayRequest))) {
      arrays.push_back(v.toMat().clone());
    }
    out.push_back(std::move(arrays));
  }
}

bool sameBits(const cv::Mat& a, const cv::Mat& b) {
  return a.size == b.size && a.type() == b.type() &&
         std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

void expectSame(const Replay& got, const Replay& want, int sensor) {
  ASSERT_EQ(got.size(), want.size()) << "sensor " << sensor;
  for (std::size_t f = 0; f < got.size(); ++f) {
    ASSERT_EQ(got[f].size(), want[f].size());
    for (std::size_t i = 0; i < got[f].size(); ++i) {
      EXPECT_TRUE(sameBits(got[f][i], want[f][i]))
          << "sensor " << sensor << ", frame " << f << ", output " << i;
    }
  }
}

TEST(SeveralSensors, OpenedAtOnceTheyShareTheModelAndSeeWhatOneAloneSees) {
  test::StdoutCapture quiet;
  Replay alone;
  std::shared_ptr<const tavixInfer::InferBase> engine;
  {
    auto sensor = openPress();
    engine = sensor->infer_engine();
    replayOn(*sensor, alone, 2 * kFrames);
  }

  constexpr int kSensors = 4;
  std::vector<std::shared_ptr<Sensor>> sensors(kSensors);
  std::vector<Replay> seen(kSensors);
  std::vector<std::string> failures(kSensors);
  // All at once: each waits for the others before it opens.
  std::latch start(kSensors);
  std::vector<std::thread> threads;
  for (int s = 0; s < kSensors; ++s) {
    threads.emplace_back([&, s] {
      start.arrive_and_wait();
      try {
        sensors[s] = openPress();
        replayOn(*sensors[s], seen[s], kFrames);
      } catch (const std::exception& e) {
        failures[s] = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int s = 0; s < kSensors; ++s) {
    ASSERT_EQ(failures[s], "") << s;
    ASSERT_TRUE(sensors[s]) << s;
    EXPECT_EQ(sensors[s]->infer_engine(), engine) << s;
    for (int o = 0; o < s; ++o) EXPECT_NE(&sensors[s]->fem(), &sensors[o]->fem()) << s << ' ' << o;
  }
  for (int s = 0; s < kSensors; ++s) {
    Replay first(alone.begin(), alone.begin() + kFrames);
    expectSame(seen[s], first, s);
  }

  // Closed out of order: the ones left go on as before.
  const int order[] = {2, 0, 3};
  for (const int gone : order) {
    sensors[gone]->release();
    sensors[gone].reset();
  }
  Replay rest = seen[1];
  replayOn(*sensors[1], rest, kFrames);
  expectSame(rest, alone, 1);
}

// Other settings are another engine, never the first one's.
TEST(SeveralSensors, OtherSettingsAreAnotherEngine) {
  test::StdoutCapture quiet;
  auto plain = openPress();
  tavixInterface::Kwargs fine;
  fine.set("fineness", 1.0);
  auto other = openPress(fine);
  EXPECT_NE(plain->infer_engine(), other->infer_engine());
  EXPECT_EQ(openPress()->infer_engine(), plain->infer_engine());
}

}  // namespace
}  // namespace tavixsdk::demo
