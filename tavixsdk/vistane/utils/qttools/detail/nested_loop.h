#pragma once

// The nested event loop the script waits run: every event of the thread is
// dispatched until something quits the loop. On the kit's interruptible
// thread a pending SIGINT quits it too and is thrown as utils::Interrupted
// once the loop has returned.

#include <exception>

class QEventLoop;

namespace tavixsdk::vistane::qttools::detail {

/// Runs `loop` until it is quit. A failure recorded in `failure` while it
/// ran (by the loop's own handlers, or an interrupt) is rethrown after it
/// returns and `failure` is cleared.
void runNestedLoop(QEventLoop& loop, std::exception_ptr& failure);

}  // namespace tavixsdk::vistane::qttools::detail
