#include "tavixsdk/orvo/camera/cameraFactory.h"

#include <optional>

#include "tavixsdk/orvo/camera/realCamera.h"
#include "tavixsdk/tavixInterface/configManager.h"
#include "tavixsdk/utils/fileio.h"
#include "tests/orvo/camera/camera_fixture.h"

namespace tavixsdk::orvo {
namespace {

using tavixInterface::ConfigManager;
using tavixInterface::ConnectionType;
using tavixInterface::SensorConfig;

class CameraFactoryTest : public ::testing::Test {
 protected:
  // The factory's first use in the process prints its one line.
  static void SetUpTestSuite() {
    tavixsdk::test::StdoutCapture out;
    CameraFactory::remoteAvailable();
    load_output = out.text();
  }

  void SetUp() override {
    models.write("Orvo", test::modelJson(R"({"hue": 1})", "{}"));
    models.useScript(script);
  }

  // A camera of the test's own camera context.
  std::unique_ptr<Camera> create(const ConfigManager& config) const {
    return CameraFactory::create(config, models.context());
  }

  ConfigManager manager(SensorConfig sensor, RectifyConfig rectify = {}) const {
    return ConfigManager::restored({}, {}, std::move(sensor), {}, std::move(rectify), true);
  }
  SensorConfig local(int cam_id) const {
    SensorConfig sensor;
    sensor.connection_type = ConnectionType::Local;
    sensor.camera_id = cam_id;
    sensor.sensor_type = models.type("Orvo");
    return sensor;
  }

  static inline std::string load_output;
  std::shared_ptr<test::CaptureScript> script = std::make_shared<test::CaptureScript>();
  test::ModelDirectory models;
};

TEST_F(CameraFactoryTest, FirstUseSaysTheRemoteKindIsMissing) {
  EXPECT_EQ(load_output, "relayon disabled\n");
  EXPECT_FALSE(CameraFactory::remoteAvailable());
}

TEST_F(CameraFactoryTest, SolverAndUnsetTypesGiveNoCamera) {
  tavixsdk::test::StdoutCapture out;
  SensorConfig solver = local(0);
  solver.connection_type = ConnectionType::Solver;
  EXPECT_EQ(create(manager(solver)), nullptr);
  SensorConfig unset = local(0);
  unset.connection_type.reset();
  EXPECT_EQ(create(manager(unset)), nullptr);
  EXPECT_EQ(out.text(), "");
  EXPECT_TRUE(script->events().empty());
}

TEST_F(CameraFactoryTest, SettingsFollowTheConfiguration) {
  SensorConfig sensor = local(0);
  sensor.camera_source = CameraSource::AV_V4L2;
  EXPECT_EQ(
      CameraFactory::params(manager(sensor)),
      (CameraParams{CameraSource::AV_V4L2, models.type("Orvo"), std::nullopt, cv::Size(400, 700)}));
  sensor.width = 320;
  sensor.height = 240;
  RectifyConfig small;
  small.width = 200;
  small.height = 350;
  EXPECT_EQ(CameraFactory::params(manager(sensor, small)).size, cv::Size(320, 240));
  EXPECT_EQ(CameraFactory::params(manager(sensor, small)).rectify_size, cv::Size(200, 350));
  // Only the heights decide.
  sensor.height = 0;
  small.height = 0;
  EXPECT_EQ(CameraFactory::params(manager(sensor, small)).size, std::nullopt);
  EXPECT_EQ(CameraFactory::params(manager(sensor, small)).rectify_size, std::nullopt);
  sensor.width.reset();
  sensor.height = 480;
  EXPECT_THROW_MSG(CameraFactory::params(manager(sensor)), std::invalid_argument,
                   "The sensor configuration has a frame height (480) but no width");
}

TEST_F(CameraFactoryTest, LocalGivesAnOpenSensorCamera) {
  // No size and no source: the defaults.
  auto camera = create(manager(local(3)));
  auto* sensor_camera = dynamic_cast<OrvoCamera*>(camera.get());
  ASSERT_NE(sensor_camera, nullptr);
  EXPECT_EQ(sensor_camera->id(), 3);
  EXPECT_EQ(sensor_camera->context(), models.context());
  EXPECT_EQ(sensor_camera->api(), DEFAULT_API);
  EXPECT_EQ(script->events().front(), "open 3 200 3 640 4 480");
  EXPECT_TRUE(camera->get_frame().first);
  for (int i = 0; i < 2; ++i) {
    camera->release();
    camera->destroyFetchThread();
  }

  script->setFailing(true);
  EXPECT_THROW_MSG(create(manager(local(5))), std::runtime_error, "init camera 5 fail");
}

// The replay camera is the kit's own kind: the factory opens it on the
// configured path (its errors pass); the remote kind needs the pub/sub layer.
TEST_F(CameraFactoryTest, ReplayIsBuiltInAndRemoteIsNotAvailable) {
  SensorConfig replay = local(0);
  replay.connection_type = ConnectionType::Virtual;
  replay.video_path = "clip.mp4";
  EXPECT_THROW_MSG(create(manager(replay)), utils::FileNotFoundError,
                   "Video file clip.mp4 not found.");
  replay.video_path = std::nullopt;
  EXPECT_THROW_MSG(create(manager(replay)), std::invalid_argument,
                   "Video file path must be a string.");
  SensorConfig remote = local(0);
  remote.connection_type = ConnectionType::Remote;
  remote.serial_number = "ORV0001";
  remote.ip_address = "127.0.0.1";
  EXPECT_THROW_MSG(create(manager(remote)), std::runtime_error,
                   "The remote camera is not available: relayon disabled");
  EXPECT_NE(create(manager(local(0))), nullptr);
}

// A layer above the camera registers its kind; the factory hands the maker
// the configuration and the settings it derived, and dropping the
// registration (even a moved one, once) brings the kit's own kind back.
TEST_F(CameraFactoryTest, RegisteredKindsMakeTheirCamerasUntilDropped) {
  SensorConfig remote = local(0);
  remote.connection_type = ConnectionType::Remote;
  remote.serial_number = "ÖRV-0001";
  remote.width = 655;
  remote.height = 481;
  const ConfigManager config = manager(remote);
  int calls = 0;
  std::optional<CameraParams> seen;
  const ConfigManager* seen_config = nullptr;
  {
    auto first = CameraFactory::registerKind(
        ConnectionType::Remote, [&](const ConfigManager& c, const CameraParams& p) {
          ++calls;
          seen = p;
          seen_config = &c;
          return std::unique_ptr<Camera>();
        });
    {
      // A second registration stacks on the first and restores it.
      auto second = CameraFactory::registerKind(
          ConnectionType::Remote, [](const ConfigManager&, const CameraParams&) -> std::unique_ptr<Camera> {
            throw std::runtime_error("second");
          });
      EXPECT_THROW_MSG(CameraFactory::create(config), std::runtime_error, "second");
    }
    auto moved = std::move(first);
    EXPECT_EQ(CameraFactory::create(config), nullptr);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen_config, &config);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen, CameraFactory::params(config));
    EXPECT_EQ(seen->size, cv::Size(655, 481));
    EXPECT_EQ(seen->camera_context, nullptr);
    // A camera context given to create reaches the maker with the settings.
    EXPECT_EQ(create(config), nullptr);
    EXPECT_EQ(calls, 2);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->camera_context, models.context());
  }
  EXPECT_THROW_MSG(CameraFactory::create(config), std::runtime_error,
                   "The remote camera is not available: relayon disabled");
  EXPECT_EQ(calls, 2);
  // Fixed at the factory's first use, which came before.
  EXPECT_FALSE(CameraFactory::remoteAvailable());
  EXPECT_THROW_MSG(auto r = CameraFactory::registerKind(ConnectionType::Virtual, nullptr),
                   std::invalid_argument, "registerKind: the camera maker is empty");
}

// A kind registered in a context makes that context's cameras only, ahead
// of the process's registrations; registrations dropped in any order leave
// the newest one still held; one may outlive its context.
TEST_F(CameraFactoryTest, KindsRegisteredInAContextServeThatContextOnly) {
  SensorConfig replay = local(0);
  replay.connection_type = ConnectionType::Virtual;
  replay.video_path = "séance-1.mp4";
  const ConfigManager config = manager(replay);
  const auto maker = [](std::string name) {
    return [name](const ConfigManager&, const CameraParams&) -> std::unique_ptr<Camera> {
      throw std::runtime_error(name);
    };
  };
  const auto other = CameraContext::make(models.path());
  const std::string kit_error = "Video file séance-1.mp4 not found.";
  auto process = CameraFactory::registerKind(ConnectionType::Virtual, maker("process"));
  std::optional<CameraFactory::Registration> first(
      CameraFactory::registerKind(*models.context(), ConnectionType::Virtual, maker("first")));
  std::optional<CameraFactory::Registration> second(
      CameraFactory::registerKind(*models.context(), ConnectionType::Virtual, maker("second")));
  struct Case {
    const char* step;
    std::shared_ptr<CameraContext> context;
    std::string error;
  };
  const auto check = [&](std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.step);
      EXPECT_THROW_MSG(CameraFactory::create(config, c.context), std::runtime_error, c.error);
    }
  };
  check({{"both held", models.context(), "second"},
         {"both held", other, "process"},
         {"both held", nullptr, "process"}});
  first.reset();  // the older one first: the newer stays
  check({{"second held", models.context(), "second"}});
  first.emplace(
      CameraFactory::registerKind(*models.context(), ConnectionType::Virtual, maker("third")));
  second.reset();
  check({{"third held", models.context(), "third"}});
  first.reset();
  check({{"none held", models.context(), "process"}});
  {
    auto dropped = std::move(process);
  }
  EXPECT_THROW_MSG(CameraFactory::create(config, models.context()), utils::FileNotFoundError,
                   kit_error);
  EXPECT_THROW_MSG(CameraFactory::create(config), utils::FileNotFoundError, kit_error);

  auto short_lived = CameraContext::make(models.path());
  auto outliving =
      CameraFactory::registerKind(*short_lived, ConnectionType::Virtual, maker("gone"));
  EXPECT_THROW_MSG(CameraFactory::create(config, short_lived), std::runtime_error, "gone");
  short_lived.reset();  // the registration is dropped after its context
}

}  // namespace
}  // namespace tavixsdk::orvo
