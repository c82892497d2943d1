#include <stdexcept>
#include <vector>

#include <QSignalSpy>
#include <QTest>

#include "tavixsdk/vistane/utils/toolbox/items.h"
#include "tests/vistane/utils/toolbox/toolbox_fixture.h"

namespace tavixsdk::vistane::utils::toolbox {
namespace {

using fixture::Calls;

// The grid is anchored at the clamped initial value; the last slider
// position lies beyond the maximum, which the spin box then shows.
struct Grid {
  const char* name;
  Number value, min_val, max_val, step;
  int decimals;
  Number grid_min;        // the member min_val
  int steps;              // slider positions 0 .. steps + 1
  int position;           // where the slider starts
  double spin_min;        // after the spin box's rounding
  Number start;           // value() after construction
  std::vector<Number> at; // value() at positions 0, 1, ...
};

const Grid kGrids[] = {
    {"step 3 from 5", 5LL, 0LL, 10LL, 3LL, 0, 2LL, 2, 1, 2.0, 5LL, {2LL, 5LL, 8LL, 10LL}},
    {"0.3 in steps of 0.1", 0.3, 0LL, 1LL, 0.1, 2, 0.09999999999999998, 8, 2, 0.1, 0.3,
     {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0}},
    {"0.5 in steps of 0.3", 0.5, 0LL, 1LL, 0.3, 2, 0.2, 2, 1, 0.2, 0.5, {0.2, 0.5, 0.8, 1.0}},
    {"15 clamped to 10", 15LL, 0LL, 10LL, 1LL, 0, 0LL, 10, 10, 0.0, 10LL, {}},
    {"below the minimum", -4LL, 0LL, 10LL, 4LL, 0, 0LL, 2, 0, 0.0, 0LL, {0LL, 4LL, 8LL, 10LL}},
};

TEST(SliderItem, GridsAnchoredAtTheInitialValue) {
  for (const Grid& g : kGrids) {
    SCOPED_TRACE(g.name);
    Calls<QVariant> calls;
    SliderItem item("Gain", g.value, g.min_val, g.max_val, g.step, g.decimals, calls.callback());
    EXPECT_EQ(item.min_val, g.grid_min);
    EXPECT_EQ(item.steps, g.steps);
    EXPECT_EQ(item.slider->minimum(), 0);
    EXPECT_EQ(item.slider->maximum(), g.steps + 1);
    EXPECT_EQ(item.slider->value(), g.position);
    EXPECT_DOUBLE_EQ(item.spinbox->minimum(), g.spin_min);
    EXPECT_DOUBLE_EQ(item.spinbox->maximum(), toDouble(g.max_val));
    EXPECT_EQ(item.get(), g.start);
    EXPECT_TRUE(calls.seen.empty());
    for (std::size_t p = 0; p < g.at.size(); ++p) {
      item.slider->setValue(static_cast<int>(p));
      EXPECT_EQ(item.get(), g.at[p]) << "position " << p;
    }
    // One report per move, each carrying the value then read.
    if (!g.at.empty()) {
      ASSERT_EQ(calls.seen.size(), g.at.size() - (g.position == 0 ? 1 : 0));
      EXPECT_EQ(numberFromVariant(calls.seen.back()), g.at.back());
    }
  }
}

TEST(SliderItem, UserMovesReportOnceAndTheLastPositionRepeatsTheMaximum) {
  Calls<QVariant> calls;
  SliderItem item("Gain", 50LL, 0LL, 100LL, 1LL, 0, calls.callback());
  EXPECT_EQ(item.steps, 100);
  item.slider->setValue(100);
  QTest::keyClick(item.slider, Qt::Key_Right);  // position 101: beyond the maximum
  EXPECT_EQ(item.slider->value(), 101);
  EXPECT_EQ(item.spinbox->value(), 100.0);
  ASSERT_EQ(calls.seen.size(), 2u);
  EXPECT_EQ(calls.seen[0], QVariant(qlonglong(100)));
  EXPECT_EQ(calls.seen[1], QVariant(qlonglong(100)));
}

TEST(SliderItem, WritesGoThroughTheSpinBox) {
  Calls<QVariant> calls;
  SliderItem item("Gain", 5LL, 0LL, 10LL, 3LL, 0, calls.callback());
  QSignalSpy spy(&item, &SliderItem::sigChanged);
  item.set(5LL);  // the current value: nothing
  item.set(7LL);  // between grid points: reported as is, slider at the lower point
  EXPECT_EQ(item.slider->value(), 1);
  item.setValue(12);  // above the maximum: the maximum
  EXPECT_EQ(item.slider->value(), 2);
  item.spinbox->setValue(9.0);  // a spin box change moves the slider, one report
  EXPECT_EQ(item.slider->value(), 2);
  EXPECT_EQ(spy.count(), 3);
  EXPECT_EQ(calls.seen, (std::vector<QVariant>{qlonglong(7), qlonglong(10), qlonglong(9)}));
  EXPECT_EQ(item.value().metaType().id(), QMetaType::LongLong);

  SliderItem fine("Gain", 0.5, 0LL, 1LL, 0.25, 2);
  fine.set(0.333);
  EXPECT_EQ(fine.get(), Number(0.33));  // rounded to the decimals, a float
  EXPECT_EQ(fine.value().metaType().id(), QMetaType::Double);
  EXPECT_THROW(fine.setValue(QStringLiteral("0.3")), std::invalid_argument);
}

TEST(SliderItem, RefusesAZeroStepAndGridsBeyondASlider) {
  EXPECT_THROW_MSG(SliderItem("Gain", 5LL, 0LL, 10LL, 0LL), std::domain_error, "float division by zero");
  EXPECT_THROW_MSG(SliderItem("Gain", 0.5, 0.0, 1.0, 0.0, 2), std::domain_error, "float division by zero");
  EXPECT_THROW(SliderItem("Gain", 0LL, 0LL, 4000000000LL, 1LL), std::overflow_error);
  EXPECT_NO_THROW(SliderItem("Gain", 0LL, 0LL, 2147483645LL, 1LL));
}

}  // namespace
}  // namespace tavixsdk::vistane::utils::toolbox
