#include "tavixsdk/orvo/remote/remoteCamera.h"

#include <opencv2/core.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <atomic>
#include <csignal>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "tests/support/dds.h"
#include "tests/orvo/remote/host.h"
#include "tests/relayon/sensor_host.h"
#include "tests/support/support.h"
#include "tavixsdk/relayon/message.h"
#include "tavixsdk/relayon/node.h"

namespace tavixsdk::orvo {
namespace {

using tavixInterface::OutputType;
using test::SensorHost;
using test::uniqueSerial;
using utils::Value;

class RemoteCameraTest : public test::SensorHostTest {};

// The entry of `type` in a payload, as a Mat.
cv::Mat entry(const Value& map, OutputType type) {
  return map.asDict().at(tavixInterface::outputTypeValue(type)).toMat();
}

CameraParams withRectifySize(std::optional<cv::Size> size) {
  CameraParams params;
  params.rectify_size = size;
  return params;
}

// Asks until the host's map holds every type asked for, as the remote
// runner does: right after the set changed a payload of the old set may
// still arrive, and on a loaded machine the first one may take a while.
std::optional<Value> fetchAll(RemoteCamera& camera, std::span<const OutputType> types) {
  std::optional<Value> map;
  SensorHost::pollUntil([&] {
    map = camera.get_data(types);
    if (!map) return false;
    for (OutputType t : types) {
      if (!map->asDict().contains(tavixInterface::outputTypeValue(t))) return false;
    }
    return true;
  });
  return map;
}

// The host numbers its payloads; the first pixel of Rectify carries the
// number modulo 256 and the first depth value the number modulo 1000.
std::int64_t frameOfRectify(const cv::Mat& image) { return image.at<cv::Vec3b>(0, 0)[0]; }
std::int64_t frameOfDepth(const cv::Mat& depth) {
  return static_cast<std::int64_t>(std::lround(depth.at<float>(0, 0) / 0.001f));
}

TEST_F(RemoteCameraTest, ConstructionAsksForSizeThenReference) {
  struct Case {
    std::optional<cv::Size> rectify_size;
    std::vector<std::string> calls;
    cv::Size rectify_img_sz;
  };
  const Case cases[] = {
      {cv::Size(400, 700), {"CALL reset_sensor 400 700", "CALL calibrate"}, cv::Size(400, 700)},
      {std::nullopt, {"CALL calibrate"}, cv::Size(640, 480)},
      {cv::Size(201, 349), {"CALL reset_sensor 201 349", "CALL calibrate"}, cv::Size(201, 349)},
  };
  for (const Case& c : cases) {
    SensorHost host(uniqueSerial("RCAM"), "127.0.0.1", onDomain());
    ASSERT_TRUE(host.ready()) << host.process().err();
    RemoteCamera camera(host.serial(), "127.0.0.1", withRectifySize(c.rectify_size), domain());
    ASSERT_TRUE(host.waitForAction("calibrate"));
    EXPECT_EQ(host.calls(), c.calls);
    EXPECT_EQ(camera.rectify().img_sz(), c.rectify_img_sz);
    EXPECT_EQ(camera.master_ip(), "127.0.0.1");
    EXPECT_EQ(camera.serial_number(), host.serial());
    EXPECT_TRUE(camera.connected());
    EXPECT_TRUE(camera.types_from_remote().empty());
    // Frames arrive rectified: the same image object comes back.
    const cv::Mat image(7, 13, CV_8UC3, cv::Scalar(1, 2, 3));
    EXPECT_EQ(camera.rectify()(image).data, image.data);
    // The facade reconfigures every camera's rectification; nothing changes.
    camera.rectify().set({.img_sz = cv::Size(50, 60)});
    EXPECT_EQ(camera.rectify()(image).data, image.data);
    camera.set_diff_enabled(true);
    camera.set_diff_enabled(false);
  }
}

TEST_F(RemoteCameraTest, TypeSetsGrowAndPayloadsArriveUnchanged) {
  SensorHost host(uniqueSerial("RCAM"), "127.0.0.1", onDomain());
  ASSERT_TRUE(host.ready()) << host.process().err();
  RemoteCamera camera(host.serial(), "127.0.0.1", withRectifySize(cv::Size(233, 411)), domain());

  const OutputType rectify[] = {OutputType::Rectify};
  auto first = fetchAll(camera, rectify);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(host.waitForAction("reset_fetch_types"));
  EXPECT_EQ(host.count("CALL reset_fetch_types {Rectify}"), 1);
  const cv::Mat image = entry(*first, OutputType::Rectify);
  EXPECT_TRUE(test::sameArray(
      image, test::sensor_host::output(OutputType::Rectify, 233, 411, frameOfRectify(image))
                 .toMat()));

  // A new type: the whole set goes out, and the map holds both.
  const OutputType depth[] = {OutputType::Depth};
  auto second = fetchAll(camera, depth);
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(host.waitForAction("reset_fetch_types", 2));
  EXPECT_EQ(host.count("CALL reset_fetch_types {Rectify,Depth}"), 1);
  const cv::Mat depth_map = entry(*second, OutputType::Depth);
  EXPECT_TRUE(test::sameArray(
      depth_map,
      test::sensor_host::output(OutputType::Depth, 233, 411, frameOfDepth(depth_map)).toMat()));
  EXPECT_EQ(second->asDict().size(), 2u);
  EXPECT_EQ(camera.types_from_remote(),
            (std::vector<OutputType>{OutputType::Rectify, OutputType::Depth}));

  // Known types and the empty list send nothing.
  EXPECT_TRUE(camera.get_data(rectify).has_value());
  EXPECT_TRUE(camera.get_data(std::span<const OutputType>()).has_value());
  auto [ok, frame] = camera.get_raw_frame();
  EXPECT_TRUE(ok);
  EXPECT_EQ(frame.size(), cv::Size(233, 411));
  camera.reset_reference();  // a marker after the calls above
  ASSERT_TRUE(host.waitForAction("calibrate", 2));
  const std::vector<std::string> expected{
      "CALL reset_sensor 233 411", "CALL calibrate", "CALL reset_fetch_types {Rectify}",
      "CALL reset_fetch_types {Rectify,Depth}", "CALL calibrate"};
  EXPECT_EQ(host.calls(), expected);

  // Records: a later payload has a higher number; the same one repeats.
  const Frame a = camera.get_raw_frame_record();
  ASSERT_TRUE(a);
  Frame b;
  ASSERT_TRUE(SensorHost::pollUntil([&] {
    b = camera.get_raw_frame_record();
    return b.sequence > a.sequence;
  }));
  // The reader keeps only the newest message: payloads may be skipped, so
  // the host has moved on at least as far as the numbers did.
  const std::int64_t host_steps = (frameOfRectify(b.image) - frameOfRectify(a.image) + 256) % 256;
  EXPECT_GE(host_steps, static_cast<std::int64_t>(b.sequence - a.sequence));
}

TEST_F(RemoteCameraTest, ErrorNoticeDisconnectsAndNotifiesEachCallbackOnce) {
  SensorHost host(uniqueSerial("RCAM"), "127.0.0.1", onDomain({"--error-at", "3"}));
  ASSERT_TRUE(host.ready()) << host.process().err();
  RemoteCamera camera(host.serial(), "127.0.0.1", {}, domain());
  test::Counter first;
  test::Counter second;
  camera.callback_manager()->register_callback([&] { first.increment(); });
  camera.callback_manager()->register_callback([&] { second.increment(); });
  const OutputType rectify[] = {OutputType::Rectify};
  ASSERT_TRUE(fetchAll(camera, rectify).has_value());
  ASSERT_TRUE(first.waitFor(1));
  ASSERT_TRUE(second.waitFor(1));
  EXPECT_FALSE(camera.connected());
  // Payloads after the notice are delivered as before; the flag stays down.
  const Frame before = camera.get_raw_frame_record();
  Frame after;
  ASSERT_TRUE(SensorHost::pollUntil([&] {
    after = camera.get_raw_frame_record();
    return after.sequence > before.sequence + 2;
  }));
  EXPECT_FALSE(camera.connected());
  EXPECT_EQ(first.value(), 1);
  EXPECT_EQ(second.value(), 1);
}

// A host that falls silent after streaming (a cut link, a host gone
// without its notice): once its newest payload is older than the limit,
// the camera says so once, with its callbacks, and hands the old payload
// out no more. After an "ERROR" notice it is disconnected already and says
// nothing more.
TEST_F(RemoteCameraTest, HostFallingSilentIsReportedOnceAndItsLastPayloadWithheld) {
  const struct {
    const char* what;
    std::vector<std::string> options;
    int callbacks;  // in all
    bool line;
  } cases[] = {
      {"silent after six payloads", {"--stop-after", "6"}, 1, true},
      {"an ERROR notice, then silent", {"--error-at", "3", "--stop-after", "6"}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SensorHost host(uniqueSerial("RCAM"), "127.0.0.1", onDomain(c.options));
    ASSERT_TRUE(host.ready()) << host.process().err();
    test::StdoutCapture out;
    RemoteCamera camera(host.serial(), "127.0.0.1", {}, domain());
    test::Counter calls;
    camera.callback_manager()->register_callback([&] { calls.increment(); });
    Frame last;
    ASSERT_TRUE(SensorHost::pollUntil([&] {
      last = camera.get_raw_frame_record();
      return static_cast<bool>(last);
    }));
    // Streaming until the host's last payload turns stale.
    ASSERT_TRUE(SensorHost::pollUntil([&] { return !camera.get_raw_frame_record(); }, std::chrono::seconds(60)));
    EXPECT_FALSE(camera.connected());
    auto [ok, image] = camera.get_raw_frame();
    EXPECT_FALSE(ok);
    EXPECT_TRUE(image.empty());
    EXPECT_EQ(calls.value(), c.callbacks);
    const std::string text = out.text();
    const std::string line = "In SDK: [Network] Camera " + host.serial() + " disconnected\n";
    EXPECT_EQ(text.find(line) != std::string::npos, c.line) << text;
    EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos) << text;
    EXPECT_EQ(text.find(" connected\n"), std::string::npos) << text;
  }
}

TEST_F(RemoteCameraTest, SilentHostGivesNothing) {
  SensorHost host(uniqueSerial("RCAM"), "127.0.0.1", onDomain({"--stop-after", "0"}));
  ASSERT_TRUE(host.ready()) << host.process().err();
  RemoteCamera camera(host.serial(), "127.0.0.1", {}, domain());
  // The first request waits for a payload in vain; the later ones look only.
  for (int i = 0; i < 3; ++i) {
    auto [ok, image] = camera.get_raw_frame();
    EXPECT_FALSE(ok);
    EXPECT_TRUE(image.empty());
  }
  EXPECT_FALSE(camera.get_raw_frame_record());
  ASSERT_TRUE(host.waitForAction("reset_fetch_types"));
  EXPECT_EQ(host.count("CALL reset_fetch_types {Rectify}"), 1);
  EXPECT_TRUE(camera.connected());
}

TEST_F(RemoteCameraTest, WithheldTypeLeavesTheMapShort) {
  SensorHost host(uniqueSerial("RCAM"), "127.0.0.1", onDomain({"--withhold", "Rectify"}));
  ASSERT_TRUE(host.ready()) << host.process().err();
  RemoteCamera camera(host.serial(), "127.0.0.1", {}, domain());
  const OutputType types[] = {OutputType::Rectify, OutputType::Marker2D};
  const OutputType marker[] = {OutputType::Marker2D};
  camera.get_data(types);
  ASSERT_TRUE(fetchAll(camera, marker).has_value());
  auto map = camera.get_data(types);
  ASSERT_TRUE(map.has_value());
  EXPECT_FALSE(map->asDict().contains(tavixInterface::outputTypeValue(OutputType::Rectify)));
  EXPECT_TRUE(map->asDict().contains(tavixInterface::outputTypeValue(OutputType::Marker2D)));
  EXPECT_THROW(camera.get_raw_frame(), std::out_of_range);
}

// How long a payload stays fresh is the kit setting, in seconds, read when
// the camera is made; a value that is no such number fails first, before
// any host is looked for.
TEST_F(RemoteCameraTest, StaleAfterComesFromTheKitSetting) {
  using std::chrono::milliseconds;
  for (const char* bad : {"", "0", "-1", "2s", " 2", "0x10", "nan", "inf", "86401", "1e400", "二"}) {
    SCOPED_TRACE(bad);
    test::EnvGuard env("TAVIX_REMOTE_STALE_AFTER", bad);
    EXPECT_THROW_MSG(RemoteCamera(uniqueSerial("RCAMX"), "127.0.0.1", {}, domain()), std::invalid_argument,
                     std::string("remote_stale_after must be a number of seconds above 0 and up to 86400, not '") +
                         bad + "'");
  }
  SensorHost host(uniqueSerial("RCAM"), "127.0.0.1", onDomain());
  ASSERT_TRUE(host.ready()) << host.process().err();
  const std::pair<std::optional<std::string>, milliseconds> cases[] = {
      {std::nullopt, milliseconds(2000)},  // the kit's settings file
      {"0.25", milliseconds(250)},
      {"10", milliseconds(10000)},
      {"86400", milliseconds(86400000)},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.value_or("unset"));
    test::EnvGuard env("TAVIX_REMOTE_STALE_AFTER", value);
    RemoteCamera camera(host.serial(), "127.0.0.1", {}, domain());
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(camera.staleAfter()), expected);
  }
}

TEST_F(RemoteCameraTest, ReleaseIsFinalAndRepeatable) {
  SensorHost host(uniqueSerial("RCAM"), "127.0.0.1", onDomain());
  ASSERT_TRUE(host.ready()) << host.process().err();
  RemoteCamera camera(host.serial(), "127.0.0.1", {}, domain());
  ASSERT_NE(camera.data_node(), nullptr);
  auto node = camera.data_node();
  camera.release();
  EXPECT_EQ(camera.data_node(), nullptr);
  EXPECT_EQ(node->participant(), nullptr);  // shut down
  camera.release();
  camera.destroyFetchThread();
  camera.reset_reference();  // nothing to ask
  const OutputType rectify[] = {OutputType::Rectify};
  EXPECT_THROW_MSG(camera.get_data(rectify), std::runtime_error,
                   "The remote camera is released: it has no data node");
  EXPECT_THROW(camera.get_raw_frame(), std::runtime_error);
  ASSERT_TRUE(host.waitForAction("calibrate"));
  EXPECT_EQ(host.count("CALL calibrate"), 1);
}

TEST_F(RemoteCameraTest, InitCarriesCallbacksOverAndSendsTheWholeSet) {
  SensorHost old_host(uniqueSerial("RCAM"), "10.0.0.1", onDomain());
  SensorHost new_host(uniqueSerial("RCAM"), "10.0.0.2", onDomain({"--error-at", "2"}));
  ASSERT_TRUE(old_host.ready() && new_host.ready());
  RemoteCamera camera(old_host.serial(), "10.0.0.1", {}, domain());
  test::Counter notified;
  camera.callback_manager()->register_callback([&] { notified.increment(); });
  const OutputType both[] = {OutputType::Rectify, OutputType::Depth};
  ASSERT_TRUE(fetchAll(camera, both).has_value());

  camera.init(Value(new_host.serial()));
  EXPECT_EQ(camera.serial_number(), new_host.serial());
  EXPECT_EQ(camera.data_node()->callback_manager(), camera.callback_manager());
  // init asks for neither size nor reference.
  const OutputType rectify[] = {OutputType::Rectify};
  ASSERT_TRUE(fetchAll(camera, rectify).has_value());
  ASSERT_TRUE(new_host.waitForAction("reset_fetch_types"));
  EXPECT_EQ(new_host.calls(), std::vector<std::string>{"CALL reset_fetch_types {Rectify,Depth}"});
  // The new host's notice reaches the callbacks registered before init.
  ASSERT_TRUE(notified.waitFor(1));
  EXPECT_FALSE(camera.connected());

  // A serial number that is no text: refused, with the old node released.
  EXPECT_THROW_MSG(camera.init(Value(3)), std::invalid_argument,
                   "Camera serial number must be a string");
  EXPECT_EQ(camera.data_node(), nullptr);
}

// What the sensor facade reaches through the camera interface alone.
TEST_F(RemoteCameraTest, TheCameraInterfaceReachesTheHost) {
  SensorHost host(uniqueSerial("RCAM"), "127.0.0.1", onDomain({"--error-at", "3"}));
  SensorHost other(uniqueSerial("RCAM"), "127.0.0.2", onDomain());
  ASSERT_TRUE(host.ready() && other.ready());
  RemoteCamera remote(host.serial(), "127.0.0.1", {}, domain());
  Camera& camera = remote;

  EXPECT_EQ(camera.kindName(), "RemoteCamera");
  EXPECT_THROW_MSG(camera.id(), MissingOperation, "'RemoteCamera' object has no attribute 'id'");
  EXPECT_EQ(test::openedRuntime(camera.export_runtime(5.0)),
            test::openedRuntime(test::sensor_host::peerRuntime(host.serial())));

  // The interface's callback list is the camera's own, shared list: a
  // callback registered through it hears the host's "ERROR".
  EXPECT_TRUE(camera._connected());
  EXPECT_EQ(&camera._callback_manager(), remote.callback_manager().get());
  test::Counter notified;
  camera._callback_manager().register_callback([&] { notified.increment(); });
  const OutputType rectify[] = {OutputType::Rectify};
  ASSERT_TRUE(fetchAll(remote, rectify).has_value());
  ASSERT_TRUE(notified.waitFor(1));
  EXPECT_FALSE(camera._connected());

  // Reopened by serial number on another host, whatever size or source.
  camera.init(other.serial(), cv::Size(201, 349), CameraSource::CV2_V4L2);
  EXPECT_EQ(remote.serial_number(), other.serial());
  EXPECT_EQ(test::openedRuntime(camera.export_runtime(5.0)),
            test::openedRuntime(test::sensor_host::peerRuntime(other.serial())));
  EXPECT_EQ(other.count("CALL reset_sensor"), 0);
  // An index names no host: refused once the old node is released.
  EXPECT_THROW_MSG(camera.init(2), std::invalid_argument, "Camera serial number must be a string");
  EXPECT_EQ(remote.data_node(), nullptr);
  EXPECT_THROW_MSG(camera.export_runtime(), std::runtime_error,
                   "The remote camera is released: it has no data node");
}

TEST_F(RemoteCameraTest, RequestsArePacedOnTheCameraClock) {
  SensorHost host(uniqueSerial("RCAM"), "127.0.0.1", onDomain({"--stop-after", "0"}));
  ASSERT_TRUE(host.ready()) << host.process().err();
  double now = 100.0;
  std::vector<double> sleeps;
  relayon::PacingClock clock{[&] { return now; },
                             [&](double s) {
                               sleeps.push_back(s);
                               now += s;
                             }};
  RemoteCamera camera(host.serial(), "127.0.0.1", {}, domain(), clock);
  now += 0.002;
  camera.get_data(std::span<const OutputType>());  // 2 ms after construction: sleeps the other 8
  now += 0.5;
  camera.get_data(std::span<const OutputType>());  // long after: no sleep
  camera.get_data(std::span<const OutputType>());  // at once: a whole pause
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_NEAR(sleeps[0], 0.008, 1e-12);
  EXPECT_NEAR(sleeps[1], 0.01, 1e-12);
}

TEST_F(RemoteCameraTest, ConcurrentRequestsGrowOneSetInOrder) {
  SensorHost host(uniqueSerial("RCAM"), "127.0.0.1", onDomain());
  ASSERT_TRUE(host.ready()) << host.process().err();
  RemoteCamera camera(host.serial(), "127.0.0.1", {}, domain());
  const std::vector<std::vector<OutputType>> per_thread{
      {OutputType::Rectify, OutputType::Depth},
      {OutputType::Marker2D, OutputType::Rectify},
      {OutputType::Difference, OutputType::Marker2DFlip}};
  std::vector<std::thread> threads;
  for (const auto& types : per_thread) {
    threads.emplace_back([&camera, &types] {
      for (int i = 0; i < 5; ++i) {
        for (OutputType t : types) {
          const OutputType one[] = {t};
          camera.get_data(one);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto asked = camera.types_from_remote();
  EXPECT_EQ(asked.size(), 5u);
  // Every set sent holds the one before it plus one type.
  camera.reset_reference();
  ASSERT_TRUE(host.waitForAction("calibrate", 2));
  std::vector<std::string> sets;
  for (const auto& call : host.calls()) {
    if (call.rfind("CALL reset_fetch_types ", 0) == 0) sets.push_back(call.substr(23));
  }
  ASSERT_EQ(sets.size(), 5u);
  for (std::size_t i = 1; i < sets.size(); ++i) {
    EXPECT_EQ(sets[i].rfind(sets[i - 1].substr(0, sets[i - 1].size() - 1) + ",", 0), 0u)
        << sets[i - 1] << " then " << sets[i];
  }
}

TEST_F(RemoteCameraTest, HostThatNeverAnswersFailsConstruction) {
  struct Case {
    std::optional<cv::Size> rectify_size;
    std::string action;
  };
  for (const Case& c : {Case{cv::Size(400, 700), "reset_sensor"}, Case{std::nullopt, "calibrate"}}) {
    const std::string serial = uniqueSerial("NOHOST");
    EXPECT_THROW_MSG(RemoteCamera(serial, "127.0.0.1", withRectifySize(c.rectify_size), domain()),
                     std::runtime_error,
                     "Cannot call '" + c.action + "' of the sensor node '" + serial +
                         "': it did not answer");
  }
}

// ------------------------------------------------- two hosts of one serial

// The tag of the host whose map this is ("A", "B"), or "" for no map.
std::string hostOf(const std::optional<Value>& map) {
  if (!map || !map->isDict()) return "";
  return map->asDict().at(Value("host")).asStr();
}

// Ends a host as its operator would (its context shuts its nodes down, so
// its participant leaves at once) or as a crash does (it stays in discovery
// until its lease runs out).
void endHost(SensorHost& host, int signum) {
  host.process().signal(signum);
  ASSERT_TRUE(host.process().wait(SensorHost::kGenerousWait).has_value());
}

// Asks for `types` until the camera says it is disconnected, adding the
// hosts of the maps handed out meanwhile to `seen`.
bool askUntilDisconnected(RemoteCamera& camera, std::span<const OutputType> types,
                          std::set<std::string>& seen) {
  return SensorHost::pollUntil([&] {
    seen.insert(hostOf(camera.get_data(types)));
    return !camera.connected();
  }, std::chrono::seconds(60));
}

// Asks for `types` until a map comes with the camera connected: that map.
std::optional<Value> askUntilConnected(RemoteCamera& camera, std::span<const OutputType> types) {
  std::optional<Value> map;
  const bool up = SensorHost::pollUntil([&] {
    map = camera.get_data(types);
    return map.has_value() && camera.connected();
  }, std::chrono::seconds(60));
  return up ? map : std::nullopt;
}

std::string conflictLine(const std::string& serial, int domain) {
  return "Two sensor hosts claim the sensor '" + serial + "' on domain " + std::to_string(domain) + ": ";
}

// Two hosts that serve one serial number on one domain (a robot with two
// compute boards configured alike): both answer every request and both
// publish. The camera says so (status, a warning naming both, the
// disconnect line and callbacks), hands neither host's payloads out while
// both are there, and follows the one that is left once the other is gone.
TEST_F(RemoteCameraTest, TwoHostsOfOneSerialAreReportedAndNeverMixed) {
  const std::string serial = uniqueSerial("RTWO");
  SensorHost a(serial, "127.0.0.1", onDomain({"--tag", "A"}));
  ASSERT_TRUE(a.ready()) << a.process().err();
  SensorHost b(serial, "127.0.0.2", onDomain({"--tag", "B"}));
  ASSERT_TRUE(b.ready()) << b.process().err();
  test::StdoutCapture out;
  RemoteCamera camera(serial, "127.0.0.1", {}, domain());
  test::Counter notices;
  camera.callback_manager()->register_callback([&] { notices.increment(); });

  const OutputType rectify[] = {OutputType::Rectify};
  std::set<std::string> seen;
  ASSERT_TRUE(askUntilDisconnected(camera, rectify, seen));
  // Both host's answers reached the camera: from now on it hands nothing out.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(hostOf(camera.get_data(rectify)), "");
  seen.erase("");
  EXPECT_LE(seen.size(), 1u) << "payloads of both hosts were handed out";
  EXPECT_FALSE(camera.connected());
  // Whose runtime file an answer would be is unknown: refused.
  try {
    camera.export_runtime();
    ADD_FAILURE() << "export_runtime did not throw";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind(conflictLine(serial, domain()), 0), 0u) << e.what();
  }
  ASSERT_TRUE(notices.waitFor(1));

  // B's operator stops it: A's payloads, and only A's, come again.
  endHost(b, SIGTERM);
  const auto map = askUntilConnected(camera, rectify);
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(hostOf(map), "A");
  for (int i = 0; i < 20; ++i) {
    const std::string host = hostOf(camera.get_data(rectify));
    EXPECT_EQ(host, "A");
  }
  EXPECT_TRUE(camera.connected());
  EXPECT_EQ(notices.value(), 2);

  // The warning names both hosts (they differ in their addresses); then
  // the one left.
  const std::string text = out.text();
  const std::size_t warned = text.find(conflictLine(serial, domain()));
  ASSERT_NE(warned, std::string::npos) << text;
  const std::string named = text.substr(warned, text.find('\n', warned) - warned);
  EXPECT_NE(named.find("; its data is withheld until one of them leaves"), std::string::npos) << named;
  const std::size_t and_at = named.find(" and ");
  ASSERT_NE(and_at, std::string::npos) << named;
  EXPECT_NE(named.substr(conflictLine(serial, domain()).size(), and_at), named.substr(and_at + 5)) << named;
  const std::size_t down = text.find("In SDK: [Network] Camera " + serial + " disconnected\n");
  const std::size_t left = text.find("One sensor host is left for the sensor '" + serial + "': ");
  const std::size_t up = text.find("In SDK: [Network] Camera " + serial + " connected\n");
  EXPECT_NE(down, std::string::npos) << text;
  EXPECT_NE(left, std::string::npos) << text;
  EXPECT_NE(up, std::string::npos) << text;
  EXPECT_LT(warned, left);
  EXPECT_LT(down, up);
}

// A second publisher of the topic that serves nothing (a stray program, a
// host half up): its maps never reach the camera, which says so while it
// publishes and follows its host again once it has gone.
TEST_F(RemoteCameraTest, RivalPublisherOfTheTopicIsReportedAndNeverHandedOut) {
  SensorHost host(uniqueSerial("RRIV"), "127.0.0.1", onDomain({"--tag", "A"}));
  ASSERT_TRUE(host.ready()) << host.process().err();
  test::StdoutCapture out;
  RemoteCamera camera(host.serial(), "127.0.0.1", {}, domain());
  const OutputType rectify[] = {OutputType::Rectify};
  ASSERT_TRUE(SensorHost::pollUntil([&] { return hostOf(camera.get_data(rectify)) == "A"; }));

  auto rival = relayon::Node::create("RivalOfTheHost", domain(), "ERROR");
  auto publisher = rival->create_publisher<relayon::message::BytesMessage>(host.serial());
  std::atomic<bool> publishing{true};
  std::thread writer([&] {
    const relayon::message::BytesMessage map(Value::dict({{Value("host"), Value("X")}}));
    while (publishing) {
      publisher->publish(map);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::set<std::string> seen;
  const bool reported = askUntilDisconnected(camera, rectify, seen);
  for (int i = 0; i < 10; ++i) seen.insert(hostOf(camera.get_data(rectify)));
  publishing = false;
  writer.join();
  ASSERT_TRUE(reported);
  EXPECT_EQ(seen.count("X"), 0u);
  rival->shutdown();

  const auto map = askUntilConnected(camera, rectify);
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(hostOf(map), "A");
  const std::string text = out.text();
  EXPECT_NE(text.find(conflictLine(host.serial(), domain())), std::string::npos) << text;
  EXPECT_NE(text.find("'RivalOfTheHost'"), std::string::npos) << text;
  EXPECT_NE(text.find("One sensor host is left for the sensor '" + host.serial() + "': "),
            std::string::npos) << text;
}

// A host that restarts (a new participant under the same serial number)
// is no second host: once the old one has left discovery, at once when it
// was stopped or when its lease ran out after a crash, the new one's
// payloads are handed out, and no conflict is reported.
TEST_F(RemoteCameraTest, RestartedHostIsFollowedWithoutAConflict) {
  const struct {
    const char* what;
    int signum;
  } cases[] = {{"stopped", SIGTERM}, {"killed", SIGKILL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string serial = uniqueSerial("RRST");
    auto old_host = std::make_unique<SensorHost>(serial, "127.0.0.1", onDomain({"--tag", "A"}));
    ASSERT_TRUE(old_host->ready()) << old_host->process().err();
    test::StdoutCapture out;
    RemoteCamera camera(serial, "127.0.0.1", {}, domain());
    const OutputType rectify[] = {OutputType::Rectify};
    ASSERT_TRUE(SensorHost::pollUntil([&] { return hostOf(camera.get_data(rectify)) == "A"; }));
    const auto client = camera.data_node()->client();
    const auto old_servers = client->servers();
    ASSERT_EQ(old_servers.size(), 1u);
    endHost(*old_host, c.signum);
    old_host.reset();

    SensorHost new_host(serial, "127.0.0.1", onDomain({"--tag", "B"}));
    ASSERT_TRUE(new_host.ready()) << new_host.process().err();
    // The request goes to the servers the client knows: wait until that is
    // the new one alone (the crashed one stays known until its lease ends).
    ASSERT_TRUE(SensorHost::pollUntil([&] {
      const auto servers = client->servers();
      return servers.size() == 1 && servers != old_servers;
    }, std::chrono::seconds(60)));
    // A type not asked before sends the whole set, to the new host alone.
    const OutputType depth[] = {OutputType::Depth};
    camera.get_data(depth);
    ASSERT_TRUE(new_host.waitForAction("reset_fetch_types"));
    std::optional<Value> map;
    ASSERT_TRUE(SensorHost::pollUntil([&] {
      map = camera.get_data(rectify);
      return hostOf(map) == "B" && camera.connected();
    }, std::chrono::seconds(60)));
    for (int i = 0; i < 10; ++i) EXPECT_NE(hostOf(camera.get_data(rectify)), "A");
    const std::string text = out.text();
    EXPECT_EQ(text.find("Two sensor hosts"), std::string::npos) << text;
  }
}

// ------------------------------------------------------------------ DataNode

TEST_F(RemoteCameraTest, DataNodeRefusesNonTextSerial) {
  for (const Value& v : {Value(7), Value(), Value::bytes("S1"), Value::list({Value("S1")})}) {
    EXPECT_THROW_MSG(DataNode::create(v, nullptr, domain()), std::invalid_argument,
                     "Camera serial number must be a string");
  }
}

// Payloads published by hand on the data topic: what Python peers send,
// maps, notices and values that are neither.
TEST_F(RemoteCameraTest, DataNodeStoresMapsAndDropsOtherPayloads) {
  const std::string serial = uniqueSerial("DNODE");
  // No host answers: the node is made without a client after 4 s.
  auto node = DataNode::create(Value(serial), nullptr, domain());
  EXPECT_EQ(node->client(), nullptr);
  EXPECT_EQ(node->name(), serial + "x");
  EXPECT_FALSE(node->get_data().has_value());
  const OutputType rectify[] = {OutputType::Rectify};
  EXPECT_THROW(node->reset_fetch_types(rectify), std::runtime_error);

  test::Counter errors;
  node->callback_manager()->register_callback([&] { errors.increment(); });
  auto sender = relayon::Node::create("DataNodeTestSender", domain(), "ERROR");
  auto publisher = sender->create_publisher<relayon::message::BytesMessage>(serial);

  // Written by Debian's CPython: pickle protocol 4 in an LZ4 frame, keyed by
  // an OutputType member, a 700 x 400 x 3 image.
  const std::string python_frame = test::runPython(R"PY(
import enum, pickle, sys, types
import lz4.frame, numpy
module = types.ModuleType("tavixsdk.tavixInterface.sensorEnum")
class OutputType(enum.Enum):
    Rectify = 1
    Depth = 3
OutputType.__module__ = module.__name__
module.OutputType = OutputType
for name in ("tavixsdk", "tavixsdk.tavixInterface"):
    sys.modules[name] = types.ModuleType(name)
sys.modules[module.__name__] = module
image = (numpy.arange(700 * 400 * 3, dtype=numpy.uint32) * 7 % 251).astype(numpy.uint8).reshape(700, 400, 3)
payload = {OutputType.Rectify: image}
sys.stdout.write(lz4.frame.compress(pickle.dumps(payload, protocol=4)).hex())
)PY");
  std::string bytes;
  for (std::size_t i = 0; i + 1 < python_frame.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(python_frame.substr(i, 2), nullptr, 16)));
  }
  // The subscriber must have matched the writer before anything is sent:
  // send until the node holds a payload.
  std::optional<Value> got;
  for (int i = 0; i < 200 && !(got = node->get_data(0.05)); ++i) {
    publisher->publish(relayon::message::BytesMessage(bytes, true));
  }
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->isDict());
  ASSERT_EQ(got->asDict().size(), 1u);
  const cv::Mat image = entry(*got, OutputType::Rectify);
  ASSERT_EQ(image.type(), CV_8UC3);
  ASSERT_EQ(image.size(), cv::Size(400, 700));
  bool all = true;
  for (int i = 0; i < 700 * 400 * 3; ++i) {
    all = all && image.data[i] == static_cast<std::uint8_t>(static_cast<std::uint64_t>(i) * 7 % 251);
  }
  EXPECT_TRUE(all);
  const auto first = node->get_payload();
  ASSERT_TRUE(first.has_value());

  // Neither "ERROR" nor a map: dropped; the newest stays.
  for (const Value& v : {Value("ok"), Value(5), Value::list({Value(1)})}) {
    publisher->publish(relayon::message::BytesMessage(v));
  }
  // "ERROR": the callback runs once, the stored payload is kept.
  publisher->publish(relayon::message::BytesMessage(Value("ERROR")));
  ASSERT_TRUE(errors.waitFor(1));
  // (Copies of the Python frame sent before it arrived may come later; any
  // newest entry is still that map.)
  const auto after = node->get_payload();
  ASSERT_TRUE(after.has_value());
  EXPECT_GE(after->sequence, first->sequence);
  ASSERT_TRUE(after->data.isDict());
  EXPECT_EQ(after->data.asDict().size(), 1u);
  EXPECT_TRUE(after->data.asDict().contains(tavixInterface::outputTypeValue(OutputType::Rectify)));

  // Two maps in quick succession: the second is the newest.
  const Value one = Value::dict({{tavixInterface::outputTypeValue(OutputType::Depth), Value(1)}});
  const Value two = Value::dict({{tavixInterface::outputTypeValue(OutputType::Depth), Value(2)}});
  publisher->publish(relayon::message::BytesMessage(one));
  publisher->publish(relayon::message::BytesMessage(two));
  const Value depth_key = tavixInterface::outputTypeValue(OutputType::Depth);
  std::optional<RemotePayload> newest;
  EXPECT_TRUE(SensorHost::pollUntil([&] {
    newest = node->get_payload();
    return newest && newest->data.asDict().contains(depth_key) &&
           newest->data.asDict().at(depth_key).asInt() == 2;
  }));
  ASSERT_TRUE(newest.has_value());
  EXPECT_EQ(newest->data.asDict().at(tavixInterface::outputTypeValue(OutputType::Depth)).asInt(), 2);
  EXPECT_EQ(errors.value(), 1);
  sender->shutdown();
  node->shutdown();
}

// Whose payloads the node hands out, message by message: the first
// publisher's; another's while it is still there, never; a host's
// successor once it is gone from discovery; nobody's while two publish.
// Real publishers stand for the peers that are there, a made-up peer for
// one that is gone.
TEST_F(RemoteCameraTest, DataNodeHandsOutOneHostsPayloads) {
  using relayon::message::BytesMessage;
  const std::string serial = uniqueSerial("DHOST");
  test::StdoutCapture out;
  auto node = DataNode::create(Value(serial), nullptr, domain());  // no service: 4 s, no client
  test::Counter errors;
  node->callback_manager()->register_callback([&] { errors.increment(); });
  auto one = relayon::Node::create("DataNodeHostOne", domain(), "ERROR");
  auto two = relayon::Node::create("DataNodeHostTwo", domain(), "ERROR");
  auto first_writer = one->create_publisher<BytesMessage>(serial);
  auto second_writer = two->create_publisher<BytesMessage>(serial);
  ASSERT_TRUE(SensorHost::pollUntil([&] { return node->subscriber()->publishers().size() == 2; }));
  relayon::Peer gone;
  gone.guid.fill(0x5a);

  const Value depth = tavixInterface::outputTypeValue(OutputType::Depth);
  const auto map = [&](int n) { return BytesMessage(Value::dict({{depth, Value(n)}})); };
  const auto newest = [&]() -> std::int64_t {
    const auto payload = node->get_payload();
    return payload ? payload->data.asDict().at(depth).asInt() : -1;
  };
  const BytesMessage error(Value("ERROR"));
  const struct Step {
    const char* what;
    BytesMessage msg;
    std::optional<relayon::Peer> sender;
    std::int64_t newest;
    int errors;
  } steps[] = {
      {"the first publisher is the host", map(1), gone, 1, 0},
      {"its successor, once it is gone", map(2), one->peer(), 2, 0},
      {"another while the host is there: held", map(3), two->peer(), 2, 0},
      {"its notice too", error, two->peer(), 2, 0},
      {"a writer that left: nobody's", map(4), std::nullopt, 2, 0},
      {"the host after the other began: two hosts", map(5), one->peer(), -1, 0},
      {"nothing while both are there", map(6), one->peer(), -1, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    node->on_fetch_data(step.msg, step.sender);
    EXPECT_EQ(newest(), step.newest);
    EXPECT_EQ(errors.value(), step.errors);
  }
  const auto conflict = node->host_conflict();
  ASSERT_TRUE(conflict.has_value());
  EXPECT_EQ(*conflict, "Two sensor hosts claim the sensor '" + serial + "' on domain " +
                           std::to_string(domain()) + ": " + node->describe_peer(one->peer()) +
                           " and " + node->describe_peer(two->peer()));

  // The second one leaves: over, and the next message's sender is the host.
  two->shutdown();
  ASSERT_TRUE(SensorHost::pollUntil([&] { return !node->host_conflict(); }));
  node->on_fetch_data(map(7), one->peer());
  EXPECT_EQ(newest(), 7);
  node->on_fetch_data(error, one->peer());
  EXPECT_EQ(errors.value(), 1);
  EXPECT_EQ(newest(), 7);
  const std::string described_one = node->describe_peer(one->peer());
  node->shutdown();
  const std::string text = out.text();
  EXPECT_NE(text.find(*conflict + "; its data is withheld until one of them leaves\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("One sensor host is left for the sensor '" + serial + "': " + described_one +
                      "; its data is handed out again\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace tavixsdk::orvo
