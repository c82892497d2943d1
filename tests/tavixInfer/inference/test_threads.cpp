// ONNX Runtime's threads: one shared pool sized by the kit setting
// "infer_threads" (by default the CPUs the process may run on), its
// workers inside the process's affinity; runs that meet share it by each
// running on its own thread. Watched from a child program, whose runtime
// starts under the affinity and setting each case gives.

#include <sched.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/settings.h"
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

}  // namespace
}  // namespace tavixsdk::tavixInfer
