/*
 * Makes the given items children and indexes them by label; items passed to the constructor wait
 * until created() sends them through addItem.
 */
#include "tavixsdk/vistane/items/GLGroupItem.h"

#include <stdexcept>
#include <string>

namespace tavixsdk::vistane::items {

GLGroupItem::GLGroupItem(Passkey key, std::vector<std::shared_ptr<GLGraphicsItem>> items)
    : GLGraphicsItem(key), initial_items_(std::move(items)) {}

GLGroupItem::~GLGroupItem() = default;

void GLGroupItem::created() {
  auto items = std::move(initial_items_);
  initial_items_.clear();
  addItem(items);
}

void GLGroupItem::addItem(const std::vector<std::shared_ptr<GLGraphicsItem>>& items) {
  for (const auto& item : items) {
    if (!item) continue;
    addChildItem(item);
    // Assignment overwrites: a later item with the same label replaces the earlier entry, and the
    // earlier item is not detached here.
    items_[item->label()] = item;
  }
}

std::shared_ptr<GLGraphicsItem> GLGroupItem::getItem(int label) const {
  const auto it = items_.find(label);
  if (it == items_.end()) throw std::out_of_range("no item with label " + std::to_string(label));
  return it->second;
}

}  // namespace tavixsdk::vistane::items
