#pragma once

// GLGroupItem: a container for multiple GLGraphicsItem. Items handed to it
// become its children (they move with its transform and are drawn as part
// of its tree) and are found again by the label they had when added. The
// index is never pruned: an item moved elsewhere later is still listed, and
// the group keeps it alive. It draws nothing itself.
//
// No lock: a caller changing a drawn group from another thread holds the
// view's write lock.

#include <map>
#include <memory>
#include <vector>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/GLGraphicsItem.h"

namespace tavixsdk::vistane::items {

class TAVIX_EXPORT GLGroupItem : public GLGraphicsItem {
 public:
  /// Made through GLGraphicsItem::create<GLGroupItem>({parent, depthValue},
  /// items); the items are added in order once the group is placed.
  explicit GLGroupItem(Passkey key, std::vector<std::shared_ptr<GLGraphicsItem>> items = {});
  ~GLGroupItem() override;

  /// Each item (nullptr skipped) becomes a child, leaving its former parent
  /// (one already a child keeps its place), and is listed under its label.
  void addItem(const std::vector<std::shared_ptr<GLGraphicsItem>>& items);
  template <typename... Items>
  void addItem(const Items&... items) {
    addItem(std::vector<std::shared_ptr<GLGraphicsItem>>{items...});
  }
  /// The item listed under `label` (whether or not it is still a child).
  /// \throws std::out_of_range naming the label when none is listed.
  std::shared_ptr<GLGraphicsItem> getItem(int label) const;

  /// Label at the time of adding → item.
  const std::map<int, std::shared_ptr<GLGraphicsItem>>& items() const { return items_; }

 protected:
  void created() override;

 private:
  std::map<int, std::shared_ptr<GLGraphicsItem>> items_;
  std::vector<std::shared_ptr<GLGraphicsItem>> initial_items_;
};

}  // namespace tavixsdk::vistane::items
