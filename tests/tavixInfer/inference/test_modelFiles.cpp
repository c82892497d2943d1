// Network files named by path are read through the kit's bounded reader: a
// pipe, a device or a folder is refused at once with an error naming the
// path, and a file over the cap before anything is allocated (never a bare
// allocation failure from growing a buffer).

#include "tavixsdk/tavixInfer/inference/inference.h"
#include "tavixsdk/tavixInfer/inference/rknn.h"
#include "tavixsdk/utils/fileio.h"
#include "tests/support/hostile_files.h"
#include "tests/support/support.h"

namespace tavixsdk::tavixInfer {
namespace {

TEST(OnnxFiles, WhatIsNoRegularFileOfAModelsSizeIsRefusedNamingIt) {
  test::TempDir dir;
  const auto files = test::hostileFiles(dir.path(), utils::kMaxDataFileBytes, ".onnx");
  test::withWatchdog(dir.path(), [&] {
    for (const auto& f : files) {
      SCOPED_TRACE(f.name);
      EXPECT_THROW_MSG(load_onnx(f.path.string()), utils::OSError,
                       utils::OSError(f.errno_value, f.path).what());
    }
  });
}

// The NPU runtime's model file: the same refusals, given as its failed status.
TEST(RknnFiles, WhatIsNoRegularFileOfAModelsSizeFailsToLoadAtOnce) {
  test::TempDir dir;
  const auto files = test::hostileFiles(dir.path(), utils::kMaxDataFileBytes, ".rknn");
  test::withWatchdog(dir.path(), [&] {
    for (const auto& f : files) {
      SCOPED_TRACE(f.name);
      EXPECT_LT(makeRknnRuntime()->load_rknn(f.path.string()), 0);
    }
  });
}

}  // namespace
}  // namespace tavixsdk::tavixInfer
