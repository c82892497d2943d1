#include "tavixsdk/utils/fileio.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavixsdk/utils/fileReplace.h"
#include "tests/support/support.h"
#include "tests/utils/file_size_limit.h"

namespace tavixsdk::utils {
namespace {

namespace fs = std::filesystem;

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(ReadFileBytes, ReadsEverythingAndReportsLikePython) {
  test::TempDir dir;
  auto p = dir.write("blob.bin", std::string("a\0b\xff", 4));
  EXPECT_EQ(readFileBytes(p), std::string("a\0b\xff", 4));
  const fs::path missing = dir.path() / "missing.json";
  EXPECT_THROW_MSG(readFileBytes(missing), OSError,
                   "[Errno 2] No such file or directory: '" + missing.string() + "'");
  EXPECT_THROW_MSG(readFileBytes(dir.path()), OSError,
                   "[Errno 21] Is a directory: '" + dir.path().string() + "'");
  try {
    readFileBytes(missing);
  } catch (const OSError& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_EQ(e.path(), missing);
  }
}

TEST(MappedFile, MapsWhatReadFileBytesReadsAndRefusesWhatItRefuses) {
  test::TempDir dir;
  // An odd size, not a whole page, and a name that is not ASCII.
  std::string bytes(4096 * 3 + 17, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
  const fs::path p = dir.write("kept opérateurs.bin", bytes);
  MappedFile m = MappedFile::open(p, bytes.size());
  ASSERT_EQ(m.size(), bytes.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data()), m.size()), bytes);
  MappedFile moved = std::move(m);
  EXPECT_EQ(m.data(), nullptr);
  EXPECT_EQ(m.size(), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(moved.data()), moved.size()), bytes);
  moved = MappedFile::open(dir.write("empty", ""), 10);
  EXPECT_EQ(moved.data(), nullptr);
  EXPECT_EQ(moved.size(), 0u);

  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    fs::path path;
    std::size_t cap;
    int errno_value;
  };
  for (const Case& c : {Case{"missing", dir.path() / "none", 100, ENOENT},
                        Case{"a directory", dir.path(), 100, EISDIR},
                        Case{"a pipe without a writer", fifo, 100, EINVAL},
                        Case{"one byte over the cap", p, bytes.size() - 1, EFBIG}}) {
    SCOPED_TRACE(c.name);
    try {
      (void)MappedFile::open(c.path, c.cap);
      ADD_FAILURE() << "mapped";
    } catch (const OSError& e) {
      EXPECT_EQ(e.code().value(), c.errno_value);
      EXPECT_EQ(e.path(), c.path);
    }
  }
}

TEST(FileHoldsBytes, TrueOnlyForTheVeryBytesAndRefusesWhatReadFileBytesRefuses) {
  test::TempDir dir;
  // Sizes on both sides of the 64 KiB pieces it reads in, odd contents.
  const auto bytesOf = [](std::size_t n) {
    std::string b(n, '\0');
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<char>((i * 2654435761u) >> 13);
    return b;
  };
  struct Case {
    const char* name;
    std::string file;
    std::string compared;
    bool holds;
  };
  std::vector<Case> cases;
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536},
                        std::size_t{65537}, std::size_t{3 * 65536 + 1}}) {
    const std::string b = bytesOf(n);
    cases.push_back({"the same bytes", b, b, true});
    if (n == 0) continue;
    for (std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
      std::string other = b;
      other[at] = static_cast<char>(other[at] ^ 0x40);
      cases.push_back({"one byte differs", b, other, false});
    }
    cases.push_back({"one byte short", b, b.substr(0, n - 1), false});
    cases.push_back({"one byte more", b, b + "x", false});
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(c.file.size()) + " bytes");
    const fs::path p = dir.write("störe " + std::to_string(i) + ".edb", c.file);
    EXPECT_EQ(fileHoldsBytes(p, c.compared, std::size_t{1} << 20), c.holds);
    EXPECT_EQ(readFileBytes(p) == c.compared, c.holds);  // the same answer the long way
  }

  const fs::path p = dir.write("kept.bin", bytesOf(100));
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Refused {
    const char* name;
    fs::path path;
    std::size_t cap;
    int errno_value;
  };
  for (const Refused& c : {Refused{"missing", dir.path() / "none", 100, ENOENT},
                           Refused{"a directory", dir.path(), 100, EISDIR},
                           Refused{"a pipe without a writer", fifo, 100, EINVAL},
                           Refused{"one byte over the cap", p, 99, EFBIG}}) {
    SCOPED_TRACE(c.name);
    try {
      (void)fileHoldsBytes(c.path, bytesOf(100), c.cap);
      ADD_FAILURE() << "compared";
    } catch (const OSError& e) {
      EXPECT_EQ(e.code().value(), c.errno_value);
      EXPECT_EQ(e.path(), c.path);
    }
  }
}

TEST(WriteFileAtomic, CreatesReplacesAndLeavesNoTemporaryFiles) {
  test::TempDir dir;
  const fs::path p = dir.path() / "calib.bin";
  writeFileAtomic(p, "first");
  EXPECT_EQ(readFileBytes(p), "first");
  ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
  writeFileAtomic(p, std::string(100000, 'x'));
  EXPECT_EQ(readFileBytes(p), std::string(100000, 'x'));
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(WriteFileAtomic, WritesThroughASymbolicLink) {
  test::TempDir dir;
  auto real = dir.write("real.bin", "old");
  const fs::path link = dir.path() / "link.bin";
  fs::create_symlink(real, link);
  writeFileAtomic(link, "new");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(readFileBytes(real), "new");
}

TEST(WriteFileAtomic, FailuresNameThePathAndLeaveTheOldFile) {
  test::TempDir dir;
  const fs::path nowhere = dir.path() / "no_such_dir" / "out.bin";
  EXPECT_THROW_MSG(writeFileAtomic(nowhere, "x"), OSError,
                   "[Errno 2] No such file or directory: '" + nowhere.string() + "'");
  EXPECT_FALSE(fs::exists(nowhere.parent_path()));
  EXPECT_THROW_MSG(writeFileAtomic("", "x"), OSError, "[Errno 2] No such file or directory: ''");
  EXPECT_THROW_MSG(writeFileAtomic(dir.path(), "x"), OSError,
                   "[Errno 21] Is a directory: '" + dir.path().string() + "'");

  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  auto kept = dir.write("ro/kept.bin", "old content");
  ASSERT_EQ(::chmod(kept.parent_path().c_str(), 0500), 0);
  EXPECT_THROW_MSG(writeFileAtomic(kept, "new"), OSError,
                   "[Errno 13] Permission denied: '" + kept.string() + "'");
  ::chmod(kept.parent_path().c_str(), 0700);
  EXPECT_EQ(readFileBytes(kept), "old content");
  EXPECT_EQ(entries(kept.parent_path()), 1u);
}

TEST(WriteFileAtomic, AWriteFailingHalfwayLeavesTheOldFileWhole) {
  test::TempDir dir;
  auto p = dir.write("calib.bin", "old content");
  {
    test::FileSizeLimit limit(4096);
    EXPECT_THROW_MSG(writeFileAtomic(p, std::string(1 << 20, 'n')), OSError,
                     "[Errno 27] File too large: '" + p.string() + "'");
  }
  EXPECT_EQ(readFileBytes(p), "old content");
  EXPECT_EQ(entries(dir.path()), 1u);
}

// Writers that take a path: each failure, wherever it comes, leaves the old
// file whole and no temporary file behind; success replaces it whole.
TEST(WriteFileAtomicWith, FailuresLeaveTheOldFileAndNoTemporaryFiles) {
  const auto fill = [](const fs::path& p, std::size_t bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    const std::string block(4096, 'n');
    for (std::size_t done = 0; done < bytes && out; done += block.size()) out << block;
    out.close();
    if (!out) throw std::runtime_error("the writer could not write " + p.string());
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> write;
    std::size_t size_limit;  // 0: none
    std::string error;
  };
  const std::vector<Case> cases = {
      {"throws halfway",
       [&](const fs::path& p) {
         fill(p, 10000);
         throw std::runtime_error("encoder gave up");
       },
       0, "encoder gave up"},
      {"the disk fills", [&](const fs::path& p) { fill(p, 1 << 20); }, 8192,
       "the writer could not write"},
      {"removes its own file",
       [](const fs::path& p) {
         fs::remove(p);
       },
       0, "[Errno 2] No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto p = dir.write("Bild ü.png", "old content");
    try {
      std::optional<test::FileSizeLimit> limit;
      if (c.size_limit) limit.emplace(c.size_limit);
      writeFileAtomicWith(p, c.write);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
    EXPECT_EQ(readFileBytes(p), "old content");
    EXPECT_EQ(entries(dir.path()), 1u);
  }

  // A directory in the way: refused before the writer runs.
  test::TempDir dir;
  fs::create_directory(dir.path() / "out.gif");
  bool called = false;
  EXPECT_THROW_MSG(writeFileAtomicWith(dir.path() / "out.gif", [&](const fs::path&) { called = true; }),
                   OSError, "[Errno 21] Is a directory: '" + (dir.path() / "out.gif").string() + "'");
  EXPECT_FALSE(called);
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(WriteFileAtomicWith, TheWriterSeesTheExtensionAndMayReplaceItsFile) {
  test::TempDir dir;
  auto p = dir.write("keyframes.png", "old");
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  fs::path seen;
  writeFileAtomicWith(p, [&](const fs::path& temp) {
    seen = temp;
    EXPECT_TRUE(fs::is_regular_file(temp));
    EXPECT_EQ(fs::file_size(temp), 0u);
    // As a program that writes a file of its own and renames it over the
    // one it was given.
    const fs::path side = temp.string() + ".side";
    std::ofstream(side, std::ios::binary) << "new picture";
    fs::rename(side, temp);
  });
  EXPECT_EQ(seen.parent_path(), dir.path());
  EXPECT_EQ(seen.extension(), ".png");
  EXPECT_NE(seen.filename(), p.filename());
  EXPECT_EQ(readFileBytes(p), "new picture");
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(entries(dir.path()), 1u);
}

// The check of an output directory before long work: the system's reason,
// and nothing of the check left behind.
TEST(WritableDirectory, GivesTheSystemsReasonAndLeavesNothing) {
  test::TempDir dir;
  const fs::path file = dir.write("eine Datei", "x");
  fs::create_directories(dir.path() / "locked");
  fs::permissions(dir.path() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  struct Case {
    fs::path where;
    int error;
    bool as_root;  // whether the case holds for root too
  };
  const Case cases[] = {
      {dir.path(), 0, true},
      {dir.path() / "fehlt", ENOENT, true},
      {file, ENOTDIR, true},
      {file / "unter", ENOTDIR, true},
      {dir.path() / "locked", EACCES, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where.string());
    if (!c.as_root && ::geteuid() == 0) continue;  // root writes through the mode bits
    EXPECT_EQ(writableDirectory(c.where).value(), c.error);
  }
  fs::permissions(dir.path() / "locked", fs::perms::owner_all);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"eine Datei", "locked"}));
  EXPECT_TRUE(fs::is_empty(dir.path() / "locked"));
}

TEST(TemporaryFile, RemovedOnEveryWayOutUnlessReleased) {
  test::TempDir dir;
  const fs::path a = dir.write("a.mp4", "x"), b = dir.write("b.mp4", "y");
  try {
    TemporaryFile guard(a);
    throw std::runtime_error("the job failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(fs::exists(a));
  {
    TemporaryFile guard(b);
    guard.release();
  }
  EXPECT_TRUE(fs::exists(b));
  { TemporaryFile never_made(dir.path() / "none.mp4"); }
  EXPECT_EQ(entries(dir.path()), 1u);
}

// A name from outside becomes the absolute path of a local regular file, or
// is refused naming it; links are followed to what they name.
// Writes beyond 3 MiB fail here as on a full disk: what does not fit is
// refused and what was held stays held; nothing of it has a name.
TEST(SpaceReserve, HoldsWhatItKeepsAndRefusesWhatDoesNotFit) {
  tavixsdk::test::TempDir dir;
  SpaceReserve reserve(dir.path());
  EXPECT_EQ(reserve.hold(1 << 20, 4 << 20), 0);
  EXPECT_EQ(reserve.held(), 1u << 20);
  {
    tavixsdk::test::FileSizeLimit full(3 << 20);
    EXPECT_EQ(reserve.hold(2 << 20, 2 << 20), EFBIG);
    EXPECT_EQ(reserve.held(), 1u << 20);
    EXPECT_EQ(reserve.hold(2 << 20, 512 << 10), 0);
    EXPECT_EQ(reserve.held(), 2u << 20);
  }
  // Held bytes are given back only by release().
  EXPECT_EQ(reserve.hold(0, 0), 0);
  EXPECT_EQ(reserve.held(), 2u << 20);
  // The free count: no limit of the process's in it.
  EXPECT_EQ(reserve.roomFor(4 << 20), 0);
  EXPECT_EQ(reserve.roomFor(std::uint64_t{1} << 62), ENOSPC);
  EXPECT_TRUE(fs::is_empty(dir.path()));
  reserve.release();
  EXPECT_EQ(reserve.held(), 0u);
  EXPECT_EQ(reserve.hold(1 << 20, 1 << 20), 0);
  EXPECT_EQ(reserve.held(), 0u);
  EXPECT_EQ(reserve.roomFor(std::uint64_t{1} << 62), 0);

  SpaceReserve moved(std::move(reserve));
  EXPECT_EQ(moved.hold(1 << 20, 0), 0);
  const fs::path missing = dir.path() / "fehlt";
  EXPECT_THROW_MSG(SpaceReserve{missing}, OSError,
                   "[Errno 2] No such file or directory: '" + missing.string() + "'");
}

TEST(RegularFilePath, ResolvesOrRefuses) {
  test::TempDir dir;
  const fs::path file = dir.write("Aufnahme ü.mp4", "x");
  fs::create_directory_symlink(dir.path(), dir.path() / "link to dir");
  fs::create_symlink(file, dir.path() / "link.mp4");
  fs::create_symlink(dir.path() / "gone.mp4", dir.path() / "dangling.mp4");
  const fs::path fifo = dir.path() / "pipe.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  const fs::path canonical = fs::canonical(file);
  EXPECT_EQ(regularFilePath(file, "Video file"), canonical);
  EXPECT_EQ(regularFilePath(dir.path() / "link.mp4", "Video file"), canonical);
  EXPECT_EQ(regularFilePath(dir.path() / "link to dir" / "Aufnahme ü.mp4", "Video file"), canonical);
  EXPECT_EQ(regularFilePath(dir.path() / "link to dir" / ".." / dir.path().filename() /
                                "Aufnahme ü.mp4",
                            "Video file"),
            canonical);

  struct Refused {
    fs::path path;
    bool missing;
  };
  const Refused refused[] = {
      {dir.path() / "gone.mp4", true},
      {dir.path() / "dangling.mp4", true},
      // The system resolves "..", so a missing folder before it is missing.
      {dir.path() / "x" / ".." / "Aufnahme ü.mp4", true},
      {"http://127.0.0.1/a.mp4", true},
      {"", true},
      {dir.path(), false},
      {fifo, false},
      {"/dev/null", false},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.path.string());
    if (r.missing) {
      EXPECT_THROW_MSG(regularFilePath(r.path, "Image"), FileNotFoundError,
                       "Image " + r.path.string() + " not found.");
    } else {
      EXPECT_THROW_MSG(regularFilePath(r.path, "Image"), std::invalid_argument,
                       "Image " + r.path.string() + " is not a regular file.");
    }
  }
}

}  // namespace
}  // namespace tavixsdk::utils
