// The sensor facade on a remote sensor, against the stand-in host, through
// the kit's own path (the remote kind registered, pub/sub domain 0 as the
// hosts use it).

#include <cmath>
#include <filesystem>
#include <string>

#include <opencv2/core.hpp>

#include "tavixsdk/orvo/fem/fem.h"
#include "tavixsdk/orvo/remote/remoteCalibration.h"
#include "tavixsdk/orvo/remote/remoteCamera.h"
#include "tavixsdk/tavixInfer/markerTracker.h"
#include "tavixsdk/tavixInterface/sensor/TavixSensor.h"
#include "tests/orvo/remote/host.h"
#include "tests/relayon/sensor_host.h"
#include "tests/support/support.h"

namespace tavixsdk::orvo {
namespace {

namespace fs = std::filesystem;
using tavixInterface::OutputType;
using test::SensorHost;
using test::uniqueSerial;

class RemoteSensorTest : public test::SensorHostTest {};

cv::Mat as64(const cv::Mat& m) {
  cv::Mat out;
  m.convertTo(out, CV_MAKETYPE(CV_64F, m.channels()));
  return out;
}

TEST_F(RemoteSensorTest, OneRequestGivesThePeersArraysAndTheKitsMarker3D) {
  enableRemoteSensors();
  SensorHost host(uniqueSerial("RSEN"), "192.0.2.9");
  ASSERT_TRUE(host.ready()) << host.process().err();
  tavixInterface::SensorArgs args;
  args.cam_id = tavixInterface::CamId(host.serial());
  args.ip_address = "192.0.2.9";
  test::StdoutCapture out;
  auto sensor = tavixInterface::Sensor::create(args);
  ASSERT_NE(sensor->camera(), nullptr);
  EXPECT_EQ(sensor->camera()->kindName(), "RemoteCamera");
  EXPECT_EQ(sensor->infer_engine(), nullptr);  // the host computes

  // One request: the host's Depth and Marker2DFlip of one payload, as they
  // came, and the Marker3D the kit's FEM model makes of them.
  const OutputType request[] = {OutputType::Depth, OutputType::Marker2DFlip,
                                OutputType::Marker3D};
  const auto values =
      sensor->dagRunner().selectSensorInfoList(std::span<const OutputType>(request));
  ASSERT_EQ(values.size(), 3u);
  const cv::Mat depth = values[0].toMat();
  const cv::Mat flip = values[1].toMat();
  const cv::Mat marker_3d = values[2].toMat();
  const cv::Size size = sensor->rectify_size();
  const auto payload = static_cast<std::int64_t>(std::lround(depth.at<float>(0, 0) / 0.001f));
  auto peer = [&](OutputType type) {
    return test::sensor_host::output(type, size.width, size.height, payload).toMat();
  };
  EXPECT_TRUE(test::sameArray(depth, peer(OutputType::Depth)));
  EXPECT_TRUE(test::sameArray(flip, peer(OutputType::Marker2DFlip)));

  auto fem = fem::FemModel::create(sensor->sensor_type(), sensor->flow_tracker().grid_init(),
                                   sensor->grid_coord_size());
  cv::Mat fem_depth;
  cv::flip(-depth, fem_depth, 1);  // the FEM model reads depth negated, columns reversed
  const cv::Mat expected =
      as64(fem->marker_xyz_init()) + as64(fem->get_marker_flow(flip, fem_depth));
  ASSERT_EQ(as64(marker_3d).size(), expected.size());
  EXPECT_LT(cv::norm(as64(marker_3d).reshape(1, 1), expected.reshape(1, 1), cv::NORM_INF), 1e-9);

  // The connection state and callbacks of the remote camera.
  EXPECT_TRUE(sensor->getNetworkStatus());

  // The runtime file comes from the host's "export_runtime".
  test::TempDir dir;
  const auto runtime = sensor->exportRuntimeConfig(fs::path(dir.path()), true);
  ASSERT_TRUE(runtime.has_value()) << out.text();
  ASSERT_TRUE(host.waitForAction("export_runtime"));
  EXPECT_EQ(test::openedRuntime(runtime),
            test::openedRuntime(test::sensor_host::peerRuntime(host.serial())));
  sensor->release();
}

// Two hosts serving one serial number on the hosts' domain: the sensor's
// network status turns false, its requests fail instead of taking either
// host's outputs, and no runtime file is taken from either.
TEST_F(RemoteSensorTest, TwoHostsOfOneSerialTurnTheNetworkStatusFalse) {
  enableRemoteSensors();
  const std::string serial = uniqueSerial("RSTWO");
  SensorHost a(serial, "192.0.2.9", {"--tag", "A"});
  ASSERT_TRUE(a.ready()) << a.process().err();
  SensorHost b(serial, "192.0.2.10", {"--tag", "B"});
  ASSERT_TRUE(b.ready()) << b.process().err();
  tavixInterface::SensorArgs args;
  args.cam_id = tavixInterface::CamId(serial);
  args.ip_address = "192.0.2.9";
  test::StdoutCapture out;
  auto sensor = tavixInterface::Sensor::create(args);
  ASSERT_TRUE(SensorHost::pollUntil([&] { return !sensor->getNetworkStatus(); }, std::chrono::seconds(60)));
  const OutputType request[] = {OutputType::Depth};
  EXPECT_THROW_MSG(sensor->dagRunner().selectSensorInfoList(std::span<const OutputType>(request)),
                   std::runtime_error, "Remote data fetch failed");
  EXPECT_FALSE(sensor->getNetworkStatus());
  test::TempDir dir;
  EXPECT_FALSE(sensor->exportRuntimeConfig(fs::path(dir.path()), true).has_value());
  sensor->release();
  const std::string text = out.text();
  EXPECT_NE(text.find("Two sensor hosts claim the sensor '" + serial + "' on domain 0: "), std::string::npos)
      << text;
  EXPECT_NE(text.find("Error occurs in export runtime config.\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace tavixsdk::orvo
