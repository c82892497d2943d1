#include "tavixsdk/relayon/logger.h"

#include <time.h>

#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.h"

namespace tavixsdk::relayon {
namespace {

using test::StdoutCapture;

// 7 March, 14:05:09 local time, whatever the machine's zone.
std::chrono::system_clock::time_point march7() {
  std::tm local{};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 7;
  local.tm_hour = 14;
  local.tm_min = 5;
  local.tm_sec = 9;
  local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Keeps what an application's output receives.
class Collector : public LogHandler {
 public:
  using LogHandler::LogHandler;
  std::vector<std::string> seen;

 protected:
  void emit(const LogRecord& record) override {
    seen.push_back(record.levelname + " " + record.name + " " + record.message);
  }
};

// A registry of its own per test, with the fixed clock: the lines are exact.
class FrameworkLogger : public ::testing::Test {
 protected:
  // mktime is not for concurrent use: the instant is computed once.
  LoggerRegistry registry{[at = march7()] { return at; }};
};

TEST_F(FrameworkLogger, LineIsExactAndTheMessageIsNeverAFormat) {
  const struct {
    std::string message;
    std::string line;
  } cases[] = {
      {"x", "[INFO] [03-07 14:05:09] [relayon]: x\n"},
      {"", "[INFO] [03-07 14:05:09] [relayon]: \n"},
      {"100% {0} %(name)s {}", "[INFO] [03-07 14:05:09] [relayon]: 100% {0} %(name)s {}\n"},
      {"第一行\nsecond", "[INFO] [03-07 14:05:09] [relayon]: 第一行\nsecond\n"},
  };
  for (const auto& c : cases) {
    StdoutCapture capture;
    registry.log_info(c.message);
    EXPECT_EQ(capture.text(), c.line);
  }
}

TEST_F(FrameworkLogger, FreeFunctionsCreateTheGlobalLoggerAtInfo) {
  EXPECT_EQ(registry.globalLogger(), nullptr);
  StdoutCapture capture;
  registry.log_debug("hidden");
  registry.log_warn("w");
  registry.log_error("e");
  registry.log_fatal("f");
  ASSERT_NE(registry.globalLogger(), nullptr);
  EXPECT_EQ(registry.threshold("relayon"), 20);
  // init_logging lowers only the named logger's threshold: its handler was
  // made at 20 and still drops debug lines.
  registry.init_logging("DEBUG");
  registry.log_debug("still hidden");
  Logger("relayon", "DEBUG", registry).set_level(levels::Debug);
  registry.log_debug("shown");
  EXPECT_EQ(lines(capture.text()),
            (std::vector<std::string>{"[WARNING] [03-07 14:05:09] [relayon]: w",
                                      "[ERROR] [03-07 14:05:09] [relayon]: e",
                                      "[CRITICAL] [03-07 14:05:09] [relayon]: f",
                                      "[DEBUG] [03-07 14:05:09] [relayon]: shown"}));
}

TEST_F(FrameworkLogger, OneHandlerPerNameAndThresholds) {
  StdoutCapture capture;
  Logger first("node", "WARNING", registry);
  Logger second("node", levels::Debug, registry);  // no second handler
  EXPECT_EQ(registry.handlers("node").size(), 1u);
  EXPECT_EQ(registry.threshold("node"), 10);
  first.debug("d1");    // the named logger passes it, the handler (30) drops it
  second.info("i1");
  second.warn("w1");    // one line, not two
  second.warning("w2");
  first.fatal("f1");
  first.critical("c1");
  first.log(25, "l25");
  first.set_level("DEBUG");
  second.debug("d2");
  // A new facade sets the threshold back; the handler keeps its own.
  Logger third("node", levels::Info, registry);
  third.debug("d3");
  EXPECT_EQ(registry.threshold("node"), 20);
  EXPECT_EQ(lines(capture.text()),
            (std::vector<std::string>{"[WARNING] [03-07 14:05:09] [node]: w1",
                                      "[WARNING] [03-07 14:05:09] [node]: w2",
                                      "[CRITICAL] [03-07 14:05:09] [node]: f1",
                                      "[CRITICAL] [03-07 14:05:09] [node]: c1",
                                      "[DEBUG] [03-07 14:05:09] [node]: d2"}));
}

TEST_F(FrameworkLogger, LevelsByNameAndNumber) {
  const struct {
    Level level;
    int value;
  } known[] = {{"DEBUG", 10}, {"INFO", 20},  {"WARNING", 30}, {"WARN", 30}, {"ERROR", 40},
               {"CRITICAL", 50}, {"FATAL", 50}, {"NOTSET", 0}, {25, 25}, {-3, -3}};
  for (const auto& k : known) EXPECT_EQ(k.level.value(), k.value);
  EXPECT_THROW_MSG(Level("info").value(), std::invalid_argument, "Unknown level: 'info'");
  EXPECT_THROW_MSG(Level("").value(), std::invalid_argument, "Unknown level: ''");
  const struct {
    int level;
    const char* name;
  } shown[] = {{10, "DEBUG"}, {20, "INFO"}, {30, "WARNING"}, {40, "ERROR"}, {50, "CRITICAL"},
               {0, "NOTSET"}, {25, "Level 25"}, {-1, "Level -1"}};
  for (const auto& s : shown) EXPECT_EQ(levelName(s.level), s.name);

  // A bad level changes nothing: no handler, the threshold as it was, the
  // global facade kept.
  registry.setThreshold("bad", 40);
  EXPECT_THROW(Logger("bad", "verbose", registry), std::invalid_argument);
  EXPECT_TRUE(registry.handlers("bad").empty());
  EXPECT_EQ(registry.threshold("bad"), 40);
  registry.init_logging();
  const auto global = registry.globalLogger();
  EXPECT_THROW(registry.init_logging("Info"), std::invalid_argument);
  EXPECT_EQ(registry.globalLogger(), global);
  Logger ok("bad", levels::Error, registry);
  EXPECT_THROW(ok.set_level("LOUD"), std::invalid_argument);
  EXPECT_EQ(registry.handlers("bad").front()->level(), 40);
}

TEST_F(FrameworkLogger, ThresholdZeroTakesTheNearestAncestors) {
  StdoutCapture capture;
  Logger open("quiet", levels::NotSet, registry);
  open.info("dropped by the root's 30");
  open.warn("kept");
  Logger parent("cam", levels::Debug, registry);
  Logger child("cam.left", levels::NotSet, registry);
  child.debug("cam passes it");
  EXPECT_EQ(lines(capture.text()),
            (std::vector<std::string>{"[WARNING] [03-07 14:05:09] [quiet]: kept",
                                      // once through the child's handler, once through cam's
                                      "[DEBUG] [03-07 14:05:09] [cam.left]: cam passes it",
                                      "[DEBUG] [03-07 14:05:09] [cam.left]: cam passes it"}));
}

TEST_F(FrameworkLogger, ApplicationOutputsOnTheRootAndOnAName) {
  auto root = std::make_shared<Collector>(levels::Warning);
  registry.addHandler("", root);
  auto own = std::make_shared<Collector>();
  registry.addHandler("app", own);  // before any facade of that name
  StdoutCapture capture;
  Logger node("node", levels::Info, registry);
  node.info("to stdout only");   // the root output's own threshold is 30
  node.error("to both");
  Logger app("app", levels::Info, registry);
  EXPECT_EQ(registry.handlers("app").size(), 1u);  // no stdout handler added
  app.warn("to the app's outputs");
  app.set_level(levels::Error);  // every handler of the name follows
  EXPECT_EQ(own->level(), 40);
  registry.removeHandler("", root);
  node.error("not seen by the root output");
  EXPECT_EQ(lines(capture.text()),
            (std::vector<std::string>{"[INFO] [03-07 14:05:09] [node]: to stdout only",
                                      "[ERROR] [03-07 14:05:09] [node]: to both",
                                      "[ERROR] [03-07 14:05:09] [node]: not seen by the root output"}));
  EXPECT_EQ(root->seen, (std::vector<std::string>{"ERROR node to both",
                                                  "WARNING app to the app's outputs"}));
  EXPECT_EQ(own->seen, (std::vector<std::string>{"WARNING app to the app's outputs"}));
}

TEST_F(FrameworkLogger, LinesOfTwoThreadsNeverMix) {
  constexpr int kLines = 2000;
  StdoutCapture capture;
  Logger a("writer.a", levels::Info, registry);
  Logger b("writer.b", levels::Info, registry);
  const std::string payload(200, 'x');
  std::thread ta([&] { for (int i = 0; i < kLines; ++i) a.info(std::to_string(i) + payload); });
  std::thread tb([&] { for (int i = 0; i < kLines; ++i) b.info(std::to_string(i) + payload); });
  ta.join();
  tb.join();
  const auto written = lines(capture.text());
  ASSERT_EQ(written.size(), 2u * kLines);
  const std::regex shape(R"(\[INFO\] \[03-07 14:05:09\] \[writer\.([ab])\]: (\d+)x{200})");
  int next[2] = {0, 0};
  for (const auto& line : written) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    const int who = m[1] == "a" ? 0 : 1;
    EXPECT_EQ(std::stoi(m[2]), next[who]++);  // each thread's lines in its order
  }
}

TEST(FrameworkLoggerOutput, AFailedWriteIsReportedAndGoesNoFurther) {
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  LoggerRegistry registry;
  registry.addHandler("disk", std::make_shared<StreamHandler>(levels::NotSet, full));
  Logger logger("disk", levels::Info, registry);  // the name has a handler: none added
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(logger.info("lost"));
  EXPECT_NO_THROW(logger.info("lost again"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("--- Logging error ---"), std::string::npos) << err;
  EXPECT_NE(err.find("Message: 'lost again'"), std::string::npos) << err;
  std::fclose(full);
}

TEST(FrameworkLoggerGlobal, ModuleFunctionsUseTheRelayonLogger) {
  EXPECT_EQ(get_logger().name(), "relayon");
  StdoutCapture capture;
  log_info("hello");
  const std::regex line(R"(\[INFO\] \[\d\d-\d\d \d\d:\d\d:\d\d\] \[relayon\]: hello\n)");
  const std::string text = capture.text();
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

}  // namespace
}  // namespace tavixsdk::relayon
