#pragma once

// RenderGroup: the ordered set of scene items one drawing pass draws with one
// camera. Members are kept in ascending order of depth value (sorted when a
// member is added, never per frame); a pass walks each member and then its
// descendants, parents before children, skips hidden items, initialises an
// item the first time it finds it visible, refreshes its model matrix and
// calls its drawing hook. One failing item is reported and the pass goes on.
//
// No lock: the view hosts run passes under the read side of their lock and
// change members under its write side.

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/value.h"
#include "tavixsdk/vistane/GLGraphicsItem.h"
#include "tavixsdk/vistane/functions/containers.h"

namespace tavixsdk::vistane::items {

class Camera;
class Shader;

using ItemPtr = std::shared_ptr<GLGraphicsItem>;

class TAVIX_EXPORT RenderGroup : public SortedSet<ItemPtr, int, RenderGroup> {
  using Base = SortedSet<ItemPtr, int, RenderGroup>;

 public:
  /// The distinct items of `iterable` by depth value (equal depths in no
  /// defined order). The key function is always the depth value: a given one
  /// (as copy passes it) is ignored.
  RenderGroup() : RenderGroup(std::vector<ItemPtr>{}) {}
  explicit RenderGroup(const std::vector<ItemPtr>& iterable, const KeyFunc& ignored = {});
  RenderGroup(std::initializer_list<ItemPtr> iterable) : RenderGroup(std::vector<ItemPtr>(iterable)) {}

  /// "RenderGroup([<item>, <item>])".
  std::string repr() const;

  /// Adds each item in turn, as add does; nullptr is skipped.
  template <typename... Items>
  void addItem(const Items&... items) {
    (addOne(items), ...);
  }
  /// Removes each item in turn; a non-member is ignored.
  template <typename... Items>
  void removeItem(const Items&... items) {
    (remove(std::static_pointer_cast<GLGraphicsItem>(items)), ...);
  }

  /// A lazy walk: each member, then its descendants in pre-order; trees are
  /// read as the walk goes. Visibility plays no part.
  class TAVIX_EXPORT Walk {
   public:
    class iterator {
     public:
      using value_type = ItemPtr;
      using difference_type = std::ptrdiff_t;
      iterator() = default;
      const ItemPtr& operator*() const { return *inner_; }
      iterator& operator++();
      void operator++(int) { ++*this; }
      friend bool operator==(const iterator& it, std::default_sentinel_t) {
        return it.members_ == nullptr || it.index_ >= it.members_->size();
      }

     private:
      friend class Walk;
      void enterMember();
      const std::vector<ItemPtr>* members_ = nullptr;
      std::size_t index_ = 0;
      std::optional<ItemWalk> walk_;
      ItemWalk::iterator inner_;
    };
    explicit Walk(const std::vector<ItemPtr>& members) : members_(&members) {}
    iterator begin() const;
    std::default_sentinel_t end() const { return {}; }

   private:
    const std::vector<ItemPtr>* members_;
  };
  Walk recursiveItems() const { return Walk(items_); }

  /// The pass: for each visible item of the walk, initialise it once,
  /// refresh its model matrix, then paint(camera) without a shader or
  /// paintWithShader(camera, *shader, kwargs) with one. A hook that throws
  /// is reported (the exception report, then "Error while drawing item:
  /// <item>, label: <n>, shader: <shader or None>.") and the pass goes on;
  /// failures elsewhere end the pass and reach the caller.
  void render(Camera& camera, Shader* shader = nullptr,
              const tavixsdk::utils::ValueDict& kwargs = {});
  /// The same pass over members given in their drawing order (a light's
  /// shadow casters).
  static void renderItems(const std::vector<ItemPtr>& members, Camera& camera,
                          Shader* shader = nullptr, const tavixsdk::utils::ValueDict& kwargs = {});

 private:
  void addOne(const ItemPtr& item) {
    if (item) add(item);
  }
};

}  // namespace tavixsdk::vistane::items
