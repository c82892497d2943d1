/*
 * Pins down the names, numbers, lookups, printed forms and stored forms of the kit's enumerations.
 * The fixed ones are reached through templates over the enum type, while sensor types are built at
 * run time from the file names in a directory. Both kinds follow the same rule for failed lookups:
 * an unknown name throws out_of_range and an unknown value throws invalid_argument. Stored members
 * travel as utils::Value objects through pickle and are converted back by value.
 */
#include "tavixsdk/tavixInterface/sensorEnum.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <unordered_set>

#include "tavixsdk/utils/pickle.h"
#include "tavixsdk/utils/pyrepr.h"
#include "tests/support/support.h"

namespace tavixsdk::tavixInterface {
namespace {

namespace fs = std::filesystem;

// Flattens an enumeration into name and number pairs in the order members gives them, so one
// comparison catches a renamed, renumbered, moved, added or lost member.
template <typename E>
std::vector<std::pair<std::string, int>> table() {
  std::vector<std::pair<std::string, int>> out;
  for (E m : members<E>()) out.emplace_back(std::string(name(m)), value(m));
  return out;
}

TEST(KitEnumerations, FixedValuesInDeclarationOrder) {
  using T = std::vector<std::pair<std::string, int>>;
  EXPECT_EQ(table<ConnectionType>(),
            (T{{"Local", 1}, {"Virtual", 2}, {"Remote", 3}, {"Solver", 4}}));
  EXPECT_EQ(table<InferType>(), (T{{"ONNX", 0}, {"Torch", 1}, {"RKNN", 2}, {"NoInfer", 3}}));
  EXPECT_EQ(table<DAGType>(), (T{{"Split", 0}, {"AllInOne", 1}}));
  EXPECT_EQ(table<MachineType>(),
            (T{{"X86", 0}, {"Jetson", 1}, {"RK3588", 2}, {"RDK_X5", 3}, {"RK3576", 4}}));
  EXPECT_EQ(table<CameraSource>(),
            (T{{"CV2_MSMF", 1}, {"CV2_DSHOW", 2}, {"CV2_V4L2", 3}, {"AV_V4L2", 4}}));
  // Declaration order is not numeric order here: ForceResultant, 16, stands between Force, 9, and
  // ForceNorm, 10. Sorting the members by value would break this check.
  EXPECT_EQ(table<OutputType>(), (T{{"Raw", 1000},
                                    {"Rectify", 1},
                                    {"Difference", 2},
                                    {"Depth", 3},
                                    {"Marker2D", 4},
                                    {"Marker3D", 5},
                                    {"Marker3DFlow", 6},
                                    {"Marker3DInit", 7},
                                    {"MarkerUnorder", 8},
                                    {"Force", 9},
                                    {"ForceResultant", 16},
                                    {"ForceNorm", 10},
                                    {"Mesh3D", 11},
                                    {"Mesh3DFlow", 12},
                                    {"Mesh3DInit", 13},
                                    {"Marker2DInit", 14},
                                    {"Marker2DFlip", 15},
                                    {"TimeStamp", 17},
                                    {"MarkerUnorderNonFix", 20},
                                    {"FineDepth", 21},
                                    {"Mesh3DNorm", 101},
                                    {"Flow", 103},
                                    {"ImgFloat", 104},
                                    {"ImgMarkerFree", 105},
                                    {"ImgMarkerEnhance", 106},
                                    {"ImgObjEnhance", 107},
                                    {"CoarseDepth", 109}}));
}

TEST(KitEnumerations, LookupByNameAndValue) {
  EXPECT_EQ(fromValue<OutputType>(1), OutputType::Rectify);
  EXPECT_EQ(fromValue<OutputType>(1000), OutputType::Raw);
  EXPECT_EQ(fromName<OutputType>("Depth"), OutputType::Depth);
  EXPECT_EQ(fromName<MachineType>("RDK_X5"), MachineType::RDK_X5);
  // Unassigned values and other spellings are no members.
  for (long long v : {18LL, 19LL, 102LL, 108LL, 0LL, -1LL}) {
    // The numbers 18, 19, 102 and 108 are gaps between assigned values, while 0 and -1 lie below
    // the smallest one, 1.
    EXPECT_FALSE(isMemberValue<OutputType>(v)) << v;
  }
  EXPECT_THROW_MSG(fromValue<OutputType>(18), std::invalid_argument,
                   "18 is not a valid OutputType");
  // Names are matched with their exact case, so "depth" does not find Depth.
  EXPECT_THROW_MSG(fromName<OutputType>("depth"), std::out_of_range,
                   "'depth' is not a member of OutputType");
  // ConnectionType starts at 1, so a zero-initialised number is not a connection type.
  EXPECT_THROW(fromValue<ConnectionType>(0), std::invalid_argument);
}

TEST(KitEnumerations, PrintedForm) {
  std::ostringstream out;
  out << OutputType::Depth << ' ' << CameraSource::AV_V4L2;
  EXPECT_EQ(out.str(), "OutputType.Depth CameraSource.AV_V4L2");
}

TEST(KitEnumerations, StoredMembersComeBackByValue) {
  // Called before anything is loaded, so that the pickled members below can be turned back into
  // enumeration values.
  allowPickledEnumerations();
  const utils::Value rectify = toValue(OutputType::Rectify);
  EXPECT_EQ(utils::pyRepr(rectify), "<OutputType.Rectify: 1>");
  // A member equals only itself, not its value.
  EXPECT_NE(rectify, utils::Value(1));
  EXPECT_EQ(enumFromValue<OutputType>(utils::pickle::loads(utils::pickle::dumps(rectify))),
            OutputType::Rectify);
  const utils::Value orvo = toValue(SensorType::Orvo());
  EXPECT_EQ(sensorTypes().fromStored(utils::pickle::loads(utils::pickle::dumps(orvo))),
            SensorType::Orvo());

  // A stored value that names no member, or a member of another enumeration.
  const utils::Value stale = utils::Value::enumMember(enumClass<DAGType>(), "Gone", 7);
  EXPECT_THROW_MSG(enumFromValue<DAGType>(stale), std::invalid_argument,
                   "7 is not a valid DAGType");
  // 0 is the number of Split, yet a bare integer is refused: only a member of the right
  // enumeration converts.
  EXPECT_THROW_MSG(enumFromValue<DAGType>(utils::Value(0)), std::invalid_argument,
                   "expected DAGType member, got int");
  const utils::Value ghost = utils::Value::enumMember(sensorTypeClass(), "Ghost", "Ghost");
  EXPECT_THROW_MSG(sensorTypes().fromStored(ghost), std::invalid_argument,
                   "'Ghost' is not a valid SensorType");
}

// The test framework builds a new fixture for each test, so every test starts with its own
// directory.
class SensorTypeDirectory : public ::testing::Test {
 protected:
  test::TempDir dir;
};

TEST_F(SensorTypeDirectory, EveryRegularFileIsAMember) {
  dir.write("Orvo", "x");
  dir.write("OrvoB", "x");
  dir.write("Quillon", "x");
  // There is no filter on name or extension, so any stray regular file becomes a sensor type.
  dir.write("notes.txt", "left here");
  // Neither the directory nor the file inside it may become a member: the listing does not
  // descend.
  fs::create_directory(dir.path() / "subdir");
  dir.write("subdir/Hidden", "x");
  // A link to a regular file counts as one, under the link's own name. A dangling link is passed
  // over without making the listing fail.
  fs::create_symlink(dir.path() / "Orvo", dir.path() / "OrvoLink");
  fs::create_symlink(dir.path() / "missing", dir.path() / "Dangling");

  const auto types = SensorTypes::fromDirectory(dir.path());
  std::set<std::string> names;
  for (const auto& t : types.members()) {
    names.insert(t.name());
    EXPECT_EQ(t.value(), t.name());
  }
  EXPECT_EQ(names, (std::set<std::string>{"Orvo", "OrvoB", "Quillon", "notes.txt", "OrvoLink"}));
  // The set above would hide a duplicate, so the number of members is checked as well.
  EXPECT_EQ(types.members().size(), 5u);

  // Members compare and hash by name.
  EXPECT_EQ(types.fromName("Orvo"), types.fromValue("Orvo"));
  EXPECT_NE(types.fromName("Orvo"), types.fromName("OrvoB"));
  const std::unordered_set<SensorType> set(types.members().begin(), types.members().end());
  EXPECT_EQ(set.count(types.fromName("Quillon")), 1u);
  EXPECT_EQ(toString(types.fromName("Quillon")), "SensorType.Quillon");
}

TEST_F(SensorTypeDirectory, LookupOfAModelNotInstalledFails) {
  dir.write("Orvo", "x");
  const auto types = SensorTypes::fromDirectory(dir.path());
  EXPECT_THROW_MSG(types.fromName("Finger"), std::out_of_range,
                   "'Finger' is not a member of SensorType");
  EXPECT_THROW_MSG(types.fromName("orvo"), std::out_of_range,
                   "'orvo' is not a member of SensorType");
  // Name and value are the same text for a sensor type, but the two lookups still throw different
  // exceptions.
  EXPECT_THROW_MSG(types.fromValue("Finger"), std::invalid_argument,
                   "'Finger' is not a valid SensorType");
}

TEST_F(SensorTypeDirectory, EmptyAndMissingDirectories) {
  // An empty directory gives an enumeration without members, while a missing one is an error, so a
  // wrong path cannot pass for a kit with no models.
  EXPECT_TRUE(SensorTypes::fromDirectory(dir.path()).members().empty());
  EXPECT_THROW(SensorTypes::fromDirectory(dir.path() / "missing"), fs::filesystem_error);
}

}  // namespace
}  // namespace tavixsdk::tavixInterface
