// The remote runner against a scripted remote camera: what it asks the
// peer, how a peer message becomes one request's cache, the local FEM rows,
// and its failures.

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tavixsdk/tavixInterface/graph/dataProcessor.h"
#include "tests/tavixInterface/graph/fakes.h"

namespace tavixsdk::tavixInterface {
namespace {

using OT = OutputType;
using test::FakeSensor;
using test::ScriptedRemoteCamera;

struct Remote {
  std::shared_ptr<FakeSensor> sensor = std::make_shared<FakeSensor>();
  std::shared_ptr<DAGBase> runner;
  Remote() {
    sensor->config.sensor_config.connection_type = ConnectionType::Remote;
    sensor->remote = std::make_shared<ScriptedRemoteCamera>();
    sensor->engine.reset();  // a remote sensor has no engine
    runner = DAGManager::create(sensor);
  }
  ScriptedRemoteCamera& camera() { return *sensor->remote; }
};

// A peer message: a depth map of the peer's (odd) size and the grid, moved
// by (dx, dy) px from the tracker's initial grid.
std::shared_ptr<GraphCache> peerMessage(const FakeSensor& sensor, float dx = 0, float dy = 0,
                                        bool with_fine_depth = false) {
  auto map = std::make_shared<GraphCache>();
  cv::Mat depth(237, 141, CV_32FC1, cv::Scalar(0.0f));
  depth(cv::Rect(60, 100, 20, 30)).setTo(1.5f);
  map->set(OT::Depth, depth);
  cv::Mat grid;
  sensor.tracker.grid_init().convertTo(grid, CV_32F);
  grid += cv::Scalar(dx, dy);
  map->set(OT::Marker2D, grid);
  map->set(OT::Marker2DFlip, convertMarkerToFem(grid, {400, 700}));
  if (with_fine_depth) map->set(OT::FineDepth, depth);
  return map;
}

std::set<OT> asSet(const std::vector<OT>& v) { return {v.begin(), v.end()}; }

template <typename E>
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "no error";
}

TEST(RemoteGraph, LocalOnlyTypesAskThePeerNothing) {
  Remote r;
  for (OT t : {OT::TimeStamp, OT::Marker2DInit, OT::Marker3DInit, OT::Mesh3DInit}) {
    EXPECT_NO_THROW(r.runner->selectSensorInfo({t})) << outputTypeString(t);
  }
  EXPECT_TRUE(r.camera().asked.empty());
  EXPECT_TRUE(r.runner->reference_image().empty());
  EXPECT_TRUE(r.runner->reference_image_binary().empty());
}

TEST(RemoteGraph, ResultantAsksForDepthAndGridAndComputesForcesLocally) {
  Remote r;
  auto message = peerMessage(*r.sensor);
  r.camera().pending.push_back(message);
  const cv::Mat resultant = r.runner->selectSensorInfo({OT::ForceResultant}).toMat();
  ASSERT_EQ(r.camera().asked.size(), 1u);
  EXPECT_EQ(asSet(r.camera().asked[0]), (std::set<OT>{OT::Depth, OT::Marker2DFlip}));
  EXPECT_EQ(resultant.total(), 6u);
  // The peer's map became the cache: marked, with the local results in it.
  EXPECT_TRUE(message->isPrivate());
  EXPECT_TRUE(message->contains(OT::Force));
  EXPECT_TRUE(message->contains(OT::ForceNorm));
  EXPECT_EQ(cv::norm(message->mat(OT::Force), cv::NORM_INF), 0.0);  // first force: reference
}

TEST(RemoteGraph, PeerGridMovesTheTrackerTruncatedAndIsReturnedAsSent) {
  Remote r;
  auto message = peerMessage(*r.sensor);
  cv::Mat grid = message->mat(OT::Marker2D);
  grid.at<cv::Vec2f>(0, 0) = cv::Vec2f(10.7f, -3.7f);
  grid.at<cv::Vec2f>(25, 13) = cv::Vec2f(399.99f, 699.5f);
  r.camera().pending.push_back(message);
  const cv::Mat returned = r.runner->selectSensorInfo({OT::Marker2D}).toMat();
  EXPECT_EQ(returned.data, grid.data);  // the peer's array, not converted
  const cv::Mat curr = r.sensor->tracker.grid_curr();
  EXPECT_EQ(curr.at<cv::Vec2i>(0, 0), cv::Vec2i(10, -3));  // toward zero
  EXPECT_EQ(curr.at<cv::Vec2i>(25, 13), cv::Vec2i(399, 699));
  EXPECT_EQ(curr.at<cv::Vec2i>(3, 4), r.sensor->tracker.grid_init().at<cv::Vec2i>(3, 4));
}

TEST(RemoteGraph, OneMessageServesOneRequest) {
  Remote r;
  r.camera().pending.push_back(peerMessage(*r.sensor));
  r.runner->selectSensorInfo({OT::Depth});
  // No new message: 50 tries, then the connection error.
  r.camera().asked.clear();
  EXPECT_EQ(errorOf<std::runtime_error>([&] { r.runner->selectSensorInfo({OT::Depth}); }),
            "Remote data fetch failed, check connection");
  EXPECT_EQ(r.camera().asked.size(), 50u);
  // A message arriving within the tries is accepted.
  r.camera().asked.clear();
  for (int i = 0; i < 29; ++i) r.camera().pending.push_back(r.camera().newest);
  r.camera().pending.push_back(peerMessage(*r.sensor, 2, 2));
  EXPECT_NO_THROW(r.runner->selectSensorInfo({OT::Depth}));
  EXPECT_EQ(r.camera().asked.size(), 30u);
}

TEST(RemoteGraph, MissingPeerTypeTriesFiftyTimesWhileTheGridFollows) {
  Remote r;
  int n = 0;
  r.camera().make_message = [&] { return peerMessage(*r.sensor, float(++n), 0); };
  EXPECT_EQ(errorOf<std::runtime_error>([&] { r.runner->selectSensorInfo({OT::FineDepth}); }),
            "Remote data fetch failed, check connection");
  EXPECT_EQ(n, 50);
  const cv::Mat init = r.sensor->tracker.grid_init();
  EXPECT_EQ(r.sensor->tracker.grid_curr().at<cv::Vec2i>(0, 0), init.at<cv::Vec2i>(0, 0) + cv::Vec2i(50, 0));
}

TEST(RemoteGraph, Failures) {
  Remote r;
  // Types neither remote nor with a row: named, nothing asked.
  EXPECT_EQ(errorOf<std::out_of_range>([&] { r.runner->selectSensorInfo({OT::Flow}); }),
            "OutputType.Flow");
  const std::vector<utils::Value> three{utils::Value(3)};
  EXPECT_EQ(errorOf<std::out_of_range>([&] { r.runner->selectSensorInfo(three); }), "3");
  EXPECT_TRUE(r.camera().asked.empty());
  // No answer at all.
  r.camera().answer_none = true;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { r.runner->selectSensorInfo({OT::Depth}); }),
            "Remote data fetch failed");
  EXPECT_EQ(r.camera().asked.size(), 1u);
  r.camera().answer_none = false;
  // Raw under the default bound: asked first, then refused.
  auto raw = peerMessage(*r.sensor);
  raw->set(OT::Raw, test::dotFrame(48, 64));
  r.camera().pending.push_back(raw);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { r.runner->selectSensorInfo({OT::Raw}); }),
            "Bad OutputType: OutputType.Raw");
  EXPECT_EQ(r.camera().asked.back(), std::vector<OT>{OT::Raw});
  // The cache option is refused.
  GraphCache mine;
  EXPECT_THROW(r.runner->selectSensorInfo({OT::Depth}, &mine), std::invalid_argument);
  // The dict form fetches nothing: a peer type is not found.
  EXPECT_EQ(errorOf<std::out_of_range>([&] {
              r.runner->selectSensorInfoDict(std::vector<OT>{OT::Force});
            }),
            "OutputType.Depth");
}

TEST(RemoteGraph, PeerValuesAreCheckedBeforeTheyReachTheModels) {
  struct Case {
    const char* what;
    OT type;
    cv::Mat value;
  };
  const Case cases[] = {
      {"3-D depth", OT::Depth, cv::Mat(20, 30, CV_32FC3, cv::Scalar::all(0))},
      {"integer depth", OT::Depth, cv::Mat(20, 30, CV_32SC1, cv::Scalar(0))},
      {"huge depth", OT::Depth, cv::Mat(5000, 4000, CV_32FC1, cv::Scalar(0))},
      {"grid of wrong rows", OT::Marker2DFlip, cv::Mat(25, 14, CV_32FC2, cv::Scalar::all(0))},
      {"grid of one channel", OT::Marker2D, cv::Mat(26, 14, CV_32FC1, cv::Scalar(0))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Remote r;
    auto message = peerMessage(*r.sensor);
    message->set(c.type, c.value);
    r.camera().pending.push_back(message);
    const std::string error =
        errorOf<std::invalid_argument>([&] { r.runner->selectSensorInfo({OT::Force}); });
    EXPECT_NE(error.find(outputTypeString(c.type)), std::string::npos) << error;
  }
}

TEST(RemoteGraph, ResetGoesToThePeer) {
  Remote r;
  r.runner->resetReferenceImage();
  EXPECT_EQ(r.camera().resets, 1);
  EXPECT_TRUE(r.runner->reference_image().empty());
  EXPECT_THROW(r.runner->resetReferenceImage(cv::Mat(2, 2, CV_32FC3)), std::invalid_argument);
}

TEST(RemoteGraph, ConcurrentRequestsNeverShareAMessage) {
  // Each message is numbered in its depth map's first element (addresses
  // would not do: a freed message's memory is reused).
  Remote r;
  int next = 0;
  r.camera().make_message = [&] {
    auto m = peerMessage(*r.sensor, 1, 1);
    m->mat(OT::Depth).at<float>(0, 0) = static_cast<float>(++next);
    return m;
  };
  std::vector<float> seen[2];
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        const cv::Mat depth = r.runner->selectSensorInfo({OT::Depth, OT::Force})
                                  .items()[0]
                                  .toMat();
        seen[t].push_back(depth.at<float>(0, 0));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<float> all(seen[0].begin(), seen[0].end());
  all.insert(seen[1].begin(), seen[1].end());
  EXPECT_EQ(all.size(), 30u);
}

}  // namespace
}  // namespace tavixsdk::tavixInterface
