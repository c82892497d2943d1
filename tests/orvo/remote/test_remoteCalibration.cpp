#include "tavixsdk/orvo/remote/remoteCalibration.h"

#include <memory>
#include <string>
#include <vector>

#include "tests/support/dds.h"
#include "tests/orvo/remote/host.h"
#include "tests/relayon/sensor_host.h"
#include "tests/support/support.h"
#include "tavixsdk/orvo/camera/cameraFactory.h"
#include "tavixsdk/orvo/remote/remoteCamera.h"
#include "tavixsdk/tavixInterface/configManager.h"

namespace tavixsdk::orvo {
namespace {

using tavixInterface::ConfigManager;
using test::SensorHost;
using test::uniqueSerial;

class RemoteCalibrationTest : public test::SensorHostTest {
 protected:
  // A manager as the constructor leaves a remote sensor before its
  // calibration: defaults, rectified size 200 x 350.
  static ConfigManager localManager() {
    tavixInterface::SensorConfig sensor;
    sensor.connection_type = tavixInterface::ConnectionType::Remote;
    orvo::RectifyConfig rectify;
    rectify.width = 200;
    rectify.height = 350;
    return ConfigManager::restored({}, tavixInterface::InferConfig{}, sensor,
                                   tavixInfer::MarkerConfig{}, rectify, false);
  }
  static void expectTakenOver(const ConfigManager& m, const std::string& serial) {
    const ConfigManager peer = test::sensor_host::peerConfig(serial);
    EXPECT_EQ(m.sensor_config.serial_number, serial);  // not the peer's "HOST-…"
    EXPECT_EQ(m.sensor_config.sensor_type, peer.sensor_config.sensor_type);
    EXPECT_EQ(m.sensor_config.force_calibrate_param, peer.sensor_config.force_calibrate_param);
    EXPECT_FALSE(m.sensor_config.has_marker);
    EXPECT_EQ(m.marker_config, peer.marker_config);
    // The peer's rectification at the local rectified size.
    EXPECT_EQ(m.rectify_config.width, 200);
    EXPECT_EQ(m.rectify_config.height, 350);
    EXPECT_EQ(m.rectify_config.rot, peer.rectify_config.rot);
    EXPECT_EQ(m.rectify_config.trans_x, peer.rectify_config.trans_x);
    EXPECT_EQ(m.rectify_config.trans_y, peer.rectify_config.trans_y);
    EXPECT_EQ(m.rectify_config.padding, peer.rectify_config.padding);
  }
  static void expectUnchanged(const ConfigManager& m) {
    const ConfigManager before = localManager();
    EXPECT_EQ(m.sensor_config, before.sensor_config);
    EXPECT_EQ(m.marker_config, before.marker_config);
    EXPECT_EQ(m.rectify_config.width, 200);
    EXPECT_EQ(m.rectify_config.padding, before.rectify_config.padding);
    EXPECT_EQ(m.rectify_config.rot, before.rectify_config.rot);
  }
};

// DDS refuses dots, colons and the like in topic names: the master's
// service name carries the address with "_" in their place.
TEST(MasterServiceName, KeepsWhatDdsAccepts) {
  const std::pair<std::string, std::string> cases[] = {
      {"192.168.1.5", "master_192_168_1_5"},
      {"aa:bb:cc:0d:ee:ff", "master_aa_bb_cc_0d_ee_ff"},
      {"fe80::1%eth0", "master_fe80__1_eth0"},
      {"robot_7", "master_robot_7"},
      {"gripper-é", "master_gripper___"},
      {"", "master_"},
  };
  for (const auto& [address, name] : cases) EXPECT_EQ(masterServiceName(address), name) << address;
}

// The sensor node answers, or the master launches it: the calibration is
// taken over; the master is asked only when the sensor node is silent.
TEST_F(RemoteCalibrationTest, TakesThePeersCalibrationOver) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool launched;
    int config_polls;
  };
  const Case cases[] = {
      {"online", {}, false, 1},
      {"launched", {"--offline"}, true, 1},
      {"launch answered False", {"--offline", "--master", "false"}, true, 1},
      {"initialising", {"--config-after", "2"}, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string address = "127.0.0." + std::to_string(domain());
    SensorHost host(uniqueSerial("RCAL"), address, onDomain(c.options));
    ASSERT_TRUE(host.ready()) << host.process().err();
    ConfigManager manager = localManager();
    NodeRemoteCalibration reader(domain());
    test::StdoutCapture out;
    EXPECT_TRUE(reader.read(manager, host.serial(), address));
    const std::string printed = out.text();
    EXPECT_NE(printed.find("Remote sensor " + host.serial() + " initialized successfully.\n"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("Waiting for sensor initializing -- done!"), std::string::npos);
    expectTakenOver(manager, host.serial());
    ASSERT_TRUE(host.waitForAction("config", c.config_polls));
    EXPECT_EQ(host.count("CALL launch_sensor " + host.serial()), c.launched ? 1 : 0);
    EXPECT_EQ(host.count("CALL config"), c.config_polls);
  }
}

// Every failure throws after its own time-out, logs through the temporary
// node where the scope fails, and leaves the records as they were.
TEST_F(RemoteCalibrationTest, FailuresLeaveTheRecords) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    // The host serves another serial number than the one asked for.
    bool other_serial;
    std::string message;  // with <serial> for the serial number
    bool logged;
  };
  const Case cases[] = {
      {"no master", {"--offline", "--master", "absent"}, false, "Failed to launch sensor <serial>",
       true},
      {"no configuration", {"--no-config"}, false, "Failed to initialize sensor <serial>", false},
      {"launched, never up", {}, true, "No client of the sensor node '<serial>'", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string address = "127.1.0." + std::to_string(domain());
    SensorHost host(uniqueSerial("RCAL"), address, onDomain(c.options));
    ASSERT_TRUE(host.ready()) << host.process().err();
    const std::string serial = c.other_serial ? uniqueSerial("RCALX") : host.serial();
    std::string message = c.message;
    message.replace(message.find("<serial>"), 8, serial);
    ConfigManager manager = localManager();
    NodeRemoteCalibration reader(domain());
    test::StdoutCapture out;
    EXPECT_THROW_MSG(reader.read(manager, serial, address), std::runtime_error, message);
    const std::string printed = out.text();
    EXPECT_EQ(printed.find("[ERROR]") != std::string::npos &&
                  printed.find("[TmpNode]: Error in TmpNode: " + message) != std::string::npos,
              c.logged)
        << printed;
    expectUnchanged(manager);
  }
}

// Through the kit's own path: a configuration manager for a remote sensor
// reads the host, and the camera factory makes the remote camera.
TEST_F(RemoteCalibrationTest, ManagerAndFactoryReachTheHostOnDomainZero) {
  enableRemoteSensors();
  enableRemoteSensors();  // once per process
  EXPECT_TRUE(CameraFactory::remoteAvailable());
  SensorHost host(uniqueSerial("RKIT"), "192.0.2.7");
  ASSERT_TRUE(host.ready()) << host.process().err();
  tavixInterface::ConfigManagerArgs args;
  args.cam_id = host.serial();
  args.ip_address = "192.0.2.7";
  test::StdoutCapture out;
  ConfigManager manager(args);
  out.text();
  EXPECT_TRUE(manager.config_ready);
  EXPECT_EQ(manager.sensor_config.connection_type, tavixInterface::ConnectionType::Remote);
  expectTakenOver(manager, host.serial());

  auto camera = CameraFactory::create(manager);
  auto* remote = dynamic_cast<RemoteCamera*>(camera.get());
  ASSERT_NE(remote, nullptr);
  ASSERT_TRUE(host.waitForAction("calibrate"));
  EXPECT_EQ(host.count("CALL reset_sensor 200 350"), 1);
  EXPECT_EQ(remote->master_ip(), "192.0.2.7");
  auto [ok, image] = remote->get_raw_frame();
  EXPECT_TRUE(ok);
  EXPECT_EQ(image.size(), cv::Size(200, 350));
}

}  // namespace
}  // namespace tavixsdk::orvo
