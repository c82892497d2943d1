// The transport against Cyclone's own ddsperf, on the loopback configuration,
// in the same run: round trips of an 840 KB frame between kit nodes in two
// processes (PureBytesMessage; BytesMessage of a 400 x 700 x 3 uint8 image,
// plain and LZ4-compressed, with encoding and decoding inside the round trip
// and the codec's own times measured apart), the one-way time of a kit frame,
// and frames per second with lost frames from a publisher at full rate. The
// PureBytes round trip and the flood run at 840 KB and at 100 B (argument:
// bytes per sample), where the cost per sample rather than per byte shows.
// ddsperf runs `ping`/`pong size <bytes>` (its default, reliable) and
// `pub`/`sub size <bytes>` best effort (-u, as the kit's topics) on domains
// of its own. Every latency is reported as median and 90th percentile in
// microseconds (counters `median_us`, `p90_us`); `x_ddsperf` puts the median
// over ddsperf's for the same quantity (ddsperf reports half round trips).
// All processes of the run keep freed memory for reuse (steady_heap.h;
// counter `steady_heap`); TAVIX_BENCH_DEFAULT_HEAP=1 measures with glibc's
// defaults.
//
// BM_PairedRoundTrip puts the round trips (PureBytes of 840 KB and of
// 100 B, and the image as a BytesMessage) beside ddsperf's in one loop:
// rounds of one ddsperf ping/pong run and one block of kit trips, which goes
// first alternating, so both see the same machine. The kit's subscribers
// deliver on their own threads or on arrival (ddsperf's ping and pong use
// listeners). It reports the ratio of the medians with the rounds' spread,
// and CPU time per trip of both processes of each side.
// TAVIX_BENCH_PEER_CPUS (a taskset list) puts the far side (the echo
// process, ddsperf's pong and sub, the sinks) on those CPUs; the near side
// runs where the benchmark does.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tavixsdk/relayon/dds_config.h"
#include "tavixsdk/relayon/message.h"
#include "tavixsdk/relayon/node.h"
#include "tavixsdk/utils/event.h"
#include "tavixsdk/utils/lz4frame.h"
#include "bench/paired.h"
#include "bench/relayon/steady_heap.h"

extern char** environ;

namespace {

using namespace tavixsdk;
using namespace tavixsdk::relayon;
using namespace std::chrono_literals;
using message::BytesMessage;
using message::IntMessage;
using message::PureBytesMessage;
using utils::Value;

constexpr std::size_t kFrameBytes = 840000;
constexpr std::size_t kSmallBytes = 100;
constexpr const char* kDdsperf = "/usr/bin/ddsperf";
constexpr int kRoundTrips = 400;
constexpr double kFloodSeconds = 5.0;

// ------------------------------------------------------------ set-up

const bool kSteadyHeap = bench::steadyHeap();

// The loopback document in a private file, before any participant exists.
struct LoopbackEnvironment {
  LoopbackEnvironment() {
    char pattern[] = "/tmp/tavix-bench-relayon-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    dir = pattern;
    const auto path = dir / "cyclonedds.xml";
    std::ofstream(path) << loopbackDdsDocument();
    ::setenv("CYCLONEDDS_URI", path.c_str(), 1);
    ::setenv("TAVIX_DDS_INTERFACES", "loopback", 1);
    ::setenv("TAVIX_CYCLONEDDS_CONFIG", (dir / "kit.xml").c_str(), 1);
  }
  ~LoopbackEnvironment() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
};

const LoopbackEnvironment& environment() {
  static LoopbackEnvironment env;
  return env;
}

int kitDomain() { return 10 + static_cast<int>(::getpid() % 100); }
int ddsperfDomain() { return 120 + static_cast<int>(::getpid() % 100); }

// `argv` run on the far side's CPUs (TAVIX_BENCH_PEER_CPUS), when set.
std::vector<std::string> onPeerCpus(std::vector<std::string> argv) {
  const char* cpus = std::getenv("TAVIX_BENCH_PEER_CPUS");
  if (cpus == nullptr || *cpus == '\0') return argv;
  argv.insert(argv.begin(), {"/usr/bin/taskset", "-c", cpus});
  return argv;
}

std::string peerProgram() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "bench_relayon_peer")
      .string();
}

// A program run by absolute path, standard output on a pipe; killed and
// reaped when the object goes.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_fd_ = fds[0];
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_fd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads until the output holds `marker` `count` times or the time is up.
  bool waitFor(const std::string& marker, std::chrono::seconds limit = 30s, int count = 1) {
    const auto end = std::chrono::steady_clock::now() + limit;
    const auto occurrences = [&] {
      int n = 0;
      for (auto at = out_.find(marker); at != std::string::npos; at = out_.find(marker, at + 1)) ++n;
      return n;
    };
    while (occurrences() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readSome(static_cast<int>(left.count()))) return false;
    }
    return true;
  }
  // Ends the child with `signum` (none: waits for it) and returns all it wrote.
  std::string finish(int signum = 0) {
    if (signum != 0) ::kill(pid_, signum);
    while (readSome(60000)) {
    }
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return out_;
  }
  // User plus system CPU time of the running child, seconds (/proc: getrusage
  // sees a child only once it has been reaped).
  double cpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command's closing parenthesis: state is field 3,
    // utime 14 and stime 15.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  bool readSome(int timeout_ms) {
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) return false;
    out_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string out_;
};

std::int64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(std::lround(p * static_cast<double>(v.size() - 1)));
  return v[i];
}

// ddsperf's median half round trip per sample size, measured first in the
// run (NAN for a size not measured).
double& ddsperfHalfTripUs(std::size_t bytes) {
  static std::map<std::size_t, double> us;
  return us.try_emplace(bytes, NAN).first->second;
}

// ddsperf's frames per second per sample size from a publisher at full
// rate, measured before the kit's flood.
double& ddsperfFramesPerSecond(std::size_t bytes) {
  static std::map<std::size_t, double> rate;
  return rate.try_emplace(bytes, NAN).first->second;
}

// Median and 90th percentile; `x_ddsperf` is the median over ddsperf's for
// the same quantity and sample size (`trips` ddsperf half trips: 2 for a
// round trip).
void report(benchmark::State& state, const std::vector<double>& us, double trips,
            std::size_t bytes = kFrameBytes) {
  const double median = percentile(us, 0.5);
  state.counters["median_us"] = median;
  state.counters["p90_us"] = percentile(us, 0.9);
  state.counters["samples"] = static_cast<double>(us.size());
  state.counters["x_ddsperf"] = median / (trips * ddsperfHalfTripUs(bytes));
  state.counters["steady_heap"] = kSteadyHeap ? 1 : 0;
}

// A rectified gel frame: smooth shading with markers and a little noise,
// as compressible as a camera's.
Value gelFrame() {
  utils::NDArray image(utils::DType::UInt8, {400, 700, 3});
  std::mt19937 rng(7);
  std::uint8_t* p = image.data();
  for (int y = 0; y < 400; ++y) {
    for (int x = 0; x < 700; ++x) {
      const bool marker = (x % 25 - 12) * (x % 25 - 12) + (y % 25 - 12) * (y % 25 - 12) < 16;
      for (int c = 0; c < 3; ++c) {
        const int shade = marker ? 30 : 120 + x / 12 + y / 10 + c * 8;
        *p++ = static_cast<std::uint8_t>(std::clamp(shade + static_cast<int>(rng() % 5), 0, 255));
      }
    }
  }
  return Value(image);
}

// ------------------------------------------------------ kit round trips

// The echo process and this process's side of the ping/pong topics. Each
// benchmark has a pair of its own: one pair's history of other frame sizes
// (the allocator's state in both processes) must not weigh on the next.
// `delivery`: where both processes' subscribers run their callbacks.
class KitPair {
 public:
  explicit KitPair(Subscriber::Delivery delivery = Subscriber::Delivery::OwnThread)
      : prefix_((environment(), "bench_" + std::to_string(::getpid()))),
        echo_(onPeerCpus({peerProgram(), "echo", std::to_string(kitDomain()), prefix_,
                          delivery == Subscriber::Delivery::OnArrival ? "arrival" : "thread"})) {
    if (!echo_.waitFor("READY")) throw std::runtime_error("echo process did not start");
    node_ = Node::create("bench_ping", kitDomain(), "ERROR");
    pure_ = node_->create_publisher<PureBytesMessage>(prefix_ + "_pure_ping");
    bytes_ = node_->create_publisher<BytesMessage>(prefix_ + "_bytes_ping");
    stamp_ = node_->create_publisher<PureBytesMessage>(prefix_ + "_stamp");
    node_->create_subscriber<PureBytesMessage>(
        prefix_ + "_pure_pong",
        [this](const PureBytesMessage& m) { deliver(m.data ? head(*m.data) : 0, Value(), 0); }, 1,
        true, delivery);
    node_->create_subscriber<BytesMessage>(
        prefix_ + "_bytes_pong",
        [this](const BytesMessage& m) {
          // The application's side of the trip: the frame decoded.
          const Value value = m.get_data();
          deliver(static_cast<std::uint64_t>(value.at("n").asInt()), value, 0);
        },
        1, true, delivery);
    node_->create_subscriber<IntMessage>(
        prefix_ + "_oneway", [this](const IntMessage& m) { deliver(0, Value(), m.data); }, 1, true,
        delivery);
  }

  static std::uint64_t head(const std::string& data) {
    std::uint64_t v = 0;
    std::memcpy(&v, data.data(), sizeof v);
    return v;
  }

  // Sends with `send(counter)` until the answer for `counter` comes (1 s per
  // try); the round trip of the successful try in microseconds, or nullopt.
  // The trip ends when the answer reaches the subscriber's callback, where an
  // application has it (ddsperf's ping, too, reads its clock where the answer
  // arrives): the wake-up of this waiting thread is the benchmark's own.
  template <typename Send>
  std::optional<double> trip(std::uint64_t counter, Send&& send, std::int64_t* oneway = nullptr) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      {
        std::scoped_lock lock(mutex_);
        want_ = counter;
        got_.clear();
      }
      const std::int64_t t0 = monotonicNs();
      send(counter);
      if (got_.wait(1s)) {
        std::scoped_lock lock(mutex_);
        if (oneway != nullptr) *oneway = oneway_ns_;
        return static_cast<double>(answered_ns_ - t0) / 1e3;
      }
      ++lost_;
    }
    return std::nullopt;
  }

  Publisher& pure() { return *pure_; }
  const Child& echo() const { return echo_; }
  Publisher& bytes() { return *bytes_; }
  Publisher& stamp() { return *stamp_; }
  int lost() const { return lost_; }

 private:
  void deliver(std::uint64_t counter, const Value&, std::int64_t oneway_ns) {
    const std::int64_t now = monotonicNs();
    std::scoped_lock lock(mutex_);
    if (oneway_ns != 0) {
      oneway_ns_ = oneway_ns;
      answered_ns_ = now;
      got_.set();
    } else if (counter == want_) {
      answered_ns_ = now;
      got_.set();
    }
  }

  std::string prefix_;
  Child echo_;
  std::shared_ptr<Node> node_;
  std::shared_ptr<Publisher> pure_, bytes_, stamp_;
  std::mutex mutex_;
  std::uint64_t want_ = 0;      // guarded by mutex_
  std::int64_t oneway_ns_ = 0;  // guarded by mutex_
  std::int64_t answered_ns_ = 0;  // guarded by mutex_
  utils::Event got_;
  int lost_ = 0;
};


// Second argument 1: a batching publisher exists in this process, which
// turns Cyclone's write batching on for all its writers; the ping's
// publisher, which does not batch, must still send each sample at once.
void BM_KitRoundTripPureBytes(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  KitPair pair;
  std::shared_ptr<Node> batching_node;
  if (state.range(1) != 0) {
    batching_node = Node::create("bench_batching", kitDomain(), "ERROR");
    batching_node->create_publisher<PureBytesMessage>("bench_batching_" + std::to_string(::getpid()), 1, true);
  }
  PureBytesMessage frame(std::string(bytes, '\x5a'));
  std::vector<double> us;
  std::uint64_t counter = 1;
  const auto send = [&](std::uint64_t c) {
    std::memcpy(frame.data->data(), &c, sizeof c);
    pair.pure().publish(frame);
  };
  // Warm-up: matching and the first large sample.
  if (!pair.trip(counter++, send)) {
    state.SkipWithError("the echo process does not answer");
    return;
  }
  for (auto _ : state) {
    for (int i = 0; i < kRoundTrips; ++i) {
      const auto t = pair.trip(counter++, send);
      if (t) us.push_back(*t);
    }
  }
  report(state, us, 2, bytes);
  state.counters["retries"] = pair.lost();
}

void kitBytesRoundTrip(benchmark::State& state, bool compress) {
  KitPair pair;
  const Value image = gelFrame();
  std::vector<double> us;
  std::uint64_t counter = 1u << 20;
  const auto send = [&](std::uint64_t c) {
    // Encoding is part of the trip, as for an application.
    pair.bytes().publish(BytesMessage(
        Value::dict({{"n", static_cast<std::int64_t>(c)}, {"image", image}}), compress));
  };
  if (!pair.trip(counter++, send)) {
    state.SkipWithError("the echo process does not answer");
    return;
  }
  for (auto _ : state) {
    for (int i = 0; i < kRoundTrips; ++i) {
      if (const auto t = pair.trip(counter++, send)) us.push_back(*t);
    }
  }
  report(state, us, 2);
  const BytesMessage sample(Value::dict({{"n", 0}, {"image", image}}), compress);
  state.counters["wire_bytes"] = static_cast<double>(sample.data->size());
}

void BM_KitRoundTripBytesPlain(benchmark::State& state) { kitBytesRoundTrip(state, false); }
void BM_KitRoundTripBytesLz4(benchmark::State& state) { kitBytesRoundTrip(state, true); }

// The codec alone on the same frame: its pickle written and read, and LZ4's
// share of the compressed form (compress and decompress of the pickle).
void BM_CodecOfTheFrame(benchmark::State& state) {
  const Value value = Value::dict({{"n", 1}, {"image", gelFrame()}});
  std::vector<double> dumps_us, loads_us, compress_us, decompress_us;
  double ratio = 0;
  for (auto _ : state) {
    const std::int64_t t0 = monotonicNs();
    const std::string plain = message::_none_compress(value);
    const std::int64_t t1 = monotonicNs();
    const Value back = message::_none_decompress(plain);
    const std::int64_t t2 = monotonicNs();
    const std::string frame = utils::lz4FrameCompress(plain);
    const std::int64_t t3 = monotonicNs();
    const std::string unpacked = utils::lz4FrameDecompress(frame, message::kMaxDecompressedSize);
    const std::int64_t t4 = monotonicNs();
    benchmark::DoNotOptimize(back);
    benchmark::DoNotOptimize(unpacked);
    dumps_us.push_back(static_cast<double>(t1 - t0) / 1e3);
    loads_us.push_back(static_cast<double>(t2 - t1) / 1e3);
    compress_us.push_back(static_cast<double>(t3 - t2) / 1e3);
    decompress_us.push_back(static_cast<double>(t4 - t3) / 1e3);
    ratio = static_cast<double>(frame.size()) / static_cast<double>(plain.size());
  }
  state.counters["dumps_us"] = percentile(dumps_us, 0.5);
  state.counters["loads_us"] = percentile(loads_us, 0.5);
  state.counters["lz4_compress_us"] = percentile(compress_us, 0.5);
  state.counters["lz4_decompress_us"] = percentile(decompress_us, 0.5);
  state.counters["lz4_ratio"] = ratio;
}

// The one-way time of a PureBytes frame, stamped with CLOCK_MONOTONIC (one
// clock for both processes): what a round trip's half should be.
void BM_KitOneWayPureBytes(benchmark::State& state) {
  KitPair pair;
  PureBytesMessage frame(std::string(kFrameBytes, '\x33'));
  std::vector<double> us;
  for (auto _ : state) {
    for (int i = 0; i < kRoundTrips; ++i) {
      std::int64_t oneway = 0;
      const auto t = pair.trip(0, [&](std::uint64_t) {
        const std::int64_t now = monotonicNs();
        std::memcpy(frame.data->data(), &now, sizeof now);
        pair.stamp().publish(frame);
      }, &oneway);
      if (t) us.push_back(static_cast<double>(oneway) / 1e3);
    }
  }
  report(state, us, 1);
}

// ------------------------------------------------------------- ddsperf

// ddsperf prints one line per second per peer; the first second is
// discovery and warm-up.
std::vector<std::string> ddsperfLines(const std::string& out, const std::string& needle) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) lines.push_back(line);
  }
  if (!lines.empty()) lines.erase(lines.begin());
  return lines;
}

// The number after the word `name` ("... 50% 887.9us ..." gives 887.9).
double field(const std::string& text, const std::string& name) {
  static const std::string number = R"(\s+([-+0-9.eE]+))";
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("(^|\\s)" + name + number))) return NAN;
  return std::strtod(m[2].str().c_str(), nullptr);
}

// ddsperf's ping/pong latency is half a round trip: each second's line holds
// `cnt` trips of `mean` each, and cnt x mean comes to half a second
// (counter `cnt_x_mean_s`), ping waiting for each pong before the next.
void BM_DdsperfPingPong(benchmark::State& state) {
  environment();
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const std::string size = std::to_string(bytes);
  const std::string domain = std::to_string(ddsperfDomain() + (bytes == kFrameBytes ? 0 : 2));
  std::vector<double> medians, p90s, busy;
  for (auto _ : state) {
    Child pong(onPeerCpus({kDdsperf, "-i", domain, "-D", "14", "pong"}));
    Child ping({kDdsperf, "-i", domain, "-D", "10", "ping", "size", size});
    const std::string out = ping.finish();
    pong.finish(SIGTERM);
    for (const auto& line : ddsperfLines(out, "size " + size + " mean")) {
      medians.push_back(field(line, "50%"));
      p90s.push_back(field(line, "90%"));
      busy.push_back(field(line, "cnt") * field(line, "mean") / 1e6);
    }
  }
  // Per-second percentiles: the median of the seconds' medians.
  const double half = percentile(medians, 0.5);
  ddsperfHalfTripUs(bytes) = half;
  state.counters["half_trip_median_us"] = half;
  state.counters["half_trip_p90_us"] = percentile(p90s, 0.5);
  state.counters["round_trip_median_us"] = 2 * half;
  state.counters["cnt_x_mean_s"] = percentile(busy, 0.5);
  state.counters["seconds"] = static_cast<double>(medians.size());
}

// ---------------------------------------------------------- throughput

// Arguments: bytes per frame, the depth of the sink's history (the kit's
// default 1 keeps only the newest, so a reader behind the flood loses what
// a deeper history lets one take drain at once) and whether the publisher
// batches its writes (ddsperf always does: it turns Cyclone's write
// batching on at start and its `pub` flushes only ping samples, so a
// datagram carries as many samples as fit).
void BM_KitFlood(benchmark::State& state) {
  environment();
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const std::string depth = std::to_string(state.range(1));
  const bool batch = state.range(2) != 0;
  const std::string topic = "bench_flood_" + std::to_string(::getpid()) + "_" + std::to_string(bytes) + "_" +
                            depth + (batch ? "_batched" : "");
  double rate = 0, lost = 0, received = 0;
  for (auto _ : state) {
    Child sink(onPeerCpus({peerProgram(), "sink", std::to_string(kitDomain()), topic,
                           std::to_string(kFloodSeconds), depth}));
    if (!sink.waitFor("READY")) throw std::runtime_error("sink did not start");
    auto node = Node::create("bench_flood", kitDomain(), "ERROR");
    auto publisher = node->create_publisher<PureBytesMessage>(topic, 1, batch);
    PureBytesMessage frame(std::string(bytes, '\x11'));
    std::atomic<bool> stop{false};
    std::thread flood([&] {
      for (std::uint64_t seq = 0; !stop; ++seq) {
        std::memcpy(frame.data->data(), &seq, sizeof seq);
        publisher->publish(frame);
      }
      publisher->flush();
    });
    const std::string out = sink.finish();
    stop = true;
    flood.join();
    received = field(" " + out, "received");
    lost = field(out, "lost");
    rate = received / field(out, "seconds");
  }
  state.counters["frames_per_s"] = rate;
  state.counters["lost"] = lost;
  state.counters["lost_pct"] = 100.0 * lost / (lost + received);
  state.counters["x_ddsperf"] = rate / ddsperfFramesPerSecond(bytes);
}

// ddsperf's sub lines carry running totals ("total <received> lost <lost>
// delta ..."): frames per second and losses are the differences between the
// first full second and the last second that still received, over the time
// between them, as the kit's sink counts from its first frame.
void BM_DdsperfPubSub(benchmark::State& state) {
  environment();
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const std::string size = std::to_string(bytes);
  const std::string domain = std::to_string(ddsperfDomain() + (bytes == kFrameBytes ? 1 : 3));
  double rate = NAN, lost = NAN, received = NAN;
  for (auto _ : state) {
    Child sub(onPeerCpus({kDdsperf, "-u", "-i", domain, "-D", "9", "sub"}));
    Child pub({kDdsperf, "-u", "-i", domain, "-D", "8", "pub", "size", size});
    pub.finish();
    const std::string out = sub.finish(SIGTERM);
    const std::regex stamp(R"(\]\s+([0-9.]+)\s)");
    struct Second { double t, total, lost; };
    std::vector<Second> seconds;
    for (const auto& line : ddsperfLines(out, "size " + size + " total")) {
      std::smatch m;
      if (!std::regex_search(line, m, stamp) || field(line, "delta") <= 0) continue;
      seconds.push_back({std::stod(m[1].str()), field(line, "total"), field(line, "lost")});
    }
    if (seconds.size() < 2) {
      state.SkipWithError("ddsperf sub reported too few seconds");
      return;
    }
    received = seconds.back().total - seconds.front().total;
    lost = seconds.back().lost - seconds.front().lost;
    rate = received / (seconds.back().t - seconds.front().t);
  }
  ddsperfFramesPerSecond(bytes) = rate;
  state.counters["frames_per_s"] = rate;
  state.counters["lost"] = lost;
  state.counters["lost_pct"] = 100.0 * lost / (lost + received);
}

// ------------------------------------------------ paired round trips

constexpr int kPairedKitTrips = 150;
constexpr int kPairedDdsperfSeconds = 3;

// CPU time of the reaped children, seconds.
double childrenCpuSeconds() {
  rusage use{};
  getrusage(RUSAGE_CHILDREN, &use);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  return seconds(use.ru_utime) + seconds(use.ru_stime);
}

// One ddsperf ping/pong run: each second's median round trip (twice the
// half trip ddsperf reports) after a second of warm-up, the trips of all
// seconds it reported, and the CPU time of both its processes over their
// whole lives (start-up and discovery too, so a little more than the trips
// took).
struct DdsperfRun {
  std::vector<double> medians_us;
  double trips = 0;
  double cpu_s = 0;
};

DdsperfRun ddsperfRoundTrips(std::size_t bytes) {
  const std::string size = std::to_string(bytes);
  const std::string domain = std::to_string(ddsperfDomain() + 4);
  const std::string needle = "size " + size + " mean";
  DdsperfRun run;
  const double cpu0 = childrenCpuSeconds();
  std::string out;
  {
    // ping ends by itself. Reaping a ddsperf process can spin in the kernel
    // (d_invalidate under wait4) for a minute or more on a virtual machine:
    // outside every measured span, but the run takes that much longer.
    Child pong(onPeerCpus({kDdsperf, "-i", domain, "pong"}));
    Child ping({kDdsperf, "-i", domain, "-D", std::to_string(2 + kPairedDdsperfSeconds), "ping",
                "size", size});
    out = ping.finish();
    pong.finish(SIGTERM);
  }
  run.cpu_s = childrenCpuSeconds() - cpu0;
  std::vector<std::string> lines = ddsperfLines(out, needle);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i < static_cast<std::size_t>(kPairedDdsperfSeconds)) {
      run.medians_us.push_back(2 * field(lines[i], "50%"));
    }
  }
  // Every second's trips, the first one's too, as the CPU time is the
  // processes' whole.
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) run.trips += field(line, "cnt");
  }
  return run;
}

// First argument 0: PureBytes of 840 KB; 1: the image as a plain
// BytesMessage, encoded and decoded inside the trip, against ddsperf's raw
// bytes of the encoding's size; 2: PureBytes of 100 B, where the cost per
// sample shows. Second argument: the subscribers of both processes deliver
// on their own threads (0) or where the message arrives (1,
// Subscriber::Delivery::OnArrival, as ddsperf's listener does). Counters:
// `ratio` (the kit's median round trip over
// ddsperf's, all rounds), `ratio_min` and `ratio_max` (the rounds' own
// ratios), CPU time per trip of both processes of each side
// (`kit_cpu_us`; `ddsperf_cpu_us` over the processes' whole lives, so
// slightly high; `cpu_ratio`).
void BM_PairedRoundTrip(benchmark::State& state) {
  const bool image = state.range(0) == 1;
  const std::size_t pure_bytes = state.range(0) == 2 ? kSmallBytes : kFrameBytes;
  KitPair pair(state.range(1) != 0 ? Subscriber::Delivery::OnArrival
                                   : Subscriber::Delivery::OwnThread);
  PureBytesMessage frame(std::string(pure_bytes, '\x5a'));
  const Value picture = image ? gelFrame() : Value();
  const std::function<void(std::uint64_t)> send = [&](std::uint64_t c) {
    if (image) {
      pair.bytes().publish(BytesMessage(
          Value::dict({{"n", static_cast<std::int64_t>(c)}, {"image", picture}}), false));
    } else {
      std::memcpy(frame.data->data(), &c, sizeof c);
      pair.pure().publish(frame);
    }
  };
  const std::size_t bytes =
      image ? BytesMessage(Value::dict({{"n", 1}, {"image", picture}}), false).data->size()
            : pure_bytes;
  std::uint64_t counter = 1;
  if (!pair.trip(counter++, send)) {
    state.SkipWithError("the echo process does not answer");
    return;
  }
  std::vector<double> kit_us, ddsperf_us, ratios;
  double kit_cpu = 0, ddsperf_cpu = 0, ddsperf_trips = 0;
  bool kit_first = true;
  for (auto _ : state) {
    std::vector<double> round_kit, round_ddsperf;
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == kit_first) {
        const double c0 = bench::processCpuSeconds() + pair.echo().cpuSeconds();
        for (int i = 0; i < kPairedKitTrips; ++i) {
          if (const auto t = pair.trip(counter++, send)) round_kit.push_back(*t);
        }
        kit_cpu += bench::processCpuSeconds() + pair.echo().cpuSeconds() - c0;
      } else {
        const DdsperfRun run = ddsperfRoundTrips(bytes);
        round_ddsperf = run.medians_us;
        ddsperf_cpu += run.cpu_s;
        ddsperf_trips += run.trips;
      }
    }
    kit_first = !kit_first;
    if (round_ddsperf.empty()) {
      state.SkipWithError("ddsperf reported no round trips");
      return;
    }
    ratios.push_back(percentile(round_kit, 0.5) / percentile(round_ddsperf, 0.5));
    kit_us.insert(kit_us.end(), round_kit.begin(), round_kit.end());
    ddsperf_us.insert(ddsperf_us.end(), round_ddsperf.begin(), round_ddsperf.end());
  }
  const double kit_median = percentile(kit_us, 0.5);
  const double ddsperf_median = percentile(ddsperf_us, 0.5);
  state.counters["kit_median_us"] = kit_median;
  state.counters["kit_p90_us"] = percentile(kit_us, 0.9);
  state.counters["ddsperf_median_us"] = ddsperf_median;
  state.counters["ratio"] = kit_median / ddsperf_median;
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  const double kit_cpu_us = 1e6 * kit_cpu / static_cast<double>(kit_us.size());
  const double ddsperf_cpu_us = 1e6 * ddsperf_cpu / ddsperf_trips;
  state.counters["kit_cpu_us"] = kit_cpu_us;
  state.counters["ddsperf_cpu_us"] = ddsperf_cpu_us;
  state.counters["cpu_ratio"] = kit_cpu_us / ddsperf_cpu_us;
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["retries"] = pair.lost();
  state.counters["steady_heap"] = kSteadyHeap ? 1 : 0;
}

BENCHMARK(BM_PairedRoundTrip)
    ->Args({0, 0})->Args({1, 0})->Args({2, 0})->Args({0, 1})->Args({2, 1})->Iterations(6)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DdsperfPingPong)->Arg(kFrameBytes)->Arg(kSmallBytes)->Iterations(1)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KitRoundTripPureBytes)->Args({kFrameBytes, 0})->Args({kSmallBytes, 0})->Args({kSmallBytes, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KitOneWayPureBytes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KitRoundTripBytesPlain)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KitRoundTripBytesLz4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CodecOfTheFrame)->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DdsperfPubSub)->Arg(kFrameBytes)->Arg(kSmallBytes)->Iterations(1)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KitFlood)
    ->Args({kFrameBytes, 1, 0})
    ->Args({kSmallBytes, 1, 0})
    ->Args({kSmallBytes, 256, 0})
    ->Args({kSmallBytes, 256, 1})
    ->Args({kSmallBytes, 4096, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
