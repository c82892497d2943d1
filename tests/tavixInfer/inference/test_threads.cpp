// ONNX Runtime's threads: one shared pool sized by the kit setting
// "infer_threads" (by default the CPUs the process may run on), its
// workers inside the process's affinity; runs that meet share it by each
// running on its own thread. Watched from a child program, whose runtime
// starts under the affinity and setting each case gives.

#include <sched.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/settings.h"
#include "tavixsdk/tavixInfer/inference/detail/layout.h"
#include "tavixsdk/tavixInfer/inference/detail/ort.h"
#include "tavixsdk/tavixInfer/inference/inference.h"
#include "tavixsdk/utils/encryptDB.h"
#include "tavixsdk/utils/pyrepr.h"
#include "tests/support/support.h"

namespace tavixsdk::tavixInfer {
namespace {

namespace fs = std::filesystem;

struct ChildThreads {
  int threads = -1;                // the threads the engine started
  int beside = -1;                 // more, once runs beside others had been made
  std::vector<std::string> cpus;   // each thread's Cpus_allowed_list
};

ChildThreads runChild(const char* cpus, std::optional<std::string> setting) {
  test::Subprocess child(TAVIX_INFERENCE_THREADS_CHILD, {cpus},
                         {{"TAVIX_INFER_THREADS", std::move(setting)}});
  const auto exit = child.wait(std::chrono::minutes(5));
  EXPECT_TRUE(exit && exit->code == 0 && exit->signal == 0) << child.err();
  ChildThreads got;
  std::istringstream lines(child.out());
  std::string word, value;
  while (lines >> word) {
    std::getline(lines >> std::ws, value);
    if (word == "threads") got.threads = std::stoi(value);
    if (word == "beside") got.beside = std::stoi(value);
    if (word == "cpus") got.cpus.push_back(value);
  }
  EXPECT_NE(child.out().find("done\n"), std::string::npos) << child.out() << child.err();
  return got;
}

// The last CPU this process may run on, as the child's "one" picks it.
std::string lastAllowedCpu() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  EXPECT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
    if (CPU_ISSET(cpu, &allowed)) return std::to_string(cpu);
  }
  return "?";
}

std::string ownAllowedList() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Cpus_allowed_list:", 0) == 0) {
      return line.substr(line.find_first_not_of(" \t", sizeof("Cpus_allowed_list:") - 1));
    }
  }
  return "?";
}

TEST(InferThreads, StayInsideTheAffinityAndFollowTheSetting) {
  struct Case {
    const char* name;
    const char* cpus;                    // the child's affinity: "one" or "all" (this process's)
    std::optional<std::string> setting;  // TAVIX_INFER_THREADS
    int extra;                           // threads beyond the one-CPU default's
  };
  const int allowed = detail::ort::allowedCpuCount();
  const Case cases[] = {
      {"one CPU, default size", "one", std::nullopt, 0},
      {"one CPU, 'auto'", "one", "auto", 0},
      {"one CPU, three asked: more threads, still on that CPU", "one", "3", 2},
      {"every CPU, one asked: the size is the setting's, not the machine's", "all", "1", 0},
      {"every CPU, default size: one per CPU of the affinity", "all", std::nullopt, allowed - 1},
  };
  const ChildThreads base = runChild("one", std::nullopt);
  ASSERT_GE(base.threads, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildThreads got = runChild(c.cpus, c.setting);
    EXPECT_EQ(got.threads, base.threads + c.extra);
    // A run beside another runs on its caller's thread: it starts none.
    EXPECT_EQ(got.beside, 0);
    const std::string want = std::string(c.cpus) == "one" ? lastAllowedCpu() : ownAllowedList();
    ASSERT_GE(got.cpus.size(), static_cast<std::size_t>(got.threads) + 1);
    for (const auto& list : got.cpus) EXPECT_EQ(list, want);
  }
}

TEST(InferThreads, SettingRefusesWhatIsNoThreadCount) {
  const std::string refusal = "infer_threads must be auto or a number of threads from 1 to 256, not ";
  struct Case {
    std::optional<std::string> text;
    int want;  // 0: refused
  };
  const Case cases[] = {
      {std::nullopt, detail::ort::allowedCpuCount()},
      {"auto", detail::ort::allowedCpuCount()},
      {"1", 1},
      {"256", 256},
      {"0", 0},
      {"-2", 0},
      {"257", 0},
      {"3 ", 0},
      {" 3", 0},
      {"3x", 0},
      {"", 0},
      {"AUTO", 0},
      {"1e1", 0},
      {"99999999999999999999", 0},
      {"四", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<unset>"));
    test::EnvGuard env("TAVIX_INFER_THREADS", c.text);
    if (c.want) {
      EXPECT_EQ(detail::ort::inferThreadsSetting(), c.want);
    } else {
      EXPECT_THROW_MSG(detail::ort::inferThreadsSetting(), std::invalid_argument,
                       refusal + utils::strRepr(*c.text));
    }
  }
  // LibTorch's setting reads the same words (the settings file says 1), and
  // names itself when refused.
  for (const auto& c : {Case{std::nullopt, 1}, Case{"auto", detail::ort::allowedCpuCount()}, Case{"3", 3},
                        Case{"0", 0}, Case{"two", 0}}) {
    SCOPED_TRACE(c.text.value_or("<unset>"));
    test::EnvGuard env("TAVIX_TORCH_THREADS", c.text);
    if (c.want) {
      EXPECT_EQ(threadsSetting("torch_threads", "1"), c.want);
    } else {
      EXPECT_THROW_MSG(threadsSetting("torch_threads", "1"), std::invalid_argument,
                       "torch_threads must be auto or a number of threads from 1 to 256, not " +
                           utils::strRepr(*c.text));
    }
  }
}

// A run that starts while another is under way is done in another session
// (its single-threaded form): it must give what the run alone gives, for
// every network of the shipped store, on a frame of odd values.
TEST(InferThreads, RunsBesideOthersGiveWhatARunAloneGives) {
  const fs::path dir = PROJ_DIR() / "tavixInterface" / "guiConfig";
  auto engine = OnnxInfer::make(
      std::make_shared<utils::EncryptDB>(false, (dir / "orvo.edb").string(), kitSetting("store_password")),
      "240x144", false);
  cv::Mat image(240, 144, CV_32FC3), reference(240, 144, CV_32FC3), mask(240, 144, CV_32FC1);
  cv::RNG rng(60);
  rng.fill(image, cv::RNG::UNIFORM, -0.1, 1.1);
  rng.fill(reference, cv::RNG::UNIFORM, 0.2, 0.8);
  rng.fill(mask, cv::RNG::UNIFORM, 0.0, 1.0);
  cv::Mat dots = mask > 0.9;
  dots.convertTo(mask, CV_32F, 1.0 / 255);
  const auto all = [&] {
    return std::vector<cv::Mat>{engine->inferDiff(image), engine->inferDepth(image),
                                engine->inferMarker(mask, mask)};
  };
  const std::vector<cv::Mat> alone = all();
  auto runtime = detail::ort::runtime();
  ASSERT_EQ(runtime->share().running(), 0);
  std::vector<cv::Mat> beside;
  {
    const detail::PoolShare::Turn other(runtime->share());
    beside = all();
  }
  EXPECT_EQ(runtime->share().running(), 0);
  ASSERT_EQ(beside.size(), alone.size());
  for (std::size_t i = 0; i < alone.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(beside[i].size(), alone[i].size());
    ASSERT_EQ(beside[i].type(), alone[i].type());
    EXPECT_EQ(cv::norm(beside[i], alone[i], cv::NORM_INF), 0.0);
  }
}

// ---------------------------------------------------------------- runs at once

std::shared_ptr<OnnxInfer> shippedEngine() {
  const fs::path dir = PROJ_DIR() / "tavixInterface" / "guiConfig";
  return OnnxInfer::make(
      std::make_shared<utils::EncryptDB>(false, (dir / "orvo.edb").string(), kitSetting("store_password")),
      "240x144", false);
}

// One frame of odd values of a sensor of its own: values outside the unit
// range, a sparse marker mask, a seed per sensor and frame.
struct OddFrame {
  cv::Mat image, mask;
  OddFrame(int sensor, int frame) : image(240, 144, CV_32FC3), mask(240, 144, CV_32FC1) {
    cv::RNG rng(static_cast<std::uint64_t>(6000 + 97 * sensor + frame));
    rng.fill(image, cv::RNG::UNIFORM, -0.15 - 0.01 * sensor, 1.1 + 0.02 * frame);
    rng.fill(mask, cv::RNG::UNIFORM, 0.0, 1.0);
    cv::Mat dots = mask > 0.85 + 0.01 * sensor;
    dots.convertTo(mask, CV_32F, 1.0 / 255);
  }
};

// What a sensor's frame asks of the engine: its three networks in order.
std::vector<cv::Mat> frameOutputs(const InferBase& engine, const OddFrame& f) {
  const cv::Mat plain = engine.inferDiff(f.image);
  return {plain, engine.inferDepth(f.image), engine.inferMarker(f.mask, f.mask)};
}

void expectSame(const std::vector<cv::Mat>& got, const std::vector<cv::Mat>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("network " + std::to_string(i));
    ASSERT_EQ(got[i].size(), want[i].size());
    ASSERT_EQ(got[i].type(), want[i].type());
    EXPECT_EQ(cv::norm(got[i], want[i], cv::NORM_INF), 0.0);
  }
}

// Sensors on threads of their own, all at once, each with frames of its
// own: every frame's outputs are bit for bit what the same frame gives run
// alone, and each sensor gets its own frames' outputs back in its order,
// whether it ran alone, beside the others, or waited for its turn (the case
// that leaves two turns free makes the runs beyond them wait).
TEST(InferThreads, SensorsAtOnceEachGetWhatTheirFramesGiveAlone) {
  auto engine = shippedEngine();
  auto runtime = detail::ort::runtime();
  constexpr int kMostSensors = 8;
  constexpr int kFrames = 3;
  std::vector<std::vector<std::vector<cv::Mat>>> alone(kMostSensors);
  for (int s = 0; s < kMostSensors; ++s) {
    for (int f = 0; f < kFrames; ++f) alone[s].push_back(frameOutputs(*engine, OddFrame(s, f)));
  }
  struct Case {
    int sensors;
    bool two_turns_free;
  };
  for (const Case c : {Case{1, false}, Case{2, false}, Case{8, false}, Case{2, true}, Case{8, true}}) {
    SCOPED_TRACE(std::to_string(c.sensors) + " sensors" + (c.two_turns_free ? ", two turns free" : ""));
    std::vector<std::unique_ptr<detail::PoolShare::Turn>> held;
    if (c.two_turns_free) {
      for (int i = 0; i + 2 < runtime->share().turns(); ++i) {
        held.push_back(std::make_unique<detail::PoolShare::Turn>(runtime->share()));
      }
    }
    std::vector<std::vector<std::vector<cv::Mat>>> got(c.sensors);
    std::vector<std::string> errors(c.sensors);
    {
      std::latch start(c.sensors);
      std::vector<std::jthread> sensors;
      for (int s = 0; s < c.sensors; ++s) {
        sensors.emplace_back([&, s] {
          std::vector<OddFrame> frames;
          for (int f = 0; f < kFrames; ++f) frames.emplace_back(s, f);
          start.arrive_and_wait();
          try {
            for (const auto& f : frames) got[s].push_back(frameOutputs(*engine, f));
          } catch (const std::exception& e) {
            errors[s] = e.what();
          }
        });
      }
    }
    held.clear();
    EXPECT_EQ(runtime->share().running(), 0);
    EXPECT_EQ(runtime->share().waiting(), 0);
    for (int s = 0; s < c.sensors; ++s) {
      SCOPED_TRACE("sensor " + std::to_string(s));
      EXPECT_EQ(errors[s], "");
      ASSERT_EQ(got[s].size(), static_cast<std::size_t>(kFrames));
      for (int f = 0; f < kFrames; ++f) {
        SCOPED_TRACE("frame " + std::to_string(f));
        expectSame(got[s][f], alone[s][f]);
      }
    }
  }
}

// Sensors that open and close (their sessions made, run once, released)
// while others run frames, with the runs beyond two at once waiting for
// their turns: nothing blocks, every run gives what it gives alone, and the
// share is empty at the end. Bounded: a fixed count of frames and opens.
TEST(InferThreads, SessionsOpenAndCloseWhileOthersRun) {
  auto engine = shippedEngine();
  auto runtime = detail::ort::runtime();
  const fs::path dir = PROJ_DIR() / "tavixInterface" / "guiConfig";
  const utils::EncryptDB store(false, (dir / "orvo.edb").string(), kitSetting("store_password"));
  std::string diff_key;
  for (const auto& key : store.keys()) {
    if (key.find("diff-240x144") != std::string::npos && key.find("onnx") != std::string::npos) diff_key = key;
  }
  ASSERT_FALSE(diff_key.empty());
  const OddFrame probe(11, 0);
  const std::vector<cv::Mat> probe_alone = frameOutputs(*engine, probe);
  constexpr int kRunners = 6, kOpeners = 2, kFrames = 8, kOpens = 4;
  std::vector<std::vector<cv::Mat>> runner_alone;
  for (int s = 0; s < kRunners; ++s) runner_alone.push_back(frameOutputs(*engine, OddFrame(s, 5)));
  std::vector<std::unique_ptr<detail::PoolShare::Turn>> held;
  for (int i = 0; i + 2 < runtime->share().turns(); ++i) {
    held.push_back(std::make_unique<detail::PoolShare::Turn>(runtime->share()));
  }
  std::vector<int> mismatches(kRunners + kOpeners, 0);
  std::vector<std::string> errors(kRunners + kOpeners);
  {
    std::latch start(kRunners + kOpeners);
    std::vector<std::jthread> threads;
    for (int s = 0; s < kRunners; ++s) {
      threads.emplace_back([&, s] {
        const OddFrame mine(s, 5);
        start.arrive_and_wait();
        try {
          for (int f = 0; f < kFrames; ++f) {
            const auto out = frameOutputs(*engine, mine);
            for (std::size_t i = 0; i < out.size(); ++i) {
              if (cv::norm(out[i], runner_alone[s][i], cv::NORM_INF) != 0.0) ++mismatches[s];
            }
          }
        } catch (const std::exception& e) {
          errors[s] = e.what();
        }
      });
    }
    for (int o = 0; o < kOpeners; ++o) {
      threads.emplace_back([&, o] {
        const int slot = kRunners + o;
        const utils::NDArray input = detail::toNchwHalf(probe.image, "image");
        start.arrive_and_wait();
        try {
          for (int i = 0; i < kOpens; ++i) {
            const SessionPtr opened = load_to_onnx(store, diff_key, false);
            const auto out = opened->run({"image_plain"}, {{"image", input}});
            const cv::Mat plain = detail::fromNchw(out.at(0), "image_plain", true);
            if (cv::norm(plain, probe_alone[0], cv::NORM_INF) != 0.0) ++mismatches[slot];
          }
        } catch (const std::exception& e) {
          errors[slot] = e.what();
        }
      });
    }
  }
  held.clear();
  for (std::size_t i = 0; i < errors.size(); ++i) {
    SCOPED_TRACE("thread " + std::to_string(i));
    EXPECT_EQ(errors[i], "");
    EXPECT_EQ(mismatches[i], 0);
  }
  EXPECT_EQ(runtime->share().running(), 0);
  EXPECT_EQ(runtime->share().waiting(), 0);
}

}  // namespace
}  // namespace tavixsdk::tavixInfer
