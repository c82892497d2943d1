/*
 * Builds the list of usable network interfaces by joining two platform tables on interface name,
 * and answers smaller questions from that list, from plain text or from a short-lived socket. By
 * default the tables come from systemAddresses and systemStats, which report a failed system call
 * by throwing through throwOs. A failing statistics query is turned into a warning and absent
 * data, while a failing address query reaches the caller, except in is_lan_connected, which
 * answers false. select_net_info works only on the list it is handed, normally the one from
 * get_net_infos, so its matching relies on the MAC form produced there.
 */
#include "tavixsdk/relayon/ip_tool.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "tavixsdk/utils/console.h"
#include "tavixsdk/utils/fd.h"

namespace tavixsdk::relayon {

namespace {

constexpr std::string_view kNoMac = "000000000000";

// Python's OSError text without a file name: "[Errno 16] Device or resource busy".
[[noreturn]] void throwOs(int error) {
  throw std::system_error(error, std::generic_category(),
                          fmt::format("[Errno {}] {}", error, std::strerror(error)));
}

// Drops separators and lowers case, so "02:AB-3C" becomes "02ab3c". Nothing checks that the rest
// is hexadecimal.
std::string normaliseMac(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == ':' || c == '-') continue;
    // The cast to unsigned char matters because std::tolower is undefined for negative char
    // values.
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

InterfaceAddressTable systemAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) throwOs(errno);
  // Frees the list on every way out, exceptions included. The table holds copies of the strings,
  // so nothing points into the list afterwards.
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
  InterfaceAddressTable table;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs may list an interface without an address; reading its family below would then
    // dereference null.
    if (entry->ifa_name == nullptr || entry->ifa_addr == nullptr) continue;
    InterfaceAddress address;
    switch (entry->ifa_addr->sa_family) {
      case AF_PACKET: {
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        address.family = InterfaceAddress::Family::Link;
        // Bounded both by the reported length and by the eight bytes sll_addr holds. A zero length
        // leaves the text empty, which get_net_infos later treats as having no MAC.
        for (int i = 0; i < link->sll_halen && i < 8; ++i) {
          if (i > 0) address.address += ':';
          address.address += fmt::format("{:02x}", link->sll_addr[i]);
        }
        break;
      }
      case AF_INET: {
        char text[INET_ADDRSTRLEN] = "";
        const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        // This continue belongs to the for loop, not the switch: an address that cannot be
        // converted adds neither an address nor a row.
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
        address.family = InterfaceAddress::Family::IPv4;
        address.address = text;
        break;
      }
      default:
        // IPv6 lands here. The text stays empty, but the entry still gives the interface its row
        // and its place in the order.
        address.family = InterfaceAddress::Family::Other;
        break;
    }
    const std::string_view name(entry->ifa_name);
    // getifaddrs gives one entry per address, so a name recurs: lo, eth0, lo, eth0 must end as two
    // rows. The linear search keeps first-seen order, which a sorted map would lose.
    auto it = std::find_if(table.begin(), table.end(), [&](const auto& row) { return row.first == name; });
    if (it == table.end()) {
      table.emplace_back(std::string(name), std::vector<InterfaceAddress>{});
      // Taken again because emplace_back may reallocate and invalidate the earlier iterator.
      it = std::prev(table.end());
    }
    it->second.push_back(std::move(address));
  }
  return table;
}

InterfaceStatsTable systemStats() {
  const std::unique_ptr<struct if_nameindex, decltype(&::if_freenameindex)> names(::if_nameindex(),
                                                                          &::if_freenameindex);
  if (!names) throwOs(errno);
  // A datagram socket is only a handle for the ioctl: nothing is sent.
  utils::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) throwOs(errno);
  InterfaceStatsTable table;
  // The array ends with an entry whose index is 0, not with a null pointer.
  for (const struct if_nameindex* entry = names.get(); entry->if_index != 0; ++entry) {
    ifreq request{};
    // The request is zeroed and at most IFNAMSIZ - 1 characters are copied, so the name stays
    // NUL-terminated.
    std::strncpy(request.ifr_name, entry->if_name, IFNAMSIZ - 1);
    if (::ioctl(socket.get(), SIOCGIFFLAGS, &request) != 0) throwOs(errno);
    const auto flags = static_cast<unsigned>(request.ifr_flags);
    table[entry->if_name] = InterfaceStats{(flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0};
  }
  return table;
}

std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> splitDots(std::string_view text) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto dot = text.find('.');
    // Without a dot, substr takes the whole remainder, so the last field is stored before
    // returning. "10..1" gives "10", "" and "1"; an empty text gives one empty field. The fields
    // are views into the caller's text and must not outlive it.
    fields.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return fields;
    text.remove_prefix(dot + 1);
  }
}

}  // namespace

const NetPlatform& NetPlatform::system() {
  static const NetPlatform platform{systemAddresses, systemStats};
  return platform;
}

NetInfo loopbackNetInfo() { return {"lo", "127.0.0.1", std::string(kNoMac)}; }

InterfaceStatsTable safe_net_if_stats(const NetPlatform& platform) {
  try {
    return platform.stats();
  } catch (const std::exception& e) {
    utils::printLine(std::string("[WARN] net_if_stats() failed: ") + e.what());
    // With an empty table, get_iface_stat misses for each interface and queries the platform again
    // each time, so one failure here does not by itself empty the list.
    return {};
  }
}

std::optional<InterfaceStats> get_iface_stat(const InterfaceStatsTable& isopen,
                                             const std::string& iface,
                                             const NetPlatform& platform) {
  if (const auto it = isopen.find(iface); it != isopen.end()) return it->second;
  try {
    const InterfaceStatsTable fresh = platform.stats();
    if (const auto it = fresh.find(iface); it != fresh.end()) return it->second;
    return std::nullopt;
  } catch (const std::exception& e) {
    utils::printLine("[WARN] skip iface " + iface + " due to stat error: " + e.what());
    return std::nullopt;
  }
}

std::vector<NetInfo> get_net_infos(const NetPlatform& platform) {
  std::vector<NetInfo> infos;
  const InterfaceStatsTable stats = safe_net_if_stats(platform);
  // Read after the statistics, so an interface that appeared in between is missing from `stats`;
  // get_iface_stat then finds it with a fresh query.
  const InterfaceAddressTable addresses = platform.addresses();
  for (const auto& [name, list] : addresses) {
    const auto stat = get_iface_stat(stats, name, platform);
    if (!stat || !stat->isup) continue;
    if (name == "lo" || name.find("docker") != std::string::npos ||
        name.find("vEthernet") != std::string::npos) {
      continue;
    }
    std::string mac;
    std::string ip;
    bool lan = false;
    for (const auto& address : list) {
      if (address.family == InterfaceAddress::Family::Link) {
        mac = normaliseMac(address.address);
      } else if (address.family == InterfaceAddress::Family::IPv4) {
        ip = address.address;
        if (!ip.starts_with("127.") && !ip.starts_with("169.254.")) lan = true;
      }
    }
    if (!mac.empty() && mac != kNoMac && lan) infos.push_back({name, ip, mac});
  }
  // Added last, so the front entry is loopback only when no other interface qualified, and the
  // result is never empty.
  infos.push_back(loopbackNetInfo());
  return infos;
}

NetInfo select_net_info(const std::vector<NetInfo>& net_infos,
                        const std::optional<std::string>& signature,
                        const std::optional<std::string>& env_param) {
  // A signature that is present wins even when it is empty; the environment is read only when it
  // is absent.
  std::optional<std::string> wanted = signature;
  if (!wanted) {
    if (!env_param) {
      throw std::invalid_argument("select_net_info needs a signature or the name of an environment variable");
    }
    // An unset variable leaves `wanted` absent, which skips the search and falls through to the
    // first entry.
    if (const char* value = std::getenv(env_param->c_str())) wanted = value;
  }
  if (wanted) {
    const std::string_view needle = trim(*wanted);
    for (const auto& info : net_infos) {
      // An empty needle is found in any text and so picks the first entry. To match a MAC from
      // get_net_infos, the signature must be lower case without separators, such as "02005e".
      if ((info.iface + info.ip + info.mac).find(needle) != std::string::npos) return info;
    }
  }
  if (net_infos.empty()) throw std::out_of_range("list index out of range");
  return net_infos.front();
}

bool is_lan_connected(const NetPlatform& platform) {
  try {
    const auto infos = get_net_infos(platform);
    // The loopback entry is always present, so a list holding nothing else means that no interface
    // qualified.
    return !(infos.size() == 1 && infos.front().iface == "lo");
  } catch (const std::exception&) {
    return false;
  }
}

std::string get_mac_address(const std::string& iface, const NetPlatform& platform) {
  const InterfaceAddressTable table = platform.addresses();
  for (const auto& [name, list] : table) {
    if (name != iface) continue;
    for (const auto& address : list) {
      if (address.family == InterfaceAddress::Family::Link) return normaliseMac(address.address);
    }
    // systemAddresses gives each name a single row, so searching further would find nothing more.
    break;
  }
  return std::string(kNoMac);
}

int get_free_port() {
  utils::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) throwOs(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 asks the kernel to choose a port, and getsockname below reads back which one it took.
  address.sin_port = 0;
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throwOs(errno);
  }
  socklen_t length = sizeof address;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throwOs(errno);
  }
  return ntohs(address.sin_port);
}

bool is_same_subnet(const std::string& ip1, const std::string& ip2) {
  auto first = splitDots(ip1);
  auto second = splitDots(ip2);
  if (first.size() > 3) first.resize(3);
  if (second.size() > 3) second.resize(3);
  return first == second;
}

}  // namespace tavixsdk::relayon
