#pragma once

// The pub/sub framework's questions about the host's network interfaces:
// which are usable on the LAN, which one to use, whether the host is on a
// LAN, an interface's MAC address, a free TCP port, and whether two IPv4
// addresses share a /24. Nothing is cached: every call asks the platform.
//
// The platform's two tables (addresses per interface, interface statistics)
// come through `NetPlatform`, so callers and tests can hand in tables of
// their own; the default reads this machine.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavixsdk/export.h"

namespace tavixsdk::relayon {

/// One usable interface: name, IPv4 address (dotted), MAC (lower-case hex
/// digits, no separators).
struct NetInfo {
  std::string iface;
  std::string ip;
  std::string mac;
  friend bool operator==(const NetInfo&, const NetInfo&) = default;
};

/// One address of an interface as the platform lists it. A link-layer
/// address is hex pairs separated by ":" or "-".
struct InterfaceAddress {
  enum class Family { Link, IPv4, Other };
  Family family = Family::Other;
  std::string address;
};

/// An interface's statistics record; only the up flag is read.
struct InterfaceStats {
  bool isup = false;
};

/// Interface name → addresses, names in the order the platform first lists
/// them, addresses in the platform's order.
using InterfaceAddressTable = std::vector<std::pair<std::string, std::vector<InterfaceAddress>>>;
/// Interface name → statistics; empty means none at all.
using InterfaceStatsTable = std::map<std::string, InterfaceStats>;

/// Where the tables come from. Each query may throw; its what() is the
/// text the warning lines show.
struct TAVIX_EXPORT NetPlatform {
  std::function<InterfaceAddressTable()> addresses;
  std::function<InterfaceStatsTable()> stats;

  /// This machine: getifaddrs for the addresses; every interface's
  /// SIOCGIFFLAGS for the statistics, up meaning IFF_UP and IFF_RUNNING
  /// (up with a carrier). The statistics query fails as a whole when one
  /// interface's fails.
  static const NetPlatform& system();
};

/// The loopback entry that ends every interface list.
TAVIX_EXPORT NetInfo loopbackNetInfo();

/// The usable interfaces in the platform's order: up, not "lo", no "docker"
/// or "vEthernet" in the name, a MAC other than all zeros and an IPv4
/// address outside 127.0.0.0/8 and 169.254.0.0/16 (the entry shows the
/// interface's last IPv4 address). Always ends with ("lo", "127.0.0.1",
/// "000000000000").
/// \throws whatever the address query throws.
TAVIX_EXPORT std::vector<NetInfo> get_net_infos(const NetPlatform& platform = NetPlatform::system());

/// The entry whose iface, ip and mac joined without separators contain the
/// trimmed `signature` (or, when it is absent, the value of the environment
/// variable `env_param`); otherwise the first entry.
/// \throws std::invalid_argument when both are absent; std::out_of_range
/// "list index out of range" when the list is empty and nothing matched.
TAVIX_EXPORT NetInfo select_net_info(const std::vector<NetInfo>& net_infos,
                                     const std::optional<std::string>& signature = std::nullopt,
                                     const std::optional<std::string>& env_param = std::nullopt);

/// Whether at least one interface qualifies; false also when the listing
/// fails.
TAVIX_EXPORT bool is_lan_connected(const NetPlatform& platform = NetPlatform::system());

/// The first link-layer address of `iface`, normalised; "000000000000"
/// when the interface is missing or has none.
/// \throws whatever the address query throws.
TAVIX_EXPORT std::string get_mac_address(const std::string& iface,
                                         const NetPlatform& platform = NetPlatform::system());

/// The statistics table; when the query fails, prints
/// "[WARN] net_if_stats() failed: <message>" and returns an empty table.
TAVIX_EXPORT InterfaceStatsTable safe_net_if_stats(const NetPlatform& platform = NetPlatform::system());

/// `iface`'s record from `isopen`, else from a fresh query; absent when
/// neither holds it. A failing query prints
/// "[WARN] skip iface <iface> due to stat error: <message>" and gives absent.
TAVIX_EXPORT std::optional<InterfaceStats> get_iface_stat(
    const InterfaceStatsTable& isopen, const std::string& iface,
    const NetPlatform& platform = NetPlatform::system());

/// A TCP port that was free when asked (bound on 0.0.0.0 port 0, then
/// closed: free, not reserved).
/// \throws std::system_error when the socket cannot be made or bound.
TAVIX_EXPORT int get_free_port();

/// Whether the first three dot-separated fields of the two texts are equal
/// (all fields of a text with fewer); text only, nothing parsed.
TAVIX_EXPORT bool is_same_subnet(const std::string& ip1, const std::string& ip2);

}  // namespace tavixsdk::relayon
