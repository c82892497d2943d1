/*
 * Checks how InferConfig::create combines the caller's fields with the board named in a device
 * tree file. A table runs create on a written compatible file or a missing path and compares the
 * resulting record. Two further tests expect std::runtime_error, for a refused board and for a
 * path that exists but is no regular file.
 */
#include "tavixsdk/tavixInterface/inferConfig.h"

#include <string>

#include "tests/support/support.h"

namespace tavixsdk::tavixInterface {
namespace {

using namespace std::string_literals;

TEST(InferConfig, RecordByBoard) {
  struct Case {
    std::string compatible;  // empty: no device tree at all
    InferConfig fields;
    MachineType board;
    int width, height;
    std::optional<InferType> infer;
    DAGType dag;
  };
  const InferConfig none{};
  InferConfig small;
  small.width = 96;
  small.height = 160;
  InferConfig torch;
  torch.width = 200;
  torch.height = 300;
  torch.infer_type = InferType::Torch;
  // Rockchip rows force 96x160 and RKNN even over the 200x300 Torch request, while X86 and Jetson
  // keep passed values. In these rows 96x160 gives AllInOne and larger sizes give Split. The s
  // suffix keeps embedded NULs, so the two-entry rows really hold both names, and the Rockchip
  // entry wins although it comes second.
  const Case cases[] = {
      {"", none, MachineType::X86, 144, 240, std::nullopt, DAGType::Split},
      {"", small, MachineType::X86, 96, 160, std::nullopt, DAGType::AllInOne},
      {"acme,board\0"s, torch, MachineType::X86, 200, 300, InferType::Torch, DAGType::Split},
      {"Rockchip,RK3588\0"s, torch, MachineType::RK3588, 96, 160, InferType::RKNN,
       DAGType::AllInOne},
      {"rockchip,rk3576\0"s, none, MachineType::RK3576, 96, 160, InferType::RKNN,
       DAGType::AllInOne},
      {"nvidia,tegra234\0rockchip,rk3588\0"s, none, MachineType::RK3588, 96, 160, InferType::RKNN,
       DAGType::AllInOne},
      {"nvidia,tegra234\0rockchip,rk3576\0"s, none, MachineType::RK3576, 96, 160, InferType::RKNN,
       DAGType::AllInOne},
      {"NVIDIA,TEGRA234\0"s, torch, MachineType::Jetson, 200, 300, InferType::Torch,
       DAGType::Split},
      {"nvidia,tegra194\0"s, small, MachineType::Jetson, 96, 160, std::nullopt, DAGType::AllInOne},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    // "none" is never created, so create sees a missing file and must fall back to X86.
    const auto file =
        c.compatible.empty() ? dir.path() / "none" : dir.write("compatible", c.compatible);
    InferConfig fields = c.fields;
    fields.machine_type = MachineType::RDK_X5;  // a passed board is replaced
    const auto config = InferConfig::create(fields, file);
    EXPECT_EQ(config.machine_type, c.board) << c.compatible;
    EXPECT_EQ(config.width, c.width) << c.compatible;
    EXPECT_EQ(config.height, c.height) << c.compatible;
    EXPECT_EQ(config.infer_type, c.infer) << c.compatible;
    EXPECT_EQ(config.dag_type, c.dag) << c.compatible;
    EXPECT_TRUE(config.cache_from_remote.empty());
  }
}

TEST(InferConfig, RdkX5IsRefused) {
  test::TempDir dir;
  const auto file = dir.write("compatible", "D-Robotics,RDK X5\0"s);
  EXPECT_THROW_MSG(InferConfig::create({}, file), std::runtime_error, "RDK_X5 not support yet!");
}

TEST(InferConfig, UnreadableDeviceTreeFails) {
  test::TempDir dir;
  // The directory itself is passed: unlike a missing path, this must throw.
  EXPECT_THROW(InferConfig::create({}, dir.path()), std::runtime_error);
}

}  // namespace
}  // namespace tavixsdk::tavixInterface
