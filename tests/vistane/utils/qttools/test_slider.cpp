// The parameter slider's grid, its coupling of slider and spin box, and the
// rule of when it signals.

#include <limits>
#include <stdexcept>

#include "tavixsdk/vistane/utils/qttools/editors.h"
#include "tests/vistane/utils/qttools/qttools_fixture.h"

namespace tavixsdk::vistane::qttools {
namespace {

using fixture::QtToolsTest;
using fixture::Value;

// Checks QParamSlider, which couples an integer slider position with a spin box that can hold a
// value between grid points. A written value is clamped by the spin box and mapped to the nearest
// position. If that position is new, the box snaps to the grid value and sigValueChanged fires; if
// not, the value stays as entered and nothing is signalled. The tests compare position, value and
// emissions after construction and after each write.
struct GridCase {
  const char* name;
  double value, start, stop, step;
  const char* type;
  int positions;      // the slider's maximum
  int index;          // after construction
  double spin;        // the spin box after construction
};

const GridCase kGrids[] = {
    {"value above the range", 7, 0, 5, 1, "int", 5, 5, 5},
    {"off the grid stays", 0.7, 0, 1, 0.5, "float", 2, 1, 0.7},
    {"step not dividing the range", 0, 0, 1, 0.3, "float", 3, 0, 0},
    {"count truncated below 6", 0.1, 0.1, 0.7, 0.1, "float", 5, 0, 0.1},
    {"int rounds the spin box", 2.6, 0, 10, 1, "int", 10, 3, 3},
    {"negative step is its size", 0.5, 0, 1, -0.5, "float", 2, 1, 0.5},
    {"stop below start", 3, 5, 2, 1, "float", 0, 0, 5},
    {"odd type text is real", 0.25, 0, 1, 0.25, "Int", 4, 1, 0.25},
};

TEST_F(QtToolsTest, SliderGridAndInitialPlacement) {
  for (const auto& c : kGrids) {
    SCOPED_TRACE(c.name);
    QParamSlider s(nullptr, "k", c.value, c.start, c.stop, c.step, c.type);
    EXPECT_EQ(s.slider->minimum(), 0);
    EXPECT_EQ(s.slider->maximum(), c.positions);
    EXPECT_EQ(s.index(), c.index);
    EXPECT_DOUBLE_EQ(s.spinbox->value(), c.spin);
    EXPECT_EQ(s.step, std::abs(c.step));
    EXPECT_EQ(s.spinbox->decimals(), QString(c.type) == "int" ? 0 : 3);
    EXPECT_EQ(s.value().isInt(), QString(c.type) == "int");
    EXPECT_EQ(s.label->text(), "k");
    EXPECT_LE(s.maximumWidth(), 450);
  }
}

TEST_F(QtToolsTest, SliderRoundsHalvesToEvenAndComputesGridValuesAfresh) {
  QParamSlider s(nullptr, "k", 0, 0, 10, 1, "float");
  // Ties go to the even neighbour; rounding away from zero would give 3 here.
  EXPECT_EQ(s.val2idx(2.5), 2);
  EXPECT_EQ(s.val2idx(3.5), 4);
  EXPECT_EQ(s.val2idx(-0.5), 0);
  // Results beyond int saturate and NaN becomes 0, where a plain cast would be undefined.
  EXPECT_EQ(s.val2idx(1e300), std::numeric_limits<int>::max());
  EXPECT_EQ(s.val2idx(-1e300), std::numeric_limits<int>::min());
  EXPECT_EQ(s.val2idx(std::numeric_limits<double>::quiet_NaN()), 0);
  QParamSlider tenth(nullptr, "k", 0, 0, 1, 0.1, "float");
  EXPECT_EQ(tenth.idx2val(3), 0.1 * 3);  // slightly above 0.3, not 0.1 + 0.1 + 0.1
  tenth.slider->setValue(3);
  // The spin box rounds to its three decimals, which removes the excess of 0.1 * 3 and leaves
  // exactly 0.3.
  EXPECT_EQ(tenth.value().asFloat(), 0.3);
}

TEST_F(QtToolsTest, SliderSignalsExactlyWhenThePositionChanges) {
  struct Write {
    double value;
    int index;
    double spin;
    int emitted;
  };
  // 0..1 by 0.5, real, starting at position 0.
  const Write writes[] = {
      {0.2, 0, 0.2, 0},   // nearest position is the current one: kept off the grid, silent
      {0.8, 2, 1.0, 1},   // 1.6 rounds to 2: snapped to 1.0
      {1.0, 2, 1.0, 0},   // the value it holds
      {0.6, 1, 0.5, 1},
      {-3, 0, 0.0, 1},    // clamped by the spin box to 0
  };
  QParamSlider s(nullptr, "k", 0, 0, 1, 0.5, "float");
  for (const auto& w : writes) {
    SCOPED_TRACE(w.value);
    // The slider carries over from row to row, so the order of the rows matters; the spy is new
    // and counts one write.
    QSignalSpy spy(&s, &QParamSlider::sigValueChanged);
    s.setValue(Value(w.value));
    EXPECT_EQ(spy.count(), w.emitted);
    EXPECT_EQ(s.index(), w.index);
    EXPECT_DOUBLE_EQ(s.value().asFloat(), w.spin);
  }
}

TEST_F(QtToolsTest, SliderTopBeyondTheLastGridValue) {
  // 0..1 by 0.3: entering 1 away from position 3 snaps to 0.9; at 3 it stays.
  QParamSlider s(nullptr, "k", 0, 0, 1, 0.3, "float");
  QSignalSpy spy(&s, &QParamSlider::sigValueChanged);
  s.spinbox->setValue(1);
  EXPECT_EQ(spy.count(), 1);
  EXPECT_EQ(s.index(), 3);
  EXPECT_DOUBLE_EQ(s.value().asFloat(), 0.9);
  s.spinbox->setValue(1);
  EXPECT_EQ(spy.count(), 1);
  EXPECT_DOUBLE_EQ(s.value().asFloat(), 1.0);

  // 0.1..0.7 by 0.1: 0.7 is reached only from position 5.
  QParamSlider t(nullptr, "k", 0.1, 0.1, 0.7, 0.1, "float");
  // (0.7 - 0.1) / 0.1 rounds to 6 and is held at the maximum, 5. That is a change, so the box
  // snaps to 0.1 + 5 * 0.1 = 0.6; the second write finds position 5 already held.
  t.setValue(0.7);
  EXPECT_EQ(t.index(), 5);
  EXPECT_DOUBLE_EQ(t.value().asFloat(), 0.6);
  t.setValue(0.7);
  EXPECT_DOUBLE_EQ(t.value().asFloat(), 0.7);
}

TEST_F(QtToolsTest, SliderListenerSeesTheNewValue) {
  QParamSlider s(nullptr, "k", -20, -30, 100, 1, "int");
  std::vector<Value> seen;
  // Reading the value inside the signal shows that the spin box is up to date before listeners
  // run.
  QObject::connect(&s, &QParamSlider::sigValueChanged, [&] { seen.push_back(s.value()); });
  s.show();
  s.slider->setFocus();
  QTest::keyClick(s.slider, Qt::Key_Right);
  QTest::keyClick(s.slider, Qt::Key_End);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(identical(seen[0], Value(-19))) << seen[0];
  EXPECT_TRUE(identical(seen[1], Value(100))) << seen[1];
}

TEST_F(QtToolsTest, SliderRefusesWhatHasNoGrid) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_THROW_MSG(QParamSlider(nullptr, "k", 0, 0, 1, 0), std::domain_error, "float division by zero");
  EXPECT_THROW(QParamSlider(nullptr, "k", 0, 0, inf, 1), std::invalid_argument);
  EXPECT_THROW(QParamSlider(nullptr, "k", 0, std::nan(""), 1, 1), std::invalid_argument);
  EXPECT_THROW(QParamSlider(nullptr, "k", 0, 0, 1, inf), std::invalid_argument);
  // The grid would need 1e15 positions, more than the slider's int can count.
  EXPECT_THROW(QParamSlider(nullptr, "k", 0, 0, 1e12, 1e-3), std::invalid_argument);
  QParamSlider s(nullptr, "k", 0, 0, 1, 1);
  EXPECT_THROW_MSG(s.setValue(Value("1")), std::invalid_argument, "val must be a number, not str");
  // The refused write left the position alone.
  EXPECT_EQ(s.index(), 0);
}

}  // namespace
}  // namespace tavixsdk::vistane::qttools
