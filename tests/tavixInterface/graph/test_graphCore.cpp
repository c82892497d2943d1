// The evaluation core on a runner with a hand-made node table: caching per
// request, the result forms, the bound and its environment variable, the
// error order and the caller's cache.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/tavixInterface/graph/DAGRunner.h"
#include "tavixsdk/utils/thread.h"
#include "tests/support/support.h"

namespace tavixsdk::tavixInterface {
namespace {

using OT = OutputType;

// TAVIX_OTVALUE for one scope; unset when `text` is none.
class BoundEnv : public test::EnvGuard {
 public:
  explicit BoundEnv(std::optional<std::string> text) : EnvGuard("TAVIX_OTVALUE", std::move(text)) {}
};

// A runner whose nodes record the order they ran in. Depth needs Difference
// and FineDepth; Difference also writes ImgFloat as a by-product; Marker2D
// writes Marker2DFlip too and bumps a counter standing for the tracker.
class TableRunner : public DAGBase {
 public:
  // The node functions capture `this`, so a runner has to stay where it was built; copying or
  // moving it would leave the table pointing at the old object.
  explicit TableRunner(std::weak_ptr<GraphSensor> sensor = {}) : DAGBase(std::move(sensor)) {
    auto node = [this](OT type, std::vector<OT> extra = {}) {
      // `type` and `extra` are captured by value because this function runs long after the
      // constructor's helper has returned.
      return [this, type, extra](GraphCache& cache) {
        calls.push_back(type);
        // The fill value is the type's own enum number, so a test can tell from one pixel which
        // node made an image: Depth reads 3.0, Rectify 1.0. By-products are 1 x 1 integer images
        // instead, so they are read with `at<int>`.
        cache.set(type, cv::Mat(3, 5, CV_32FC1, cv::Scalar(value(type))));
        for (OT more : extra) cache.set(more, cv::Mat(1, 1, CV_32SC1, cv::Scalar(value(more))));
      };
    };
    NodeTable table;
    table[OT::Rectify] = {node(OT::Rectify), {}};
    table[OT::Difference] = {node(OT::Difference, {OT::ImgFloat}), {OT::Rectify}};
    table[OT::FineDepth] = {node(OT::FineDepth), {OT::Difference}};
    table[OT::Depth] = {node(OT::Depth), {OT::Difference, OT::FineDepth}};
    table[OT::Marker2D] = {node(OT::Marker2D, {OT::Marker2DFlip}), {OT::Rectify}};
    // Both types get a copy of the same row, so whichever is asked for first writes the two
    // results and the other is then found in the cache.
    table[OT::Marker2DFlip] = table[OT::Marker2D];
    // Flow has a row on purpose: when it is refused, the bound is the reason and not a missing
    // node.
    table[OT::Flow] = {node(OT::Flow), {}};
    // This row does not push to `calls`, so timestamp requests leave no trace in the recorded
    // order.
    table[OT::TimeStamp] = {[this](GraphCache& c) { _get_timestamp(c); }, {}};
    installNodes(std::move(table));
  }
  // Grows over the life of the runner; a test that looks at a second request clears it first.
  std::vector<OT> calls;

  using DAGBase::installNodes;
  using DAGBase::NodeTable;
};

// EXPECT_EQ cannot take a bare braced list as an argument, so the expected order is wrapped into a
// vector here.
std::vector<OT> typesOf(std::initializer_list<OT> t) { return t; }

TEST(GraphCore, ResultFormsFollowTheRequest) {
  TableRunner runner;
  // No type: an empty list.
  utils::Value none = runner.selectSensorInfo(std::span<const OT>{});
  ASSERT_TRUE(none.isList());
  EXPECT_EQ(none.items().size(), 0u);
  // One type: the value itself.
  utils::Value one = runner.selectSensorInfo({OT::Depth});
  ASSERT_TRUE(one.isArray());
  EXPECT_EQ(one.toMat().at<float>(0, 0), 3.0f);
  // Two: a list in request order; the same type twice is one object twice.
  utils::Value three = runner.selectSensorInfo({OT::Depth, OT::Rectify, OT::Depth});
  ASSERT_TRUE(three.isList());
  const auto& items = three.items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1].toMat().at<float>(0, 0), 1.0f);
  // Compares the pixel pointers, not the values: equal pixels would also come from computing Depth
  // twice.
  EXPECT_EQ(items[0].toMat().data, items[2].toMat().data);
}

TEST(GraphCore, EachNodeRunsOnceDepthFirst) {
  TableRunner runner;
  // Depth pulls in Difference, which pulls in Rectify, then FineDepth, and only then runs itself.
  // Marker2D finds Rectify cached, Marker2DFlip was written along with Marker2D, and the last
  // Difference is cached too, so five types requested or needed beyond the flip give five calls.
  runner.selectSensorInfo({OT::Depth, OT::Marker2D, OT::Marker2DFlip, OT::Difference});
  EXPECT_EQ(runner.calls, typesOf({OT::Rectify, OT::Difference, OT::FineDepth, OT::Depth,
                                   OT::Marker2D}));
  // A new request recomputes everything: nothing survives between requests.
  runner.calls.clear();
  runner.selectSensorInfo({OT::Difference});
  EXPECT_EQ(runner.calls, typesOf({OT::Rectify, OT::Difference}));
}

TEST(GraphCore, TimeStampIsReadAfterEveryNode) {
  TableRunner runner;
  using clock = std::chrono::system_clock;
  // Seconds since the epoch as a double, on the system clock, to be comparable with the value the
  // timestamp node stores.
  const double before = std::chrono::duration<double>(clock::now().time_since_epoch()).count();
  utils::Value alone = runner.selectSensorInfo({OT::TimeStamp});
  ASSERT_TRUE(alone.isFloat());
  EXPECT_GE(alone.asFloat(), before);
  utils::Value mixed = runner.selectSensorInfo({OT::TimeStamp, OT::Depth, OT::TimeStamp});
  const auto& items = mixed.items();
  ASSERT_TRUE(items[0].isFloat());
  ASSERT_TRUE(items[2].isFloat());
  // Less-or-equal, because two readings taken close together may come out the same.
  EXPECT_LE(items[0].asFloat(), items[2].asFloat());
  const double after = std::chrono::duration<double>(clock::now().time_since_epoch()).count();
  EXPECT_LE(items[2].asFloat(), after);
}

TEST(GraphCore, BadTypesAreReportedInTurn) {
  // With the variable unset the bound is 100, whatever the shell running the tests has exported.
  BoundEnv env(std::nullopt);
  TableRunner runner;
  struct Case {
    utils::Value type;
    std::string message;
  };
  // The cases separate the ways to be wrong: types above the bound, a plain 3 although that is
  // Depth's number, the name as text, None, and a member with the right name and number whose enum
  // comes from another module. The last one prints exactly like the real Depth, so only the module
  // tells them apart.
  const std::vector<Case> cases{
      {outputTypeValue(OT::Raw), "Bad OutputType: OutputType.Raw"},
      {outputTypeValue(OT::Flow), "Bad OutputType: OutputType.Flow"},
      {utils::Value(3), "Bad OutputType: 3"},
      {utils::Value("Depth"), "Bad OutputType: Depth"},
      {utils::Value(), "Bad OutputType: None"},
      {utils::Value::enumMember({"other.module", "OutputType"}, "Depth", utils::Value(3)),
       "Bad OutputType: OutputType.Depth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    runner.calls.clear();
    // Depth goes first so that the error arises midway; checking the whole request up front would
    // leave `calls` empty.
    const std::vector<utils::Value> request{outputTypeValue(OT::Depth), c.type};
    try {
      runner.selectSensorInfo(std::span<const utils::Value>(request));
      // ADD_FAILURE lets the loop go on to the remaining cases, where FAIL would leave the test.
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // The good type before the bad one was computed.
    EXPECT_EQ(runner.calls.back(), OT::Depth);
  }
}

TEST(GraphCore, BoundComesFromTheEnvironmentAtConstruction) {
  struct Case {
    std::optional<std::string> text;
    std::vector<OT> pass;
    std::vector<OT> refused;
  };
  // 17 refuses TimeStamp and 18 accepts it, which pins the edge of the bound. The spaces around 17
  // must not matter, and 1001 lets Flow through, which the default of 100 refuses.
  const std::vector<Case> cases{
      {std::nullopt, {OT::TimeStamp, OT::Depth}, {OT::Flow, OT::Raw}},
      {" 17 ", {OT::Depth}, {OT::TimeStamp}},
      {"18", {OT::TimeStamp}, {OT::MarkerUnorderNonFix, OT::FineDepth}},
      {"1001", {OT::Flow, OT::TimeStamp}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("<unset>"));
    // Must be declared before the runner, which reads the variable while it is being constructed.
    BoundEnv env(c.text);
    TableRunner runner;
    for (OT t : c.pass) EXPECT_NO_THROW(runner.selectSensorInfo({t})) << outputTypeString(t);
    for (OT t : c.refused) {
      EXPECT_THROW(runner.selectSensorInfo({t}), std::invalid_argument) << outputTypeString(t);
    }
  }
  // The runner keeps the bound it read.
  std::optional<TableRunner> kept;
  {
    BoundEnv env("1001");
    // Built in place inside the scope, so the runner outlives the variable's setting; the checks
    // after the brace see only what it stored.
    kept.emplace();
  }
  EXPECT_EQ(kept->otvalue(), 1001);
  EXPECT_NO_THROW(kept->selectSensorInfo({OT::Flow}));
  // Text that is no integer fails the construction.
  BoundEnv env("abc");
  EXPECT_THROW(TableRunner(), std::invalid_argument);
}

TEST(GraphCore, BoundTextReadsLikePythonInt) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  // Numbers outside 64 bits are clamped, not refused: 9223372036854775808 is one above the maximum
  // and yields the maximum. Leading zeros stay decimal, so "007" is 7.
  const std::vector<std::pair<std::optional<std::string>, std::int64_t>> good{
      {std::nullopt, 100}, {"17", 17},    {" 17 ", 17},   {"\t+18\n", 18},
      {"-3", -3},          {"0", 0},      {"007", 7},     {"1001", 1001},
      {"9223372036854775807", max},       {"9223372036854775808", max},
      {"123456789012345678901234567890", max},            {"-9223372036854775808", min},
      {"-99999999999999999999999", min},
  };
  for (const auto& [text, expected] : good) {
    EXPECT_EQ(parseOutputTypeBound(text), expected) << text.value_or("<unset>");
  }
  // Blanks are tolerated around the number but not inside it, only one sign is taken, and there is
  // no hexadecimal prefix.
  for (const std::string bad : {"", " ", "abc", "12abc", "1 2", "+", "-", "1.5", "0x10", "+-1"}) {
    try {
      parseOutputTypeBound(bad);
      ADD_FAILURE() << "accepted '" << bad << "'";
    } catch (const std::invalid_argument& e) {
      // `rfind` with position 0 can match only at the start, so this is a prefix test; the quoted
      // text that follows is not compared.
      EXPECT_EQ(std::string(e.what()).rfind("invalid literal for int() with base 10: ", 0), 0u)
          << e.what();
    }
  }
}

TEST(GraphCore, TypesWithoutRowsAndByProducts) {
  // ImgFloat is number 104, above the default bound of 100. Without the raised bound the request
  // would fail with the bad-type error before the missing row was noticed.
  BoundEnv env("1001");
  TableRunner runner;
  // No row and nobody wrote it: a not-found error naming the type.
  try {
    runner.selectSensorInfo({OT::ImgFloat});
    ADD_FAILURE() << "no error";
  } catch (const std::out_of_range& e) {
    EXPECT_EQ(std::string(e.what()), "OutputType.ImgFloat");
  }
  // Written as a by-product of an earlier type of the same request.
  utils::Value both = runner.selectSensorInfo({OT::Difference, OT::ImgFloat});
  // Works only because Difference comes first in the request; 104 is ImgFloat's own number,
  // written by the Difference node.
  EXPECT_EQ(both.items()[1].toMat().at<int>(0, 0), 104);
  EXPECT_THROW(runner.selectSensorInfo({OT::MarkerUnorderNonFix}), std::out_of_range);
}

TEST(GraphCore, CallersCacheTakesThePlaceOfNodes) {
  TableRunner runner;
  GraphCache cache;
  const cv::Mat given(4, 7, CV_8UC3, cv::Scalar(9, 8, 7));
  cache.set(OT::Rectify, given);
  utils::Value out = runner.selectSensorInfo({OT::Rectify, OT::Difference}, &cache);
  // Rectify is both requested and needed by Difference, yet its node does not run for either,
  // since the entry was already there.
  EXPECT_EQ(runner.calls, typesOf({OT::Difference}));
  // The same pixel pointer shows that the caller's image is passed through without a copy.
  EXPECT_EQ(out.items()[0].toMat().data, given.data);
  // The cache keeps "Private" and everything written.
  EXPECT_TRUE(cache.isPrivate());
  EXPECT_TRUE(cache.contains(OT::ImgFloat));
  // No types: the caller's cache gets only the flag.
  GraphCache empty;
  runner.selectSensorInfo(std::span<const OT>{}, &empty);
  EXPECT_TRUE(empty.isPrivate());
  // The private flag is not an entry and does not count towards the size.
  EXPECT_EQ(empty.size(), 0u);
}

TEST(GraphCore, DictFormAndPrivateEvaluator) {
  TableRunner runner;
  const std::vector<OT> types{OT::TimeStamp, OT::Difference};
  // The dict holds whatever the request wrote, so Rectify and ImgFloat appear although nobody
  // asked for them.
  GraphCache dict = runner.selectSensorInfoDict(types);
  EXPECT_FALSE(dict.isPrivate());
  ASSERT_TRUE(dict.contains(OT::TimeStamp));
  // In this form the entry under TimeStamp is the type itself, not a time as in the list form.
  EXPECT_EQ(outputTypeOf(dict.at(OT::TimeStamp)), OT::TimeStamp);
  std::vector<OT> keys;
  for (OutputType k : dict.keys()) keys.push_back(k);
  // Keys come in the order they were written: a dependency before the type that needs it, and
  // Difference before its by-product.
  EXPECT_EQ(keys, typesOf({OT::TimeStamp, OT::Rectify, OT::Difference, OT::ImgFloat}));

  GraphCache plain;
  try {
    // A cache without the private flag is turned away before a node runs, which the unchanged call
    // count below confirms.
    runner._getOutputType(OT::Depth, plain);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Private function cannot be called");
  }
  EXPECT_TRUE(runner.calls.size() == 2u);  // only the dict request's nodes
}

TEST(GraphCore, RequestableTypesInDeclarationOrder) {
  {
    BoundEnv env(std::nullopt);
    // Flow is missing because of the bound and ImgFloat because it has no row.
    EXPECT_EQ(TableRunner().requestableTypes(),
              typesOf({OT::Rectify, OT::Difference, OT::Depth, OT::Marker2D, OT::Marker2DFlip,
                       OT::TimeStamp, OT::FineDepth}));
  }
  BoundEnv env("15");
  // Marker2DFlip drops out although it shares Marker2D's row: the bound is applied to the number
  // of the type itself.
  EXPECT_EQ(TableRunner().requestableTypes(),
            typesOf({OT::Rectify, OT::Difference, OT::Depth, OT::Marker2D}));
}

TEST(GraphCore, CyclicTableIsRefused) {
  TableRunner runner;
  TableRunner::NodeTable table;
  table[OT::Depth] = {[](GraphCache&) {}, {OT::Difference}};
  table[OT::Difference] = {[](GraphCache&) {}, {OT::Rectify}};
  table[OT::Rectify] = {[](GraphCache&) {}, {OT::Depth}};
  // Depth needs Difference, which needs Rectify, which needs Depth again. The table is refused
  // when installed, since evaluating it depth first would never end.
  EXPECT_THROW(runner.installNodes(table), std::logic_error);
}

// A runner whose rows are steps: FineDepth and Marker2D (which also writes
// Marker2DFlip) both need Rectify and not each other; Depth needs both.
// FineDepth and Marker2D each announce their start and wait (up to a
// generous deadline) for the other's, so they meet only when they run at
// once. `fail` names the steps that throw.
class StepRunner : public DAGBase {
 public:
  StepRunner() : DAGBase({}) {
    auto meeting = [this](OT type, OT other) {
      return [this, type, other](GraphCache& cache) {
        std::unique_lock lock(mutex);
        // Announcing comes before waiting; if a step waited first, both would sit there until the
        // deadline.
        started.insert(type);
        threads[type] = std::this_thread::get_id();
        changed.notify_all();
        // The wait gives up the mutex, which lets the other step get in and announce itself. The
        // result is the condition's value at the end, so false means 20 seconds passed without a
        // meeting.
        met[type] = changed.wait_for(lock, std::chrono::seconds(20),
                                     [&] { return started.count(other) != 0; });
        lock.unlock();
        // `fail` is read without the lock, so a test may change it only between requests.
        if (fail.count(type)) throw std::runtime_error("step " + outputTypeString(type));
        cache.set(type, cv::Mat(2, 3, CV_32FC1, cv::Scalar(value(type))));
        if (type == OT::Marker2D) cache.set(OT::Marker2DFlip, cv::Mat(1, 1, CV_32SC1, cv::Scalar(7)));
      };
    };
    // Only the addresses matter: four distinct objects give four distinct step keys. They are
    // static so that the pointers in the table stay valid after the constructor returns.
    static const char rectify = 0, fine = 0, marker = 0, depth = 0;
    NodeTable table;
    table[OT::Rectify] = {[this](GraphCache& cache) {
                            ++rectified;
                            cache.set(OT::Rectify, cv::Mat(2, 3, CV_8UC1, cv::Scalar(1)));
                          },
                          {}, &rectify};
    table[OT::FineDepth] = {meeting(OT::FineDepth, OT::Marker2D), {OT::Rectify}, &fine};
    table[OT::Marker2D] = {meeting(OT::Marker2D, OT::FineDepth), {OT::Rectify}, &marker};
    // The copy carries the key `&marker` with it, marking both types as the same step.
    table[OT::Marker2DFlip] = table[OT::Marker2D];
    table[OT::Depth] = {[](GraphCache& cache) {
                          cache.set(OT::Depth, cache.mat(OT::FineDepth) + cache.mat(OT::Marker2D));
                        },
                        {OT::FineDepth, OT::Marker2D}, &depth};
    installNodes(std::move(table));
  }
  std::mutex mutex;
  std::condition_variable changed;
  // `started` is not emptied between requests; with old entries left in, a step would find its
  // partner at once and the wait would prove nothing.
  std::set<OT> started, fail;
  std::map<OT, bool> met;
  std::map<OT, std::thread::id> threads;
  int rectified = 0;
};

TEST(GraphCore, IndependentStepsRunAtOnceWithResultsInOrder) {
  // Run one after the other, the first step would wait out its full 20 seconds and record no
  // meeting.
  if (utils::allowedCpuCount() < 2) GTEST_SKIP() << "one CPU: steps run in order";
  StepRunner runner;
  const std::vector<OT> request{OT::Depth, OT::Marker2DFlip, OT::Rectify, OT::FineDepth};
  const std::vector<utils::Value> out = runner.selectSensorInfoList(request);
  // Looking up a type that is absent from the map inserts false, so a step that never ran fails
  // here as well.
  EXPECT_TRUE(runner.met[OT::FineDepth]);
  EXPECT_TRUE(runner.met[OT::Marker2D]);
  EXPECT_NE(runner.threads[OT::FineDepth], runner.threads[OT::Marker2D]);
  EXPECT_EQ(runner.rectified, 1);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].toMat().at<float>(1, 2), float(value(OT::FineDepth) + value(OT::Marker2D)));
  // The helper's by-product came back into the request's cache.
  EXPECT_EQ(out[1].toMat().at<int>(0, 0), 7);
  // Rectify's node is the one that writes 8-bit images, so the type alone shows that the results
  // kept the request's order.
  EXPECT_EQ(out[2].toMat().type(), CV_8UC1);
  EXPECT_EQ(out[3].toMat().at<float>(0, 0), float(value(OT::FineDepth)));
}

TEST(GraphCore, FailingConcurrentStepsReportTheFirstInOrder) {
  if (utils::allowedCpuCount() < 2) GTEST_SKIP() << "one CPU: steps run in order";
  // FineDepth comes first in the depth-first order, whichever thread ran it.
  const std::vector<std::pair<std::set<OT>, std::string>> cases{
      {{OT::Marker2D}, "step OutputType.Marker2D"},
      {{OT::FineDepth}, "step OutputType.FineDepth"},
      {{OT::FineDepth, OT::Marker2D}, "step OutputType.FineDepth"}};
  for (const auto& [failing, message] : cases) {
    StepRunner runner;
    // Set before the request starts, while no step is running that could read it.
    runner.fail = failing;
    try {
      runner.selectSensorInfoList(std::vector<OT>{OT::Depth});
      ADD_FAILURE() << "no error for " << message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    // Both steps ended before the request did, and the runner serves the next.
    EXPECT_EQ(runner.started.size(), 2u);
    runner.fail.clear();
    // Makes the two steps meet afresh in the follow-up request.
    runner.started.clear();
    EXPECT_NO_THROW(runner.selectSensorInfoList(std::vector<OT>{OT::Depth}));
  }
}

// The members that throw would expose a runner that touches the sensor's parts when it only has to
// hold the sensor.
class NoSensor : public GraphSensor {
 public:
  GraphCamera* real_camera() override { return nullptr; }
  std::shared_ptr<const tavixInfer::InferBase> infer_engine() override { return nullptr; }
  tavixInfer::FlowTracker& flow_tracker() override { throw std::logic_error("none"); }
  orvo::fem::FemModel& fem() override { throw std::logic_error("none"); }
  const ConfigManager& config_manager() override { throw std::logic_error("none"); }
  cv::Size infer_size() override { return {144, 240}; }
  cv::Size rectify_size() override { return {400, 700}; }
  cv::Size grid_coord_size() override { return {400, 700}; }
  bool has_marker() override { return true; }
};

TEST(GraphCore, SensorIsHeldWeakly) {
  auto sensor = std::make_shared<NoSensor>();
  TableRunner runner(sensor);
  // The pointer returned here is a temporary that is gone at the end of the statement. Keeping it
  // in a variable would keep the sensor alive through the reset below.
  EXPECT_EQ(runner.sensor().get(), sensor.get());
  sensor.reset();
  EXPECT_THROW(runner.sensor(), std::runtime_error);
}

}  // namespace
}  // namespace tavixsdk::tavixInterface
