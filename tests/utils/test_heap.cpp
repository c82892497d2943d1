#include "tavixsdk/utils/heap.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "tests/support/support.h"

namespace tavixsdk::utils {
namespace {

TEST(KeepFreedMemory, AFramesBlockComesFromTheHeapAndStaysThere) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for glibc's";
#else
  ASSERT_TRUE(keepFreedMemory());
  EXPECT_TRUE(keepFreedMemory());  // once per process, the same answer after
  EXPECT_TRUE(keepsFreedMemory());
  // A rectified float image, 400 x 700 x 3: by default a mapping of its own,
  // unmapped when freed.
  constexpr std::size_t kBytes = 400 * 700 * 3 * sizeof(float);
  const struct mallinfo2 before = mallinfo2();
  void* block = std::malloc(kBytes);
  ASSERT_NE(block, nullptr);
  std::memset(block, 1, kBytes);
  const struct mallinfo2 during = mallinfo2();
  EXPECT_EQ(during.hblkhd, before.hblkhd) << "the block was mapped on its own";
  std::free(block);
  const struct mallinfo2 after = mallinfo2();
  EXPECT_GE(after.arena, during.arena) << "the heap was trimmed";
  EXPECT_GE(after.fordblks, kBytes) << "the freed block is not kept for reuse";
#endif
}

}  // namespace
}  // namespace tavixsdk::utils
