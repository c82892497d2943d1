#pragma once

// The `relayon` console tool: its options, the dispatch and the four
// commands (node listing, sensor-host information, service call, topic
// echo). Every command prints through utils::printLine and returns the
// program's exit status: 0 when it completed, 1 when it reports a failure.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavixsdk/export.h"

namespace tavixsdk::relayon {
class Node;
}

namespace tavixsdk::relayon::cli {

/// The parsed command line.
struct Args {
  std::optional<std::int64_t> domain_id;  ///< -d; nullopt: domain 0
  bool quiet = false;                     ///< -q
  bool info = false;                      ///< -i
  bool all = false;                       ///< -a
  /// -t before the sub-command (scan time); the "service" sub-command's own
  /// -t (default 5.0) replaces it whenever that sub-command is given.
  double timeout = 2.0;
  std::string filter;                     ///< -f
  std::optional<std::string> command;     ///< "service" or "topic"
  std::string name;                       ///< service -n
  std::string call;                       ///< service -c
  std::string echo;                       ///< topic -e
  std::int64_t time = 30;                 ///< topic -t, whole seconds
};

/// What parsing a command line came to: the options, or the status to end
/// with after the help page (0, on `out`) or a usage error (2, on `err`).
struct ParseOutcome {
  std::optional<Args> args;
  int status = 0;
};

/// Parses `argv` (without the program name). No argument at all prints the
/// help page.
TAVIX_EXPORT ParseOutcome parse_command_line(const std::vector<std::string>& argv,
                                             std::ostream& out, std::ostream& err);

/// `-a`: scans the domain for `timeout` seconds (0: 2) with the progress
/// bar and lists the nodes found.
TAVIX_EXPORT int all_command(const Args& args);
/// `-i`: finds the sensor hosts' master nodes and prints each one's
/// "system_info" reply.
TAVIX_EXPORT int info_command(const Args& args);
/// `service`: calls one action of a service on domain 0 and prints the reply.
TAVIX_EXPORT int service_command(const Args& args);
/// `topic`: prints what arrives on a topic for `time` seconds. The node it
/// subscribes with is handed to `keep`, open, for the caller to close.
TAVIX_EXPORT int topic_command(const Args& args, std::shared_ptr<Node>& keep);

/// The program: Ctrl+C handler, the DDS interface set-up, the parse, one
/// command. Returns the exit status: 0 done, 1 a reported failure (also
/// "错误: …"), 2 a malformed command line, 130 an operation that Ctrl+C
/// aborted ("操作被用户中断").
TAVIX_EXPORT int main(int argc, char** argv);

}  // namespace tavixsdk::relayon::cli
