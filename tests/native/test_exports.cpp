/*
 * Inspects four built libraries from the outside, two as shipped and two built for tests, and
 * compares what they export and depend on with fixed expectations. One helper runs nm or readelf
 * on a library file, and two small parsers turn the printed text into a set of symbol names or a
 * block of dependency lines. The tests then pin the exported interface of each pair and check that
 * the simulated bus and the real USB library do not swap places.
 */
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "tests/support/support.h"
#include "tavix_paths.h"

namespace tavixsdk::test {
namespace {

// Runs a binutils tool on a library and returns its output.
std::string run(const std::string& tool, std::vector<std::string> args) {
  Subprocess program("/usr/bin/" + tool, std::move(args));
  const auto exit = program.wait();
  // ADD_FAILURE marks the test as failed but does not leave the function, so the caller still gets
  // whatever the tool printed. The empty `exit` is tested first because it must not be
  // dereferenced.
  if (!exit || exit->code != 0) ADD_FAILURE() << tool << " failed: " << program.err();
  return program.out();
}

std::set<std::string> definedDynamicSymbols(const std::string& library) {
  std::istringstream lines(run("nm", {"-D", "--defined-only", library}));
  std::set<std::string> names;
  for (std::string line; std::getline(lines, line);) {
    // nm puts the name last, so a line like "0000000000001139 T GetLibVersion" yields
    // "GetLibVersion". Without a space, npos + 1 wraps to 0 and the whole line is kept.
    const auto name = line.substr(line.find_last_of(' ') + 1);
    // Sanitizer builds add their own bookkeeping symbols.
    if (name.rfind("__asan", 0) == 0 || name.rfind("__ubsan", 0) == 0) continue;
    names.insert(name);
  }
  return names;
}

// Whole lines are kept, so callers search for part of a library name and need not know its full
// version suffix.
std::string neededLibraries(const std::string& library) {
  std::istringstream lines(run("readelf", {"-d", library}));
  std::string needed;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("(NEEDED)") != std::string::npos) needed += line + "\n";
  }
  return needed;
}

TEST(Exports, ReaderExportsExactlyItsInterface) {
  // Equality fails on an extra export as well as on a missing one. nm prints names undemangled, so
  // a function that lost its C linkage would fail too. The last entry is data, not a function.
  const std::set<std::string> expected = {"ReadMarkerConfig",
                                          "ReadMarkerConfigSn",
                                          "ReadRectifyConfig",
                                          "ReadRectifyConfigSn",
                                          "ReadExtraParams",
                                          "ReadExtraParamsSn",
                                          "GetSensorType",
                                          "GetSensorTypeSn",
                                          "SaveMarkerConfig",
                                          "SaveMarkerConfigSn",
                                          "SaveRectifyConfig",
                                          "SaveRectifyConfigSn",
                                          "SetSensorType",
                                          "SetSensorTypeSn",
                                          "SaveExtraParams",
                                          "SaveExtraParamsSn",
                                          "GetLibVersion",
                                          "EnableDebug",
                                          "DisableDebug",
                                          "PrintMarker",
                                          "PrintRectify",
                                          "initializeBaseGrid",
                                          "flash_read",
                                          "flash_read_sn",
                                          "TavixTac_SerialFlashRead",
                                          "TavixTac_SerialFlashRead_SN",
                                          "g_rectify_buffer"};
  EXPECT_EQ(definedDynamicSymbols(TAVIX_SHIPPED_WRAPPER), expected);
  EXPECT_EQ(definedDynamicSymbols(TAVIX_SIM_WRAPPER), expected);
}

TEST(Exports, LegacyReaderExportsItsThreeReaders) {
  const std::set<std::string> expected = {"ReadMarkerConfig", "ReadRectifyConfig", "GetSensorType"};
  EXPECT_EQ(definedDynamicSymbols(TAVIX_SHIPPED_LEGACY), expected);
  EXPECT_EQ(definedDynamicSymbols(TAVIX_SIM_LEGACY), expected);
}

TEST(Exports, OnlyTestBuildsCarryTheSimulatedBus) {
  for (const char* shipped : {TAVIX_SHIPPED_WRAPPER, TAVIX_SHIPPED_LEGACY}) {
    const std::string needed = neededLibraries(shipped);
    EXPECT_NE(needed.find("libusb-1.0"), std::string::npos) << shipped << "\n" << needed;
    EXPECT_EQ(needed.find("usbsim"), std::string::npos) << shipped << "\n" << needed;
    // Without --defined-only, nm also lists undefined symbols, so a mere reference to the
    // simulation would be found.
    EXPECT_EQ(run("nm", {"-D", shipped}).find("usbsim"), std::string::npos);
  }
  for (const char* sim : {TAVIX_SIM_WRAPPER, TAVIX_SIM_LEGACY}) {
    const std::string needed = neededLibraries(sim);
    EXPECT_NE(needed.find("usbsim"), std::string::npos) << sim << "\n" << needed;
    EXPECT_EQ(needed.find("libusb-1.0"), std::string::npos) << sim << "\n" << needed;
  }
}

}  // namespace
}  // namespace tavixsdk::test
