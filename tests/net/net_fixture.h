#pragma once

// The fixture of the tests that run kit programs on both sides of the link.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/netns.h"
#include "tests/support/support.h"
#include "tavix_paths.h"

namespace tavixsdk::test {

class DdsOverTheLink : public NetnsTest {
 protected:
  // Each side's kit DDS document, written by the kit inside that side.
  std::filesystem::path config(const NetnsPair::End& end) const { return dir.path() / (end.netns + ".xml"); }

  // The kit's DDS environment of `end`, once its document was written
  // there: a kit program started with it uses what the kit chose.
  std::vector<std::pair<std::string, std::optional<std::string>>> sideEnvironment(const NetnsPair::End& end) const {
    return {{"CYCLONEDDS_URI", config(end).string()},
            {"TAVIX_DDS_INTERFACES", std::nullopt},
            {"TAVIX_CYCLONEDDS_CONFIG", config(end).string()}};
  }

  /// Runs the kit's DDS set-up inside `end` (the public call, as the kit's
  /// programs make it), so sideEnvironment(end) names its document.
  void prepareSide(const NetnsPair::End& end) {
    const auto r = net().runIn(end, TAVIX_DDS_CHILD, {"--public"}, kitDdsEnvironment(config(end)));
    ASSERT_EQ(r.exit.code, 0) << r.out << r.err;
    ASSERT_EQ(r.out, "URI=" + config(end).string() + "\n") << r.err;
  }

  TempDir dir;
};

}  // namespace tavixsdk::test
