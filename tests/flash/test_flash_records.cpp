/*
 * Checks how the kit's flash records mirror the native reader's structs, and how they become
 * dictionaries, printed text and grid views. The records are filled by hand in memory, so no
 * sensor takes part. A rectify record holds only a pointer to its grid, and each test that sets it
 * keeps the backing array alive while the record or a view of it is in use. The last test covers
 * the table that maps a system and machine name to library paths.
 */
#include <climits>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "TavixRecords.h"
#include "tavixsdk/utils/flashRW.h"
#include "tests/support/support.h"

namespace tavixsdk::utils {
namespace {

TEST(FlashRecords, BothSidesOfTheBoundaryAgreeOnTheLayout) {
  // One row per struct member, with its position and byte size on the kit side and on the native
  // side. The name labels failures and is matched against the kit's own field table.
  struct Field {
    const char* name;
    std::size_t kit_offset, native_offset, kit_size, native_size;
  };
// This has to be a macro: offsetof needs the member's literal name, and #field turns that same
// name into the row's string.
#define TAVIX_FIELD(kit, native, field)                                        \
  Field {                                                                      \
#field, offsetof(kit, field), offsetof(native, field), sizeof(kit::field), \
        sizeof(native::field)                                                  \
  }
  // The marker rows must stay first and in stored order, because the loop over
  // MarkerConfigFlash::fields() indexes this array from 0: table[4] is compared with the theta
  // row.
  const Field fields[] = {
      TAVIX_FIELD(MarkerConfigFlash, MarkerConfig, x0),
      TAVIX_FIELD(MarkerConfigFlash, MarkerConfig, y0),
      TAVIX_FIELD(MarkerConfigFlash, MarkerConfig, dx),
      TAVIX_FIELD(MarkerConfigFlash, MarkerConfig, dy),
      TAVIX_FIELD(MarkerConfigFlash, MarkerConfig, theta),
      TAVIX_FIELD(MarkerConfigFlash, MarkerConfig, ncol),
      TAVIX_FIELD(MarkerConfigFlash, MarkerConfig, nrow),
      TAVIX_FIELD(MarkerConfigFlash, MarkerConfig, width),
      TAVIX_FIELD(MarkerConfigFlash, MarkerConfig, height),
      TAVIX_FIELD(MarkerConfigFlash, MarkerConfig, lower_threshold),
      TAVIX_FIELD(MarkerConfigFlash, MarkerConfig, min_area),
      TAVIX_FIELD(RectifyConfigFlash, RectifyConfig, rot),
      TAVIX_FIELD(RectifyConfigFlash, RectifyConfig, trans_x),
      TAVIX_FIELD(RectifyConfigFlash, RectifyConfig, trans_y),
      TAVIX_FIELD(RectifyConfigFlash, RectifyConfig, scale),
      TAVIX_FIELD(RectifyConfigFlash, RectifyConfig, padding),
      TAVIX_FIELD(RectifyConfigFlash, RectifyConfig, rows),
      TAVIX_FIELD(RectifyConfigFlash, RectifyConfig, cols),
      TAVIX_FIELD(RectifyConfigFlash, RectifyConfig, base_grid),
  };
#undef TAVIX_FIELD
  for (const auto& f : fields) {
    EXPECT_EQ(f.kit_offset, f.native_offset) << f.name;
    EXPECT_EQ(f.kit_size, f.native_size) << f.name;
  }
  // Matching members alone would not reveal an extra member or different padding at the end of a
  // struct, so the total sizes are compared too.
  EXPECT_EQ(sizeof(MarkerConfigFlash), sizeof(MarkerConfig));
  EXPECT_EQ(sizeof(RectifyConfigFlash), sizeof(RectifyConfig));
  // The marker's field table walks the native offsets, in stored order.
  const auto& table = MarkerConfigFlash::fields();
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].name, fields[i].name);
    EXPECT_EQ(table[i].offset, fields[i].native_offset) << fields[i].name;
    // Comparing two booleans fails in both directions: when theta is not Float32, and when some
    // other field is.
    EXPECT_EQ(table[i].type == FlashFieldType::Float32, table[i].name == "theta");
  }
}

TEST(FlashRecords, MarkerDictionaryKeepsFieldOrderAndTypes) {
  const FlashDict zero = MarkerConfigFlash{}.to_dict();
  // The spelled-out types matter: a variant holding the double 0.0 is not equal to one holding the
  // integer 0, so theta must be a double and the rest std::int64_t.
  const FlashDict expected = {{"x0", std::int64_t{0}},
                              {"y0", std::int64_t{0}},
                              {"dx", std::int64_t{0}},
                              {"dy", std::int64_t{0}},
                              {"theta", 0.0},
                              {"ncol", std::int64_t{0}},
                              {"nrow", std::int64_t{0}},
                              {"width", std::int64_t{0}},
                              {"height", std::int64_t{0}},
                              {"lower_threshold", std::int64_t{0}},
                              {"min_area", std::int64_t{0}}};
  EXPECT_EQ(zero, expected);

  MarkerConfigFlash record;
  record.theta = 0.1f;
  record.min_area = -7;
  const FlashDict dict = record.to_dict();
  // 0.1f widened to double is exactly 0.10000000149011612, so the value must pass through
  // unrounded; a result of 0.1 would fail.
  EXPECT_EQ(std::get<double>(dict.at("theta")), 0.10000000149011612);
  EXPECT_EQ(std::get<std::int64_t>(dict.at("min_area")), -7);
  // rot belongs to the rectify record, so looking it up here must throw and quote the key.
  EXPECT_THROW_MSG(dict.at("rot"), std::out_of_range, "'rot'");
}

TEST(FlashRecords, MarkerPrintsOneLinePerField) {
  MarkerConfigFlash record;
  record.dx = 43;
  record.theta = 0.1f;
  test::StdoutCapture out;
  record.print_fields();
  EXPECT_EQ(out.text(),
            "x0: 0\ny0: 0\ndx: 43\ndy: 0\ntheta: 0.10000000149011612\nncol: 0\nnrow: 0\n"
            "width: 0\nheight: 0\nlower_threshold: 0\nmin_area: 0\n");
  test::StdoutCapture whole;
  MarkerConfigFlash rounded;
  // A whole-numbered float keeps its decimal part and prints as 2.0, while integer fields such as
  // dx above print bare.
  rounded.theta = 2.0f;
  rounded.print_fields();
  EXPECT_NE(whole.text().find("theta: 2.0\n"), std::string::npos);
}

TEST(FlashRecords, MarkerFromNamedValues) {
  // Doubles given for integer fields are cut toward zero: 12.7 becomes 12 and -2.9 becomes -2,
  // where rounding down would give -3. The key "unknown" matches no field and is ignored.
  const MarkerConfigFlash record = MarkerConfigFlash::from_dict(
      {{"x0", 12.7}, {"y0", -2.9}, {"dx", std::int64_t{43}}, {"ncol", 7.0}, {"unknown", 5.0}});
  EXPECT_EQ(record.x0, 12);
  EXPECT_EQ(record.y0, -2);
  EXPECT_EQ(record.dx, 43);
  EXPECT_EQ(record.ncol, 7);
  EXPECT_EQ(record.theta, 0.0f);  // not named: zero
  EXPECT_EQ(MarkerConfigFlash::from_dict({{"theta", 0.1}}).theta, 0.1f);
  EXPECT_EQ(MarkerConfigFlash::from_dict({{"theta", std::int64_t{3}}}).theta, 3.0f);

  EXPECT_THROW_MSG(MarkerConfigFlash::from_dict({{"x0", std::nan("")}}), std::invalid_argument,
                   "cannot convert float NaN to integer");
  EXPECT_THROW_MSG(MarkerConfigFlash::from_dict({{"x0", std::numeric_limits<double>::infinity()}}),
                   std::overflow_error, "cannot convert float infinity to integer");
  EXPECT_THROW_MSG(MarkerConfigFlash::from_dict({{"width", 3e9}}), std::overflow_error,
                   "Python int too large to convert to C int");
  // 1 << 31 is 2147483648, one more than an int32 can hold, so integer input is range-checked just
  // as the double 3e9 is.
  EXPECT_THROW(MarkerConfigFlash::from_dict({{"width", std::int64_t{1} << 31}}),
               std::overflow_error);
  // The cut comes before the range check: -2147483648.9 lies below INT32_MIN, but loses its
  // fraction and then just fits.
  EXPECT_EQ(MarkerConfigFlash::from_dict({{"width", -2147483648.9}}).width, INT32_MIN);
}

TEST(FlashRecords, GridIsAViewShapedColsRowsTwo) {
  // 12 rows x 7 columns x 2 values make 168 elements. Each holds its own index, so a value read
  // through the view tells which element was reached.
  std::vector<std::int32_t> memory(12 * 7 * 2);
  for (std::size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<std::int32_t>(i);
  RectifyConfigFlash record;
  record.rows = 12;
  record.cols = 7;
  record.base_grid = memory.data();
  const cv::Mat grid = record.read_base_grid();
  ASSERT_EQ(grid.dims, 3);
  EXPECT_EQ(grid.size[0], 7);
  EXPECT_EQ(grid.size[1], 12);
  EXPECT_EQ(grid.size[2], 2);
  EXPECT_EQ(grid.type(), CV_32S);
  // Element (c, r, k) lies at c * rows * 2 + r * 2 + k, so (1, 0, 0) is 1 * 12 * 2 = 24. Swapping
  // rows and columns would give 14.
  EXPECT_EQ(grid.at<std::int32_t>(1, 0, 0), 24);
  EXPECT_EQ(grid.at<std::int32_t>(1, 0, 1), 25);
  EXPECT_EQ(reinterpret_cast<std::int32_t*>(grid.data), memory.data()) << "not a copy";
  memory[24] = -1;
  EXPECT_EQ(grid.at<std::int32_t>(1, 0, 0), -1);

  // With a valid pointer, zero rows is no error: the view has no elements but keeps its 7 x 0
  // shape.
  record.rows = 0;
  const cv::Mat empty = record.read_base_grid();
  EXPECT_EQ(empty.total(), 0u);
  EXPECT_EQ(empty.size[0], 7);
  EXPECT_EQ(empty.size[1], 0);
}

TEST(FlashRecords, GridSizesThatCannotFitTheReadersBufferAreRefused) {
  std::vector<std::int32_t> memory(2 * 378);
  struct Case {
    std::int32_t rows, cols;
    bool fits;
  };
  // 18 x 21 is 378 points and fits, while 379 x 1 is one point too many. 65536 x 65536 is 2^32,
  // which wraps to 0 in 32-bit arithmetic, so a product computed in that width would let it
  // through.
  for (const Case c : {Case{18, 21, true}, Case{379, 1, false}, Case{-1, 3, false},
                       Case{3, -1, false}, Case{65536, 65536, false}}) {
    RectifyConfigFlash record;
    record.rows = c.rows;
    record.cols = c.cols;
    record.base_grid = memory.data();
    if (c.fits) {
      EXPECT_EQ(record.read_base_grid().total(), 378u * 2);
      EXPECT_EQ(record.to_dict().base_grid.total(), 378u * 2);
    } else {
      EXPECT_THROW(record.read_base_grid(), std::out_of_range) << c.rows << "x" << c.cols;
      // to_dict() also hands out the grid, so it must refuse the same sizes as read_base_grid().
      EXPECT_THROW(record.to_dict(), std::out_of_range) << c.rows << "x" << c.cols;
    }
  }
}

TEST(FlashRecords, RectifyDictionary) {
  std::int32_t memory[4] = {7, 8, 9, 10};
  RectifyConfigFlash record;
  record.rot = 1.5f;
  record.trans_x = -2.0f;
  record.trans_y = 0.1f;
  record.scale = 1.25f;
  record.padding[0] = 5;
  record.padding[3] = -6;
  record.rows = 2;
  record.cols = 1;
  record.base_grid = memory;
  const RectifyFlashDict dict = record.to_dict();
  EXPECT_EQ(dict.rot, 1.5);
  EXPECT_EQ(dict.trans_x, -2.0);
  EXPECT_EQ(dict.trans_y, static_cast<double>(0.1f));
  EXPECT_EQ(dict.scale, 1.25);
  EXPECT_EQ(dict.padding, (std::vector<std::int64_t>{5, 0, 0, -6}));
  EXPECT_EQ(dict.base_grid.size[0], 1);
  EXPECT_EQ(dict.base_grid.size[1], 2);
  // With 2 rows, index (0, 1, 1) is 0 * 4 + 1 * 2 + 1 = 3, the last of the four stored values.
  EXPECT_EQ(dict.base_grid.at<std::int32_t>(0, 1, 1), 10);

  // A default record has a null base_grid, and to_dict() throws on it even though rows and cols
  // are both zero.
  EXPECT_THROW_MSG(RectifyConfigFlash{}.to_dict(), std::runtime_error, "NULL pointer access");
}

TEST(FlashRecords, RectifyPrintsHeaderPaddingAndGrid) {
  {
    test::StdoutCapture out;
    // Printing is more lenient than to_dict(): a null grid ends the output with an error line and
    // nothing is thrown.
    RectifyConfigFlash{}.print_fields();
    EXPECT_EQ(out.text(),
              "Rotation: 0.0\nTranslation: (0.0, 0.0)\nScale: 0.0\nRows: 0, Cols: 0\n"
              "padding: [0 0 0 0]\nError: base_grid is NULL\n");
  }
  std::int32_t memory[8] = {1, 2, 3, 40, 5, 6, 7, -8};
  RectifyConfigFlash record;
  record.scale = 1.0f;
  record.padding[1] = -2;
  record.padding[2] = 30;
  record.rows = 2;
  record.cols = 2;
  record.base_grid = memory;
  test::StdoutCapture out;
  record.print_fields();
  // Numbers are right-aligned to the widest entry of their own array, so the two characters of 30
  // and -2 pad each 0 to width two. The grid nests columns, then rows, then the value pair.
  EXPECT_EQ(out.text(),
            "Rotation: 0.0\nTranslation: (0.0, 0.0)\nScale: 1.0\nRows: 2, Cols: 2\n"
            "padding: [ 0 -2 30  0]\nBase Grid Data:\n"
            "[[[ 1  2]\n  [ 3 40]]\n\n [[ 5  6]\n  [ 7 -8]]]\n");
}

TEST(FlashRecords, LibraryFileTable) {
  struct Case {
    const char* system;
    const char* machine;
    std::vector<std::filesystem::path> latest;
  };
  // An empty list means that no entry is expected. Matching is case-sensitive: "linux" is found
  // and "Linux" is not.
  const Case cases[] = {
      {"linux", "x86_64", {"lib/linux_64/TavixWrapper.so"}},
      {"linux", "aarch64", {"lib/arm_64/TavixWrapper.so"}},
      {"windows", "AMD64", {"lib/win_x86/TavixWrapper.dll", "lib/win_x86/TavixCameraIndex.dll"}},
      {"Linux", "x86_64", {}},
      {"linux", "armv7l", {}},
      {"darwin", "arm64", {}},
  };
  for (const auto& c : cases) {
    const auto files = flashLibraryFiles(c.system, c.machine);
    if (c.latest.empty()) {
      EXPECT_FALSE(files.has_value()) << c.system << "-" << c.machine;
      continue;
    }
    // ASSERT leaves the test on failure, which keeps the lines below from dereferencing an empty
    // optional.
    ASSERT_TRUE(files.has_value()) << c.system << "-" << c.machine;
    EXPECT_EQ(files->latest, c.latest);
    EXPECT_EQ(files->legacy.size(), c.latest.size());
  }
  EXPECT_EQ(flashLibraryFiles("linux", "x86_64")->legacy,
            std::vector<std::filesystem::path>{"lib/linux_64/TavixWrapper_legacy.so"});
}

}  // namespace
}  // namespace tavixsdk::utils
