// Box layouts in one call, and separator lines.

#include <QFrame>
#include <QLabel>

#include "tavixsdk/vistane/utils/qttools/layout.h"
#include "tests/vistane/utils/qttools/qttools_fixture.h"

namespace tavixsdk::vistane::qttools {
namespace {

using fixture::QtToolsTest;

// Checks the two layout helpers: create_layout makes a box layout, installs it on the parent and
// fills it with widgets and stretch factors, and add_line appends a separator to such a layout.
// The results are read back from the layout by item position.
TEST_F(QtToolsTest, CreateLayoutOrientationAndDefaults) {
  struct Case {
    const char* type;
    bool vertical;
  };
  // The text is matched exactly: "v" is vertical, and the other texts here, "V" and the empty one
  // included, give a horizontal layout.
  for (const Case c : {Case{"v", true}, Case{"h", false}, Case{"H", false}, Case{"V", false}, Case{"", false}}) {
    SCOPED_TRACE(c.type);
    QWidget parent;
    QBoxLayout* layout = create_layout(&parent, c.type);
    EXPECT_EQ(parent.layout(), layout);
    EXPECT_EQ(qobject_cast<QVBoxLayout*>(layout) != nullptr, c.vertical);
    EXPECT_EQ(layout->contentsMargins(), QMargins(0, 0, 0, 0));
    EXPECT_EQ(layout->spacing(), 0);
    EXPECT_EQ(layout->count(), 0);
  }
  QWidget parent;
  EXPECT_TRUE(qobject_cast<QVBoxLayout*>(create_layout(&parent)));
  QBoxLayout* free = create_layout(nullptr, "h", {}, {}, {1, 2, 3, 4}, 7);
  EXPECT_EQ(free->parent(), nullptr);
  EXPECT_EQ(free->contentsMargins(), QMargins(1, 2, 3, 4));
  EXPECT_EQ(free->spacing(), 7);
  // Without a parent nothing owns the layout.
  delete free;
}

TEST_F(QtToolsTest, CreateLayoutStretchFactorsByPosition) {
  QWidget parent;
  auto* a = new QLabel("a", &parent);
  auto* b = new QLabel("b", &parent);
  auto* c = new QLabel("c", &parent);
  // Factors pair with widgets by index; a widget past the end of the list keeps 0.
  QBoxLayout* three = create_layout(&parent, "h", {a, b, c}, {2});
  EXPECT_EQ(three->stretch(0), 2);
  EXPECT_EQ(three->stretch(1), 0);
  EXPECT_EQ(three->stretch(2), 0);
  QWidget other;
  auto* d = new QLabel("d", &other);
  QBoxLayout* one = create_layout(&other, "v", {d}, {1, 2, 3});
  EXPECT_EQ(one->count(), 1);
  EXPECT_EQ(one->stretch(0), 1);
  QWidget bad;
  EXPECT_THROW(create_layout(&bad, "v", {new QLabel(&bad), nullptr}), std::invalid_argument);
  // The throw comes at the null entry, after the layout was installed and the first label added,
  // and nothing is rolled back.
  EXPECT_EQ(bad.layout()->count(), 1);
}

TEST_F(QtToolsTest, AddLineAppendsASunkenFrame) {
  struct Case {
    const char* type;
    QFrame::Shape shape;
  };
  // An unknown text still appends a frame, one without a line shape.
  for (const Case c : {Case{"h", QFrame::HLine}, Case{"v", QFrame::VLine}, Case{"x", QFrame::NoFrame}}) {
    SCOPED_TRACE(c.type);
    QWidget parent;
    QBoxLayout* layout = create_layout(&parent, "v", {new QLabel("a", &parent)}, {}, {}, 5);
    add_line(layout, c.type);
    ASSERT_EQ(layout->count(), 2);
    auto* line = qobject_cast<QFrame*>(layout->itemAt(1)->widget());
    ASSERT_NE(line, nullptr);
    // The layout gives the frame to its parent widget, which then owns it.
    EXPECT_EQ(line->parentWidget(), &parent);
    EXPECT_EQ(line->frameShape(), c.shape);
    EXPECT_EQ(line->frameShadow(), QFrame::Sunken);
  }
  QWidget parent;
  QBoxLayout* layout = create_layout(&parent);
  add_line(layout);
  EXPECT_EQ(qobject_cast<QFrame*>(layout->itemAt(0)->widget())->frameShape(), QFrame::HLine);
  EXPECT_THROW(add_line(nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace tavixsdk::vistane::qttools
