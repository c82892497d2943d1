/*
 * Exercises the path helpers, mostly against real files in TempDir trees. The pure helpers are
 * checked by value or by shape, since the clock has no fixed answer. The increment_path tests
 * prepare taken names and compare the next one offered, which is a name only: the file itself is
 * not created. The copy_to_temp_path tests save the copy's paths outside an inner scope, so that
 * they can check after the TempPathCopy is destroyed that its directory went with it.
 */
#include "tavixsdk/vistane/functions/paths.h"

#include <sys/stat.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "tavixsdk/settings.h"
#include "tests/support/support.h"

namespace tavixsdk::vistane {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Binary mode keeps the bytes as stored. A file that can't be opened reads as "", so a comparison
// with non-empty text also proves that the file exists.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(GetPath, IsTheToolkitDirectory) {
  EXPECT_EQ(get_path(), BASE_DIR());
  // Equal addresses show that repeated calls return a reference to one object, not a fresh value.
  EXPECT_EQ(&get_path(), &get_path());
}

TEST(HasChinese, OnlyTheUnifiedIdeographBlock) {
  struct Case {
    const char* text;
    bool expected;
  };
  // The cut sequence holds the first two of the three bytes E4 B8 80 that encode U+4E00, so it
  // must not count as a character. In the case after it, decoding has to resume behind the bad
  // byte FF.
  const Case cases[] = {
      {"", false},
      {"model.obj", false},
      {"\u4DFF", false},  // just below the block
      {"\uA000", false},  // just above it
      {"\u4E00", true},
      {"/home/user/\u9FFF/x.obj", true},
      {"/data/\u6A21\u578B/a.obj", true},  // 模型
      {"\xE4\xB8", false},                 // a cut sequence
      {"\xFF\xE4\xB8\x80", true},          // an invalid byte, then U+4E00
      {"\U00020000", false},               // extension B does not count
  };
  for (const auto& c : cases) EXPECT_EQ(has_chinese(c.text), c.expected) << c.text;
}

// Digits where the pattern has 9, the pattern's own characters elsewhere.
bool matchesShape(const std::string& text, const std::string& shape) {
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The equal sizes checked above keep shape[i] in range. The cast is needed because
    // std::isdigit is undefined for negative char values.
    if (shape[i] == '9' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i])
      return false;
  }
  return true;
}

TEST(Now, FormatsLocalTime) {
  EXPECT_TRUE(matchesShape(now(), "99_99_99_99_99_99")) << now();
  EXPECT_TRUE(matchesShape(now("%H:%M"), "99:99")) << now("%H:%M");
  EXPECT_EQ(now("%Y").size(), 4u);
}

TEST(IncrementPath, NumbersStemAndSuffix) {
  TempDir dir;
  const fs::path d = dir.path();
  struct Case {
    const char* name;
    const char* expected;
  };
  // The number goes before the last extension only. A leading dot starts a stem, not an extension.
  // std::filesystem would split "dot." into "dot" and ".", but here the final dot stays in the
  // stem and the number follows it.
  const Case cases[] = {{"img.jpg", "img_0000.jpg"},
                        {"archive.tar.gz", "archive.tar_0000.gz"},
                        {".hidden", ".hidden_0000"},
                        {"video", "video_0000"},
                        {"dot.", "dot._0000"}};
  for (const auto& c : cases) EXPECT_EQ(increment_path(d / c.name), d / c.expected) << c.name;

  dir.write("img_0000.jpg", "");
  dir.write("img.jpg", "");  // the path itself is never tested
  EXPECT_EQ(increment_path(d / "img.jpg"), d / "img_0001.jpg");
  EXPECT_EQ(increment_path(d / "img.jpg"), d / "img_0001.jpg");  // nothing created
  // A trailing slash or "." leaves no usable file name, so the number must go on the last real
  // component, "sub".
  EXPECT_EQ(increment_path(d / "sub/"), d / "sub_0000");
  EXPECT_EQ(increment_path(d / "sub" / "."), d / "sub_0000");
}

TEST(IncrementPath, CreatesTheDirectory) {
  TempDir dir;
  const fs::path target = dir.path() / "runs" / "exp" / "rec.mp4";
  EXPECT_EQ(increment_path(target), dir.path() / "runs" / "exp" / "rec_0000.mp4");
  EXPECT_TRUE(fs::is_directory(dir.path() / "runs" / "exp"));

  // A regular file stands where the parent directory would be, so creating that directory fails.
  // The empty path and the root have no name to number.
  dir.write("blocker", "");
  EXPECT_THROW(increment_path(dir.path() / "blocker" / "x.txt"), fs::filesystem_error);
  EXPECT_THROW(increment_path(""), std::invalid_argument);
  EXPECT_THROW(increment_path("/"), std::invalid_argument);
}

// A dangling link is an entry too: writing through it would land elsewhere.
TEST(IncrementPath, DanglingLinkIsTaken) {
  TempDir dir;
  // fs::exists follows links and would report this name as free, because the target does not
  // exist.
  fs::create_symlink(dir.path() / "elsewhere.jpg", dir.path() / "img_0000.jpg");
  EXPECT_EQ(increment_path(dir.path() / "img.jpg"), dir.path() / "img_0001.jpg");
}

// Every counter value taken: no existing recording may be named.
TEST(IncrementPath, RefusesWhenEveryNumberIsTaken) {
  TempDir dir;
  // Numbers 0 to 9998 are the whole range: rec_9999.mp4 is still free on disk, yet the call must
  // throw instead of offering it.
  for (int n = 0; n <= 9998; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "rec_%04d.mp4", n);
    std::ofstream(dir.path() / name).put('x');
  }
  EXPECT_THROW_MSG(increment_path(dir.path() / "rec.mp4"), std::runtime_error,
                   "No free numbered name for " + (dir.path() / "rec.mp4").string());
  EXPECT_EQ(readFile(dir.path() / "rec_9998.mp4"), "x");
}

TEST(CopyToTempPath, CopiesAFileAndRemovesIt) {
  TempDir dir;
  const fs::path src = dir.write("model.obj", "v 0 0 0\n");
  ::chmod(src.c_str(), 0640);
  fs::path copied;
  fs::path parent;
  {
    const TempPathCopy copy = copy_to_temp_path(src);
    copied = copy.path();
    parent = copied.parent_path();
    // The copy has a fixed name, so neither the source's name nor its extension survives.
    EXPECT_EQ(copied.filename(), "dst_path");
    EXPECT_TRUE(copied.is_absolute());
    EXPECT_EQ(readFile(copied), "v 0 0 0\n");
    EXPECT_EQ(fs::status(copied).permissions(), fs::status(src).permissions());
    // The temporary directory is private.
    EXPECT_EQ(fs::status(parent).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  EXPECT_FALSE(fs::exists(copied));
  EXPECT_FALSE(fs::exists(parent));
}

TEST(CopyToTempPath, CopiesADirectoryTreeWithoutFollowingLinks) {
  TempDir dir;
  dir.write("\u6A21\u578B/mesh.obj", "mtllib a.mtl\n");
  dir.write("\u6A21\u578B/textures/skin.png", "png");
  dir.write("outside/secret.txt", "secret");
  const fs::path src = dir.path() / "\u6A21\u578B";
  // The target is relative to src, so it names outside/secret.txt under dir. Copied verbatim it
  // would point into the temporary directory, which is why the copy is expected to hold the
  // absolute path.
  fs::create_symlink("../outside/secret.txt", src / "relative_link");
  fs::create_symlink(dir.path() / "outside", src / "dir_link");
  ::chmod((src / "textures").c_str(), 0555);  // read-only source directory

  // An ordinary user can't add or delete entries in a directory without write permission. Taking
  // over mode 0555 before textures is filled would break the copy, and leaving it in place would
  // block the clean-up.
  fs::path root;
  {
    const TempPathCopy copy = copy_to_temp_path(src);
    root = copy.path().parent_path();
    EXPECT_EQ(readFile(copy.path() / "mesh.obj"), "mtllib a.mtl\n");
    EXPECT_EQ(readFile(copy.path() / "textures" / "skin.png"), "png");
    EXPECT_FALSE(fs::exists(copy.path() / "\u6A21\u578B"));  // the contents, not the folder
    // Links stay links and still name what they named at their old place.
    EXPECT_TRUE(fs::is_symlink(copy.path() / "relative_link"));
    EXPECT_EQ(fs::read_symlink(copy.path() / "relative_link"), dir.path() / "outside/secret.txt");
    EXPECT_TRUE(fs::is_symlink(copy.path() / "dir_link"));
    EXPECT_EQ(fs::read_symlink(copy.path() / "dir_link"), dir.path() / "outside");
  }
  EXPECT_FALSE(fs::exists(root));
  ::chmod((src / "textures").c_str(), 0755);
}

TEST(CopyToTempPath, SourceThroughALinkIsResolved) {
  TempDir dir;
  dir.write("real/a.txt", "a");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "alias");
  // Only links inside the tree stay links. The source itself is resolved first, otherwise the copy
  // would be a mere link to the original.
  const TempPathCopy copy = copy_to_temp_path(dir.path() / "alias");
  EXPECT_EQ(readFile(copy.path() / "a.txt"), "a");
}

TEST(CopyToTempPath, FailuresLeaveNothing) {
  TempDir dir;
  TempDir tmp;
  // Temporary directories now land in tmp, apart from the sources in dir, so anything left behind
  // shows up as a non-empty tmp.
  test::EnvGuard tmpdir("TMPDIR", tmp.path().string());
  // The message names the path with "nothing/.." folded away, although "nothing" does not exist.
  const fs::path missing = dir.path() / "nothing" / ".." / "gone.obj";
  EXPECT_THROW_MSG(copy_to_temp_path(missing), std::invalid_argument,
                   "路径无效或不存在: " + (dir.path() / "gone.obj").string());
  EXPECT_TRUE(fs::is_empty(tmp.path()));

  // A copy that fails half-way removes what it made.
  dir.write("tree/a.txt", "a");
  // A FIFO is neither file, directory nor link, and the copy refuses it. ASSERT stops here if it
  // can't be made, as the throw expected next depends on it.
  ASSERT_EQ(::mkfifo((dir.path() / "tree" / "pipe").c_str(), 0600), 0);
  EXPECT_THROW(copy_to_temp_path(dir.path() / "tree"), std::runtime_error);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(CopyToTempPath, MoveKeepsOneOwner) {
  static_assert(!std::is_copy_constructible_v<TempPathCopy>);
  TempDir dir;
  const fs::path src = dir.write("f.txt", "f");
  TempPathCopy first = copy_to_temp_path(src);
  const fs::path path = first.path();
  TempPathCopy second = std::move(first);
  // An empty path marks the moved-from object as owning nothing, so its destructor must not remove
  // the files that second now holds.
  EXPECT_TRUE(first.path().empty());
  EXPECT_EQ(second.path(), path);
  EXPECT_TRUE(fs::exists(path));
  second = copy_to_temp_path(src);  // the old copy goes
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace tavixsdk::vistane
