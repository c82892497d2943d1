#pragma once

// GLGraphicsItem, the base of every scene item of the 3D toolkit: drawable
// items, the view camera, the off-screen cameras and the lights. An item has
// a unique label, a place in a tree of parent and children ordered by depth
// value, a visibility flag, a link to the view that hosts its tree, a local
// transform with a cached model matrix, GL state options and the hooks
// through which render groups initialise and draw it.
//
// Ownership: items come from GLGraphicsItem::create, which returns a
// std::shared_ptr. A parent owns its children; the parent link is weak, so a
// child whose parent died while the child was held elsewhere is a root. The
// view link does not own the view: hosts set it when they add a tree and
// clear it when they remove the tree or are destroyed.
//
// Threads: the tree and transform operations take no lock (view hosts guard
// hosted trees with their read/write lock); setupGLState, initialize and the
// paint hooks run on the drawing thread inside a ContextScope.

#include <array>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/value.h"
#include "tavixsdk/vistane/gltypes.h"
#include "tavixsdk/vistane/transform3d.h"

namespace tavixsdk::vistane {

class ReadWriteLock;

namespace items {
class Camera;
class PointLight;
class Shader;
}  // namespace items

/// What an item's view link names: the desktop view, the Qt Quick view or
/// the stand-alone scene window. Hosts clear the links of the items they
/// hold before they are destroyed. Items that size themselves by the view
/// (pinned axes, screen-sized labels) read it through the size operations;
/// a host without a size keeps the defaults, which refuse.
class TAVIX_EXPORT GLViewHost {
 public:
  virtual ~GLViewHost();
  /// Logical height / width.
  /// 	hrows std::domain_error "float division by zero" at width 0;
  /// std::logic_error "this view has no size" by default.
  virtual double deviceRatio() const;
  /// The drawing surface's size in device pixels.
  /// 	hrows std::logic_error "this view has no size" by default.
  virtual int deviceWidth() const;
  virtual int deviceHeight() const;
  /// World size of one device pixel at `pos`.
  /// 	hrows std::domain_error "float division by zero" at device height 0;
  /// std::logic_error "this view has no size" by default.
  virtual double pixelSize(const Eigen::Vector3d& pos) const;
  /// The lock whose read side the host holds while it draws, or nullptr.
  /// Items changing drawn data from another thread hold its write side.
  virtual ReadWriteLock* drawLock() { return nullptr; }
  /// The RGBA colour (0..1) every frame is cleared with, which items may
  /// change from the drawing thread; nullptr for a host that clears with
  /// none of its own.
  virtual std::array<float, 4>* backgroundColor() { return nullptr; }
};

// ---------------------------------------------------------------------------
// GL state options

/// A key of an options map: a GL capability (GL_DEPTH_TEST ...), switched
/// with glEnable/glDisable, or the name of a GL entry point ("glBlendFunc")
/// that is called with the entry's arguments.
class TAVIX_EXPORT GLOptionKey {
 public:
  /// \throws std::invalid_argument for a negative value.
  template <std::integral T>
  GLOptionKey(T capability) : key_(checkedCapability(static_cast<long long>(capability))) {}
  GLOptionKey(std::string entry_point) : key_(std::move(entry_point)) {}
  GLOptionKey(std::string_view entry_point) : key_(std::string(entry_point)) {}
  GLOptionKey(const char* entry_point) : key_(std::string(entry_point)) {}

  bool isCapability() const { return std::holds_alternative<GLenum>(key_); }
  /// Only for a capability key.
  GLenum capability() const { return std::get<GLenum>(key_); }
  /// Only for an entry-point key.
  const std::string& entryPoint() const { return std::get<std::string>(key_); }
  friend bool operator==(const GLOptionKey&, const GLOptionKey&) = default;

 private:
  static GLenum checkedCapability(long long value);
  std::variant<GLenum, std::string> key_;
};

/// A value of an options map: no value (the entry is skipped), a boolean, a
/// number, or the argument sequence of an entry-point call. Only the boolean
/// true enables a capability; every other value disables it.
class TAVIX_EXPORT GLOptionValue {
 public:
  GLOptionValue() = default;
  GLOptionValue(std::nullopt_t) {}
  GLOptionValue(bool value) : value_(value) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  GLOptionValue(T number) : value_(static_cast<double>(number)) {}
  GLOptionValue(double number) : value_(number) {}
  GLOptionValue(std::initializer_list<double> arguments) : value_(std::vector<double>(arguments)) {}
  GLOptionValue(std::vector<double> arguments) : value_(std::move(arguments)) {}

  bool hasValue() const { return !std::holds_alternative<std::monostate>(value_); }
  /// Whether the value is the boolean true itself.
  bool isTrue() const;
  /// The argument sequence, or nullptr for any other value.
  const std::vector<double>* arguments() const { return std::get_if<std::vector<double>>(&value_); }
  friend bool operator==(const GLOptionValue&, const GLOptionValue&) = default;

 private:
  std::variant<std::monostate, bool, double, std::vector<double>> value_;
};

/// The GL state an item applies before drawing: entries in insertion order;
/// storing under a present key replaces its value in place.
class TAVIX_EXPORT GLOptionMap {
 public:
  struct Entry {
    GLOptionKey key;
    GLOptionValue value;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  GLOptionMap() = default;
  GLOptionMap(std::initializer_list<Entry> entries);

  void set(GLOptionKey key, GLOptionValue value);
  /// The value under `key`, or nullptr.
  const GLOptionValue* find(const GLOptionKey& key) const;
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }
  friend bool operator==(const GLOptionMap&, const GLOptionMap&) = default;

 private:
  std::vector<Entry> entries_;
};

/// The named presets, in order: "opaque", "translucent", "translucent_cull",
/// "additive", "ontop", "polygon". Built once; items take copies.
TAVIX_EXPORT const std::vector<std::pair<std::string, GLOptionMap>>& GLOptions();

/// Applies one options map to the current context: for each entry with a
/// value, glEnable/glDisable of a capability or the named entry point.
/// \throws std::invalid_argument at the first entry that names no supported
/// entry point or whose value is not a fitting argument sequence; the
/// entries before it have been applied.
/// \throws std::logic_error outside a ContextScope.
TAVIX_EXPORT void applyGLOptions(const GLOptionMap& options);

// ---------------------------------------------------------------------------
// GLGraphicsItem

class GLGraphicsItem;

/// A lazy pre-order walk over an item tree. Child lists are read when the
/// walk reaches them, so children added to a list the walk has not finished
/// are seen. The walk keeps the items it stands on alive.
class TAVIX_EXPORT ItemWalk {
 public:
  class iterator {
   public:
    using value_type = std::shared_ptr<GLGraphicsItem>;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    const std::shared_ptr<GLGraphicsItem>& operator*() const { return current_; }
    GLGraphicsItem* operator->() const { return current_.get(); }
    iterator& operator++();
    void operator++(int) { ++*this; }
    friend bool operator==(const iterator& it, std::default_sentinel_t) { return !it.current_; }

   private:
    friend class ItemWalk;
    struct Frame {
      std::shared_ptr<GLGraphicsItem> parent;
      std::size_t next = 0;
    };
    void advance();
    std::vector<Frame> stack_;
    std::shared_ptr<GLGraphicsItem> current_;
  };

  ItemWalk(std::shared_ptr<GLGraphicsItem> root, bool include_root)
      : root_(std::move(root)), include_root_(include_root) {}
  iterator begin() const;
  std::default_sentinel_t end() const { return {}; }

 private:
  std::shared_ptr<GLGraphicsItem> root_;
  bool include_root_;
};

class TAVIX_EXPORT GLGraphicsItem : public std::enable_shared_from_this<GLGraphicsItem> {
 protected:
  /// Only GLGraphicsItem::create makes one: items exist only as shared
  /// objects. Derived items take it as their first constructor argument and
  /// pass it on.
  class Passkey {
    Passkey() = default;
    friend class GLGraphicsItem;
  };

 public:
  /// Where a new item goes: its parent (none for a root) and its depth value.
  struct Placement {
    std::shared_ptr<GLGraphicsItem> parentItem;
    int depthValue = 0;
  };

  /// Makes an item of type T (constructor T(Passkey, args...)), attaches it
  /// to the parent and only then stores its depth value: the item is sorted
  /// among its siblings as if its depth value were 0. Then the item's
  /// `created` hook runs, when the whole object and its place in the tree
  /// exist (virtual calls reach the final class, children can be made).
  /// \throws std::runtime_error "No more numbers available" when all 2001
  /// labels are in use; the parent then has no new child.
  /// \throws what `created` throws; the item is then taken from its parent.
  template <typename T = GLGraphicsItem, typename... Args>
  static std::shared_ptr<T> create(Placement where, Args&&... args) {
    static_assert(std::is_base_of_v<GLGraphicsItem, T>, "items derive from GLGraphicsItem");
    auto item = std::make_shared<T>(Passkey{}, std::forward<Args>(args)...);
    item->setParentItem(where.parentItem);
    item->setDepthValue(where.depthValue);
    item->finishCreate();
    return item;
  }
  /// A root item of depth value 0, made as above. (Not a default argument
  /// of the form above: clang takes Placement's member initialisers as
  /// unusable before the end of this class.)
  template <typename T = GLGraphicsItem>
  static std::shared_ptr<T> create() {
    return create<T>(Placement{});
  }

  /// Takes the smallest free label of the process-wide pool of 0 to 2000.
  explicit GLGraphicsItem(Passkey);
  GLGraphicsItem(const GLGraphicsItem&) = delete;
  GLGraphicsItem& operator=(const GLGraphicsItem&) = delete;
  /// Gives the label back; releases the children.
  virtual ~GLGraphicsItem();

  // --- identity and tree -----------------------------------------------------

  /// Unique among the items alive at one time; never changes.
  int label() const { return label_; }
  /// "<tavixsdk::vistane::GLGraphicsItem object at 0x...>", with the dynamic type.
  std::string repr() const;

  /// Nothing for nullptr; otherwise `item`'s addChildItem with this item.
  void setParentItem(const std::shared_ptr<GLGraphicsItem>& item);
  /// Appends `item`, sorts the children by depth value (stable), takes the
  /// item from its former parent's list and makes this item its parent.
  /// Nothing for nullptr or an item that is already a child.
  /// \throws std::invalid_argument when `item` is this item or one of its
  /// ancestors: the tree would become a cycle.
  void addChildItem(const std::shared_ptr<GLGraphicsItem>& item);
  /// The parent, or nullptr for a root (also when the parent has died).
  std::shared_ptr<GLGraphicsItem> parentItem() const { return parent_.lock(); }
  /// The child list itself, in its present order.
  const std::vector<std::shared_ptr<GLGraphicsItem>>& childItems() const { return children_; }
  /// All descendants, depth first, parents before their children.
  ItemWalk recursiveChildItems() { return ItemWalk(shared_from_this(), false); }
  /// This item, then recursiveChildItems.
  ItemWalk treeItems() { return ItemWalk(shared_from_this(), true); }

  /// Stores the view; the children keep theirs.
  virtual void setView(GLViewHost* v) { view_ = v; }
  GLViewHost* view() const { return view_; }
  /// Stores the value; the parent's list is sorted again only at its next
  /// addChildItem.
  void setDepthValue(int value) { depth_value_ = value; }
  int depthValue() const { return depth_value_; }
  /// This item's own flag; with `recursive`, every descendant's too.
  void setVisible(bool vis, bool recursive = false);
  bool visible() const { return visible_; }

  // --- transform ---------------------------------------------------------------

  void setTransform(const Matrix4x4& tr) { transform_ = tr; }
  /// 16 numbers in row-major order.
  /// \throws std::invalid_argument for another count.
  void setTransform(std::span<const double> tr) { transform_ = Matrix4x4(tr); }
  template <typename Derived>
  void setTransform(const Eigen::DenseBase<Derived>& tr) {
    transform_ = Matrix4x4(tr);
  }
  void resetTransform() { transform_ = Matrix4x4(); }
  /// A copy of the local transform, or with `local` false the world
  /// transform, computed afresh by walking to the root.
  Matrix4x4 transform(bool local = true) const;
  /// Places the origin at (x, y, z) in parent coordinates; the rotation and
  /// scale stay.
  virtual void moveTo(double x, double y, double z);
  virtual GLGraphicsItem& translate(double dx, double dy, double dz, bool local = false);
  virtual GLGraphicsItem& rotate(double angle, double x, double y, double z, bool local = false);
  virtual GLGraphicsItem& scale(double x, double y, double z, bool local = true);
  GLGraphicsItem& applyTransform(const Matrix4x4& tr, bool local = false);
  /// Mirrors the item through the plane perpendicular to (x, y, z) through
  /// its own origin (`local`) or its parent's.
  /// \throws std::invalid_argument "Cannot flip along a zero-length vector."
  GLGraphicsItem& flip(double x, double y, double z, bool local = false);
  /// Refreshes the cached model matrix: the parent's cache times the local
  /// transform, or the full walk when the parent is hidden. Render groups
  /// call it right before drawing the item, parents first.
  const Matrix4x4& update_model_matrix();
  /// The cached model matrix itself, as of the last update_model_matrix.
  const Matrix4x4& model_matrix() const { return model_matrix_; }

  // --- GL state and hooks --------------------------------------------------------

  /// The preset of that name, copied.
  /// \throws std::out_of_range naming an unknown preset; the options stay.
  void setGLOptions(std::string_view preset);
  /// A copy of `opts`; the previous options are dropped.
  void setGLOptions(const GLOptionMap& opts) { gl_options_ = opts; }
  /// Merges: present keys keep their place, new keys go to the end.
  void updateGLOptions(const GLOptionMap& opts);
  const GLOptionMap& glOptions() const { return gl_options_; }
  /// Line smoothing, then the options, on the current context.
  /// \throws what applyGLOptions throws.
  void setupGLState() const;

  /// Runs initializeGL once. A failure is reported (the exception report,
  /// then "Error while initializing item: <repr>, label: <label>.") and
  /// swallowed; the item counts as initialised either way.
  void initialize();
  bool isInitialized() const { return initialized_; }
  /// False makes the next initialize run initializeGL again.
  void setInitialized(bool value) { initialized_ = value; }

  /// Hook: creates the item's GL resources; the context is current.
  virtual void initializeGL() {}
  /// Hook: draws the item with its own shader.
  virtual void paint(items::Camera& camera) { (void)camera; }
  /// Hook: draws the item's geometry with the pass's shader; `kwargs` are
  /// the render group's further named arguments, passed on unchanged.
  virtual void paintWithShader(items::Camera& camera, items::Shader& shader,
                               const tavixsdk::utils::ValueDict& kwargs = {}) {
    (void)camera;
    (void)shader;
    (void)kwargs;
  }

  /// The lights that light this item; lit items add to it, hosts read it.
  std::vector<std::shared_ptr<items::PointLight>> lights;

 protected:
  /// Hook of `create`: the second half of construction, run once the item
  /// is shared and placed. Items that make children or call their own
  /// virtual operations while being built do it here.
  virtual void created() {}

 private:
  void finishCreate();
  bool isAncestorOrSelf(const GLGraphicsItem* item) const;

  // Children die with the item unless held elsewhere; the parent link never
  // keeps a parent alive.
  std::weak_ptr<GLGraphicsItem> parent_;
  GLViewHost* view_ = nullptr;
  std::vector<std::shared_ptr<GLGraphicsItem>> children_;
  Matrix4x4 transform_;
  bool visible_ = true;
  bool initialized_ = false;
  GLOptionMap gl_options_;
  int depth_value_ = 0;
  int label_;
  Matrix4x4 model_matrix_;
};

/// Holds the write side of the hosting view's draw lock for a change of an
/// item's drawn data made off the drawing thread (no ContextScope open on
/// the calling thread); on the drawing thread, or for an item no view hosts,
/// it holds nothing, since the frame itself is the only reader there.
class TAVIX_EXPORT ViewWriteGuard {
 public:
  explicit ViewWriteGuard(const GLGraphicsItem& item);
  ~ViewWriteGuard();
  ViewWriteGuard(const ViewWriteGuard&) = delete;
  ViewWriteGuard& operator=(const ViewWriteGuard&) = delete;

 private:
  ReadWriteLock* lock_ = nullptr;
};

}  // namespace tavixsdk::vistane
