/*
 * Checks how a marker layout is printed, filled from a sensor's flash and turned into named values
 * for writing. The bus tests first add a simulated sensor with its stored records, then call
 * read_flash or write_flash on a layout. The leading colons matter: ::MarkerConfig is the plain
 * stored struct, while MarkerConfig is the layout being filled.
 */
#include <string>
#include <vector>

#include "tavixsdk/tavixInfer/markerConfig.h"
#include "tests/flash/flash_fixture.h"
#include "tests/native/flash_image.h"
#include "tests/native/usbsim.h"
#include "tests/support/support.h"

namespace tavixsdk::tavixInfer {
namespace {

namespace usbsim = test::usbsim;

// Adds nothing to SimulatedBus; it only gives these tests a suite name of their own.
class MarkerFlash : public test::SimulatedBus {};

TEST(MarkerConfigFlashForm, PrintsEveryFieldInStoredOrder) {
  {
    test::StdoutCapture out;
    MarkerConfigFlash{}.print_fields();
    EXPECT_EQ(out.text(),
              "x0: 0\ny0: 0\ndx: 0.0\ndy: 0.0\ntheta: 0.0\nncol: 0\nnrow: 0\nwidth: 0\n"
              "height: 0\nlower_threshold: 0\nmin_area: 0\n");
  }
  test::StdoutCapture out;
  // In this form dx and dy are floats, so 43 prints as 43.0; the record in utils keeps them as
  // integers and prints 43.
  MarkerConfigFlash{.x0 = 27, .dx = 43, .dy = 36.7f, .theta = 0.1f}.print_fields();
  const std::string text = out.text();
  EXPECT_NE(text.find("x0: 27\n"), std::string::npos);
  EXPECT_NE(text.find("dx: 43.0\n"), std::string::npos);
  EXPECT_NE(text.find("dy: 36.70000076293945\n"), std::string::npos);
  EXPECT_NE(text.find("theta: 0.10000000149011612\n"), std::string::npos);
  EXPECT_EQ(MarkerConfigFlash::fields()[2], "dx");
  EXPECT_EQ(MarkerConfigFlash::fields()[10], "min_area");
}

TEST_F(MarkerFlash, ReadFillsTheLayoutInPlaceWithIntegerPitches) {
  ::MarkerConfig stored = test::sampleMarker(31);
  stored.dx = 44;
  stored.theta = 0.1f;
  test::FlashImage image = test::addSensor("SN1");
  // Two marker records are stored under numbers 1 and 2. The layout must end up with x0 = 31 from
  // the second, not with values from the first.
  image.add(MARKER_CONFIG, 1, test::bytesOf(test::sampleMarker(1)));
  image.add(MARKER_CONFIG, 2, test::bytesOf(stored));

  MarkerConfig layout;
  // Starts from a fractional pitch, so the is_int() check below shows that the read replaces the
  // kind of number as well as its value.
  layout.dx = 43.5;
  const MarkerConfig* const same = &layout;
  layout.read_flash("SN1", 0);
  EXPECT_EQ(&layout, same);
  EXPECT_EQ(layout.x0, 31);
  EXPECT_EQ(layout.y0, stored.y0);
  EXPECT_EQ(layout.dx, 44.0);
  EXPECT_TRUE(layout.dx.is_int());
  EXPECT_TRUE(layout.dy.is_int());
  EXPECT_FALSE(layout.theta.is_int());
  EXPECT_EQ(layout.theta.value(), 0.10000000149011612);
  EXPECT_EQ(layout.ncol, stored.ncol);
  EXPECT_EQ(layout.nrow, stored.nrow);
  EXPECT_EQ(layout.width, stored.width);
  EXPECT_EQ(layout.height, stored.height);
  EXPECT_EQ(layout.lower_threshold, stored.lower_threshold);
  EXPECT_EQ(layout.min_area, stored.min_area);
}

TEST_F(MarkerFlash, ReadByCameraIndexFallsBackToTheLegacyReader) {
  test::addSensor("SN1").add(MARKER_CONFIG, 1, test::bytesOf(test::sampleMarker(5)));
  MarkerConfig layout;
  test::StdoutCapture out;
  // Without a sensor name the newer read fails and prints the fallback line, after which the
  // legacy reader delivers the record.
  layout.read_flash(std::nullopt, 0);
  EXPECT_EQ(out.text(), "new flash read fail, fallback.\n");
  EXPECT_EQ(layout.x0, 5);
}

TEST_F(MarkerFlash, NoRecordLeavesTheLayoutUnchanged) {
  test::addSensor("SN1");  // answers, but holds no marker record
  MarkerConfig layout;
  const MarkerConfig before = layout;
  test::StdoutCapture out;
  // The captured stderr text is dropped unchecked; what counts is the exception and the unchanged
  // layout.
  testing::internal::CaptureStderr();
  EXPECT_THROW_MSG(layout.read_flash("SN1", 0), std::runtime_error,
                   "No marker record in the flash");
  EXPECT_THROW_MSG(layout.read_flash(std::nullopt, std::nullopt), std::runtime_error,
                   "No marker record in the flash");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(layout, before);
}

TEST_F(MarkerFlash, WriteHandsOverTheFieldsAndReportsNothingStored) {
  test::addSensor("SN1").add(MARKER_CONFIG, 1, test::bytesOf(test::sampleMarker(5)));
  MarkerConfig layout;
  layout.dx = 43.7;
  // The values must come in the same order as MarkerConfigFlash::fields(). A pitch keeps its kind:
  // dx stays the double 43.7 and dy the integer 36, and dx becomes 43 only once from_dict() builds
  // the record.
  const utils::FlashDict values = detail::markerFlashValues(layout);
  ASSERT_EQ(values.size(), 11u);
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(values.entries()[i].first, MarkerConfigFlash::fields()[i]);
  }
  EXPECT_EQ(std::get<double>(values.at("dx")), 43.7);  // unconverted
  EXPECT_EQ(std::get<std::int64_t>(values.at("dy")), 36);
  // The manager's record truncates the pitch.
  EXPECT_EQ(utils::MarkerConfigFlash::from_dict(values).dx, 43);

  // False means that nothing was stored. A missing camera index is treated as a bad argument and
  // throws instead.
  EXPECT_FALSE(layout.write_flash(0));
  EXPECT_THROW(layout.write_flash(std::nullopt), std::invalid_argument);
  // Read back: the flash still holds the layout it held before the write.
  layout.read_flash("SN1", 0);
  EXPECT_EQ(layout.x0, 5);
}

}  // namespace
}  // namespace tavixsdk::tavixInfer
