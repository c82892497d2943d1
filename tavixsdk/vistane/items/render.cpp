/*
 * Runs a drawing pass over depth-sorted items and everything beneath them. Walk flattens the
 * members' trees lazily by chaining one ItemWalk per member, and renderItems pulls items from it,
 * readies each and hands it to one of two paint hooks. The static renderItems does the work for
 * render as well, so a caller with its own ordered list gets the same pass.
 */
#include "tavixsdk/vistane/items/render.h"

#include <fmt/format.h>

#include "tavixsdk/utils/console.h"
#include "tavixsdk/vistane/functions/exceptions.h"
#include "tavixsdk/vistane/items/camera.h"
#include "tavixsdk/vistane/items/shader.h"

namespace tavixsdk::vistane::items {

namespace {

int depthKey(const ItemPtr& item) { return item->depthValue(); }

std::string shaderRepr(const Shader* shader) {
  if (!shader) return "None";
  return fmt::format("<{} object at {}>", demangle(typeid(*shader).name()),
                     static_cast<const void*>(shader));
}

}  // namespace

// The key passed in is dropped for depthKey, so a copied group sorts exactly as its source does.
RenderGroup::RenderGroup(const std::vector<ItemPtr>& iterable, const KeyFunc&)
    : Base(iterable, KeyFunc(depthKey)) {}

std::string RenderGroup::repr() const {
  std::string out = "RenderGroup([";
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (i > 0) out += ", ";
    out += items_[i]->repr();
  }
  return out + "])";
}

// Stops at the first member whose walk yields something, so the iterator is either at the end or
// on an item that can be dereferenced.
void RenderGroup::Walk::iterator::enterMember() {
  while (index_ < members_->size()) {
    walk_.emplace((*members_)[index_], true);
    inner_ = walk_->begin();
    if (!(inner_ == std::default_sentinel)) return;
    ++index_;
  }
}

RenderGroup::Walk::iterator& RenderGroup::Walk::iterator::operator++() {
  ++inner_;
  if (inner_ == std::default_sentinel) {
    ++index_;
    enterMember();
  }
  return *this;
}

RenderGroup::Walk::iterator RenderGroup::Walk::begin() const {
  iterator it;
  it.members_ = members_;
  it.enterMember();
  return it;
}

void RenderGroup::render(Camera& camera, Shader* shader, const utils::ValueDict& kwargs) {
  renderItems(items_, camera, shader, kwargs);
}

void RenderGroup::renderItems(const std::vector<ItemPtr>& members, Camera& camera, Shader* shader,
                              const utils::ValueDict& kwargs) {
  for (const auto& item : Walk(members)) {
    // Skips this item alone: the walk still reaches its descendants, and each is asked for its own
    // visibility.
    if (!item->visible()) continue;
    if (!item->isInitialized()) item->initialize();
    item->update_model_matrix();
    try {
      if (shader) {
        item->paintWithShader(camera, *shader, kwargs);
      } else {
        item->paint(camera);
      }
    } catch (...) {
      printExc();
      utils::printLine(fmt::format("Error while drawing item: {}, label: {}, shader: {}.",
                                   item->repr(), item->label(), shaderRepr(shader)));
    }
  }
}

}  // namespace tavixsdk::vistane::items
