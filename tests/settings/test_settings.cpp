/*
 * Pins down how settings are read: truth words, environment variables, the key = value file, and
 * the kit settings and directories built on them. The tests go from the parsing helpers up to
 * kitSetting, where an environment variable takes precedence over the file. Tests that touch the
 * environment hold an EnvGuard for the variable in question. Error texts are compared word for
 * word, so rewording a message means changing its test as well.
 */
#include "tavixsdk/settings.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

#include "tavixsdk/_version.h"
#include "tests/support/support.h"

namespace tavixsdk {
namespace {

using test::EnvGuard;

// Compares the text, not the pointers. The literal has to change together with __version__.
TEST(Version, IsTheKitVersion) { EXPECT_STREQ(__version__, "1.7.0"); }

TEST(Strtobool, YesNoWords) {
  struct Case {
    const char* word;
    bool value;
  };
  // Mixed spellings such as "YES", "True" and "No" show that case does not matter.
  const Case cases[] = {{"y", true},  {"YES", true},   {"t", true},   {"True", true},
                        {"on", true}, {"1", true},     {"n", false},  {"No", false},
                        {"f", false}, {"FALSE", false}, {"off", false}, {"0", false}};
  for (const auto& c : cases) EXPECT_EQ(strtobool(c.word), c.value) << c.word;
}

TEST(Strtobool, OtherWordsFail) {
  // Near misses: an empty word is an error rather than false, "2" is no number to be tested for
  // non-zero, and neither a longer word nor a leading space is forgiven.
  for (const char* word : {"maybe", "", "2", "yess", " yes"}) {
    // The message must quote the word as given, so " yes" appears with its space.
    EXPECT_THROW_MSG(strtobool(word), std::invalid_argument,
                     std::string("invalid truth value '") + word + "'");
  }
}

TEST(SetEnvironmentVariable, SetsForTheProcessAndRefusesBadNames) {
  const std::string name = "TAVIX_TEST_SET_ENV";
  EnvGuard env(name, std::nullopt);
  // An empty value still counts as set, which getenv shows by returning a non-null pointer. An
  // equals sign is allowed in the value, though not in the name.
  for (const char* value : {"0", "", "ünïcode=value"}) {
    setEnvironmentVariable(name, value);
    ASSERT_NE(std::getenv(name.c_str()), nullptr) << value;
    EXPECT_STREQ(std::getenv(name.c_str()), value);
  }
  for (const char* bad : {"", "A=B"}) {
    EXPECT_THROW(setEnvironmentVariable(bad, "1"), std::system_error) << bad;
  }
  // The refused calls must leave the variable alone, so it still has the last value of the first
  // loop.
  EXPECT_STREQ(std::getenv(name.c_str()), "ünïcode=value");
}

TEST(GetEnvBool, UnsetEmptyOrInvalidGivesDefault) {
  const std::string name = "TAVIX_TEST_FLAG";
  {
    EnvGuard env(name, std::nullopt);
    // Leaving out the second argument means a default of false.
    EXPECT_FALSE(getEnvBool(name));
    EXPECT_TRUE(getEnvBool(name, true));
  }
  {
    EnvGuard env(name, "");
    EXPECT_TRUE(getEnvBool(name, true));
  }
  {
    EnvGuard env(name, "banana");
    // Asking with both defaults shows that the result follows the default. strtobool would throw
    // on such a word; getEnvBool must not.
    EXPECT_TRUE(getEnvBool(name, true));
    EXPECT_FALSE(getEnvBool(name, false));
  }
  {
    EnvGuard env(name, "On");
    EXPECT_TRUE(getEnvBool(name));
  }
  {
    EnvGuard env(name, "0");
    // A valid false word wins over a default of true.
    EXPECT_FALSE(getEnvBool(name, true));
  }
}

// Covers comments, blank lines, spaces around key and value, a repeated key and a last line
// without a newline.
TEST(SettingsFile, ParsesKeyValueLines) {
  const std::string text =
      "# comment\n"
      "\n"
      "  alpha =  one two  \n"
      "beta=\n"
      "alpha = three\n"
      "gamma = a=b";
  bool found = false;
  EXPECT_EQ(detail::lookupSetting(text, "alpha", &found), "three");  // last wins
  EXPECT_TRUE(found);
  // "beta=" and the absent "delta" both give an empty string; only found tells them apart.
  EXPECT_EQ(detail::lookupSetting(text, "beta", &found), "");
  EXPECT_TRUE(found);
  // The line splits at its first equals sign, so later ones belong to the value.
  EXPECT_EQ(detail::lookupSetting(text, "gamma", &found), "a=b");
  EXPECT_EQ(detail::lookupSetting(text, "delta", &found), "");
  EXPECT_FALSE(found);
}

TEST(SettingsFile, LineWithoutEqualsIsAnError) {
  bool found = false;
  EXPECT_THROW_MSG(detail::lookupSetting("a = 1\njunk\n", "a", &found), std::runtime_error,
                   "kit_settings.conf line 2: expected 'key = value'");
}

// A settings file that exists but cannot be read, or is empty or damaged,
// is an error naming it (it used to read as empty: "Unknown kit setting").
TEST(SettingsFile, DamagedFilesAreErrorsNamingThem) {
  test::TempDir dir;
  const auto missing = dir.path() / "kit_settings.conf";
  // A missing file is the one case here that gives empty text without an error.
  EXPECT_EQ(detail::readSettingsFile(missing), "");  // the environment alone then
  const auto empty = dir.write("empty.conf", "");
  EXPECT_THROW_MSG(detail::readSettingsFile(empty), std::runtime_error,
                   "The kit settings file " + empty.string() + " is empty");
  const auto folder = dir.path() / "Einstellungen.conf";
  // A directory exists under the path but has no text to read, so the system's reason must appear
  // in the message.
  std::filesystem::create_directory(folder);
  EXPECT_THROW_MSG(detail::readSettingsFile(folder), std::runtime_error,
                   "Cannot read the kit settings file " + folder.string() + ": Is a directory");
  EXPECT_THROW_MSG(detail::readSettingsFile("/dev/null"), std::runtime_error,
                   "Cannot read the kit settings file /dev/null: Invalid argument");
  const auto damaged = dir.write("damaged.conf", "model_password = x\n\x01garbage\n");
  // Reading succeeds, as the file is neither missing nor empty; the damage shows only when the
  // text is parsed. Passing the path to lookupSetting puts it in the message in place of the
  // default file name.
  const std::string text = detail::readSettingsFile(damaged);
  bool found = false;
  EXPECT_THROW_MSG(detail::lookupSetting(text, "model_password", &found, damaged.string()),
                   std::runtime_error, damaged.string() + " line 2: expected 'key = value'");
}

TEST(KitSetting, ShippedFileHoldsThePasswords) {
  // The values are secrets: check their shape, not their text.
  const std::string calibration = kitSetting("calibration_password");
  // On a mismatch gtest prints the two lengths, so the password stays out of the test log.
  EXPECT_EQ(calibration.size(), 16u);
  const std::string model = kitSetting("model_password");
  EXPECT_EQ(model.size(), 10u);
}

TEST(KitSetting, EnvironmentOverridesAndUnknownKeysFail) {
  {
    // The key model_password maps to its upper-case form behind the prefix TAVIX_.
    EnvGuard env("TAVIX_MODEL_PASSWORD", "from-env");
    EXPECT_EQ(kitSetting("model_password"), "from-env");
  }
  // An unknown key throws rather than giving an empty value that could pass for a setting.
  EXPECT_THROW_MSG(kitSetting("no_such_key"), std::out_of_range, "Unknown kit setting: no_such_key");
}

TEST(Directories, AreBelowTheDataRoot) {
  // The test runner points TAVIX_ROOT at the build tree's data directory.
  ASSERT_TRUE(std::filesystem::is_directory(PROJ_DIR()));
  EXPECT_TRUE(std::filesystem::exists(PROJ_DIR() / "kit_settings.conf"));
  // Compared with PROJ_DIR() instead of a fixed path, so the test holds wherever the data root
  // lies.
  EXPECT_EQ(ORVO_DIR(), PROJ_DIR() / "orvo");
  EXPECT_EQ(BASE_DIR(), PROJ_DIR() / "vistane");
}

TEST(Platform, NamesThisMachine) {
  // The name is expected in lower case. The machine name differs between architectures, so it only
  // has to be non-empty.
  EXPECT_EQ(SYSTEM(), "linux");
  EXPECT_FALSE(MACHINE().empty());
  // No accelerator on the test machines; the probe must say so without failing.
  (void)CUDA_AVAILABLE();
}

}  // namespace
}  // namespace tavixsdk
