/*
 * Seals small JSON texts into a temporary directory, reads them back through readModelFile and
 * asks the resulting ModelFile for its members. Two stages of failure are kept apart: the read
 * itself fails on a wrong password, an absent file or a top level that is no object, while a
 * missing or ill-typed member fails once its accessor is called.
 */
#include "tavixsdk/tavixInterface/modelFile.h"

#include <string>

#include "tavixsdk/settings.h"
#include "tavixsdk/utils/encrypt.h"
#include "tavixsdk/utils/fileio.h"
#include "tests/support/support.h"

namespace tavixsdk::tavixInterface {
namespace {

// Model files as the kit ships them: sealed with the model-file password.
std::filesystem::path writeModel(const tavixsdk::test::TempDir& dir, const std::string& name,
                                 const std::string& json,
                                 const std::string& password = kitSetting("model_password")) {
  return dir.write(name, utils::sealEnvelope(json, password));
}

TEST(ModelFile, MembersAreWhatTheFileStates) {
  tavixsdk::test::TempDir dir;
  const auto path = writeModel(dir, "Orvo-ümlaut", R"({
    "prefix": "ORV", "raw_size": {"width": 641, "height": 479},
    "processing": {"blur": 3, "name": "größe"},
    "cam_params": {"linux": {"exposure": 156, "hue": "2"}, "win": {}}})");
  const ModelFile model = readModelFile(path);
  EXPECT_EQ(model.prefix(), "ORV");
  EXPECT_EQ(model.rawSize().width, 641);
  EXPECT_EQ(model.rawSize().height, 479);
  // An absent rectify_size gives an empty result, while an absent raw_size makes rawSize throw.
  EXPECT_FALSE(model.rectifySize());
  ASSERT_NE(model.processing(), nullptr);
  EXPECT_EQ(model.processing()->at(utils::Value("name")).asStr(), "größe");
  // Presets in the file's order, values as stated.
  const utils::ValueDict& linux_presets = model.cameraParams("linux");
  ASSERT_EQ(linux_presets.size(), 2u);
  EXPECT_EQ(linux_presets.keys().at(0).asStr(), "exposure");
  EXPECT_EQ(linux_presets.at(utils::Value("hue")).asStr(), "2");
  // An empty preset group is a valid answer; only a platform the file does not list throws.
  EXPECT_TRUE(model.cameraParams("win").empty());
  EXPECT_THROW(model.cameraParams("mac"), std::out_of_range);
}

TEST(ModelFile, MissingOrMalformedMembersFailWhenAskedFor) {
  tavixsdk::test::TempDir dir;
  // A member that is present with the wrong type gives invalid_argument, an absent one
  // out_of_range, so callers can tell a broken file from an incomplete one.
  const ModelFile sparse = readModelFile(writeModel(dir, "Sparse", R"({"rectify_size": 7})"));
  EXPECT_THROW(sparse.prefix(), std::out_of_range);
  EXPECT_THROW(sparse.rawSize(), std::out_of_range);
  EXPECT_THROW(sparse.rectifySize(), std::invalid_argument);
  EXPECT_EQ(sparse.processing(), nullptr);
  EXPECT_THROW(sparse.cameraParams("linux"), std::out_of_range);
  const ModelFile flat = readModelFile(writeModel(dir, "Flat", R"({"cam_params": [1, 2]})"));
  EXPECT_THROW(flat.cameraParams("linux"), std::invalid_argument);
}

TEST(ModelFile, UnreadableFilesFailTheRead) {
  tavixsdk::test::TempDir dir;
  const auto list = writeModel(dir, "List", "[1, 2]");
  EXPECT_THROW_MSG(readModelFile(list), std::invalid_argument,
                   "model file " + list.string() + " does not hold an object");
  // The sealed text is a valid object, which leaves the password as the only cause of failure.
  EXPECT_THROW(readModelFile(writeModel(dir, "Other", "{}", "not the model password")),
               utils::AuthenticationError);
  EXPECT_THROW(readModelFile(dir.path() / "Absent"), utils::OSError);
}

}  // namespace
}  // namespace tavixsdk::tavixInterface
