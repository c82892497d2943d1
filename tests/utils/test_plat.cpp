#include "tavixsdk/utils/plat.h"

#include <string>

#include "tests/support/support.h"

namespace tavixsdk::utils {
namespace {

TEST(DetectMachineType, BoardTable) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    const char* board;
  };
  const Case cases[] = {
      {"rockchip,rk3588-evb\0rockchip,rk3588\0"s, "rk3588"},
      {"d-robotics,rdk x5\0"s, "rdk"},
      {"rockchip,rk3576\0"s, "rk3576"},
      {"nvidia,p3768-0000+p3767-0005\0nvidia,tegra234\0"s, "jetson"},
      {"NVIDIA,TEGRA194\0"s, "jetson"},                     // lowered first
      {"nvidia,tegra234\0rockchip,rk3588\0"s, "rk3588"},    // table order decides
      {"vendor,rdk-x5\0"s, "x86"},                          // only "rdk x5" with a space
      {"vendor,rdkx5\0"s, "x86"},
      {"acme,board35760\0"s, "rk3576"},                     // digits inside a word
      {"raspberrypi,4-model-b\0brcm,bcm2711\0"s, "x86"},
      {""s, "x86"},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    const auto file = dir.write("compatible", c.text);
    EXPECT_EQ(detectMachineType(file), c.board) << c.text;
  }
}

TEST(DetectMachineType, NoDeviceTreeMeansX86) {
  test::TempDir dir;
  EXPECT_EQ(detectMachineType(dir.path() / "missing"), "x86");
}

TEST(DetectMachineType, UnreadableFileIsAnError) {
  test::TempDir dir;
  // A directory exists but cannot be read as a file.
  EXPECT_THROW(detectMachineType(dir.path()), std::runtime_error);
}

}  // namespace
}  // namespace tavixsdk::utils
