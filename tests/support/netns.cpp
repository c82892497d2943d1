#include "tests/support/netns.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tavixsdk::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPrefix = "tvx";

// The names this process made and has not removed yet.
std::mutex g_names_mutex;
std::set<std::string> g_live_names;
int g_next_rig = 0;

std::optional<fs::path> findIp() {
  for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(candidate, X_OK) == 0) return fs::path(candidate);
  }
  return std::nullopt;
}

struct IpRun {
  bool ok = false;
  std::string out;
  std::string err;
};

IpRun runProgram(const fs::path& program, const std::vector<std::string>& args) {
  Subprocess child(program, args);
  const auto exit = child.wait(std::chrono::seconds(60));
  IpRun run;
  run.ok = exit && exit->code == 0;
  run.out = child.out();
  run.err = child.err();
  return run;
}

std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& a : args) text += (text.empty() ? "" : " ") + a;
  return text;
}

// Kills every process inside `netns`, then removes it (its veth end goes
// with it). Quiet: the namespace may be gone already.
void removeNamespace(const fs::path& program, const std::string& netns) {
  const IpRun pids = runProgram(program, {"netns", "pids", netns});
  std::istringstream in(pids.out);
  for (long pid = 0; in >> pid;) {
    if (pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  runProgram(program, {"netns", "del", netns});
}

// Namespaces of this rig's name pattern whose test process is gone, or that
// carry this process's id without being one of its live rigs (a dead
// process that had the same id).
void sweepLeftovers(const fs::path& program) {
  const IpRun list = runProgram(program, {"netns", "list"});
  const std::regex pattern(std::string("^") + kPrefix + "([0-9]+)_[0-9]+[ab]$");
  std::istringstream in(list.out);
  for (std::string line; std::getline(in, line);) {
    const std::string name = line.substr(0, line.find(' '));
    std::smatch m;
    if (!std::regex_match(name, m, pattern)) continue;
    const long pid = std::stol(m[1].str());
    bool stale = false;
    if (pid == ::getpid()) {
      std::lock_guard lock(g_names_mutex);
      stale = g_live_names.count(name) == 0;
    } else {
      stale = ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    }
    if (stale) removeNamespace(program, name);
  }
}

// Starts the watcher: a shell, in a session of its own and reparented away
// from this process (so neither a terminal's Ctrl+C nor a kill of this
// process's children reaches it), that waits for the end of the pipe this
// process holds and then removes both namespaces with whatever runs inside.
// Returns the pipe's write end.
int startWatcher(const fs::path& program, const std::string& a, const std::string& b) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  const std::string script =
      "( read _ <&3; for ns in \"$1\" \"$2\"; do "
      "for p in $(\"$0\" netns pids \"$ns\" 2>/dev/null); do kill -9 \"$p\" 2>/dev/null; done; "
      "\"$0\" netns del \"$ns\" 2>/dev/null; done ) 3<&3 </dev/null >/dev/null 2>&1 &";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 3);
  // It outlives this process on purpose: it must hold nothing of it but the
  // pipe (not a copy of the output ctest waits on).
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  std::vector<std::string> args = {"/bin/sh", "-c", script, program.string(), a, b};
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    throw std::runtime_error(std::string("cannot start the namespace watcher: ") + std::strerror(rc));
  }
  // The shell leaves its background job behind at once.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return fds[1];
}

}  // namespace

std::unique_ptr<NetnsPair> NetnsPair::create(std::string* why_not) {
  auto fail = [&](std::string why) {
    if (why_not != nullptr) *why_not = std::move(why);
    return std::unique_ptr<NetnsPair>();
  };
  if (::geteuid() != 0) {
    return fail("network namespaces need root; this process runs as uid " + std::to_string(::geteuid()));
  }
  const std::optional<fs::path> program = findIp();
  if (!program) return fail("iproute2's ip is not installed (scripts/setup.sh installs it)");
  sweepLeftovers(*program);

  std::unique_ptr<NetnsPair> rig(new NetnsPair());
  rig->ip_ = *program;
  int index = 0;
  {
    std::lock_guard lock(g_names_mutex);
    index = g_next_rig++;
  }
  const std::string base = kPrefix + std::to_string(::getpid()) + "_" + std::to_string(index);
  rig->a_ = {base + "a", base + "a", "10.200.0.1"};
  rig->b_ = {base + "b", base + "b", "10.200.0.2"};
  {
    std::lock_guard lock(g_names_mutex);
    g_live_names.insert(rig->a_.netns);
    g_live_names.insert(rig->b_.netns);
  }
  // The watcher first: from here on, a death of this process removes what
  // follows.
  try {
    rig->watcher_pipe_ = startWatcher(rig->ip_, rig->a_.netns, rig->b_.netns);
  } catch (const std::exception& e) {
    return fail(e.what());
  }

  const std::vector<std::vector<std::string>> steps = {
      {"netns", "add", rig->a_.netns},
      {"netns", "add", rig->b_.netns},
      // Both ends are made inside their namespaces: the link never exists
      // in this machine's own namespace.
      {"link", "add", rig->a_.iface, "netns", rig->a_.netns, "type", "veth", "peer", "name", rig->b_.iface, "netns",
       rig->b_.netns},
      {"-n", rig->a_.netns, "addr", "add", rig->a_.address + "/24", "dev", rig->a_.iface},
      {"-n", rig->b_.netns, "addr", "add", rig->b_.address + "/24", "dev", rig->b_.iface},
      {"-n", rig->a_.netns, "link", "set", "lo", "up"},
      {"-n", rig->b_.netns, "link", "set", "lo", "up"},
      {"-n", rig->a_.netns, "link", "set", rig->a_.iface, "up"},
      {"-n", rig->b_.netns, "link", "set", rig->b_.iface, "up"},
  };
  // Whether the kernel lets this process make a namespace at all decides
  // between a skip and a failure; anything failing after that is a fault.
  if (const IpRun first = runProgram(rig->ip_, steps[0]); !first.ok) {
    return fail("`ip " + joined(steps[0]) + "` is refused: " + first.err + first.out);
  }
  for (std::size_t i = 1; i < steps.size(); ++i) {
    rig->runIp(steps[i]);  // on failure the destructor removes the part already made
  }
  // `link set up` returns before the ends have a carrier: the kernel marks
  // them running a moment later (its link watch runs deferred, later still
  // on a busy machine), and a program started before then sees no usable
  // interface but the loopback.
  rig->waitForLink(true);
  return rig;
}

NetnsPair::~NetnsPair() { remove(); }

void NetnsPair::remove() noexcept {
  try {
    if (!a_.netns.empty()) removeNamespace(ip_, a_.netns);
    if (!b_.netns.empty()) removeNamespace(ip_, b_.netns);
  } catch (...) {
    // The watcher below still removes them.
  }
  {
    std::lock_guard lock(g_names_mutex);
    g_live_names.erase(a_.netns);
    g_live_names.erase(b_.netns);
  }
  if (watcher_pipe_ >= 0) {
    ::close(watcher_pipe_);
    watcher_pipe_ = -1;
  }
}

std::string NetnsPair::runIp(const std::vector<std::string>& args) const {
  const IpRun run = runProgram(ip_, args);
  if (!run.ok) throw std::runtime_error("`ip " + joined(args) + "` failed: " + run.err + run.out);
  return run.out;
}

NetnsPair::Result NetnsPair::runIn(const End& end, const fs::path& program, const std::vector<std::string>& args,
                                   const std::vector<std::pair<std::string, std::optional<std::string>>>& env,
                                   std::chrono::milliseconds timeout) const {
  auto child = start(end, program, args, env);
  const auto exit = child->wait(timeout);
  if (!exit) {
    throw std::runtime_error(program.filename().string() + " did not end within its time in " + end.netns +
                             "; it printed: " + child->out() + child->err());
  }
  return {*exit, child->out(), child->err()};
}

std::unique_ptr<Subprocess> NetnsPair::start(
    const End& end, const fs::path& program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& env) const {
  if (!program.is_absolute()) throw std::invalid_argument("run programs by absolute path: " + program.string());
  std::vector<std::string> all = {"netns", "exec", end.netns, program.string()};
  all.insert(all.end(), args.begin(), args.end());
  auto child = std::make_unique<Subprocess>(ip_, all, env);
  // `ip netns exec` joins the namespace a moment after it starts. Until it
  // has, the rig's clean-up (which kills what `ip netns pids` lists) would
  // miss it, and a removed namespace would make it fail instead of dying.
  // The kernel tells no one when a process changes namespace: look.
  struct stat target {};
  if (::stat(("/run/netns/" + end.netns).c_str(), &target) != 0) return child;
  const std::string own = "/proc/" + std::to_string(child->pid()) + "/ns/net";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (struct stat now {}; ::stat(own.c_str(), &now) == 0;) {  // fails once it has ended
    if (now.st_ino == target.st_ino && now.st_dev == target.st_dev) return child;
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("a program did not enter namespace " + end.netns + " within 60 s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return child;
}

void NetnsPair::setLink(bool up) const {
  runIp({"-n", a_.netns, "link", "set", a_.iface, up ? "up" : "down"});
  waitForLink(up);
}

void NetnsPair::waitForLink(bool up) const {
  // The operational state `ip -br` prints second: "UP" once the end is
  // running; B's end turns "LOWERLAYERDOWN" when A's is taken down.
  const auto state = [&](const End& end) {
    std::istringstream in(runIp({"-n", end.netns, "-br", "link", "show", "dev", end.iface}));
    std::string name, operstate;
    in >> name >> operstate;
    return operstate;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const std::string sa = state(a_);
    const std::string sb = state(b_);
    if (up ? (sa == "UP" && sb == "UP") : (sa != "UP" && sb != "UP")) return;
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the link between " + a_.netns + " and " + b_.netns + " is not " +
                               (up ? "up" : "down") + " after 60 s: " + sa + ", " + sb);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<std::string> NetnsPair::interfaces(const End& end) const {
  std::vector<std::string> names;
  std::istringstream in(runIp({"-n", end.netns, "-br", "link", "show"}));
  for (std::string line; std::getline(in, line);) {
    std::string name = line.substr(0, line.find(' '));
    if (const auto at = name.find('@'); at != std::string::npos) name.resize(at);
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

std::vector<std::pair<std::string, std::optional<std::string>>> kitDdsEnvironment(const fs::path& config) {
  return {{"CYCLONEDDS_URI", std::nullopt},
          {"TAVIX_DDS_INTERFACES", std::nullopt},
          {"TAVIX_CYCLONEDDS_CONFIG", config.string()}};
}

void NetnsTest::SetUp() {
  std::string why;
  ASSERT_NO_THROW(net_ = NetnsPair::create(&why));
  if (!net_) GTEST_SKIP() << "no network namespaces here: " << why;
}

void NetnsTest::TearDown() { net_.reset(); }

}  // namespace tavixsdk::test
