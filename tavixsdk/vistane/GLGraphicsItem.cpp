/*
 * Keeps a tree of drawable items, each with a label, a transform, a visibility flag and a map of
 * GL options, and turns those options into GL calls. Parents hold their children through shared
 * pointers and children point back weakly, so items must be owned by a shared pointer before they
 * join a tree. Options come from a named preset, may be changed entry by entry, and reach GL when
 * setupGLState() runs them through applyGLOptions(). Model matrices are cached and build on the
 * parent's cache, so a visible parent has to be updated before its children.
 */
#include "tavixsdk/vistane/GLGraphicsItem.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <typeinfo>

#include <fmt/format.h>

#include "tavixsdk/utils/console.h"
#include "tavixsdk/vistane/detail/gl.h"
#include "tavixsdk/vistane/functions/containers.h"
#include "tavixsdk/vistane/functions/exceptions.h"
#include "tavixsdk/vistane/functions/rwlock.h"
#include "tavixsdk/vistane/glcontext.h"

namespace tavixsdk::vistane {
namespace {

namespace glcall = detail::glcall;

// One pool serves every item of the process: labels 0 to 2000, smallest
// free first. Made on first use, so no static initialisation order matters.
NumberPool& labelPool() {
  static NumberPool pool(2000);
  return pool;
}

// --- entry points called by name ------------------------------------------------

GLenum enumArgument(std::string_view entry, std::size_t i, double value) {
  // Written as a negated range test so that NaN fails as well. The check must come before the
  // cast, since converting a double outside the target's range is undefined. 2.5 and -1 are
  // refused, and the message counts arguments from 1.
  if (!(value >= 0.0 && value <= static_cast<double>(std::numeric_limits<GLenum>::max()) &&
        std::trunc(value) == value)) {
    throw std::invalid_argument(
        fmt::format("{}: argument {} is not a GL enumerant: {}", entry, i + 1, value));
  }
  return static_cast<GLenum>(value);
}

// Any non-zero whole number in range counts as true; -1 or 0.5 throws just as for an enumerant.
GLboolean boolArgument(std::string_view entry, std::size_t i, double value) {
  return enumArgument(entry, i, value) != 0 ? GL_TRUE : GL_FALSE;
}

// The functions index `a` without checking, so argc must equal the number of elements they read.
// callEntryPoint() compares the size first. The name is passed along only for error messages.
struct EntryPoint {
  std::string_view name;
  std::size_t argc;
  void (*call)(std::string_view name, const std::vector<double>& a);
};

// The entry points an options map may name: the state setters that drawing
// items use (the presets name glDepthMask, glPolygonMode, glBlendFunc and
// glCullFace; a pinned axis clears the depth buffer through glClear).
constexpr EntryPoint kEntryPoints[] = {
    {"glClear", 1,
     [](auto n, const auto& a) { glcall::Clear(static_cast<GLbitfield>(enumArgument(n, 0, a[0]))); }},
    {"glDepthMask", 1, [](auto n, const auto& a) { glcall::DepthMask(boolArgument(n, 0, a[0])); }},
    {"glPolygonMode", 2,
     [](auto n, const auto& a) {
       glcall::PolygonMode(enumArgument(n, 0, a[0]), enumArgument(n, 1, a[1]));
     }},
    {"glBlendFunc", 2,
     [](auto n, const auto& a) {
       glcall::BlendFunc(enumArgument(n, 0, a[0]), enumArgument(n, 1, a[1]));
     }},
    {"glBlendFuncSeparate", 4,
     [](auto n, const auto& a) {
       glcall::BlendFuncSeparate(enumArgument(n, 0, a[0]), enumArgument(n, 1, a[1]),
                             enumArgument(n, 2, a[2]), enumArgument(n, 3, a[3]));
     }},
    {"glBlendEquation", 1, [](auto n, const auto& a) { glcall::BlendEquation(enumArgument(n, 0, a[0])); }},
    {"glCullFace", 1, [](auto n, const auto& a) { glcall::CullFace(enumArgument(n, 0, a[0])); }},
    {"glFrontFace", 1, [](auto n, const auto& a) { glcall::FrontFace(enumArgument(n, 0, a[0])); }},
    {"glDepthFunc", 1, [](auto n, const auto& a) { glcall::DepthFunc(enumArgument(n, 0, a[0])); }},
    {"glColorMask", 4,
     [](auto n, const auto& a) {
       glcall::ColorMask(boolArgument(n, 0, a[0]), boolArgument(n, 1, a[1]), boolArgument(n, 2, a[2]),
                     boolArgument(n, 3, a[3]));
     }},
    {"glLineWidth", 1, [](auto, const auto& a) { glcall::LineWidth(static_cast<GLfloat>(a[0])); }},
    {"glPointSize", 1, [](auto, const auto& a) { glcall::PointSize(static_cast<GLfloat>(a[0])); }},
    {"glHint", 2,
     [](auto n, const auto& a) { glcall::Hint(enumArgument(n, 0, a[0]), enumArgument(n, 1, a[1])); }},
    {"glEnable", 1, [](auto n, const auto& a) { glcall::Enable(enumArgument(n, 0, a[0])); }},
    {"glDisable", 1, [](auto n, const auto& a) { glcall::Disable(enumArgument(n, 0, a[0])); }},
};

// Checks the name, then that the value is a sequence, then its length, and only then calls GL, so
// a malformed option throws before its call is made.
void callEntryPoint(const std::string& name, const GLOptionValue& value) {
  const auto* entry = std::find_if(std::begin(kEntryPoints), std::end(kEntryPoints),
                                   [&](const EntryPoint& e) { return e.name == name; });
  if (entry == std::end(kEntryPoints)) {
    throw std::invalid_argument(fmt::format("No GL entry point named '{}'", name));
  }
  const std::vector<double>* args = value.arguments();
  if (args == nullptr) {
    throw std::invalid_argument(fmt::format("{} takes a sequence of arguments", name));
  }
  if (args->size() != entry->argc) {
    throw std::invalid_argument(
        fmt::format("{} takes {} arguments, got {}", name, entry->argc, args->size()));
  }
  entry->call(entry->name, *args);
}

GLOptionMap preset(std::initializer_list<GLOptionMap::Entry> entries) { return GLOptionMap(entries); }

}  // namespace

GLViewHost::~GLViewHost() = default;

namespace {
// Shared body of the size queries below: a host that does not override them throws instead of
// reporting a made-up size.
[[noreturn]] void noSize() { throw std::logic_error("this view has no size"); }
}  // namespace

double GLViewHost::deviceRatio() const { noSize(); }
int GLViewHost::deviceWidth() const { noSize(); }
int GLViewHost::deviceHeight() const { noSize(); }
double GLViewHost::pixelSize(const Eigen::Vector3d&) const { noSize(); }

ViewWriteGuard::ViewWriteGuard(const GLGraphicsItem& item) {
  // The lock is taken only for an item that is in a view, and only when no GL context is current.
  // Otherwise lock_ stays empty and the destructor releases nothing.
  if (item.view() && !GLContext::currentOrNull()) lock_ = item.view()->drawLock();
  if (lock_) lock_->acquire_write();
}

ViewWriteGuard::~ViewWriteGuard() {
  if (lock_) lock_->release_write();
}

// ---------------------------------------------------------------------------
// Options

GLenum GLOptionKey::checkedCapability(long long value) {
  // Checked before narrowing, because -1 would wrap around to a large unsigned value and pass as a
  // capability.
  if (value < 0 || value > static_cast<long long>(std::numeric_limits<GLenum>::max())) {
    throw std::invalid_argument(fmt::format("Not a GL capability: {}", value));
  }
  return static_cast<GLenum>(value);
}

// Only a stored bool that is true counts. A value of another type gives false, and
// applyGLOptions() then disables the capability.
bool GLOptionValue::isTrue() const {
  const bool* b = std::get_if<bool>(&value_);
  return b != nullptr && *b;
}

GLOptionMap::GLOptionMap(std::initializer_list<Entry> entries) {
  // Goes through set(), so a key repeated in the list keeps its first place and takes its last
  // value.
  for (const Entry& entry : entries) set(entry.key, entry.value);
}

// A known key is replaced where it stands, which keeps keys unique and their order stable. The
// order matters because applyGLOptions() makes its calls in it.
void GLOptionMap::set(GLOptionKey key, GLOptionValue value) {
  for (Entry& entry : entries_) {
    if (entry.key == key) {
      entry.value = std::move(value);
      return;
    }
  }
  entries_.push_back(Entry{std::move(key), std::move(value)});
}

// The result points into the map, so a later set() can change the value behind it. A null result
// means the key is absent.
const GLOptionValue* GLOptionMap::find(const GLOptionKey& key) const {
  for (const Entry& entry : entries_) {
    if (entry.key == key) return &entry.value;
  }
  return nullptr;
}

const std::vector<std::pair<std::string, GLOptionMap>>& GLOptions() {
  // Every preset states depth test, blending, culling, depth mask and polygon mode, even where the
  // value is GL's default. Applying options touches only what they name, so without this the
  // masked depth writes of "ontop" or the lines of "polygon" would carry over to the next item.
  // For a source alpha of 0.25, "translucent" mixes 0.25 source with 0.75 destination, while
  // "additive" adds 0.25 source to the full destination.
  static const std::vector<std::pair<std::string, GLOptionMap>> presets{
      {"opaque", preset({{GL_DEPTH_TEST, true},
                         {GL_BLEND, false},
                         {GL_CULL_FACE, false},
                         {"glDepthMask", {GL_TRUE}},
                         {"glPolygonMode", {GL_FRONT_AND_BACK, GL_FILL}}})},
      {"translucent", preset({{GL_DEPTH_TEST, true},
                              {GL_BLEND, true},
                              {GL_CULL_FACE, false},
                              {"glDepthMask", {GL_TRUE}},
                              {"glBlendFunc", {GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA}},
                              {"glPolygonMode", {GL_FRONT_AND_BACK, GL_FILL}}})},
      {"translucent_cull", preset({{GL_DEPTH_TEST, true},
                                   {GL_BLEND, true},
                                   {GL_CULL_FACE, true},
                                   {"glCullFace", {GL_BACK}},
                                   {"glDepthMask", {GL_TRUE}},
                                   {"glBlendFunc", {GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA}},
                                   {"glPolygonMode", {GL_FRONT_AND_BACK, GL_FILL}}})},
      {"additive", preset({{GL_DEPTH_TEST, false},
                           {GL_BLEND, true},
                           {GL_CULL_FACE, false},
                           {"glDepthMask", {GL_TRUE}},
                           {"glBlendFunc", {GL_SRC_ALPHA, GL_ONE}},
                           {"glPolygonMode", {GL_FRONT_AND_BACK, GL_FILL}}})},
      {"ontop", preset({{GL_DEPTH_TEST, false},
                        {GL_BLEND, false},
                        {GL_CULL_FACE, false},
                        {"glDepthMask", {GL_FALSE}},
                        {"glPolygonMode", {GL_FRONT_AND_BACK, GL_FILL}}})},
      {"polygon", preset({{GL_DEPTH_TEST, true},
                          {GL_BLEND, false},
                          {GL_CULL_FACE, false},
                          {"glDepthMask", {GL_TRUE}},
                          {"glPolygonMode", {GL_FRONT_AND_BACK, GL_LINE}}})},
  };
  return presets;
}

void applyGLOptions(const GLOptionMap& options) {
  // Calls are made in map order, and a bad entry throws midway with the earlier ones already in
  // effect.
  for (const auto& [key, value] : options) {
    // An entry without a value leaves that piece of GL state as it is, so storing one over a
    // preset's entry switches it off.
    if (!value.hasValue()) continue;
    if (!key.isCapability()) {
      callEntryPoint(key.entryPoint(), value);
    } else if (value.isTrue()) {
      glcall::Enable(key.capability());
    } else {
      glcall::Disable(key.capability());
    }
  }
}

// ---------------------------------------------------------------------------
// ItemWalk

ItemWalk::iterator ItemWalk::begin() const {
  iterator it;
  if (!root_) return it;
  if (include_root_) {
    it.current_ = root_;
  } else {
    // With the root left out, the walk starts as if the root had just been visited, so its first
    // child comes first. A root without children gives an iterator with no current item.
    it.stack_.push_back({root_, 0});
    it.advance();
  }
  return it;
}

ItemWalk::iterator& ItemWalk::iterator::operator++() {
  // The item just visited goes on the stack before advancing, so its children come before its
  // siblings: a root with children A and B, where A has child C, yields A, C, B.
  if (current_) stack_.push_back({std::move(current_), 0});
  advance();
  return *this;
}

void ItemWalk::iterator::advance() {
  current_.reset();
  while (!stack_.empty()) {
    Frame& top = stack_.back();
    // The position is an index checked against the present size at each step, so a child list that
    // shrinks during the walk is not read past its end.
    const auto& children = top.parent->childItems();
    if (top.next < children.size()) {
      current_ = children[top.next++];
      return;
    }
    stack_.pop_back();
  }
}

// ---------------------------------------------------------------------------
// GLGraphicsItem: tree

GLGraphicsItem::GLGraphicsItem(Passkey) : label_(static_cast<int>(labelPool().gen_num())) {}

// Hands the label back for reuse, so a label identifies an item only while that item lives.
GLGraphicsItem::~GLGraphicsItem() { labelPool().free_num(label_); }

// Runs the created() hook once the item is owned by a shared pointer; the clean-up below calls
// shared_from_this(), which a constructor could not do.
void GLGraphicsItem::finishCreate() {
  try {
    created();
  } catch (...) {
    // A half-built item must not stay in its parent's tree.
    if (auto parent = parentItem()) {
      auto& siblings = parent->children_;
      siblings.erase(std::remove(siblings.begin(), siblings.end(), shared_from_this()),
                     siblings.end());
      parent_.reset();
    }
    throw;
  }
}

std::string GLGraphicsItem::repr() const {
  return fmt::format("<{} object at {}>", demangle(typeid(*this).name()),
                     static_cast<const void*>(this));
}

void GLGraphicsItem::setParentItem(const std::shared_ptr<GLGraphicsItem>& item) {
  // A null item changes nothing, so this cannot be used to detach from the current parent.
  if (item) item->addChildItem(shared_from_this());
}

// Climbs from this item to the root and reports whether `item` is met on the way, this item
// included.
bool GLGraphicsItem::isAncestorOrSelf(const GLGraphicsItem* item) const {
  for (auto p = shared_from_this(); p; p = p->parentItem()) {
    if (p.get() == item) return true;
  }
  return false;
}

void GLGraphicsItem::addChildItem(const std::shared_ptr<GLGraphicsItem>& item) {
  if (!item) return;
  // Adding a child twice is a no-op, so it is neither duplicated nor sorted again.
  if (std::find(children_.begin(), children_.end(), item) != children_.end()) return;
  // A cycle would make every climb to the root and every walk down endless, and the shared
  // pointers would keep the items alive forever. The check comes before any change, so a refused
  // call leaves both trees as they were.
  if (isAncestorOrSelf(item.get())) {
    throw std::invalid_argument("Cannot add an item as a child of itself or of its descendant");
  }
  children_.push_back(item);
  // Lower depth values come first, and the stable sort keeps items of equal depth in the order
  // they were added.
  std::stable_sort(children_.begin(), children_.end(),
                   [](const auto& a, const auto& b) { return a->depthValue() < b->depthValue(); });
  // parent_ still names the old parent here and is overwritten only afterwards; otherwise the item
  // would stay listed under two parents.
  if (auto old_parent = item->parentItem()) {
    auto& siblings = old_parent->children_;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), item), siblings.end());
  }
  item->parent_ = weak_from_this();
}

void GLGraphicsItem::setVisible(bool vis, bool recursive) {
  visible_ = vis;
  if (!recursive) return;
  // The walk already reaches all descendants, so each is set without recursing again.
  for (const auto& child : recursiveChildItems()) child->setVisible(vis, false);
}

// ---------------------------------------------------------------------------
// GLGraphicsItem: transform

Matrix4x4 GLGraphicsItem::transform(bool local) const {
  Matrix4x4 tr = transform_;
  if (local) return tr;
  for (auto p = parentItem(); p; p = p->parentItem()) {
    // Composes outward from the item: first its parent's transform, then the grandparent's, up to
    // the root. It reads the transforms themselves, not the cached model matrices.
    tr = p->transform_.applyTransform(tr, true);
  }
  return tr;
}

void GLGraphicsItem::moveTo(double x, double y, double z) { transform_.moveto(x, y, z); }

GLGraphicsItem& GLGraphicsItem::translate(double dx, double dy, double dz, bool local) {
  transform_.translate(dx, dy, dz, local);
  return *this;
}

GLGraphicsItem& GLGraphicsItem::rotate(double angle, double x, double y, double z, bool local) {
  transform_.rotate(angle, x, y, z, local);
  return *this;
}

GLGraphicsItem& GLGraphicsItem::scale(double x, double y, double z, bool local) {
  transform_.scale(x, y, z, local);
  return *this;
}

GLGraphicsItem& GLGraphicsItem::applyTransform(const Matrix4x4& tr, bool local) {
  transform_ = transform_.applyTransform(tr, local);
  return *this;
}

GLGraphicsItem& GLGraphicsItem::flip(double x, double y, double z, bool local) {
  const Eigen::Vector3d v(x, y, z);
  const double n = v.norm();
  // Dividing by a zero length would fill the matrix with NaN.
  if (n == 0.0) throw std::invalid_argument("Cannot flip along a zero-length vector.");
  const Eigen::Vector3d u = v / n;
  // Reflection across the plane through the origin with unit normal u. For (0, 0, 2), u is (0, 0,
  // 1) and the matrix is diag(1, 1, -1), so only z changes sign and the length of the vector does
  // not matter.
  const Eigen::Matrix3d f = Eigen::Matrix3d::Identity() - 2.0 * u * u.transpose();
  return applyTransform(Matrix4x4::fromRotTrans(f, Eigen::Vector3d::Zero()), local);
}

const Matrix4x4& GLGraphicsItem::update_model_matrix() {
  const auto parent = parentItem();
  if (!parent) {
    model_matrix_ = transform_;
  } else if (parent->visible()) {
    // Uses the parent's cached matrix, which saves climbing the tree but is only right if the
    // parent was updated first.
    model_matrix_ = parent->model_matrix_.applyTransform(transform_, true);
  } else {
    // A hidden parent's cached matrix is not relied on; the whole chain is composed afresh.
    model_matrix_ = transform(false);
  }
  return model_matrix_;
}

// ---------------------------------------------------------------------------
// GLGraphicsItem: GL state and hooks

void GLGraphicsItem::setGLOptions(std::string_view name) {
  for (const auto& [preset_name, options] : GLOptions()) {
    if (preset_name == name) {
      // Replaces the whole map, so changes made earlier with updateGLOptions() are lost. An
      // unknown name throws and leaves the current options alone.
      gl_options_ = options;
      return;
    }
  }
  throw std::out_of_range(fmt::format("No GL options preset named '{}'", name));
}

void GLGraphicsItem::updateGLOptions(const GLOptionMap& opts) {
  // Merges into the present options: named keys are overwritten, new ones appended, the rest kept.
  for (const auto& [key, value] : opts) gl_options_.set(key, value);
}

void GLGraphicsItem::setupGLState() const {
  glcall::Enable(GL_LINE_SMOOTH);
  glcall::Hint(GL_LINE_SMOOTH_HINT, GL_NICEST);
  // Applied last, so an item's own options can override the line smoothing set above.
  applyGLOptions(gl_options_);
}

void GLGraphicsItem::initialize() {
  if (initialized_) return;
  try {
    initializeGL();
  } catch (...) {
    // Has to run inside the handler, while the exception is still the current one. The error is
    // printed and not passed on.
    printExc();
    utils::printLine(
        fmt::format("Error while initializing item: {}, label: {}.", repr(), label_));
  }
  // Set after a failure too, so a failing initializeGL() is tried and reported once rather than on
  // every call.
  initialized_ = true;
}

}  // namespace tavixsdk::vistane
