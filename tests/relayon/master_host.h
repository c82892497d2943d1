#pragma once

// A sensor host's master node, as the peer program's modes play it: one
// node and service named orvo::masterServiceName(<address>), answering
// "system_info" and, for a host that can start its sensor, "launch_sensor".

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tavixsdk/relayon/node.h"
#include "tavixsdk/utils/value.h"

namespace tavixsdk::test {

struct MasterActions {
  /// The reply of "system_info"; it may throw (the action then fails).
  std::function<utils::Value()> system_info;
  /// "launch_sensor" with the call's arguments; none leaves the action out.
  std::function<utils::Value(const std::vector<utils::Value>&)> launch_sensor;
};

/// The canned "system_info" replies of the relayon command's tests: full,
/// empty (no sensor, no camera), failing (throws) or text (no dict).
utils::Value systemInfo(const std::string& kind);

/// Starts the master node of the host at `address` on `domain` and adds it
/// to the pub/sub context.
std::shared_ptr<relayon::Node> startMaster(const std::string& address, int domain,
                                           MasterActions actions);

}  // namespace tavixsdk::test
