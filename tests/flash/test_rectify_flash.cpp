/*
 * Checks how a stored rectification record is read into RectifyConfig, and how a config is
 * flattened into the form meant for the flash. Reads go through a simulated sensor whose record is
 * a header followed by integer pairs, and the config must end up with its own copy of that grid.
 * The stored rows become the columns of the resulting cv::Mat, so expected positions are worked
 * out from consecutive numbers. Writes report that nothing was stored, or throw when the config
 * cannot be converted.
 */
#include <limits>
#include <string>
#include <vector>

#include "tavixsdk/orvo/detail/rectifyFlash.h"
#include "tavixsdk/orvo/rectifyConfig.h"
#include "tests/flash/flash_fixture.h"
#include "tests/native/flash_image.h"
#include "tests/native/usbsim.h"
#include "tests/support/support.h"

namespace tavixsdk::orvo {
namespace {

namespace kt = ::tavixsdk::test;
namespace usbsim = kt::usbsim;

// The header of a stored rectification record (the reader's own record type).
::RectifyConfig storedHeader(float trans_x, float trans_y, std::int32_t rows, std::int32_t cols) {
  ::RectifyConfig header = kt::sampleRectifyHeader(rows, cols);
  // Only the translation and scale are set here; the rotation of 1.5 and the padding {1, 2, 3, 4}
  // expected below come from sampleRectifyHeader.
  header.trans_x = trans_x;
  header.trans_y = trans_y;
  header.scale = 0.75f;
  return header;
}

// Returns consecutive integers starting at first, so any grid value can be traced back to its
// stored position. A 12 x 7 grid of pairs needs 168 of them.
std::vector<std::int32_t> numbered(int values, int first) {
  std::vector<std::int32_t> grid(static_cast<std::size_t>(values));
  for (int i = 0; i < values; ++i) grid[static_cast<std::size_t>(i)] = first + i;
  return grid;
}

// Adds nothing to SimulatedBus beyond a suite name for these tests.
class RectifyFlash : public test::SimulatedBus {};

TEST_F(RectifyFlash, ReadReplacesSixFieldsAndOwnsItsGrid) {
  test::addSensor("SN42").add(
      RECTIFY_CONFIG, 1, test::rectifyRecord(storedHeader(2.9f, -2.9f, 12, 7), numbered(168, 100)));
  test::addSensor("SN43").add(RECTIFY_CONFIG, 1,
                              test::rectifyRecord(storedHeader(0, 0, 12, 7), numbered(168, -5000)));
  RectifyConfig cfg{.width = 640, .height = 480};
  cfg.read_flash("SN42", 3);
  EXPECT_EQ(cfg.rot, 1.5);
  EXPECT_EQ(cfg.trans_x, 2);  // truncated toward zero
  EXPECT_EQ(cfg.trans_y, -2);
  EXPECT_EQ(cfg.scale, 0.75);
  EXPECT_EQ(cfg.padding, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(cfg.width, 640);  // not part of the record
  const cv::Mat& grid = cfg.base_grid.mat();
  ASSERT_EQ(grid.type(), CV_32SC2);
  // cv::Size takes width first, so this is a Mat of 7 rows and 12 columns for a record with rows =
  // 12 and cols = 7.
  ASSERT_EQ(grid.size(), cv::Size(12, 7));
  // Point (1, 0) comes after 12 points of two values each, so it starts at index 24 and holds 100
  // + 24 and 100 + 25.
  EXPECT_EQ(grid.at<cv::Vec2i>(1, 0), cv::Vec2i(124, 125));  // the 13th stored point
  // A later read (another sensor, through the same reader buffer) leaves this
  // record's grid alone.
  RectifyConfig other;
  other.read_flash("SN43", 1);
  EXPECT_EQ(other.base_grid.mat().at<cv::Vec2i>(0, 0), cv::Vec2i(-5000, -4999));
  EXPECT_EQ(cfg.base_grid.mat().at<cv::Vec2i>(0, 0), cv::Vec2i(100, 101));
}

TEST_F(RectifyFlash, MissingRecordsChangeNothing) {
  test::StdoutCapture out;
  testing::internal::CaptureStderr();
  RectifyConfig cfg;
  // Differs from the default rotation of 0.0, so a failed read that reset the config would be
  // noticed.
  cfg.rot = 4.0;
  // Neither identifier: nothing to read.
  EXPECT_THROW_MSG(cfg.read_flash(std::nullopt, std::nullopt), std::runtime_error,
                   "No rectification record in the flash");
  // No such sensor: the legacy reader finds no grid either.
  EXPECT_THROW_MSG(cfg.read_flash("SN9", 0), std::runtime_error, "NULL pointer access");
  // A corrupted record is refused on both roads.
  test::addSensor("SN1").add(RECTIFY_CONFIG, 1,
                             test::rectifyRecord(storedHeader(0, 0, 400, 1), {}));
  // The header claims 400 points while no grid values follow it.
  EXPECT_THROW(cfg.read_flash("SN1", 0), std::runtime_error);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(cfg.rot, 4.0);
  // The default grid holds doubles, whereas a successful read leaves CV_32SC2, so the type shows
  // that the grid was not replaced.
  EXPECT_EQ(cfg.base_grid.mat().type(), CV_64FC2);
}

TEST_F(RectifyFlash, FlashFormOfTheDefaultRecordReadsBackAsIntegers) {
  const utils::RectifyFlashData data = detail::rectifyFlashData(RectifyConfig());
  EXPECT_EQ(data.rows, 12);
  EXPECT_EQ(data.cols, 7);
  // The 7 x 12 grid of pairs is flattened to 7 * 12 * 2 = 168 integers.
  ASSERT_EQ(data.base_grid.size(), 168u);
  const std::vector<int> head(data.base_grid.begin(), data.base_grid.begin() + 6);
  const std::vector<int> tail(data.base_grid.end() - 4, data.base_grid.end());
  EXPECT_EQ(head, (std::vector<int>{126, 146, 152, 119, 183, 106}));
  EXPECT_EQ(tail, (std::vector<int>{532, 438, 609, 445}));
  EXPECT_EQ(data.padding, (std::vector<std::int32_t>{0, 0, 0, 0}));
  EXPECT_EQ(data.rot, 0.0);
  EXPECT_EQ(data.trans_x, 0.0);
  EXPECT_EQ(data.trans_y, 0.0);
  EXPECT_EQ(data.scale, 1.0);

  // A flash holding these values reads back as a 7 x 12 integer grid.
  ::RectifyConfig header{};
  header.scale = 1.0f;
  header.rows = data.rows;
  header.cols = data.cols;
  test::addSensor("SN1").add(RECTIFY_CONFIG, 1, test::rectifyRecord(header, data.base_grid));
  RectifyConfig back;
  back.read_flash("SN1", 0);
  EXPECT_EQ(back.base_grid.mat().size(), cv::Size(12, 7));
  // Point (6, 11) is number 6 * 12 + 11 = 83, the last of 84, so it must equal the final pair of
  // the flattened data.
  EXPECT_EQ(back.base_grid.mat().at<cv::Vec2i>(6, 11), cv::Vec2i(609, 445));
  EXPECT_EQ(back.trans_x, 0);
  EXPECT_EQ(back.scale, 1.0);
}

TEST_F(RectifyFlash, WriteReportsThatNothingWasStored) {
  test::addSensor("SN1").add(RECTIFY_CONFIG, 1,
                             test::rectifyRecord(storedHeader(0, 0, 12, 7), numbered(168, 100)));
  RectifyConfig cfg;
  EXPECT_FALSE(cfg.write_flash(0));
  // Unlike the marker layout, which throws without a camera index, this write just returns false.
  EXPECT_FALSE(cfg.write_flash(std::nullopt));
  // The flash keeps what it held.
  cfg.read_flash("SN1", 0);
  // The default grid starts at (126, 146), so (100, 101) can only have come from the flash.
  EXPECT_EQ(cfg.base_grid.mat().at<cv::Vec2i>(0, 0), cv::Vec2i(100, 101));
}

TEST_F(RectifyFlash, FlashFormPaddingTruncationAndRefusals) {
  RectifyConfig cfg;
  // Padding shorter than four entries is filled up with zeros.
  cfg.padding = {5, 6};
  cfg.base_grid = cv::Mat(1, 2, CV_64FC2, cv::Scalar(3.99, -0.7));
  const auto data = detail::rectifyFlashData(cfg);
  EXPECT_EQ(data.padding, (std::vector<std::int32_t>{5, 6, 0, 0}));
  // Both points hold (3.99, -0.7), and each value is cut toward zero, giving 3 and 0 rather than 4
  // and -1.
  EXPECT_EQ(data.base_grid, (std::vector<std::int32_t>{3, 0, 3, 0}));

  // Five entries do not fit the four padding slots, so the write throws rather than dropping one.
  cfg.padding = {1, 2, 3, 4, 5};
  EXPECT_THROW(cfg.write_flash(0), std::invalid_argument);
  // Padding is made valid again so that the refusals below can only come from the grid.
  cfg.padding = {0, 0, 0, 0};
  cfg.base_grid = cv::Mat(1, 1, CV_64FC2, cv::Scalar(std::numeric_limits<double>::quiet_NaN(), 1));
  EXPECT_THROW(cfg.write_flash(0), std::invalid_argument);
  // Three channels cannot form x, y pairs. The Mat is given no values, so the refusal has to rest
  // on its type.
  cfg.base_grid = cv::Mat(1, 1, CV_64FC3);
  EXPECT_THROW(cfg.write_flash(0), std::invalid_argument);
}

}  // namespace
}  // namespace tavixsdk::orvo
