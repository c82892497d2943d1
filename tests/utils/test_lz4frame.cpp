/*
 * Checks the LZ4 frame functions by round trips, by exchanging frames with Python in both
 * directions, and by feeding them broken frames. The first two tests share one set of samples,
 * from an empty string to a megabyte of zeros, and a refused frame shows as std::invalid_argument.
 */
#include "tavixsdk/utils/lz4frame.h"

#include <random>
#include <string>
#include <vector>

#include "tests/support/support.h"
#include "tests/utils/pyoracle.h"

namespace tavixsdk::utils {
namespace {

std::vector<std::string> samples() {
  // The fixed seed makes repeated calls return the same noise, which the Python test needs: it
  // queues requests from one call and compares the answers with another.
  std::mt19937 rng(7);
  std::string noise(200000, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  std::string pattern;
  for (int i = 0; i < 100000; ++i) pattern += "frame " + std::to_string(i % 97);
  return {"", "a", std::string(1 << 20, '\0'), noise, pattern};
}

TEST(Lz4Frame, RoundTripsAndStartsWithTheFrameMagic) {
  for (const auto& s : samples()) {
    std::string frame = lz4FrameCompress(s);
    EXPECT_EQ(frame.substr(0, 4), "\x04\x22\x4d\x18");
    EXPECT_EQ(lz4FrameDecompress(frame), s);
  }
}

TEST(Lz4Frame, PythonLz4ReadsOursAndWeReadItsFrames) {
  TAVIX_REQUIRE_PYTHON();
  test::PyOracle oracle;
  // Python's frames with and without the content size in the header: the
  // second kind decodes into a buffer that grows.
  for (const auto& s : samples()) {
    oracle.add("lz4_decompress", {lz4FrameCompress(s)});
    oracle.add("lz4_compress", {s});
    oracle.add("lz4_compress_unsized", {s});
  }
  auto answers = oracle.run();
  auto cases = samples();
  // Three requests were queued per sample, so sample 2 owns answers 6 (Python reading our frame),
  // 7 and 8 (its frames for us to read).
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (answers[3 * i].error.find("No module named") != std::string::npos) {
      GTEST_SKIP() << "python3-lz4 is not installed";
    }
    ASSERT_TRUE(answers[3 * i].ok) << answers[3 * i].error;
    EXPECT_EQ(answers[3 * i].bytes, cases[i]);
    for (std::size_t k : {3 * i + 1, 3 * i + 2}) {
      ASSERT_TRUE(answers[k].ok) << answers[k].error;
      EXPECT_EQ(lz4FrameDecompress(answers[k].bytes), cases[i]) << k;
      // A limit equal to the content size passes and one byte less throws. The empty sample is
      // left out because its size minus 1 would wrap to the largest size_t.
      if (!cases[i].empty()) {
        EXPECT_EQ(lz4FrameDecompress(answers[k].bytes, cases[i].size()), cases[i]) << k;
        EXPECT_THROW(lz4FrameDecompress(answers[k].bytes, cases[i].size() - 1),
                     std::invalid_argument)
            << k;
      }
    }
  }
}

TEST(Lz4Frame, BadFramesFailWithoutTrustingTheirHeader) {
  const std::string frame = lz4FrameCompress(std::string(100000, 'x'));
  EXPECT_THROW(lz4FrameDecompress("not a frame at all"), std::invalid_argument);
  EXPECT_THROW(lz4FrameDecompress(""), std::invalid_argument);
  // The cuts fall right after the magic, early in the frame, halfway, and one byte before the end.
  for (std::size_t n : {std::size_t{4}, std::size_t{10}, frame.size() / 2, frame.size() - 1}) {
    EXPECT_THROW(lz4FrameDecompress(frame.substr(0, n)), std::invalid_argument) << n;
  }
  EXPECT_THROW_MSG(lz4FrameDecompress(frame + "x"), std::invalid_argument,
                   "invalid LZ4 frame: trailing bytes after the frame");
  EXPECT_THROW_MSG(lz4FrameDecompress(frame, 50000), std::invalid_argument,
                   "invalid LZ4 frame: content exceeds 50000 bytes");
  std::string corrupt = frame;
  corrupt[corrupt.size() / 2] ^= 0x55;
  EXPECT_THROW(lz4FrameDecompress(corrupt), std::invalid_argument);
}

}  // namespace
}  // namespace tavixsdk::utils
