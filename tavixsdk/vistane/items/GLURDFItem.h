#pragma once

// Robots described in URDF files: GLURDFItem reads the file once, builds one
// GLLinkItem per link with the link's visual models (model files and lit
// boxes, cylinders and spheres), joins the links into a tree through their
// joints and hangs the root link under itself. Joint values then move the
// links; links and joints are found by name or position.
//
// Units: URDF angles are radians; poses become degrees through rad2deg.
// A pose (rpy, xyz) is T(xyz) · Rz(yaw) · Ry(pitch) · Rx(roll).
//
// Mesh names as robot files write them: a relative name lies below the
// URDF file's folder (and must stay there, links followed);
// "package://NAME/rest" lies below the package NAME found on the package
// search path (and must stay inside it); "file://" names and absolute paths
// are taken as they stand; any other scheme is refused.
//
// Threads: set_joints holds the write side of the hosting view's draw lock
// (nothing on the drawing thread); every other operation takes no lock, so
// a caller changing a drawn robot from another thread holds that side.

#include <array>
#include <concepts>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <numbers>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/GLGraphicsItem.h"
#include "tavixsdk/vistane/items/GLAxisItem.h"
#include "tavixsdk/vistane/items/light.h"
#include "tavixsdk/vistane/items/render.h"
#include "tavixsdk/vistane/transform3d.h"

namespace tavixsdk::vistane::items {

/// Degrees per radian.
inline constexpr double rad2deg = 180.0 / std::numbers::pi;

/// A link or joint named by its name or by a position (negative positions
/// count from the end). Booleans are not positions.
class TAVIX_EXPORT NameOrIndex {
 public:
  template <std::integral T>
  requires(!std::same_as<T, bool>) NameOrIndex(T index)
      : value_(static_cast<long long>(index)) {}  // NOLINT: a position
  NameOrIndex(bool) = delete;
  NameOrIndex(std::string name) : value_(std::move(name)) {}         // NOLINT: a name
  NameOrIndex(std::string_view name) : value_(std::string(name)) {}  // NOLINT: a name
  NameOrIndex(const char* name) : value_(std::string(name)) {}       // NOLINT: a name

  bool isIndex() const { return std::holds_alternative<long long>(value_); }
  long long index() const { return std::get<long long>(value_); }
  const std::string& name() const { return std::get<std::string>(value_); }

 private:
  std::variant<long long, std::string> value_;
};

/// Entries in registration order with a name index beside them. Storing
/// under a present name replaces the value in its first position.
template <typename T>
class NamedTable {
 public:
  using Entry = std::pair<std::string, std::shared_ptr<T>>;

  void set(const std::string& name, std::shared_ptr<T> value) {
    if (const auto it = index_.find(name); it != index_.end()) {
      entries_[it->second].second = std::move(value);
      return;
    }
    index_.emplace(name, entries_.size());
    entries_.emplace_back(name, std::move(value));
  }
  /// The entry's value, or nullptr.
  std::shared_ptr<T> find(const std::string& name) const {
    const auto it = index_.find(name);
    return it == index_.end() ? nullptr : entries_[it->second].second;
  }
  /// The position of the name, or nullopt.
  std::optional<std::size_t> position(const std::string& name) const {
    const auto it = index_.find(name);
    return it == index_.end() ? std::nullopt : std::optional<std::size_t>(it->second);
  }
  bool contains(const std::string& name) const { return index_.contains(name); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const Entry& operator[](std::size_t i) const { return entries_[i]; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

/// A pose as a URDF "origin" gives it: angles in degrees, the translation
/// as written.
struct RpyXyz {
  std::vector<double> rpy;
  std::vector<double> xyz;
};

/// Reads an origin's "rpy" (radians, default "0 0 0") and "xyz" (default
/// "0 0 0") attributes, given as the attribute lookup `attribute` returns
/// them (nullopt for an absent one).
/// \throws std::invalid_argument for a piece that is no number.
TAVIX_EXPORT RpyXyz parse_origin(const std::optional<std::string>& rpy,
                                 const std::optional<std::string>& xyz);
/// T(xyz) · Rz(rpy[2]) · Ry(rpy[1]) · Rx(rpy[0]), angles in degrees; entries
/// beyond the third are ignored.
/// \throws std::out_of_range "list index out of range" for fewer than three.
TAVIX_EXPORT Matrix4x4 fromRpyXyz(std::span<const double> rpy, std::span<const double> xyz);

/// A link's display settings; absent ones stay as they are.
struct LinkData {
  /// Shows or hides the axis triad; the visual models become half
  /// transparent (shown) or opaque (hidden).
  std::optional<bool> axis_visiable = std::nullopt;
  /// Shows or hides the visual models (not their children).
  std::optional<bool> visual_visiable = std::nullopt;
};

/// One rigid body of a robot: its name, an axis triad that marks its frame
/// (its first child, identity transform) and its visual models as children.
/// Joints hang child links under it; it draws nothing itself.
class TAVIX_EXPORT GLLinkItem : public GLGraphicsItem {
 public:
  /// Made through GLGraphicsItem::create<GLLinkItem>({parent}, name, mesh,
  /// axis_visiable). Each link takes two labels (itself and its axis).
  GLLinkItem(Passkey key, std::optional<std::string> name = std::nullopt,
             std::vector<ItemPtr> mesh = {}, bool axis_visiable = false);
  ~GLLinkItem() override;

  /// The child items that are links, in child order.
  std::vector<std::shared_ptr<GLLinkItem>> childLinks() const;
  /// Appends to the visual models and attaches as a child; an item that is
  /// already a child stays where it is (and is listed twice).
  void add_visual_model(const ItemPtr& mesh);
  /// \throws std::invalid_argument at a visual model that has no material
  /// (neither a lit mesh nor a model item) when the opacity is set; the
  /// axis and the models before it keep their new settings.
  void set_data(const LinkData& data);
  const std::vector<ItemPtr>& visualModels() const { return _visual_models; }

  const std::optional<std::string> name;
  /// The axis triad (lengths 0.12, tip size 0.12); made with the link.
  std::shared_ptr<GLAxisItem> axis;

 protected:
  void created() override;

 private:
  std::vector<ItemPtr> _visual_models;
  bool initial_axis_visible_;
};

/// One joint: it poses its child link in its parent link's frame by its
/// origin and value, and hangs the child under the parent.
class TAVIX_EXPORT Joint {
 public:
  /// Checks the type ("revolute", "continuous", "prismatic", "fixed"), the
  /// limit (needed by every joint), the axis (every joint but fixed ones)
  /// and that the child is neither the parent nor one of its ancestors;
  /// then poses the child at `value` clipped into the limit and attaches
  /// it. A refused joint changes nothing.
  /// \throws std::invalid_argument for any of these faults.
  Joint(std::string name, std::shared_ptr<GLLinkItem> parent, std::shared_ptr<GLLinkItem> child,
        std::string type, std::optional<std::array<double, 3>> axis = std::nullopt,
        std::optional<std::array<double, 2>> limit = std::nullopt,
        std::optional<Matrix4x4> origin = std::nullopt, double value = 0);

  double value() const { return _value; }
  /// NaN changes nothing. Otherwise the value is clipped to the limit
  /// (lower first, then upper: a lower bound above the upper gives the
  /// upper one) and the child's transform becomes origin · motion.
  void set_value(double value);
  /// The new origin, then the current value again.
  void set_origin(const Matrix4x4& origin);
  /// Whether the joint moves (any type but "fixed").
  bool movable() const { return type != "fixed"; }

  const std::string name;
  const std::shared_ptr<GLLinkItem> parent;
  const std::shared_ptr<GLLinkItem> child;
  const std::string type;
  const std::optional<std::array<double, 3>> axis;
  const std::optional<std::array<double, 2>> limit;
  Matrix4x4 origin;

 private:
  double _value;
};

/// One attribute of a joint as get_joints_attr collects it: none (a fixed
/// joint's axis), a text (name, type), a number (value), an array (axis,
/// limit), a link (parent, child) or a matrix (origin).
using JointAttribute = std::variant<std::monostate, std::string, double, std::vector<double>,
                                    std::shared_ptr<GLLinkItem>, Matrix4x4>;

/// The robot's settings after the file and the lights.
struct URDFItemOptions {
  /// Handed to model loading.
  std::string up_axis = "z";
  /// The GL state preset of every visual model (not of the robot item).
  std::string glOptions = "translucent";
  /// Every link's set_data at construction; none changes neither the axes
  /// nor the file's opacities.
  std::optional<bool> axis_visiable = false;
  std::optional<bool> visual_visiable = std::nullopt;
  /// Where "package://" names are looked up; none: the kit setting
  /// "ros_package_path", then the environment's ROS_PACKAGE_PATH.
  std::optional<std::vector<std::filesystem::path>> package_path = std::nullopt;
};

/// What a URDF document's text fails at: the file, the line and column
/// (from 1) and the reason.
class TAVIX_EXPORT URDFParseError : public std::invalid_argument {
 public:
  URDFParseError(const std::filesystem::path& path, std::size_t line, std::size_t column,
                 const std::string& reason);
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }

 private:
  std::size_t line_;
  std::size_t column_;
};

class TAVIX_EXPORT GLURDFItem : public GLGraphicsItem {
 public:
  using Options = URDFItemOptions;

  /// Made through GLGraphicsItem::create<GLURDFItem>({parent}, urdf_path,
  /// lights, options). `urdf_path` is the file, or a folder D holding
  /// D/<D's name without its last suffix>.urdf. The whole robot is built
  /// before the item joins the parent: a failure attaches nothing and every
  /// label taken is given back.
  /// \throws utils::OSError when the file cannot be read; URDFParseError
  /// for a document that is no well-formed XML or has anything but blanks
  /// and comments after the root element; std::invalid_argument naming the
  /// element for a missing name, type, link, axis or shape attribute, a bad
  /// number, an unknown link or joint type, a joint that would make a cycle,
  /// and naming the link and the name as written for a mesh that is refused
  /// or cannot be loaded; "No base link found" when no link is left without
  /// a parent; the label pool's std::runtime_error naming the link.
  GLURDFItem(Passkey key, const std::filesystem::path& urdf_path,
             std::vector<std::shared_ptr<PointLight>> lights, Options options = {});
  ~GLURDFItem() override;

  // --- joints -------------------------------------------------------------------

  /// \throws as get_joint.
  void set_joint(const NameOrIndex& name, double value);
  /// A position counts among the movable joints; a name reaches any joint.
  /// \throws std::out_of_range naming the position or the name.
  std::shared_ptr<Joint> get_joint(const NameOrIndex& name) const;
  /// The movable joints in order are set from `values` pairwise; the shorter
  /// of the two ends the pairing. Under the view's write lock.
  void set_joints(std::span<const double> values);
  std::vector<std::shared_ptr<Joint>> get_joints(bool movable = true) const;
  /// "name", "parent", "child", "type", "axis", "limit", "origin" or
  /// "value" of each joint get_joints(movable) gives.
  /// \throws std::invalid_argument "'Joint' object has no attribute '<attr>'"
  /// for another name (when there is a joint to read it from).
  std::vector<JointAttribute> get_joints_attr(std::string_view attr, bool movable = true) const;

  // --- links --------------------------------------------------------------------

  std::vector<std::string> get_links_name() const;
  /// \throws std::out_of_range naming the position or the name.
  std::shared_ptr<GLLinkItem> get_link(const NameOrIndex& name) const;
  /// The link's set_data.
  void set_link(const NameOrIndex& name, const LinkData& data);
  /// The link's frame in world coordinates, computed from the local
  /// transforms now (not from the cached model matrices).
  Matrix4x4 get_link_tf(const NameOrIndex& name) const;
  /// Adds `link` and the joint that hangs it under `parent_link` (found as
  /// get_link finds it, counting `link` as stored: last, or in the place
  /// of the link of its name). Every argument, the parent and the cycle are
  /// checked before a table changes; `link`'s settings are not touched.
  /// \throws std::invalid_argument for an axis not of three numbers, a
  /// limit not of two, an unknown type, a parent that is `link` or below
  /// it; std::out_of_range for a parent not found. Nothing changes then.
  void add_link(const std::shared_ptr<GLLinkItem>& link, const NameOrIndex& parent_link,
                const std::string& joint_name, const std::string& joint_type,
                std::span<const double> joint_axis, std::span<const double> joint_limit,
                const std::optional<Matrix4x4>& origin = std::nullopt);

  /// The file path, then the link tree below the base link depth first
  /// (one blank per level before each name), then an empty line.
  void print_links() const;
  /// "<name> | <type> | val: <value> | axis: [x y z] | limit: [lo hi]" for
  /// every joint (an absent array: "None"), then an empty line.
  void print_joints() const;

  /// The link hung under the robot item.
  std::shared_ptr<GLLinkItem> base_link;

  const std::vector<std::shared_ptr<PointLight>> _lights;
  const std::string _up_axis;
  const std::string _glOptions;
  /// The file read, and its folder.
  const std::filesystem::path _urdf_path;
  const std::filesystem::path _base_dir;
  const NamedTable<GLLinkItem>& links() const { return _links; }
  const NamedTable<Joint>& joints() const { return _joints; }

 protected:
  void created() override;

 private:
  std::size_t linkPosition(const NameOrIndex& name, std::size_t size) const;

  NamedTable<GLLinkItem> _links;
  NamedTable<Joint> _joints;
};

}  // namespace tavixsdk::vistane::items
