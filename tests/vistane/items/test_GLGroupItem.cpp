// The group item: children found again by the label they had when added,
// an index that is never pruned, and none entries skipped.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tavixsdk/vistane/items/GLGroupItem.h"
#include "tests/support/support.h"

namespace tavixsdk::vistane::items {
namespace {

using Item = std::shared_ptr<GLGraphicsItem>;

Item make(int depth = 0) { return GLGraphicsItem::create<GLGraphicsItem>({nullptr, depth}); }

TEST(GLGroupItem, AddsChildrenAndFindsThemByLabel) {
  const Item a = make(2), b = make(1), c = make();
  auto group = GLGraphicsItem::create<GLGroupItem>({nullptr, 5}, std::vector<Item>{a, nullptr, b});
  EXPECT_EQ(group->depthValue(), 5);
  EXPECT_EQ(group->childItems(), (std::vector<Item>{b, a})) << "sorted by depth value";
  EXPECT_EQ(group->getItem(a->label()), a);
  EXPECT_EQ(group->items().size(), 2u);

  group->addItem();
  EXPECT_EQ(group->items().size(), 2u) << "no arguments change nothing";
  group->addItem(a, Item(), c);
  group->addItem(c);
  EXPECT_EQ(group->childItems().size(), 3u);
  EXPECT_EQ(group->items().size(), 3u) << "the same item twice: one child, one entry";

  EXPECT_THROW_MSG(group->getItem(1999), std::out_of_range, "no item with label 1999");
}

TEST(GLGroupItem, TakesItemsFromOtherParentsAndKeepsStaleEntries) {
  const Item owner = make();
  const Item child = make();
  owner->addChildItem(child);
  auto first = GLGraphicsItem::create<GLGroupItem>({owner});
  first->addItem(child);
  EXPECT_TRUE(owner->childItems().size() == 1 && owner->childItems()[0] == first)
      << "left its parent";
  EXPECT_EQ(child->parentItem(), first);

  auto second = GLGraphicsItem::create<GLGroupItem>();
  second->addItem(child);
  EXPECT_EQ(child->parentItem(), second);
  EXPECT_TRUE(first->childItems().empty());
  EXPECT_EQ(first->getItem(child->label()), child) << "the index is never pruned";
  EXPECT_EQ(second->getItem(child->label()), child);

  // The index keeps a listed item alive.
  std::weak_ptr<GLGraphicsItem> watch;
  {
    Item held = make();
    watch = held;
    first->addItem(held);
    second->addItem(held);
  }
  EXPECT_FALSE(watch.expired());

  // Hiding the group alone leaves its children drawn; recursively hides all.
  second->setVisible(false);
  EXPECT_TRUE(child->visible());
  second->setVisible(false, true);
  EXPECT_FALSE(child->visible());
}

}  // namespace
}  // namespace tavixsdk::vistane::items
