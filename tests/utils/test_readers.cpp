// Every reader of a file the kit is given refuses what is not a regular file
// of a sane size, at once and naming the path: a pipe never blocks, a device
// never fills memory, a sparse file over the cap is never allocated.

#include <functional>
#include <string>
#include <vector>

#include "tavixsdk/utils/encrypt.h"
#include "tavixsdk/utils/encryptDB.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/npy.h"
#include "tavixsdk/utils/weightsFile.h"
#include "tavixsdk/utils/yamlDocument.h"
#include "tests/support/hostile_files.h"
#include "tests/support/support.h"

namespace tavixsdk::utils {
namespace {

namespace fs = std::filesystem;

struct Reader {
  std::string name;
  std::size_t cap;
  std::string ext;
  std::function<void(const fs::path&)> read;
};

std::vector<Reader> readers() {
  return {
      {"bytes", kMaxDataFileBytes, ".bin", [](const fs::path& p) { readFileBytes(p); }},
      {"npy", kMaxArrayBytes, ".npy", [](const fs::path& p) { npy::load(p); }},
      {"npz", kMaxArrayBytes, ".npz", [](const fs::path& p) { npy::NpzFile::open(p); }},
      {"weights", kMaxDataFileBytes, ".pth", [](const fs::path& p) { weights::loadStateDict(p); }},
      {"yaml", kMaxYamlFileBytes, ".yaml", [](const fs::path& p) { loadYamlFile(p); }},
      {"model_store", kMaxDataFileBytes, ".tedb",
       [](const fs::path& p) { EncryptDB().load(p.string(), "pw"); }},
      {"model_store_file", kMaxDataFileBytes, ".onnx",
       [](const fs::path& p) { EncryptDB().add_file("k", p); }},
      {"calibration", kMaxDataFileBytes, ".json",
       [](const fs::path& p) { decrypt_config(p, "pw"); }},
  };
}

TEST(Readers, RefuseWhatIsNotARegularFileOfTheirKindsSize) {
  for (const auto& reader : readers()) {
    SCOPED_TRACE(reader.name);
    test::TempDir dir;
    const auto files = test::hostileFiles(dir.path(), reader.cap, reader.ext);
    test::withWatchdog(dir.path(), [&] {
      for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        try {
          reader.read(f.path);
          ADD_FAILURE() << "read without an error";
        } catch (const OSError& e) {
          EXPECT_EQ(e.code().value(), f.errno_value) << e.what();
          EXPECT_EQ(e.path(), f.path);
          EXPECT_THAT(e.what(), testing::HasSubstr("'" + f.path.string() + "'"));
        } catch (const std::exception& e) {
          ADD_FAILURE() << "not refused as a file: " << e.what();
        }
      }
    });
  }
}

// The cap is the kind's: a file of exactly the cap is read (and then found
// not to be what it should), one byte more is refused before reading.
TEST(Readers, AFileOfExactlyTheCapIsRead) {
  test::TempDir dir;
  const fs::path yaml = dir.path() / "kalibrierung ü.yaml";
  {
    std::string text = "ncol: 7\n";
    text.resize(kMaxYamlFileBytes, '#');
    text.back() = '\n';
    writeFileAtomic(yaml, text);
  }
  EXPECT_TRUE(identical(loadYamlFile(yaml), Value::dict({{"ncol", 7}})));
}

}  // namespace
}  // namespace tavixsdk::utils
