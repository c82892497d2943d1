/*
 * Checks ChunkGuard against datasets that h5py writes, one kind of storage or filter per dataset,
 * and checks the text of the error raised when an HDF5 call fails. The fixture runs a Python
 * script to make the file, opens it read-only and hands out dataset handles by name. The tests
 * build a guard with a byte limit and ask it about rows: an empty string means a good chunk, a
 * message names a bad one. Storage that is rejected as a whole throws from the guard's constructor
 * instead.
 */
#include "tavixsdk/utils/hdf5.h"

#include <hdf5.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace tavixsdk::utils::h5 {
namespace {

namespace fs = std::filesystem;
using tavixsdk::test::TempDir;

// Integer datasets of 1000 values (i * 7 mod 1000) in chunks of 100, stored
// by h5py as each name says; "bomb" is gzip whose chunk (300) is a stream
// of 1 MiB of zeros, "broken" gzip whose chunk (500) is no zlib stream.
const char* kDatasets = R"PY(
import sys, zlib
import h5py, numpy
values = (numpy.arange(1000) * 7 % 1000).astype("<i4")
with h5py.File(sys.argv[1], "w") as f:
    f.create_dataset("plain", data=values, chunks=(100,))
    f.create_dataset("gzip", data=values, chunks=(100,), compression="gzip")
    f.create_dataset("all three", data=values, chunks=(100,), compression="gzip", shuffle=True, fletcher32=True)
    f.create_dataset("shuffle", data=values, chunks=(100,), shuffle=True)
    f.create_dataset("scaleoffset", data=values, chunks=(100,), scaleoffset=0)
    f.create_dataset("contiguous", data=values)
    d = f.create_dataset("bomb", data=values, chunks=(100,), compression="gzip")
    d.id.write_direct_chunk((300,), zlib.compress(bytes(1 << 20), 9))
    d = f.create_dataset("broken", data=values, chunks=(100,), compression="gzip")
    d.id.write_direct_chunk((500,), b"no zlib stream here")
)PY";

class ChunkGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() / "gemischt ü.h5";
    // The script has to finish before H5Fopen, since it creates the file that is opened here. The
    // name has a space and a non-ASCII letter, so the path must pass through both Python and HDF5
    // unchanged.
    tavixsdk::test::runPython(kDatasets, {path_.string()});
    refuseFilterPlugins();
    file_ = Handle(Kind::File, H5Fopen(path_.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), "open");
  }
  Handle open(const std::string& name) {
    return Handle(Kind::Dataset, H5Dopen2(file_.get(), name.c_str(), H5P_DEFAULT), "open " + name);
  }
  // The guard's verdict for each chunk, in order.
  std::vector<std::string> verdicts(ChunkGuard& guard) {
    std::vector<std::string> out;
    // Steps of 50 rows ask about a chunk of 100 rows twice: row 300 starts chunk 3 and records its
    // verdict, row 350 lies in the same chunk and must repeat it. The 20 calls thus give 10
    // verdicts, indexed by row / 100.
    for (std::uint64_t row = 0; row < 1000; row += 50) {
      const std::string v = guard.check({row});
      if (row % 100 == 0) out.push_back(v);
      EXPECT_EQ(v, out.back()) << "one verdict a chunk, row " << row;
    }
    return out;
  }

  TempDir dir_;
  fs::path path_;
  Handle file_;
};

TEST_F(ChunkGuardTest, ChunksOfTheFiltersItBoundsPassAndTheirValuesRead) {
  for (const std::string name : {"plain", "gzip", "all three", "shuffle", "contiguous"}) {
    SCOPED_TRACE(name);
    const Handle d = open(name);
    ChunkGuard guard(d.get(), 400, "\"" + name + "\"");
    EXPECT_EQ(verdicts(guard), std::vector<std::string>(10));
    std::vector<int> values(1000);
    ASSERT_GE(H5Dread(d.get(), H5T_NATIVE_INT, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()), 0);
    // 7 and 1000 share no factor, so the 1000 values are distinct and a swapped or repeated chunk
    // shows.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(values[i], i * 7 % 1000) << i;
  }
}

TEST_F(ChunkGuardTest, StreamsThatInflatePastTheChunkOrNotAtAllAreNamed) {
  struct Case {
    const char* name;
    std::size_t chunk;
    std::string verdict;
  };
  const Case cases[] = {
      {"bomb", 3, "chunk (300) inflates to more than " + std::to_string(400 + 400 / 64 + 4096 + 4) + " bytes"},
      {"broken", 5, "chunk (500) does not inflate: incorrect header check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Handle d = open(c.name);
    ChunkGuard guard(d.get(), 400, c.name);
    // Chunks other than the damaged one keep an empty verdict, so damage in one must not spill
    // into its neighbours. For the bomb the limit in the text works out to 400 + 6 + 4096 + 4 =
    // 4506 bytes.
    std::vector<std::string> want(10);
    want[c.chunk] = c.verdict;
    EXPECT_EQ(verdicts(guard), want);
  }
}

TEST_F(ChunkGuardTest, ChunksOverTheLimitAndFiltersItCannotBoundAreRefusedAtOnce) {
  {
    // A chunk is 100 values of 4 bytes, so 399 is one byte under its size; the tests above pass
    // with exactly 400.
    const Handle d = open("gzip");
    EXPECT_THROW_MSG(ChunkGuard(d.get(), 399, "\"gzip\" of here"), std::runtime_error,
                     "\"gzip\" of here has chunks of 400 bytes, more than the 399 it may take");
  }
  const Handle d = open("scaleoffset");
  EXPECT_THROW_MSG(ChunkGuard(d.get(), 400, "\"scaleoffset\""), std::runtime_error,
                   "\"scaleoffset\" is stored with the HDF5 filter 6 \"scaleoffset\", of which the kit "
                   "reads none (only deflate, shuffle and fletcher32)");
}

// The file driver's description of a failed system call comes out as what
// failed and the system's words, not its two lines of addresses and sizes.
TEST(Hdf5Errors, AFailedSystemCallIsSaidInTheSystemsWords) {
  const QuietErrors quiet;
  TempDir dir;
  const fs::path missing = dir.path() / "nirgends" / "x.h5";
  EXPECT_THROW_MSG(Handle(Kind::File, H5Fcreate(missing.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, H5P_DEFAULT),
                          "cannot create " + missing.string()),
                   std::runtime_error,
                   "cannot create " + missing.string() + ": unable to open file: No such file or directory");
}

}  // namespace
}  // namespace tavixsdk::utils::h5
