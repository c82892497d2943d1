// Model files read through the asset importer: the axis mapping, texture
// coordinates and normals, folders named in CJK ideographs, texture paths
// that leave the model's folder, and hostile files.

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/warnings.h"
#include "tavixsdk/vistane/items/MeshData.h"
#include "tests/support/hostile_files.h"
#include "tests/support/support.h"
#include "tests/vistane/items/mesh_test_util.h"

namespace tavixsdk::vistane::items {
namespace {

namespace fs = std::filesystem;
using test::rows;

using test::WarningLog;

// Parent folders are created first because cv::imwrite makes none. cv::Mat takes rows before
// columns, so width 7 and height 3 read back as cv::Size(7, 3). Tests give unequal sides to tell a
// loaded texture by its size and to show a swap of the two.
void writePng(const fs::path& path, int width = 5, int height = 3) {
  fs::create_directories(path.parent_path());
  cv::imwrite(path.string(), cv::Mat(height, width, CV_8UC3, cv::Scalar(10, 200, 30)));
}

// fs::is_empty throws when the path does not exist, so a test has to create the folder before it
// asks.
bool emptyDir(const fs::path& dir) { return fs::is_empty(dir); }

// The first vertex has three different components, so a swapped or negated axis shows in it. All
// three corners share the one normal along +z.
constexpr const char* kTriangleWithNormals =
    "v 1 2 3\nv 4 5 6\nv 7 8 9\nvn 0 0 1\nf 1//1 2//1 3//1\n";

// Only "z" turns the model: (x, y, z) becomes (x, -z, y), so the vertex (1, 2, 3) arrives as (1,
// -3, 2) and the normal (0, 0, 1) as (0, -1, 0). The capital "Z" and the empty string behave like
// "y" and leave the data as it stands, without an error.
TEST(LoadModel, UpAxisMapsPositionsAndNormals) {
  ::tavixsdk::test::TempDir dir;
  const fs::path obj = dir.write("tri.obj", kTriangleWithNormals);
  struct Case {
    const char* up;
    cv::Vec3f vertex, normal;
  };
  const Case cases[] = {{"z", {1, -3, 2}, {0, -1, 0}},
                        {"y", {1, 2, 3}, {0, 0, 1}},
                        {"Z", {1, 2, 3}, {0, 0, 1}},
                        {"", {1, 2, 3}, {0, 0, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.up);
    const auto meshes = Mesh::load_model(obj, c.up, false);
    // The size is asserted, not just expected, because the lines below index the first mesh and
    // would read past an empty vector.
    ASSERT_EQ(meshes.size(), 1u);
    EXPECT_EQ(meshes[0]->_vertexes->data().at<cv::Vec3f>(0), c.vertex);
    EXPECT_EQ(meshes[0]->_normals->data().at<cv::Vec3f>(0), c.normal);
    // The file has no vt lines, and the mesh then holds an empty coordinate buffer that can still
    // be asked for its count.
    EXPECT_EQ(meshes[0]->_texcoords->count(), 0u);
  }
}

TEST(LoadModel, NormalsTextureCoordinatesAndMaterial) {
  ::tavixsdk::test::TempDir dir;
  // The texture name is relative to the material file. The numbers for Ns and d, 42 and 0.75, are
  // exact in binary, which lets the checks below compare them with plain equality, while the
  // colours are compared through their printed form.
  dir.write("m.mtl",
            "newmtl red\nKa 0.1 0.2 0.3\nKd 0.9 0.1 0.1\nKs 0.5 0.5 0.5\nNs 42\nd 0.75\n"
            "map_Kd label.png\n");
  const fs::path obj = dir.write("plain.obj",
                                 "mtllib m.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0.25\nvt 1 0.25\n"
                                 "vt 0 0.75\nusemtl red\nf 1/1 2/2 3/3\n");
  writePng(dir.path() / "label.png", 7, 3);
  // No normals in the file and none from the importer: the mesh computes them.
  const auto computed = Mesh::load_model(obj, "y", false);
  ASSERT_EQ(computed.size(), 1u);
  // The corners run (0,0,0), (1,0,0), (0,1,0), counter-clockwise seen from +z, so the cross
  // product of the edges gives (0, 0, 1) at each of them. The opposite winding would give -z.
  EXPECT_MAT_NEAR(computed[0]->_normals->data(), rows(3, 3, {0, 0, 1, 0, 0, 1, 0, 0, 1}), 1e-6);
  // Texture coordinates come flipped in v.
  EXPECT_MAT_NEAR(computed[0]->_texcoords->data(), rows(3, 2, {0, 0.75, 1, 0.75, 0, 0.25}), 1e-6);
  const auto material = computed[0]->getMaterial();
  EXPECT_EQ(material->ambient.repr(), "Vec3(0.1, 0.2, 0.3)");
  EXPECT_EQ(material->diffuse.repr(), "Vec3(0.9, 0.1, 0.1)");
  EXPECT_EQ(material->specular.repr(), "Vec3(0.5, 0.5, 0.5)");
  EXPECT_EQ(material->shininess, 42.0);
  EXPECT_EQ(material->opacity, 0.75);
  // The material keeps the model's folder and the texture's relative path apart; the two are only
  // brought together when the textures are loaded.
  EXPECT_EQ(material->directory, dir.path());
  ASSERT_EQ(material->texture_paths.count(AssetTextureType::DIFFUSE), 1u);
  EXPECT_EQ(material->texture_paths.at(AssetTextureType::DIFFUSE).front(), fs::path("label.png"));
  EXPECT_TRUE(material->textures.empty());  // read at GL set-up
  material->load_textures();
  ASSERT_EQ(material->textures.size(), 1u);
  EXPECT_EQ(material->textures[0]->img()->size(), cv::Size(7, 3));
  // With the importer's normals.
  const auto generated = Mesh::load_model(obj, "y");
  // With the third argument left at its default the same file, which has no vn lines, also ends up
  // with one normal per vertex.
  EXPECT_EQ(generated[0]->_normals->count(), 3u);
}

// glTF carries several texture-coordinate sets; only the first is used.
TEST(LoadModel, FirstOfTwoTextureCoordinateSets) {
  ::tavixsdk::test::TempDir dir;
  // The four buffer views lie end to end: 36 bytes of positions, 24 for each coordinate set and 6
  // of indices, ending at byte 90 of the 92 declared. Changing the data means changing these
  // offsets and lengths with it.
  const fs::path gltf = dir.write(
      "two.gltf",
      R"({"asset":{"version":"2.0"},"scenes":[{"nodes":[0]}],"scene":0,"nodes":[{"mesh":0}],)"
      R"("meshes":[{"primitives":[{"attributes":{"POSITION":0,"TEXCOORD_0":1,"TEXCOORD_1":2},"indices":3}]}],)"
      R"("buffers":[{"byteLength":92,"uri":"data:application/octet-stream;base64,AAAAAAAAAAAAAAAAAACAPwAAAAAAAAAAAAAAAAAAgD8AAAAAAAAAAAAAgD4AAIA/AACAPgAAAAAAAEA/AAAAPwAAAD8AAAA/AAAAPwAAAD8AAAA/AAABAAIAAAA="}],)"
      R"("bufferViews":[{"buffer":0,"byteOffset":0,"byteLength":36},{"buffer":0,"byteOffset":36,"byteLength":24},)"
      R"({"buffer":0,"byteOffset":60,"byteLength":24},{"buffer":0,"byteOffset":84,"byteLength":6}],)"
      R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3","min":[0,0,0],"max":[1,1,0]},)"
      R"({"bufferView":1,"componentType":5126,"count":3,"type":"VEC2"},{"bufferView":2,"componentType":5126,"count":3,"type":"VEC2"},)"
      R"({"bufferView":3,"componentType":5123,"count":3,"type":"SCALAR"}]})");
  const auto meshes = Mesh::load_model(gltf, "y");
  ASSERT_EQ(meshes.size(), 1u);
  // TEXCOORD_0 is (0, 0.25), (1, 0.25), (0, 0.75); TEXCOORD_1 is (0.5, 0.5)
  // throughout. The glTF reader turns v over itself, so the flip of the
  // import gives the file's values back.
  EXPECT_MAT_NEAR(meshes[0]->_texcoords->data(), rows(3, 2, {0, 0.25, 1, 0.25, 0, 0.75}), 1e-6);
}

// A folder named in CJK ideographs is imported from a temporary copy, which
// is gone when the call returns; textures resolve against the original.
TEST(LoadModel, CjkFolderGoesThroughATemporaryCopy) {
  ::tavixsdk::test::TempDir dir;
  // The temporary folder is moved to one that belongs to this test and starts empty, so whatever a
  // load leaves behind is seen by emptyDir. The variable has to be set before the first load.
  const fs::path tmp = dir.path() / "tmp";
  fs::create_directories(tmp);
  ::tavixsdk::test::EnvGuard tmpdir("TMPDIR", tmp.string());
  const fs::path folder = dir.path() / "数据" / "模型";
  dir.write("数据/模型/m.mtl", "newmtl a\nKd 1 0 0\nmap_Kd 贴图.png\n");
  const fs::path obj = dir.write("数据/模型/cube.obj",
                                 "mtllib m.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 0 1\n"
                                 "usemtl a\nf 1/1 2/2 3/3\n");
  // The picture is 3 wide and 5 high, unlike the helper's default of 5 by 3, so the size check
  // below also catches exchanged sides.
  writePng(folder / "贴图.png", 3, 5);
  const auto meshes = Mesh::load_model(obj, "y");
  ASSERT_EQ(meshes.size(), 1u);
  // This is checked before the textures are loaded: the copy is already gone by then, so a
  // material that still pointed into it could not find its picture.
  EXPECT_TRUE(emptyDir(tmp));
  const auto material = meshes[0]->getMaterial();
  EXPECT_EQ(material->directory, folder);
  material->load_textures();
  ASSERT_EQ(material->textures.size(), 1u);
  EXPECT_EQ(material->textures[0]->img()->size(), cv::Size(3, 5));
  // A CJK file name in a plain folder is read directly.
  const fs::path named = dir.write("plain/模型.obj", kTriangleWithNormals);
  EXPECT_EQ(Mesh::load_model(named, "y").size(), 1u);
  EXPECT_TRUE(emptyDir(tmp));
}

TEST(LoadModel, TexturePathsLeavingTheFolderAreSkipped) {
  ::tavixsdk::test::TempDir dir;
  const fs::path folder = dir.path() / "model";
  writePng(dir.path() / "secret.png");
  writePng(folder / "inside.png");
  // A relative link target is resolved from the folder that holds the link, so from model/ it
  // leads to the secret.png one level up. The link's own name looks harmless; only following it
  // shows that it leaves the folder.
  fs::create_symlink("../secret.png", folder / "link.png");
  ::chmod((dir.path() / "secret.png").c_str(), 0);  // opening it would fail loudly
  // One material holds five textures of different types: a relative path out of the folder, an
  // absolute path, the importer's "*0" form for a texture embedded in the model, a link that leads
  // outside, and one plain file that must survive.
  dir.write("model/m.mtl",
            "newmtl a\nmap_Kd ../secret.png\nmap_Ks " + (dir.path() / "secret.png").string() +
                "\nmap_Ka *0\nmap_bump link.png\nmap_d inside.png\n");
  const fs::path obj = dir.write("model/m.obj",
                                 "mtllib m.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl a\nf 1 2 3\n");
  // The log has to exist before the load, since the refusals are reported during the import and
  // not when the textures are read.
  WarningLog warnings;
  const auto meshes = Mesh::load_model(obj, "y");
  ASSERT_EQ(meshes.size(), 1u);
  // Four of the five paths give one warning each; inside.png gives none.
  ASSERT_EQ(warnings.texts.size(), 4u);
  const std::string named[] = {"../secret.png", (dir.path() / "secret.png").string(), "*0",
                               "link.png"};
  for (const auto& name : named) {
    const bool found = std::any_of(warnings.texts.begin(), warnings.texts.end(), [&](const std::string& t) {
      // The spaces on both sides demand the whole name as the message writes it, so a longer path
      // that merely contains the name does not count.
      return t.find(" " + name + " ") != std::string::npos;
    });
    EXPECT_TRUE(found) << name;
  }
  const auto material = meshes[0]->getMaterial();
  // A refused path leaves no entry at all, not even an empty list under its texture type. The
  // single entry is therefore the first one in the map.
  ASSERT_EQ(material->texture_paths.size(), 1u);
  EXPECT_EQ(material->texture_paths.begin()->second.front(), fs::path("inside.png"));
  material->load_textures();
  EXPECT_EQ(material->textures.size(), 1u);
  // Still four after reading the textures: the refused paths are not tried again, and inside.png
  // loads without a warning.
  EXPECT_EQ(warnings.texts.size(), 4u);
  ::chmod((dir.path() / "secret.png").c_str(), 0600);
}

// Hostile and broken files, inside a CJK folder so that every import goes
// through a temporary copy: each gives the wrapped error (its cause nested)
// or loads what it holds, and no temporary directory is left behind.
TEST(LoadModel, BadFiles) {
  ::tavixsdk::test::TempDir dir;
  const fs::path tmp = dir.path() / "tmp";
  fs::create_directories(tmp);
  ::tavixsdk::test::EnvGuard tmpdir("TMPDIR", tmp.string());
  const fs::path folder = dir.path() / "坏模型";
  // A folder whose name ends like a model file, to reach the case where the path exists but cannot
  // be read as a file.
  fs::create_directories(folder / "a directory.obj");
  std::string junk(3001, '\0');
  // The bytes follow from their index, so each run sees the same junk: 13 at index 0, 151 at index
  // 1. The remainder by 251 keeps them within 0 to 250, zero bytes and line breaks included.
  for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 7919 + 13) % 251);
  dir.write("坏模型/junk.obj", junk);
  dir.write("坏模型/empty.obj", "");
  // The last face has two corners and no line break after it. The whole face before it must still
  // load, as the one mesh with one triangle expected below.
  dir.write("坏模型/truncated.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\nf 1 2");
  dir.write("坏模型/missing_vertex.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 9\n");
  dir.write("坏模型/m.mtl", "newmtl a\nKd 1 0 0\nmap_Kd nothere.png\n");
  dir.write("坏模型/missing_texture.obj",
            "mtllib m.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 0 1\nusemtl a\n"
            "f 1/1 2/2 3/3\n");
  struct Case {
    const char* file;
    std::optional<std::string> cause;  // the import error, or none when it loads
    // Compared only for the rows without a cause. Zero for junk.obj means that the load returns an
    // empty list and does not throw.
    std::size_t meshes;
  };
  const Case cases[] = {
      {"missing.obj", "Unable to open file", 0},
      {"empty.obj", "OBJ-file is too small.", 0},
      {"junk.obj", std::nullopt, 0},
      {"truncated.obj", std::nullopt, 1},
      {"missing_vertex.obj", "OBJ: vertex index out of range", 0},
      {"missing_texture.obj", std::nullopt, 1},
      {"a directory.obj", "Unable to open file", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path path = folder / c.file;
    // A new log for each file keeps the limit of one warning below from adding up over the table.
    WarningLog warnings;
    if (c.cause) {
      // ADD_FAILURE records the failure and goes on, so a load that wrongly succeeds does not stop
      // the remaining rows. An exception of a type other than std::invalid_argument is not caught
      // here and ends the test as failed.
      try {
        Mesh::load_model(path, "y");
        ADD_FAILURE() << "loaded";
      } catch (const std::invalid_argument& e) {
        const std::string text = e.what();
        EXPECT_TRUE(text.starts_with(*c.cause)) << text;
        EXPECT_TRUE(text.ends_with(" \nERROR: Assimp model failed to load, " + path.string())) << text;
        try {
          // This rethrows the nested cause and returns quietly when there is none, which is why
          // the next line counts as a failure.
          std::rethrow_if_nested(e);
          ADD_FAILURE() << "no nested cause";
        } catch (const std::exception& cause) {
          // The wrapped text is exactly the cause's text, a space, a line break and the final
          // sentence with the path the caller gave, not the path of the temporary copy.
          EXPECT_EQ(text, std::string(cause.what()) + " \nERROR: Assimp model failed to load, " +
                              path.string());
        }
      }
    } else {
      const auto meshes = Mesh::load_model(path, "y");
      EXPECT_EQ(meshes.size(), c.meshes);
      for (const auto& mesh : meshes) {
        // One triangle of three corners gives a count of 1: the index buffer counts faces, not
        // single indices.
        EXPECT_EQ(mesh->_indices->count(), 1u);
        mesh->getMaterial()->load_textures();  // a missing texture is skipped, with a warning
      }
    }
    EXPECT_TRUE(emptyDir(tmp));
    // Read after load_textures, so the warning for the missing picture falls within this limit as
    // well.
    EXPECT_LE(warnings.texts.size(), 1u);
  }
  // A CJK folder that does not exist fails in the copy.
  const fs::path nowhere = dir.path() / "不存在" / "a.obj";
  try {
    Mesh::load_model(nowhere, "y");
    ADD_FAILURE() << "loaded";
  } catch (const std::invalid_argument& e) {
    const std::string text = e.what();
    EXPECT_TRUE(text.starts_with("路径无效或不存在: " + (dir.path() / "不存在").string())) << text;
    EXPECT_TRUE(text.ends_with("\nERROR: Assimp model failed to load, " + nowhere.string()));
  }
  EXPECT_TRUE(emptyDir(tmp));
}

// The wrapped error of a model that does not load, and its cause's text.
std::string refusalOf(const fs::path& path) {
  try {
    Mesh::load_model(path, "y");
  } catch (const std::invalid_argument& e) {
    const std::string text = e.what();
    const std::string suffix = " \nERROR: Assimp model failed to load, " + path.string();
    EXPECT_TRUE(text.ends_with(suffix)) << text;
    try {
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "no nested cause";
    } catch (const std::exception& cause) {
      EXPECT_EQ(text, std::string(cause.what()) + suffix);
    }
    // The checks above do not stop the function, so the text may be shorter than the suffix.
    // Without the minimum the unsigned subtraction would wrap round to a huge length and return
    // the whole text; with it the result is empty.
    return text.substr(0, text.size() - std::min(text.size(), suffix.size()));
  }
  // Reached only when the load returned without throwing. The empty result then also differs from
  // any cause the caller expects.
  ADD_FAILURE() << "loaded " << path;
  return {};
}

// What is no regular file of a sane size is refused at once, with the
// reader's message naming it; a pipe never blocks the import.
TEST(LoadModel, WhatIsNoRegularFileIsRefusedAtOnce) {
  ::tavixsdk::test::TempDir dir;
  // The limit for mesh files is handed over so that the size case follows the constant when it
  // changes.
  const auto files = ::tavixsdk::test::hostileFiles(dir.path(), utils::kMaxMeshFileBytes, ".obj");
  ::tavixsdk::test::withWatchdog(dir.path(), [&] {
    for (const auto& f : files) {
      SCOPED_TRACE(f.name);
      const std::string cause = refusalOf(f.path);
      // A directory is reported in the importer's own words, the other kinds as the system error
      // for their errno value with the path in it.
      if (f.errno_value == EISDIR) {
        EXPECT_TRUE(cause.starts_with("Unable to open file")) << cause;
      } else {
        EXPECT_EQ(cause, utils::OSError(f.errno_value, f.path).what());
      }
    }
  });
  // A material library that is a pipe: the model loads without it.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.mtl").c_str(), 0600), 0);
  const fs::path with_pipe = dir.path() / "mit Röhre.obj";
  // The stream is a temporary and closes at the end of this statement, so the file is complete on
  // disk before the load below.
  std::ofstream(with_pipe) << "mtllib pipe.mtl\n" << kTriangleWithNormals;
  ::tavixsdk::test::withWatchdog(dir.path(), [&] {
    EXPECT_EQ(Mesh::load_model(with_pipe, "y").size(), 1u);
  });
}

// Files the importer takes without a word though they are short of what
// they declare or hold coordinates that are no numbers: refused with the
// wrapped error. Whole files of the same forms load.
TEST(LoadModel, ShortOrNonFiniteDataIsRefused) {
  // The header promises three vertices and one face; the ASCII cases differ only in the lines that
  // follow it.
  const std::string ply_head =
      "ply\nformat ascii 1.0\ncomment odd\nelement vertex 3\nproperty float x\n"
      "property float y\nproperty float z\nelement face 1\nproperty list uchar int vertex_indices\n"
      "end_header\n";
  // Each vertex takes 16 bytes, a double x and two floats, so y begins at byte 8 and a reader that
  // assumed equal sizes would miss it. The face takes 1 + 3 * 4 = 13 bytes, or 9 when cut. The
  // second argument is the third vertex's y: 1 for a sound file, not-a-number for a bad one.
  const auto binaryPly = [](bool cut_face, float nan_at_y) {
    std::string out =
        "ply\r\nformat binary_little_endian 1.0\r\nelement vertex 3\r\nproperty double x\r\n"
        "property float y\r\nproperty float z\r\nelement face 1\r\n"
        "property list uchar int vertex_indices\r\nend_header\r\n";
    // The value is written with the size of its type, so the casts at the calls fix the layout; a
    // bare i == 1 would write one byte instead of eight. The bytes go out in the machine's order,
    // which matches the header on little-endian machines.
    const auto put = [&](const auto v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); };
    for (int i = 0; i < 3; ++i) {
      put(static_cast<double>(i == 1));
      put(i == 2 ? nan_at_y : static_cast<float>(i == 2));
      put(0.5f);
    }
    put(static_cast<unsigned char>(3));
    for (int i = 0; i < (cut_face ? 2 : 3); ++i) put(static_cast<std::int32_t>(i));
    return out;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> cause;  // none: it loads one mesh
  };
  const Case cases[] = {
      {"ascii.ply", ply_head + "0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n", std::nullopt},
      {"two of three vertices.ply", ply_head + "0 0 0\n1 0 0\n",
       "PLY: the header declares 3 'vertex' elements, but the data ends after 2 of them"},
      {"face cut short.ply", ply_head + "0 0 0\n1 0 0\n0 1 0\n3 0 1\n",
       "PLY: the header declares 1 'face' elements, but the data ends after 0 of them"},
      {"nan in ascii.ply", ply_head + "0 0 0\n1 nan 0\n0 1 0\n3 0 1 2\n",
       "PLY: vertex 2 has a coordinate (y) that is not a finite number"},
      {"binary.ply", binaryPly(false, 1.0f), std::nullopt},
      {"binary face cut short.ply", binaryPly(true, 1.0f),
       "PLY: the header declares 1 'face' elements, but the data ends after 0 of them"},
      {"nan in binary.ply", binaryPly(false, nan),
       "PLY: vertex 3 has a coordinate (y) that is not a finite number"},
      {"nan.obj", "v 0 0 0\nv nan 0 0\nv 0 1 0\nf 1 2 3\n",
       "OBJ: vertex 2 (line 2) has a coordinate that is not a finite number: nan"},
      {"infinite.OBJ", "# c\nv 0 0 0\nv 1 0 0\nv 0 1e999 0\nf 1 2 3\n",
       "OBJ: vertex 3 (line 4) has a coordinate that is not a finite number: 1e999"},
      {"finite.obj", "v 0 0 0\nv 1.5e3 0 0\nv 0 -1 0\nvn 0 0 1\nf 1 2 3\n", std::nullopt},
  };
  ::tavixsdk::test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The prefix puts spaces and a letter outside ASCII into each path, the sound files' included.
    const fs::path path = dir.write(std::string("modell ü ") + c.name, c.text);
    if (c.cause) {
      // The whole cause is compared, so a change in a message's wording or numbering has to be
      // made in the table too.
      EXPECT_EQ(refusalOf(path), *c.cause);
    } else {
      const auto meshes = Mesh::load_model(path, "y");
      ASSERT_EQ(meshes.size(), 1u);
      EXPECT_EQ(meshes[0]->_indices->count(), 1u);
    }
  }
}

}  // namespace
}  // namespace tavixsdk::vistane::items
