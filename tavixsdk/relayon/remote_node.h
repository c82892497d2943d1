#pragma once

// The pub/sub network as the configuration manager and the remote camera
// reach a sensor host: tavixInterface's RemoteNode over a Node on domain 0.

#include <memory>

#include "tavixsdk/export.h"
#include "tavixsdk/tavixInterface/remoteNode.h"

namespace tavixsdk::relayon {

/// Makes RemoteNodes: each a Node on domain 0 with the given name and log
/// level, shut down (with its clients) when the RemoteNode is destroyed.
/// Its clients' `call` is the action proxy (arguments as a tuple, no
/// keyword arguments); `logError` writes through the node's logger.
TAVIX_EXPORT std::shared_ptr<tavixInterface::RemoteNodeFactory> remoteNodeFactory();

}  // namespace tavixsdk::relayon
