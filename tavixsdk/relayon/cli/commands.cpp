/*
 * Parses the command line and runs one of four commands, or prints the help. main installs the
 * interrupt handler, sets up the network interfaces, parses the arguments and then picks the
 * command, whose return value becomes the exit status. The network listing and the info command
 * run a discovery scan on a second thread through runScan and read its result only after the join.
 * The service command makes one call, and the topic command leaves its node with main, which shuts
 * it down last.
 */
#include "tavixsdk/relayon/cli/commands.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cmath>
#include <ctime>
#include <iostream>
#include <sstream>

#include "tavixsdk/relayon/cli/cli_utils.h"
#include "tavixsdk/relayon/cli/detail/builtin.h"
#include "tavixsdk/relayon/cli/publisher_monitor.h"
#include "tavixsdk/relayon/dds_config.h"
#include "tavixsdk/relayon/node.h"
#include "tavixsdk/utils/console.h"
#include "tavixsdk/utils/interrupt.h"
#include "tavixsdk/utils/number.h"
#include "tavixsdk/utils/pyrepr.h"
#include "tavixsdk/utils/thread.h"

namespace tavixsdk::relayon::cli {

namespace {

using utils::printLine;
using utils::Value;

// ---- Numbers on the command line, as Python's int() and float() read them.

std::string_view stripped(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Accepts one whole integer with nothing around it but blanks: " 12 " is 12, while "12x" and "1.5"
// are refused because parsing must reach the end.
std::optional<std::int64_t> parseInt(std::string_view text) {
  std::string_view s = stripped(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parseReal(std::string_view text) {
  std::string_view s = stripped(text);
  bool negative = false;
  // The sign is read here and applied at the end, which lets the next test refuse a second one, as
  // in "--1".
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves `v` unchanged when the number is out of range; strtod gives infinity for
    // 1e999 and 0 for 1e-999.
    v = std::strtod(std::string(s).c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

// An empty string means accepted to CLI11; other text becomes the error message. The value is only
// tested here, and Parser::finish parses it again.
CLI::Validator typed(bool integer) {
  return CLI::Validator(
      [integer](std::string& value) -> std::string {
        const bool ok = integer ? parseInt(value).has_value() : parseReal(value).has_value();
        if (ok) return {};
        return std::string("invalid ") + (integer ? "int" : "float") + " value: '" + value + "'";
      },
      "");
}

// The longest wait any option asks for: a scan or a call beyond a day is a
// typing slip, and inf or 1e308 would never end.
constexpr double kMaxSeconds = 86400;
// DDS maps a domain id to UDP ports (7400 + 250 * id + offsets): Cyclone
// refuses ids whose ports pass 65535, the highest being 232.
constexpr std::int64_t kMaxDomainId = 232;

// Seconds from 0 to kMaxSeconds; NaN, infinities and negatives are refused
// with the value named.
CLI::Validator seconds(bool integer) {
  return CLI::Validator(
      [integer](std::string& value) -> std::string {
        const std::optional<double> v = integer ? std::optional<double>(parseInt(value))
                                                : parseReal(value);
        // Text that does not parse passes here, because typed refuses it with its own message. NaN
        // fails both comparisons and so is refused; 0 and 86400 are accepted.
        if (!v || (*v >= 0 && *v <= kMaxSeconds)) return {};
        return "'" + value + "' is out of range: give seconds from 0 to " +
               std::to_string(static_cast<std::int64_t>(kMaxSeconds));
      },
      "");
}

CLI::Validator domainId() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        const std::optional<std::int64_t> v = parseInt(value);
        // By the formula above, id 232 starts at port 65400 and id 233 at 65650, beyond the limit.
        if (!v || (*v >= 0 && *v <= kMaxDomainId)) return {};
        return "domain id '" + value + "' is out of range: DDS domain ids run from 0 to " +
               std::to_string(kMaxDomainId);
      },
      "");
}

// ---- The parser.

struct Parser {
  // The options below are bound to these members by reference, so a Parser must stay where it was
  // built while parsing and must not be copied.
  CLI::App app{"Relayon CLI - 简单的网络工具", "relayon"};
  CLI::App* service = nullptr;
  CLI::App* topic = nullptr;
  // Numbers are kept as text so that parseInt and parseReal read them rather than CLI11's own
  // conversion.
  std::string domain_text;
  std::string timeout_text = "2.0";
  std::string service_timeout_text = "5.0";
  std::string time_text = "30";
  Args args;

  Parser() {
    app.set_help_flag("-h,--help", "显示帮助信息并退出");
    app.add_option("-d,--domain-id", domain_text, "DDS域ID")
        ->check(typed(true))
        ->check(domainId())
        ->type_name("INT");
    app.add_flag("-q,--quiet", args.quiet, "静默模式");
    service = app.add_subcommand("service", "调用服务");
    service->set_help_flag("-h,--help", "显示帮助信息并退出");
    service->add_option("-n,--name", args.name, "服务名称")->required();
    service->add_option("-c,--call", args.call, "调用格式: action_name:=arg1,arg2")->required();
    service->add_option("-t,--timeout", service_timeout_text, "超时时间")
        ->check(typed(false))
        ->check(seconds(false))
        ->type_name("FLOAT")
        ->capture_default_str();
    topic = app.add_subcommand("topic", "监听话题");
    topic->set_help_flag("-h,--help", "显示帮助信息并退出");
    topic->add_option("-e,--echo", args.echo, "话题名称")->required();
    topic->add_option("-t,--time", time_text, "监听时长(秒)，默认30秒")
        ->check(typed(true))
        ->check(seconds(true))
        ->type_name("INT")
        ->capture_default_str();
    app.require_subcommand(0, 1);
    app.add_flag("-i,--info", args.info, "显示关于tavixsdk的信息");
    app.add_flag("-a,--all", args.all, "显示所有节点信息");
    app.add_option("-t,--timeout", timeout_text, "扫描超时时间(秒)，默认2秒")
        ->check(typed(false))
        ->check(seconds(false))
        ->type_name("FLOAT")
        ->capture_default_str();
    app.add_option("-f,--filter", args.filter, "过滤包含指定字符串的节点名，默认匹配所有节点");
  }

  // The parser an error or a help request belongs to: the sub-command's once
  // its name was read.
  const CLI::App& current() const {
    if (service->parsed()) return *service;
    if (topic->parsed()) return *topic;
    return app;
  }

  Args finish() {
    if (!domain_text.empty() || app.count("--domain-id") > 0) args.domain_id = parseInt(domain_text);
    // The validators have accepted these texts and the defaults parse, so the optional holds a
    // value. This must run only after a successful parse.
    args.timeout = *parseReal(timeout_text);
    if (service->parsed()) {
      args.command = "service";
      args.timeout = *parseReal(service_timeout_text);
    } else if (topic->parsed()) {
      args.command = "topic";
      args.time = *parseInt(time_text);
    }
    return args;
  }
};

// ---- Shared pieces of the commands.

const std::string kHostRule = " " + std::string(48, '-');

// Peer text on the user's terminal: control characters escaped as repr does.
std::string shown(std::string_view peer_text) { return utils::escapeNonPrintable(peer_text); }
std::string shownValue(const Value& v) { return shown(utils::pyStr(v)); }

// Python's format(text, "<10"): padded by code points.
std::string leftAligned(const std::string& text, std::size_t width) {
  std::size_t points = 0;
  // Counts each byte except the continuation bytes of UTF-8, so a three-byte character adds one;
  // two such characters in a width of 10 get 8 spaces.
  for (const unsigned char c : text) points += (c & 0xC0) != 0x80;
  return points >= width ? text : text + std::string(width - points, ' ');
}

// A timeout of 0 passes the validator but stands for the default of 2 seconds.
double scanTime(const Args& args) { return args.timeout != 0 ? args.timeout : 2.0; }

// One discovery scan on a thread of its own while the progress bar occupies
// this one; the thread is joined on every path, Ctrl+C included.
std::shared_ptr<LiveData> runScan(const Args& args, double seconds, const std::string& filter,
                                  const std::function<void()>& after_progress = {}) {
  // Shared between this function and the thread, each holding a reference; the other values are
  // copied into the thread's function, so nothing there points at `args`.
  auto live = std::make_shared<LiveData>();
  const auto domain = args.domain_id;
  const auto scan = utils::ThreadHandle::spawn("relayon_scan", [live, domain, seconds, filter] {
    try {
      discover_relayon_network(*live, domain, seconds, filter);
    } catch (const std::exception&) {
      // The command reports the missing result; the cause is not shown.
    }
  });
  try {
    // Ctrl+C while the bar is drawn does not throw out of here: show_progress sets the stop flag
    // and returns, and the scan is then joined below as usual.
    show_progress(seconds, *live, args.quiet);
    if (after_progress) after_progress();
    // Joins in short slices, so that Ctrl+C can still break the wait.
    utils::waitInterruptibly([&](std::chrono::duration<double> slice) { return scan.joinFor(slice); });
  } catch (const utils::Interrupted&) {
    // The flag is set before the join so that the scan is asked to stop before this thread blocks
    // on it; the rethrow lets main end with its interrupted status.
    live->terminate = true;
    scan.join();
    throw;
  }
  return live;
}

// The echo's type table: the names other implementations announce, and
// each under the module prefix this kit's records are announced with.
const MessageType* echoType(const std::string& type_name) {
  static const std::string kPrefix = "tavixsdk::relayon::message::";
  const struct {
    const char* name;
    const MessageType& type;
  } rows[] = {
      {"StringMessage", MessageType::of<message::StringMessage>()},
      {"BytesMessage", MessageType::of<message::BytesMessage>()},
      {"IntMessage", MessageType::of<message::IntMessage>()},
      {"FloatMessage", MessageType::of<message::FloatMessage>()},
      {"BoolMessage", MessageType::of<message::BoolMessage>()},
      {"string", MessageType::of<message::StringMessage>()},
      {"sequence<byte>", MessageType::of<message::BytesMessage>()},
      {"long", MessageType::of<message::IntMessage>()},
      {"double", MessageType::of<message::FloatMessage>()},
      {"boolean", MessageType::of<message::BoolMessage>()},
  };
  for (const auto& row : rows) {
    // IntMessage, long and tavixsdk::relayon::message::IntMessage all lead to the same type; the
    // match is exact, so a name with another prefix gives null.
    if (type_name == row.name || type_name == kPrefix + row.name) return &row.type;
  }
  return nullptr;
}

std::string clockText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

// The visitor must compile for each alternative of the variant, so a type without an echo form
// throws at run time instead.
Value echoedValue(const message::AnyMessage& msg) {
  return std::visit(
      [](const auto& m) -> Value {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, message::BytesMessage>) {
          return m.get_data();
        } else if constexpr (std::is_same_v<T, message::StringMessage> ||
                             std::is_same_v<T, message::IntMessage> ||
                             std::is_same_v<T, message::FloatMessage> ||
                             std::is_same_v<T, message::BoolMessage>) {
          return Value(m.data);
        } else {
          throw std::logic_error("no echo form for this record");
        }
      },
      msg);
}

// None and empty containers count as nothing, but 0, false and an empty text do not.
bool nothing(const Value& v) {
  if (v.isNone()) return true;
  if (v.isDict()) return v.asDict().empty();
  if (v.isList() || v.isTuple()) return utils::itemsOf(v, utils::gotType("")).empty();
  return false;
}

void printHost(const Value& reply) {
  if (!reply.isDict()) {
    throw std::invalid_argument("system_info 的响应不是字典, 而是 " + reply.typeName());
  }
  const auto& d = reply.asDict();
  const Value& sensors = d.at(Value("sensor_dict"));
  const Value& cams = d.at(Value("cams"));
  const Value& kit_version = d.at(Value("tavixsdk_ver"));
  const Value& gripper_version = d.at(Value("tavixgripper_ver"));

  printLine(kHostRule);
  printLine("  版本信息:");
  printLine("    - tavixsdk version: " + shownValue(kit_version));
  printLine("    - tavixgripper version: " + shownValue(gripper_version));
  printLine(kHostRule);
  printLine("  传感器列表:");
  if (nothing(sensors)) {
    printLine("    - 未检测到传感器");
  } else {
    // The empty test above comes first, so None or an empty list is reported as no sensors; only a
    // non-empty value of another type is an error.
    if (!sensors.isDict()) {
      throw std::invalid_argument("sensor_dict 不是字典, 而是 " + sensors.typeName());
    }
    for (const auto& [key, value] : sensors.asDict()) {
      if (!key.isStr()) {
        throw std::invalid_argument("sensor_dict 的键不是文本: " + shown(utils::pyRepr(key)));
      }
      printLine("    - " + leftAligned(shown(key.asStr()), 10) + ": " + shownValue(value));
    }
  }
  printLine(kHostRule);
  printLine("  其它设备状态:");
  if (nothing(cams)) {
    printLine("    - 未检测到其它设备");
  } else {
    for (const auto& cam : utils::itemsOf(cams, utils::gotType("cams 不是序列"))) {
      printLine("    - /dev/video" + shownValue(cam));
    }
  }
  printLine(std::string(50, '='));
}

}  // namespace

// The outcome has three forms: arguments with status 0, no arguments with status 0 after help, and
// no arguments with status 2 after a usage error. No command is run here, and help and errors go
// to the two given streams.
ParseOutcome parse_command_line(const std::vector<std::string>& argv, std::ostream& out,
                                std::ostream& err) {
  Parser parser;
  if (argv.empty()) {
    out << parser.app.help();
    return {std::nullopt, 0};
  }
  // CLI11 reads the arguments back to front.
  std::vector<std::string> reversed(argv.rbegin(), argv.rend());
  try {
    // The two help exceptions derive from ParseError, so their handlers must stand before its own,
    // or a help request would end as an error.
    parser.app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << parser.current().help();
    return {std::nullopt, 0};
  } catch (const CLI::CallForAllHelp&) {
    out << parser.app.help("", CLI::AppFormatMode::All);
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    const CLI::App& where = parser.current();
    err << CLI::Formatter().make_usage(
        &where, &where == &parser.app ? std::string("relayon") : "relayon " + where.get_name());
    err << "relayon: error: " << e.what() << '\n';
    return {std::nullopt, 2};
  }
  return {parser.finish(), 0};
}

int all_command(const Args& args) {
  const double seconds = scanTime(args);
  const auto live = runScan(args, seconds, args.filter);
  if (!live->result) {
    printLine("网络扫描失败");
    return 1;
  }
  printLine(std::string(80, '='));
  printLine("Relayon 网络节点信息");
  printLine(std::string(80, '='));
  printLine(live->result->str());
  return 0;
}

int info_command(const Args& args) {
  const double seconds = scanTime(args);
  // The scan's filter is the fixed text master_; the user's own filter plays no part here.
  const auto live = runScan(args, seconds, "master_", [] { printLine(std::string(50, '=')); });
  if (!live->result) throw std::runtime_error("网络扫描失败");
  const auto& nodes = live->result->nodes;
  if (nodes.empty()) {
    printLine("未发现任何节点");
    return 0;
  }
  // The cast cannot lose digits, as the validator keeps ids within 0 to 232.
  const int domain = static_cast<int>(args.domain_id.value_or(0));
  int number = 0;
  for (const auto& node : nodes) {
    printLine(" " + std::to_string(++number) + ". " + colorstr("green", shown(node.name)) + " (" +
              shown(node.address) + ")");
    const auto reply = call_service(node.name, "system_info", Value::tuple(), {}, 2.0,
                                    "temp_call_service_node", domain);
    // A silent node is skipped and the next one asked, while a reply that is not a dictionary
    // throws from printHost and ends the whole listing.
    if (!reply) continue;
    printHost(*reply);
  }
  return 0;
}

int service_command(const Args& args) {
  printLine("调用服务: " + args.name);
  if (args.call.empty()) {
    throw std::invalid_argument("缺少动作名称 (调用格式: action_name:=arg1,arg2)");
  }
  std::vector<std::string> pieces;
  // "move:=1,2" gives "move" and "1,2"; "stop" gives one piece. The step of 2 passes over the
  // separator.
  for (std::size_t from = 0;;) {
    const auto at = args.call.find(":=", from);
    pieces.push_back(args.call.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) break;
    from = at + 2;
  }
  const std::string& action = pieces.front();
  std::vector<Value> arguments;
  // Arguments are read only when there is exactly one separator. "stop:=" has an empty second
  // piece, which becomes one argument of empty text, not none.
  if (pieces.size() == 2) {
    for (std::size_t from = 0;;) {
      const auto comma = pieces[1].find(',', from);
      // Each part gets its own type: "3,0.5,true" becomes an integer, a real and a boolean. Blanks
      // are kept, so " 3" stays text.
      arguments.push_back(validate_value(std::string_view(pieces[1]).substr(
          from, comma == std::string::npos ? std::string::npos : comma - from)));
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
  }
  printLine("动作: " + action);
  printLine("参数: " + utils::pyStr(Value::list(arguments)));
  printLine(std::string(40, '-'));

  std::optional<Value> reply;
  try {
    reply = call_service(args.name, action, Value::tuple(std::move(arguments)), {}, args.timeout);
  } catch (const std::exception& e) {
    printLine(std::string("调用出错: ") + e.what());
    return 1;
  }
  if (!reply) {
    printLine("调用失败: 无响应");
    return 1;
  }
  printLine("响应:  " + shownValue(*reply));
  return 0;
}

// `keep` belongs to the caller: the node is stored there, so it outlives this function on each
// return path and main can shut it down.
int topic_command(const Args& args, std::shared_ptr<Node>& keep) {
  const std::string& topic = args.echo;
  printLine("监听话题: " + topic);
  printLine("持续时间: " + std::to_string(args.time) + " 秒");
  printLine("按 Ctrl+C 停止");
  printLine(std::string(60, '='));
  try {
    const std::int64_t domain = args.domain_id.value_or(0);
    const auto type_name = get_topic_type(topic, 3.0, domain);
    if (!type_name || type_name->empty()) {
      printLine("未能检测到话题类型，话题可能不存在或无发布者/订阅者");
      return 1;
    }
    const MessageType* type = echoType(*type_name);
    if (!type) {
      printLine("不支持的话题类型: " + shown(*type_name));
      printLine("支持的类型: StringMessage, BytesMessage, IntMessage, FloatMessage, BoolMessage");
      return 1;
    }
    // The lookup has refused a domain outside DDS's range.
    keep = Node::create("topic_monitor_" + std::to_string(static_cast<std::int64_t>(
                                               std::floor(detail::wallClock()))),
                        static_cast<int>(domain), "FATAL");
    try {
      // The topic is captured by value, as messages may still arrive after this function has
      // returned, until main shuts the node down.
      keep->create_subscriber(*type, topic, [topic](const message::AnyMessage& msg) {
        printLine("[" + clockText() + "] [" + topic + "]: " + shownValue(echoedValue(msg)));
      });
    } catch (const std::exception& e) {
      printLine(std::string("订阅失败: ") + e.what());
      return 1;
    }
    printLine("成功订阅话题 " + topic + " (类型: " + type->name() + ")");
    printLine("开始监听话题 " + topic + "...");
    printLine("");
    const double start = detail::wallClock();
    // The callback prints the messages; this thread only waits, in steps of 0.1 s that Ctrl+C can
    // break. With a time of 0 it ends at once.
    while (detail::wallClock() - start < static_cast<double>(args.time)) {
      utils::sleepInterruptibly(std::chrono::duration<double>(0.1));
    }
    printLine("");
    printLine("监听结束 (" + std::to_string(args.time) + " 秒)");
    return 0;
  } catch (const utils::Interrupted&) {
    // Stopping by hand is a normal end here, with status 0; an interrupt that reaches main's
    // handler gives 130.
    printLine("");
    printLine("监听被用户中断");
    return 0;
  } catch (const std::exception& e) {
    printLine(std::string("监听出错: ") + e.what());
    return 1;
  }
}

int main(int argc, char** argv) {
  // Optional so that a failing constructor is caught below while the handler still lives until
  // main returns.
  std::optional<utils::InterruptHandler> interrupts;
  try {
    interrupts.emplace();
    setup_multi_net_interface();
  } catch (const std::exception& e) {
    printLine(std::string("错误: ") + e.what());
    return 1;
  }
  const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
  const ParseOutcome parsed = parse_command_line(arguments, std::cout, std::cerr);
  std::cout.flush();
  if (!parsed.args) return parsed.status;
  const Args& args = *parsed.args;

  // The echo's node stays open to the end of the run; it is closed here,
  // before static destruction, with its thread.
  std::shared_ptr<Node> echo_node;
  int status = 0;
  try {
    // The flags win over a sub-command, and all over info, so -a together with topic runs the
    // scan.
    if (args.all) {
      status = all_command(args);
    } else if (args.info) {
      status = info_command(args);
    } else if (args.command == "service") {
      status = service_command(args);
    } else if (args.command == "topic") {
      status = topic_command(args, echo_node);
    } else {
      // Reached with options but no command, as in "relayon -q". Parsing -h writes the help into a
      // string, which then goes out through the toolkit's own console printing.
      std::ostringstream help;
      parse_command_line({"-h"}, help, std::cerr);
      utils::printText(help.str());
    }
  } catch (const utils::Interrupted&) {
    printLine("\n操作被用户中断");
    // 128 plus the signal number 2 of SIGINT, the shell's convention.
    status = 130;
  } catch (const std::exception& e) {
    printLine(std::string("错误: ") + e.what());
    status = 1;
  }
  // Follows the handlers, so the node is closed after an error or an interrupt too.
  if (echo_node) echo_node->shutdown();
  return status;
}

}  // namespace tavixsdk::relayon::cli
