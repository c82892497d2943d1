#pragma once

// Two machines inside this one: two Linux network namespaces joined by a
// veth pair, A at 10.200.0.1/24 and B at 10.200.0.2/24, each with its own
// loopback up and nothing routed anywhere else, so whatever runs inside can
// reach the other end and nothing beyond the machine. Programs run inside
// a namespace by absolute path through iproute2's `ip netns exec`.
//
// Names carry the test process's id (and a count within the process), so
// test processes that ctest runs side by side never meet. Everything is
// removed by the destructor (also when a test fails or throws); a watcher
// process removes it, with every process still inside, when the test
// process dies without running it (a signal, SIGKILL, a crash); and a rig
// sweeps the leftovers of earlier test processes that are gone before it
// makes its own.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/support.h"

namespace tavixsdk::test {

class NetnsPair {
 public:
  /// One side of the link.
  struct End {
    std::string netns;    // the namespace's name
    std::string iface;    // the veth end inside it
    std::string address;  // its IPv4 address, without the prefix length
  };

  /// Makes the pair, or returns null and says why this process may not
  /// (not root, no `ip`, a namespace refused: with what `ip` printed).
  /// \throws std::runtime_error when a later step fails (after removing the
  /// part already made).
  static std::unique_ptr<NetnsPair> create(std::string* why_not);
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  const End& a() const { return a_; }
  const End& b() const { return b_; }

  /// iproute2's `ip` this rig runs, by absolute path.
  const std::filesystem::path& ip() const { return ip_; }

  /// Runs `ip args...` (in the root namespace) to its end.
  /// \throws std::runtime_error with what it printed when it fails.
  std::string runIp(const std::vector<std::string>& args) const;
  /// Runs `program args...` inside `end`'s namespace to its end; returns its
  /// exit and outputs.
  struct Result {
    Subprocess::Exit exit;
    std::string out;
    std::string err;
  };
  Result runIn(const End& end, const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::vector<std::pair<std::string, std::optional<std::string>>>& env = {},
               std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  /// Starts `program args...` inside `end`'s namespace; the Subprocess kills
  /// and reaps it when it goes.
  std::unique_ptr<Subprocess> start(const End& end, const std::filesystem::path& program,
                                    const std::vector<std::string>& args,
                                    const std::vector<std::pair<std::string, std::optional<std::string>>>& env = {}) const;

  /// Takes A's end of the link down or up again (B's end loses its carrier
  /// with it); returns once both ends report the new state.
  void setLink(bool up) const;

  /// The names of the interfaces in `end`'s namespace.
  std::vector<std::string> interfaces(const End& end) const;

 private:
  NetnsPair() = default;
  void remove() noexcept;
  /// Polls until both ends are running (`up`) or neither is.
  /// \throws std::runtime_error after 60 s.
  void waitForLink(bool up) const;

  std::filesystem::path ip_;
  End a_;
  End b_;
  int watcher_pipe_ = -1;
};

/// The environment a kit program needs to run with the kit's own DDS set-up
/// inside a namespace, instead of the loopback override a test program
/// inherits: CYCLONEDDS_URI and TAVIX_DDS_INTERFACES unset, the DDS
/// document written to `config` (a path of the test's own).
std::vector<std::pair<std::string, std::optional<std::string>>> kitDdsEnvironment(
    const std::filesystem::path& config);

/// Base of tests on the rig: makes a pair for each test and skips the test,
/// saying why, when this process may not make one. `net()` is the pair.
class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  NetnsPair& net() { return *net_; }

 private:
  std::unique_ptr<NetnsPair> net_;
};

}  // namespace tavixsdk::test
