/*
 * Pins how a calibration path and an optional serial number turn into one file path, which serial
 * numbers may be a path component, and which names count as YAML. The resolution cases build a
 * small tree in a temporary directory and compare whole paths, so "./SN9" and "SN9" would not pass
 * for each other.
 */
#include "tavixsdk/tavixInterface/detail/calibrationPath.h"

#include <unistd.h>

#include <filesystem>

#include "tests/support/support.h"

namespace tavixsdk::tavixInterface::detail {
namespace {

namespace fs = std::filesystem;

TEST(CalibrationPath, SafeComponents) {
  // Dots inside a name are fine; it is the whole component "." or ".." that is refused.
  for (const char* ok : {"AB12CD", "ab-12_cd.3", "None_3", "a..b"}) {
    EXPECT_TRUE(isSafePathComponent(ok)) << ok;
  }
  for (const char* bad : {"", ".", "..", "../etc", "a/b", "a\\b", "a b", "é", "x\n"}) {
    EXPECT_FALSE(isSafePathComponent(bad)) << bad;
  }
}

TEST(CalibrationPath, Resolution) {
  ::tavixsdk::test::TempDir dir;
  const auto file = dir.write("calib/SN1", "x");
  // This file exists, so the "../secret" case below gives nullopt because of the name and not
  // because nothing is there.
  dir.write("secret", "outside");
  fs::create_directories(dir.path() / "calib" / "SN2");  // a directory under the name
  const auto calib = dir.path() / "calib";

  EXPECT_EQ(resolveCalibrationPath(file, std::nullopt), file);  // a file is taken as it is
  EXPECT_EQ(resolveCalibrationPath(file, "other"), file);
  EXPECT_EQ(resolveCalibrationPath(calib, "SN1"), calib / "SN1");
  // Existing is enough: SN2 is a directory and still comes back as the result, so it fails later,
  // when it is read.
  EXPECT_EQ(resolveCalibrationPath(calib, "SN2"), calib / "SN2");
  EXPECT_EQ(resolveCalibrationPath(calib, std::nullopt), std::nullopt);
  EXPECT_EQ(resolveCalibrationPath(calib, "SN3"), std::nullopt);
  EXPECT_EQ(resolveCalibrationPath(dir.path() / "missing", "SN1"), std::nullopt);
  // A serial number never leads out of the directory.
  EXPECT_EQ(resolveCalibrationPath(calib, "../secret"), std::nullopt);
  EXPECT_EQ(resolveCalibrationPath(calib, ".."), std::nullopt);
}

TEST(CalibrationPath, NoPathMeansTheWorkingDirectory) {
  ::tavixsdk::test::TempDir dir;
  dir.write("SN9", "x");
  // The working directory belongs to the whole process, so it is put back before the temporary
  // directory goes.
  const auto old = fs::current_path();
  fs::current_path(dir.path());
  EXPECT_EQ(resolveCalibrationPath(std::nullopt, "SN9"), fs::path(".") / "SN9");
  EXPECT_EQ(resolveCalibrationPath(std::nullopt, "SN8"), std::nullopt);
  fs::current_path(old);
}

TEST(CalibrationPath, YamlSuffix) {
  struct Case {
    const char* name;
    bool yaml;
  };
  // The last extension decides, in lower case: "c.tar.yaml" passes, "c.yaml.bak" does not. ".yaml"
  // is a bare name with no extension.
  const Case cases[] = {{"c.yaml", true},     {"dir/c.yaml", true}, {"c.YAML", false},
                        {"c.yml", false},     {".yaml", false},     {"c.yaml.", false},
                        {"c.tar.yaml", true}, {"c", false},         {"c.yaml.bak", false}};
  for (const auto& c : cases) EXPECT_EQ(hasYamlSuffix(c.name), c.yaml) << c.name;
}

}  // namespace
}  // namespace tavixsdk::tavixInterface::detail
