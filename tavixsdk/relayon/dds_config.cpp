/*
 * Builds the XML document that tells Cyclone DDS which network interfaces to use, stores it in a
 * file and makes CYCLONEDDS_URI name that file. Data runs one way: the mode setting and the
 * interface list become a document, the document becomes a file, and the file's path goes into the
 * environment before a trial participant is created. The set-up reaches the system through a table
 * of replaceable functions, apart from the private temporary file, which it writes directly. The
 * helpers above it resolve settings and pick a per-user directory for the default path.
 */
#include "tavixsdk/relayon/dds_config.h"

#include <dds/dds.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "tavixsdk/relayon/detail/dds_config.h"
#include "tavixsdk/settings.h"
#include "tavixsdk/utils/console.h"
#include "tavixsdk/utils/fd.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/log.h"
#include "tavixsdk/utils/pyrepr.h"

namespace tavixsdk::relayon {

namespace fs = std::filesystem;

namespace {

// Built on the first call, so it does not depend on the initialisation order of other statics.
const utils::Logger& logger() {
  static const utils::Logger log("relayon.dds");
  return log;
}

// A kit setting, or `fallback` when neither the settings file nor the
// environment has it.
std::string settingOr(std::string_view key, std::string fallback) {
  try {
    // Only out_of_range counts as "not set"; any other exception passes through to the caller.
    return kitSetting(key);
  } catch (const std::out_of_range&) {
    return fallback;
  }
}

// Works in one pass over the input, so the ampersand of an entity just added is not escaped again.
std::string escapeXmlAttribute(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Unset and empty variables both come back as an empty string; the callers treat them alike.
std::string envOr(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

// HOME wins when it is not empty; otherwise the password entry of the effective user decides. An
// entry too long for the buffer makes getpwuid_r fail and ends in the exception.
fs::path homeDirectory() {
  if (const std::string home = envOr("HOME"); !home.empty()) return home;
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  throw std::runtime_error("No home directory for the DDS configuration file; set TAVIX_CYCLONEDDS_CONFIG");
}

// The kit's per-user directory: private (0700) and ours, or an error. A
// directory that someone else made in our place is never written into.
fs::path perUserDirectory() {
  fs::path base;
  // An empty path is not absolute, so an unset variable and a relative value both fall through to
  // the next choice.
  if (const fs::path runtime = envOr("XDG_RUNTIME_DIR"); runtime.is_absolute()) {
    base = runtime;
  } else if (const fs::path cache = envOr("XDG_CACHE_HOME"); cache.is_absolute()) {
    base = cache;
  } else {
    base = homeDirectory() / ".cache";
  }
  // The error is not examined here: if the base is unusable, the mkdir below fails and reports it.
  std::error_code ec;
  fs::create_directories(base, ec);
  const fs::path dir = base / "tavixsdk";
  // EEXIST is no failure, since a directory from an earlier run is expected; the checks below
  // decide whether it may be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw utils::OSError(errno, dir);
  struct stat info {};
  // lstat rather than stat: a symbolic link is seen as itself and fails the directory test instead
  // of being followed.
  if (::lstat(dir.c_str(), &info) != 0) throw utils::OSError(errno, dir);
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    throw std::runtime_error(fmt::format(
        "{} is not a directory of this user; set TAVIX_CYCLONEDDS_CONFIG", dir.string()));
  }
  // Tightens an existing directory: 0755 & 077 is 055, not zero, so it is set to 0700.
  if ((info.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) throw utils::OSError(errno, dir);
  return dir;
}

// A new private file (0600, unguessable name) holding `text`.
fs::path writePrivateTemp(const fs::path& dir, std::string_view text) {
  // mkstemps replaces the six X characters in place, so the string must be writable; 4 is the
  // length of the ".xml" suffix it leaves alone.
  std::string pattern = (dir / "tavix-cyclonedds-XXXXXX.xml").string();
  utils::UniqueFd fd(::mkstemps(pattern.data(), 4));
  if (fd.get() < 0) throw utils::OSError(errno, dir);
  const fs::path path = pattern;
  // Takes the error as an argument because the clean-up calls may change errno. It always throws,
  // so no caller continues after it.
  const auto fail = [&](int error) {
    fd.reset();
    ::unlink(path.c_str());
    throw utils::OSError(error, path);
  };
  while (!text.empty()) {
    const ssize_t put = ::write(fd.get(), text.data(), text.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    // A write may take only part of the text: if 4 of 10 bytes went out, the next round offers the
    // remaining 6.
    text.remove_prefix(static_cast<std::size_t>(put));
  }
  // Some file systems report a failed write only on close.
  if (fd.close() != 0) fail(errno);
  return path;
}

}  // namespace

fs::path CYCLONEDDS_CONFIG() {
  if (std::string configured = settingOr("cyclonedds_config", ""); !configured.empty()) {
    return configured;
  }
  // Reached only without a configured path, so a configured one creates no directory.
  return perUserDirectory() / "cyclonedds.xml";
}

std::string ddsInterfaceDocument(const std::vector<std::string>& names) {
  std::string doc =
      "<?xml version=\"1.0\"?>\n<CycloneDDS>\n<Domain>\n    <General>\n    <Interfaces>\n";
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The break goes before each entry but the first, leaving the last line open for the tail.
    if (i > 0) doc += "\n";
    doc += "        <NetworkInterface name=\"" + escapeXmlAttribute(names[i]) + "\"/>";
  }
  // The tail's first line ends the last interface line (or stands alone as
  // four spaces when there is none).
  doc += "    \n    </Interfaces>\n    </General>\n</Domain>\n</CycloneDDS>\n";
  return doc;
}

// With multicast off, participants cannot announce themselves to a group, so the peer entry gives
// discovery an address to try.
std::string loopbackDdsDocument() {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<CycloneDDS>
  <Domain id="any">
    <General>
      <Interfaces>
        <NetworkInterface name="lo"/>
      </Interfaces>
      <AllowMulticast>false</AllowMulticast>
    </General>
    <Discovery>
      <ParticipantIndex>auto</ParticipantIndex>
      <MaxAutoParticipantIndex>20</MaxAutoParticipantIndex>
      <Peers>
        <Peer address="127.0.0.1"/>
      </Peers>
    </Discovery>
    <Internal>
      <SocketReceiveBufferSize max="4MB"/>
    </Internal>
  </Domain>
</CycloneDDS>
)";
}

void setup_multi_net_interface(const std::vector<std::string>& nic_list) {
  detail::setupMultiNetInterface(nic_list, detail::DdsSetupSeams::system());
}

namespace detail {

// Cyclone DDS reads CYCLONEDDS_URI when it creates a domain implicitly, so this tests the document
// only after the variable is set.
void checkDdsParticipant() {
  const dds_entity_t participant = dds_create_participant(DDS_DOMAIN_DEFAULT, nullptr, nullptr);
  if (participant < 0) {
    throw std::runtime_error(std::string("dds_create_participant: ") + dds_strretcode(participant));
  }
  dds_delete(participant);
}

DdsSetupSeams DdsSetupSeams::system() {
  // Filled by position, so the order must match the struct's fields; unset_uri and
  // check_participant share a type, and swapping them would still compile.
  return DdsSetupSeams{
      [] { return get_net_infos(); },
      [] { return settingOr("dds_interfaces", "auto"); },
      [] { return CYCLONEDDS_CONFIG(); },
      [](const fs::path& path, std::string_view text) { utils::writeFileAtomic(path, text); },
      [] { return fs::temp_directory_path(); },
      [](const std::string& value) { ::setenv("CYCLONEDDS_URI", value.c_str(), 1); },
      [] { ::unsetenv("CYCLONEDDS_URI"); },
      checkDdsParticipant,
  };
}

// The comparison is exact: "Loopback" throws.
bool isLoopbackMode(const std::string& mode) {
  if (mode == "loopback") return true;
  if (mode == "auto" || mode.empty()) return false;
  throw std::invalid_argument(
      "Unknown dds_interfaces setting " + utils::strRepr(mode) + ": use auto or loopback");
}

bool loopbackOverride() { return isLoopbackMode(settingOr("dds_interfaces", "auto")); }

void setupMultiNetInterface(const std::vector<std::string>& nic_list, const DdsSetupSeams& seams) {
  // An unknown mode throws here, before any file or the environment is touched.
  const bool loopback = isLoopbackMode(seams.mode());
  const fs::path config = seams.config_path();

  std::string doc;
  if (loopback) {
    doc = loopbackDdsDocument();
  } else {
    std::vector<NetInfo> infos = seams.net_infos();
    if (!infos.empty()) infos.pop_back();  // the loopback entry that always ends the list
    std::vector<std::string> names;
    for (const auto& info : infos) {
      // Keeps the first occurrence, so an interface listed several times is named once.
      if (std::find(names.begin(), names.end(), info.iface) == names.end()) names.push_back(info.iface);
    }
    if (!nic_list.empty()) {
      // Filtering keeps the order of names, not of nic_list: eth0, wlan0, eth1 with a request for
      // eth1, eth9, eth9, eth0 leaves eth0, eth1 and reports eth9 once.
      std::erase_if(names, [&](const std::string& name) {
        return std::find(nic_list.begin(), nic_list.end(), name) == nic_list.end();
      });
      std::vector<std::string> missing;
      for (const auto& wanted : nic_list) {
        if (std::find(names.begin(), names.end(), wanted) == names.end() &&
            std::find(missing.begin(), missing.end(), wanted) == missing.end()) {
          missing.push_back(wanted);
        }
      }
      if (!missing.empty()) {
        std::string line = "指定的网卡在可用网卡中不存在: {";
        for (std::size_t i = 0; i < missing.size(); ++i) {
          if (i > 0) line += ", ";
          line += utils::strRepr(missing[i]);
        }
        utils::printLine(line + "}");
      }
    }
    doc = ddsInterfaceDocument(names);
  }

  std::string uri;
  try {
    seams.write_file(config, doc);
    uri = config.string();
  } catch (const utils::OSError& e) {
    const int error = e.code().value();
    // Only a permission error leads to the temporary file; others leave before set_uri.
    if (error != EACCES && error != EPERM) throw;
    uri = writePrivateTemp(seams.temp_dir(), doc).string();
  }
  // Must follow the finished write and precede the check, which receives no path and finds the
  // document through the environment.
  seams.set_uri(uri);

  try {
    seams.check_participant();
  } catch (const std::exception& e) {
    if (loopback) {
      throw std::runtime_error(
          fmt::format("DDS rejected the loopback configuration {}: {}", uri, e.what()));
    }
    seams.unset_uri();
    // The call returns normally after this, so the warning carries the path and the reason.
    logger().warning(
        "DDS cannot start with the interface configuration {} ({}); CYCLONEDDS_URI removed, DDS "
        "falls back to its own defaults",
        uri, e.what());
  }
}

}  // namespace detail

}  // namespace tavixsdk::relayon
