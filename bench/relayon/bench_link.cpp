// Frames over a real link against loopback, in the same run: two network
// namespaces joined by a veth pair (the tests' rig, tests/support/netns.h;
// it needs root, the benchmark is skipped otherwise). Each repetition
// measures both transports back to back with the same programs
// (bench_relayon_peer), all started inside the rig by `ip netns exec`:
//   - round trips of an 840 KB PureBytesMessage (median, p90 in µs);
//   - frames per second of 840 KB PureBytesMessages from a publisher at full
//     rate to a subscriber, best effort as the kit's topics, and the share
//     lost.
// Loopback: both programs in namespace A on the loopback document; veth: the
// echo and the subscriber in A, the pinger and the publisher in B, each side
// on the kit's document for its own end of the link. Counters `*_lo`,
// `*_veth`, and veth over loopback: `x_rtt` (median round trip), `x_fps`.
// Run with --benchmark_repetitions=N for the spread of the ratios.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavixsdk/relayon/dds_config.h"
#include "tests/support/netns.h"

namespace {

using namespace tavixsdk;
using namespace std::chrono_literals;
using test::NetnsPair;

constexpr int kRoundTrips = 300;
constexpr double kFloodSeconds = 4.0;

std::filesystem::path peerProgram() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "bench_relayon_peer";
}

// The number after `key ` in a peer's report line.
double field(const std::string& text, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("\\b" + key + " ([0-9.eE+-]+)"))) {
    throw std::runtime_error("no " + key + " in: " + text);
  }
  return std::stod(m[1]);
}

struct Figures {
  double median_us = 0;
  double p90_us = 0;
  double frames_per_s = 0;
  double lost_pct = 0;
};

using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

class LinkBench {
 public:
  explicit LinkBench(std::unique_ptr<NetnsPair> net) : net_(std::move(net)) {
    char pattern[] = "/tmp/tavix-bench-link-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    write("lo.xml", relayon::loopbackDdsDocument());
    write("a.xml", relayon::ddsInterfaceDocument({net_->a().iface}));
    write("b.xml", relayon::ddsInterfaceDocument({net_->b().iface}));
  }
  ~LinkBench() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // One measurement: near side (pinger, publisher) in `near`, far side
  // (echo, subscriber) in A.
  Figures measure(bool over_veth) {
    const auto& far = net_->a();
    const auto& near = over_veth ? net_->b() : net_->a();
    const Environment far_env = environment(over_veth ? "a.xml" : "lo.xml");
    const Environment near_env = environment(over_veth ? "b.xml" : "lo.xml");
    const std::string domain = std::to_string(++round_ % 100 + 20);
    const std::string prefix = "bench_link_" + std::to_string(::getpid()) + "_" + std::to_string(round_);
    Figures f;
    {
      auto echo = net_->start(far, peerProgram(), {"echo", domain, prefix}, far_env);
      if (!echo->waitForOutput("READY")) throw std::runtime_error("echo did not start: " + echo->err());
      const auto ping = net_->runIn(near, peerProgram(), {"ping", domain, prefix, std::to_string(kRoundTrips)},
                                    near_env, 300s);
      if (ping.exit.code != 0) throw std::runtime_error("ping: " + ping.out + ping.err);
      f.median_us = field(ping.out, "median_us");
      f.p90_us = field(ping.out, "p90_us");
    }
    {
      const std::string topic = prefix + "_flood";
      auto sink = net_->start(far, peerProgram(), {"sink", domain, topic, std::to_string(kFloodSeconds)}, far_env);
      if (!sink->waitForOutput("READY")) throw std::runtime_error("sink did not start: " + sink->err());
      auto flood = net_->start(near, peerProgram(), {"flood", domain, topic}, near_env);
      if (!sink->waitForOutput("seconds ", 120s)) throw std::runtime_error("sink: " + sink->out() + sink->err());
      const std::string out = sink->out();
      const double received = field(out, "received");
      const double lost = field(out, "lost");
      f.frames_per_s = received / field(out, "seconds");
      f.lost_pct = 100.0 * lost / (lost + received);
    }
    return f;
  }

 private:
  void write(const std::string& name, const std::string& text) const { std::ofstream(dir_ / name) << text; }
  Environment environment(const std::string& document) const {
    return {{"CYCLONEDDS_URI", (dir_ / document).string()},
            {"TAVIX_DDS_INTERFACES", std::nullopt},
            {"TAVIX_CYCLONEDDS_CONFIG", (dir_ / document).string()}};
  }

  std::unique_ptr<NetnsPair> net_;
  std::filesystem::path dir_;
  int round_ = 0;
};

void BM_VethAgainstLoopback(benchmark::State& state) {
  std::string why;
  auto net = NetnsPair::create(&why);
  if (!net) {
    state.SkipWithError(("no network namespaces here: " + why).c_str());
    return;
  }
  LinkBench bench(std::move(net));
  Figures lo, veth;
  for (auto _ : state) {
    lo = bench.measure(false);
    veth = bench.measure(true);
  }
  state.counters["median_us_lo"] = lo.median_us;
  state.counters["median_us_veth"] = veth.median_us;
  state.counters["p90_us_lo"] = lo.p90_us;
  state.counters["p90_us_veth"] = veth.p90_us;
  state.counters["fps_lo"] = lo.frames_per_s;
  state.counters["fps_veth"] = veth.frames_per_s;
  state.counters["lost_pct_lo"] = lo.lost_pct;
  state.counters["lost_pct_veth"] = veth.lost_pct;
  state.counters["x_rtt"] = veth.median_us / lo.median_us;
  state.counters["x_fps"] = veth.frames_per_s / lo.frames_per_s;
}

}  // namespace

BENCHMARK(BM_VethAgainstLoopback)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
