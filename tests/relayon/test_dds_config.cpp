/*
 * Checks how the DDS set-up picks network interfaces, writes the CycloneDDS document and publishes
 * its path. The in-process cases pass FakeDds's functions to the set-up; its fields script the
 * input and failures, and afterwards hold the path and the call counts. Other cases look at the
 * loopback document, the per-user directory and the domain lock on the real file system. The last
 * ones start a child program, because there the real environment variable is set and DDS really
 * starts. Control runs from mode to enumeration, write, variable and participant check, and the
 * failure cases pin that order.
 */
#include "tavixsdk/relayon/dds_config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavixsdk/relayon/detail/dds_config.h"
#include "tavixsdk/utils/fileio.h"
#include "tests/support/dds.h"
#include "tests/support/support.h"
#include "tavix_paths.h"

namespace tavixsdk::relayon {
namespace {

namespace fs = std::filesystem;
using test::StdoutCapture;
using test::TempDir;

// The document's fixed lines, written out here independently of the code.
const std::string kHead =
    "<?xml version=\"1.0\"?>\n"
    "<CycloneDDS>\n"
    "<Domain>\n"
    "    <General>\n"
    "    <Interfaces>\n";
// The body ends without a newline, so these first four spaces finish the last interface line; with
// an empty body they form a line of their own.
const std::string kTail =
    "    \n"
    "    </Interfaces>\n"
    "    </General>\n"
    "</Domain>\n"
    "</CycloneDDS>\n";

// Puts the loopback entry after the given names, so the set-up has to leave it out itself; an
// empty list still yields one entry.
std::vector<NetInfo> withLoopback(std::vector<std::string> names) {
  std::vector<NetInfo> infos;
  int n = 0;
  for (auto& name : names) infos.push_back({name, "10.0.0." + std::to_string(++n), "aa00000000" + std::to_string(10 + n)});
  infos.push_back(loopbackNetInfo());
  return infos;
}

// Every seam replaced: the environment is a variable here, files go to a
// private directory, the participant check is scripted.
struct FakeDds {
  TempDir dir;
  std::vector<NetInfo> infos = withLoopback({"eth0", "wlan0"});
  std::string mode = "auto";
  // 0 lets the write through; any other value is thrown as an OSError before the disk is touched.
  int write_errno = 0;
  bool check_ok = true;
  int enumerations = 0;
  int checks = 0;
  // Plays the environment variable: no value means unset, which is different from an empty path.
  std::optional<std::string> uri;

  fs::path config() const { return dir.path() / "cyclonedds.xml"; }
  fs::path temp() const { return dir.path() / "tmp"; }

  // The functions capture this and read the fields when called, so a field changed later still
  // counts, and the FakeDds must outlive the seams.
  detail::DdsSetupSeams seams() {
    fs::create_directories(temp());
    return detail::DdsSetupSeams{
        [this] {
          ++enumerations;
          return infos;
        },
        [this] { return mode; },
        [this] { return config(); },
        [this](const fs::path& path, std::string_view text) {
          // Thrown ahead of the real write, so a failed case can also check that no document was
          // left behind.
          if (write_errno != 0) throw utils::OSError(write_errno, path);
          utils::writeFileAtomic(path, text);
        },
        [this] { return temp(); },
        [this](const std::string& value) { uri = value; },
        [this] { uri.reset(); },
        [this] {
          // Counted before the throw, so a rejected check still shows up as made.
          ++checks;
          if (!check_ok) throw std::runtime_error("dds_create_participant: Error");
        },
    };
  }
  // Builds the seams afresh, but counters, files and uri carry over from one run to the next on
  // the same object.
  void run(const std::vector<std::string>& nic_list = {}) {
    detail::setupMultiNetInterface(nic_list, seams());
  }
  std::string written() const { return utils::readFileBytes(config()); }
};

// Each row fixes the whole file, not just the names. Asking for wlan0 and eth9 writes wlan0 alone
// and prints {'eth9'}; when nothing asked for exists, as with ETH0, the list stays empty instead
// of falling back to every card.
TEST(DdsInterfaces, DocumentBytes) {
  const struct {
    const char* what;
    std::vector<std::string> available;
    std::vector<std::string> nic_list;
    std::string body;      // between head and tail
    std::string printed;
  } cases[] = {
      {"every usable interface", {"eth0", "wlan0"}, {},
       "        <NetworkInterface name=\"eth0\"/>\n        <NetworkInterface name=\"wlan0\"/>", ""},
      {"one", {"enp3s0"}, {}, "        <NetworkInterface name=\"enp3s0\"/>", ""},
      {"none usable", {}, {}, "", ""},
      {"names needing escapes, and beyond ASCII", {"a&\"<b>", "网口1"}, {},
       "        <NetworkInterface name=\"a&amp;&quot;&lt;b&gt;\"/>\n"
       "        <NetworkInterface name=\"网口1\"/>",
       ""},
      {"an empty request is no request", {"eth0"}, {}, "        <NetworkInterface name=\"eth0\"/>", ""},
      {"lo is never available", {"eth0"}, {"lo"}, "", "指定的网卡在可用网卡中不存在: {'lo'}\n"},
      {"one available, one not", {"eth0", "wlan0"}, {"wlan0", "eth9"},
       "        <NetworkInterface name=\"wlan0\"/>", "指定的网卡在可用网卡中不存在: {'eth9'}\n"},
      {"a name twice gives one line", {"eth0", "wlan0"}, {"eth0", "eth0"},
       "        <NetworkInterface name=\"eth0\"/>", ""},
      {"several missing, in the set literal's quoting", {"eth0"}, {"eth9", "it's", "eth9"}, "",
       "指定的网卡在可用网卡中不存在: {'eth9', \"it's\"}\n"},
      {"matching is exact", {"eth0"}, {"ETH0"}, "", "指定的网卡在可用网卡中不存在: {'ETH0'}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDds dds;
    dds.infos = withLoopback(c.available);
    StdoutCapture capture;
    dds.run(c.nic_list);
    EXPECT_EQ(capture.text(), c.printed);
    EXPECT_EQ(dds.written(), kHead + c.body + kTail);
    // An unset optional never equals a string, so this also fails when the variable was not set at
    // all.
    EXPECT_EQ(dds.uri, dds.config().string());
    EXPECT_EQ(dds.checks, 1);
    EXPECT_EQ(dds.enumerations, 1);
  }
}

// The document builder writes the names it is given, lo included; dropping lo is the work of the
// set-up above it.
TEST(DdsInterfaces, DocumentOfNames) {
  EXPECT_EQ(ddsInterfaceDocument({}), kHead + kTail);
  EXPECT_EQ(ddsInterfaceDocument({"lo"}), kHead + "        <NetworkInterface name=\"lo\"/>" + kTail);
}

// Only these two errors are tried as "not permitted here"; ENOENT, in the next test, has to reach
// the caller instead.
TEST(DdsInterfaces, PermissionFallsBackToAPrivateTemporaryFile) {
  for (const int error : {EACCES, EPERM}) {
    FakeDds dds;
    dds.write_errno = error;
    StdoutCapture capture;
    dds.run();
    EXPECT_EQ(capture.text(), "");
    // Has to stop the case when unset, since the next line dereferences it.
    ASSERT_TRUE(dds.uri);
    const fs::path file = *dds.uri;
    EXPECT_EQ(file.parent_path(), dds.temp());
    EXPECT_TRUE(file.filename().string().starts_with("tavix-cyclonedds-"));
    EXPECT_EQ(file.extension(), ".xml");
    EXPECT_EQ(utils::readFileBytes(file),
              kHead + "        <NetworkInterface name=\"eth0\"/>\n        <NetworkInterface name=\"wlan0\"/>" + kTail);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(dds.config()));
  }
  // Each fallback makes one more file.
  FakeDds dds;
  dds.write_errno = EACCES;
  dds.run();
  dds.run();
  // The iterator skips "." and "..", so the distance is the number of files; a reused name would
  // give 1.
  EXPECT_EQ(std::distance(fs::directory_iterator(dds.temp()), fs::directory_iterator()), 2);
}

// Three failures at three stages: the write, the enumeration, and the mode before either. The
// variable is seeded with "previous" in the first two to tell "left alone" from "removed".
TEST(DdsInterfaces, OtherFailuresReachTheCallerAndChangeNothing) {
  {
    FakeDds dds;
    dds.uri = "previous";
    dds.write_errno = ENOENT;
    EXPECT_THROW(dds.run(), utils::OSError);
    EXPECT_EQ(dds.uri, "previous");
    EXPECT_EQ(dds.checks, 0);
  }
  {
    FakeDds dds;
    dds.uri = "previous";
    auto seams = dds.seams();
    // Replaces one function in a local copy and leaves the others on the FakeDds, so the exception
    // comes from the enumeration alone.
    seams.net_infos = []() -> std::vector<NetInfo> { throw std::runtime_error("no table"); };
    EXPECT_THROW_MSG(detail::setupMultiNetInterface({}, seams), std::runtime_error, "no table");
    EXPECT_EQ(dds.uri, "previous");
    EXPECT_FALSE(fs::exists(dds.config()));
  }
  {
    FakeDds dds;
    dds.mode = "eth0";
    EXPECT_THROW_MSG(dds.run(), std::invalid_argument,
                     "Unknown dds_interfaces setting 'eth0': use auto or loopback");
    EXPECT_FALSE(fs::exists(dds.config()));
    // Zero shows that the mode is judged before the cards are listed.
    EXPECT_EQ(dds.enumerations, 0);
  }
}

// In auto mode a refused document is not an error for the caller: DDS is left without the
// variable, and the warning names the file that was refused.
TEST(DdsInterfaces, ARejectedConfigurationRemovesTheVariableAndWarns) {
  FakeDds dds;
  dds.check_ok = false;
  StdoutCapture capture;
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(dds.run());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(capture.text(), "");
  EXPECT_FALSE(dds.uri);
  EXPECT_TRUE(fs::exists(dds.config()));  // the document stays on disk
  EXPECT_NE(err.find("[WARNING] [relayon.dds] DDS cannot start with the interface configuration " +
                     dds.config().string()),
            std::string::npos)
      << err;
}

TEST(DdsInterfaces, LoopbackOverride) {
  FakeDds dds;
  dds.mode = "loopback";
  StdoutCapture capture;
  dds.run({"eth9"});  // not consulted
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(dds.enumerations, 0);
  EXPECT_EQ(dds.written(), loopbackDdsDocument());
  EXPECT_EQ(dds.uri, dds.config().string());

  // A rejected loopback document is an error, and the variable keeps naming
  // it: nothing may fall back to a real card.
  dds.check_ok = false;
  // The same refusal that only warns in auto mode throws here; uri is still set from the first run
  // and must stay so.
  EXPECT_THROW(dds.run(), std::runtime_error);
  EXPECT_EQ(dds.uri, dds.config().string());
}

TEST(DdsInterfaces, TestDomainIsHeldForTheProgramsLife) {
  // Another program opening the same lock must be refused while this one runs,
  // or two suites run at once would share a domain and see each other's hosts.
  const int domain = test::ddsTestDomain();
  EXPECT_EQ(test::ddsTestDomain(), domain);
  ASSERT_GE(domain, 1);
  ASSERT_LE(domain, 230);
  const fs::path lock = test::ddsTestDomainLock(domain);
  // flock belongs to the open file description, and this open makes a new one, so the lock
  // conflicts even though the same process holds it.
  const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << lock;
  // LOCK_NB makes the call return at once; without it the test would wait for a lock held until
  // the program ends.
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ::close(fd);
}

TEST(DdsInterfaces, LoopbackDocument) {
  const std::string doc = loopbackDdsDocument();
  for (const char* piece : {"<NetworkInterface name=\"lo\"/>", "<AllowMulticast>false</AllowMulticast>",
                            "<Peer address=\"127.0.0.1\"/>", "<ParticipantIndex>auto</ParticipantIndex>",
                            "<MaxAutoParticipantIndex>20</MaxAutoParticipantIndex>",
                            "<SocketReceiveBufferSize max=\"4MB\"/>", "<Domain id=\"any\">"}) {
    EXPECT_NE(doc.find(piece), std::string::npos) << piece;
  }
  // The fixture of this very test program uses it.
  EXPECT_TRUE(test::loopbackDdsActive());
  EXPECT_EQ(utils::readFileBytes(test::loopbackDdsConfig()), doc);
}

// Walks the lookup order from the fallbacks up: XDG_RUNTIME_DIR, then XDG_CACHE_HOME, then HOME
// with .cache, and last the explicit variable, which is returned as it stands.
TEST(DdsInterfaces, PerUserConfigurationDirectory) {
  TempDir dir;
  // Cleared first, as a value from the caller's environment would win over every directory tried
  // below.
  test::EnvGuard configured("TAVIX_CYCLONEDDS_CONFIG", std::nullopt);
  {
    test::EnvGuard runtime("XDG_RUNTIME_DIR", dir.path().string());
    EXPECT_EQ(CYCLONEDDS_CONFIG(), dir.path() / "tavixsdk" / "cyclonedds.xml");
    struct stat info {};
    ASSERT_EQ(::stat((dir.path() / "tavixsdk").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // Opened up by someone: made private again.
    ::chmod((dir.path() / "tavixsdk").c_str(), 0755);
    // Called for its side effect: it resets the mode of a directory that already exists.
    CYCLONEDDS_CONFIG();
    ASSERT_EQ(::stat((dir.path() / "tavixsdk").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }
  {
    test::EnvGuard runtime("XDG_RUNTIME_DIR", "relative/dir");  // not absolute: ignored
    test::EnvGuard cache("XDG_CACHE_HOME", (dir.path() / "cache").string());
    EXPECT_EQ(CYCLONEDDS_CONFIG(), dir.path() / "cache" / "tavixsdk" / "cyclonedds.xml");
  }
  {
    test::EnvGuard runtime("XDG_RUNTIME_DIR", std::nullopt);
    test::EnvGuard cache("XDG_CACHE_HOME", std::nullopt);
    test::EnvGuard home("HOME", (dir.path() / "home").string());
    EXPECT_EQ(CYCLONEDDS_CONFIG(), dir.path() / "home" / ".cache" / "tavixsdk" / "cyclonedds.xml");
  }
  {
    // Someone else's directory, or a link in its place, is never used.
    TempDir other;
    test::EnvGuard runtime("XDG_RUNTIME_DIR", other.path().string());
    fs::create_directory_symlink(dir.path(), other.path() / "tavixsdk");
    EXPECT_THROW(CYCLONEDDS_CONFIG(), std::runtime_error);
    // Giving a directory to another user needs root, so this half runs only then.
    if (::geteuid() == 0) {
      // Removes the link itself, not the directory it points to.
      fs::remove(other.path() / "tavixsdk");
      fs::create_directory(other.path() / "tavixsdk");
      ASSERT_EQ(::chown((other.path() / "tavixsdk").c_str(), 65534, 65534), 0);
      EXPECT_THROW(CYCLONEDDS_CONFIG(), std::runtime_error);
    }
  }
  test::EnvGuard set("TAVIX_CYCLONEDDS_CONFIG", "/some/where.xml");
  EXPECT_EQ(CYCLONEDDS_CONFIG(), fs::path("/some/where.xml"));
}

}  // namespace
}  // namespace tavixsdk::relayon

namespace tavixsdk::relayon {
namespace {

// The set-up for real, in a process of its own (it sets the environment
// and starts DDS): only the interface names are scripted, and they are
// "lo" or a name no machine has, so DDS never touches a real card.
class DdsSetupProcess : public test::DdsTest {
 protected:
  TempDir dir;
  std::string config() const { return (dir.path() / "dds.xml").string(); }
};

// The exit code is 0 in the refused case too: refusal shows as an unset URI and a warning on
// stderr, not as a failed program.
TEST_F(DdsSetupProcess, AcceptedRejectedAndLoopback) {
  const struct {
    const char* what;
    std::vector<std::string> args;
    const char* mode;
    std::string document;
    bool accepted;
  } cases[] = {
      {"lo is accepted", {"lo"}, "auto", kHead + "        <NetworkInterface name=\"lo\"/>" + kTail, true},
      {"a missing card is refused", {"tavixnosuch0"}, "auto",
       kHead + "        <NetworkInterface name=\"tavixnosuch0\"/>" + kTail, false},
      {"the public call honours the loopback override", {"--public"}, "loopback", loopbackDdsDocument(),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, a document left by the previous row could pass for one the child wrote.
    std::filesystem::remove(config());
    test::Subprocess child(TAVIX_DDS_CHILD, c.args,
                           {{"TAVIX_DDS_INTERFACES", c.mode}, {"TAVIX_CYCLONEDDS_CONFIG", config()}});
    const auto exit = child.wait();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0) << child.out() << child.err();
    EXPECT_EQ(child.out(), c.accepted ? "URI=" + config() + "\n" : "URI unset\n");
    EXPECT_EQ(utils::readFileBytes(config()), c.document);  // on disk in either case
    // Compares two booleans, so the warning must appear when the row is refused and must be absent
    // when it is accepted.
    EXPECT_EQ(child.err().find("[WARNING] [relayon.dds]") != std::string::npos, !c.accepted) << child.err();
  }
}

// With no explicit path, the real public call must create the directory, write there and publish
// that same path.
TEST_F(DdsSetupProcess, DefaultPathIsPerUser) {
  test::Subprocess child(TAVIX_DDS_CHILD, {"--public"},
                         {{"TAVIX_DDS_INTERFACES", "loopback"},
                          {"TAVIX_CYCLONEDDS_CONFIG", std::nullopt},
                          {"XDG_RUNTIME_DIR", dir.path().string()}});
  const auto exit = child.wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0) << child.out() << child.err();
  const auto expected = dir.path() / "tavixsdk" / "cyclonedds.xml";
  EXPECT_EQ(child.out(), "URI=" + expected.string() + "\n");
  EXPECT_EQ(utils::readFileBytes(expected), loopbackDdsDocument());
}

}  // namespace
}  // namespace tavixsdk::relayon
