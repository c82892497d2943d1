/*
 * Loads a URDF robot description and builds a tree of scene items from it, posed through joints.
 * The GLURDFItem constructor has Reader parse the document, then RobotBuilder makes the links with
 * their visuals and after them the joints; the first link left without a parent becomes the base.
 * Links have to come first, because a joint looks up its two links by name and hangs the child
 * under the parent while it is being constructed. Reader::fail turns a fault found at a node into
 * an error with line and column. Later pose changes go through Joint::set_value, which clamps the
 * value and rewrites the child link's transform.
 */
#include "tavixsdk/vistane/items/GLURDFItem.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include "tavixsdk/settings.h"
#include "tavixsdk/utils/console.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/floatRepr.h"
#include "tavixsdk/utils/number.h"
#include "tavixsdk/vistane/items/GLMeshItem.h"
#include "tavixsdk/vistane/items/GLModelItem.h"
#include "tavixsdk/vistane/items/MeshData.h"

namespace tavixsdk::vistane::items {

namespace fs = std::filesystem;

namespace {

// Python's str.split(): runs of blanks separate, blanks around are dropped.
std::vector<double> numbersOf(std::string_view text) {
  // Empty or blank text gives an empty list, not an error, so a caller that needs a certain count
  // has to check it. Reader::numbers does so, and also catches the std::invalid_argument of a word
  // that is not a number.
  std::vector<double> out;
  constexpr std::string_view kBlanks = " \t\n\r\f\v\x1c\x1d\x1e\x1f";
  std::size_t i = text.find_first_not_of(kBlanks);
  while (i != std::string_view::npos) {
    // The last word has no blank after it, so find_first_of gives npos and min() turns that into
    // the text's end. For "1 2" the words are [0,1) and [2,3); the search from 3 then finds
    // nothing and ends the loop.
    const std::size_t end = std::min(text.find_first_of(kBlanks, i), text.size());
    out.push_back(utils::pyFloat(text.substr(i, end - i)));
    i = text.find_first_not_of(kBlanks, end);
  }
  return out;
}

// Keeps a missing attribute (nullopt) apart from one that is present but empty (""). Fallback
// values in Reader::numbers apply to the missing one alone.
std::optional<std::string> attributeOf(const pugi::xml_node& node, const char* name) {
  const pugi::xml_attribute a = node.attribute(name);
  if (!a) return std::nullopt;
  return std::string(a.value());
}

// Percent escapes of a file URI's path ("%20" is a blank).
std::string percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // An escape is decoded only when two hex digits follow the percent sign; otherwise the sign is
    // copied as it stands. "%20" becomes 2 * 16 + 0 = 32, a blank, while "100%" comes out
    // unchanged. The length test comes first so that the digits are not read past the end.
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Whether `path` lies below `root` once links are followed.
bool staysBelow(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  // weakly_canonical resolves links in the part of the path that exists and normalises the rest,
  // so a path to a file that does not exist can still be judged. If either path cannot be
  // resolved, the answer is no.
  const fs::path real_root = fs::weakly_canonical(root, ec);
  if (ec) return false;
  const fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return false;
  // With root /r, the path /r/m/a.stl gives "m/a.stl" and passes, while /x/a.stl gives
  // "../x/a.stl" and is refused by its first component. The root itself gives "." and passes. An
  // empty result means the two have no relative form.
  const fs::path rel = real.lexically_relative(real_root);
  return !rel.empty() && rel.is_relative() && *rel.begin() != "..";
}

// Empty entries are dropped: in "/a::/b" the pieces are [0,2), the empty [3,3) and [4,6), which
// leaves /a and /b. After the last piece start is size + 1, which ends the loop.
std::vector<fs::path> splitSearchPath(std::string_view text) {
  std::vector<fs::path> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(':', start), text.size());
    if (end > start) out.emplace_back(std::string(text.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

// The kit setting first, then the environment as ROS tools read it.
std::vector<fs::path> defaultPackagePath() {
  // The order matters: meshPath takes the first directory that holds the package, so one from the
  // kit setting wins over the same package found through the environment.
  std::vector<fs::path> out;
  try {
    out = splitSearchPath(kitSetting("ros_package_path"));
  } catch (const std::out_of_range&) {
    // Not set: the environment alone.
  }
  if (const char* env = std::getenv("ROS_PACKAGE_PATH")) {
    for (auto& dir : splitSearchPath(env)) out.push_back(std::move(dir));
  }
  return out;
}

// A visual's mesh name as a path, or the reason it is refused.
fs::path meshPath(const std::string& name, const fs::path& base_dir,
                  const std::vector<fs::path>& package_path) {
  constexpr std::string_view kPackage = "package://";
  constexpr std::string_view kFile = "file://";
  if (name.empty()) throw std::invalid_argument("the mesh has an empty file name");
  if (name.starts_with(kPackage)) {
    const std::string_view rest = std::string_view(name).substr(kPackage.size());
    const std::size_t slash = rest.find('/');
    const std::string package(rest.substr(0, slash));
    if (slash == std::string_view::npos || package.empty() || package == "." || package == ".." ||
        slash + 1 >= rest.size()) {
      throw std::invalid_argument("a package name needs the form package://NAME/path");
    }
    const fs::path inside(std::string(rest.substr(slash + 1)));
    for (const fs::path& dir : package_path) {
      std::error_code ec;
      fs::path root;
      // A search directory may hold the package as a subfolder or be the package folder itself.
      // The first directory that matches settles it: if the file is missing there, later
      // directories are not tried.
      if (fs::is_directory(dir / package, ec)) {
        root = dir / package;
      } else if (dir.filename() == package && fs::is_directory(dir, ec)) {
        root = dir;
      } else {
        continue;
      }
      const fs::path path = root / inside;
      if (inside.is_absolute() || !staysBelow(path, root)) {
        throw std::invalid_argument(fmt::format("the path leaves package '{}'", package));
      }
      return path;
    }
    throw std::invalid_argument(
        fmt::format("package '{}' is not on the package search path", package));
  }
  if (name.starts_with(kFile)) {
    std::string_view rest = std::string_view(name).substr(kFile.size());
    if (rest.starts_with("localhost/")) rest.remove_prefix(std::string_view("localhost").size());
    if (!rest.starts_with('/')) {
      throw std::invalid_argument("a file URI names a local absolute path");
    }
    return fs::path(percentDecoded(rest));
  }
  // Any other scheme names something that is not a local file.
  const std::size_t colon = name.find("://");
  if (colon != std::string::npos && colon > 0 &&
      std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      })) {
    throw std::invalid_argument(
        fmt::format("the scheme '{}' is not supported", name.substr(0, colon)));
  }
  const fs::path path(name);
  if (path.is_absolute()) return path;
  const fs::path joined = base_dir / path;
  // A relative name is taken from the robot file's folder, not from the current directory, and
  // must stay there: "meshes/a.stl" is accepted, "../other/a.stl" is not.
  if (!staysBelow(joined, base_dir)) {
    throw std::invalid_argument("the path leaves the robot's folder");
  }
  return joined;
}

// Reads one URDF document and turns its faults into errors that point into
// the file.
class Reader {
 public:
  // Only stores the path; load() must run before the nodes and positions mean anything. The nodes
  // that load() and child() return belong to doc_, so the Reader has to outlive them.
  explicit Reader(fs::path path) : path_(std::move(path)) {}

  pugi::xml_node load() {
    // The bytes stay in text_ because fail() counts line breaks in them. Forcing UTF-8 in the
    // parse keeps pugixml from converting the buffer, so the offsets it reports are byte positions
    // in text_.
    text_ = utils::readFileBytes(path_, utils::kMaxDataFileBytes);
    // No DTD, entity or processing-instruction expansion: pugixml reads
    // none of them, and parse_default keeps them out of the tree.
    // As a fragment, so that text beside the root element is kept and can
    // be refused below (a document parse drops it silently).
    const pugi::xml_parse_result result =
        doc_.load_buffer(text_.data(), text_.size(), pugi::parse_default | pugi::parse_fragment,
                         pugi::encoding_utf8);
    if (!result) fail(static_cast<std::size_t>(result.offset), result.description());
    pugi::xml_node root;
    // The first element becomes the root; a second element, or text on either side of the root, is
    // an error at its own position. Text made of blanks alone is no node under parse_default, so a
    // newline at the end of the file does no harm.
    for (pugi::xml_node node = doc_.first_child(); node; node = node.next_sibling()) {
      if (node.type() == pugi::node_element && !root) {
        root = node;
      } else if (node.type() == pugi::node_element || node.type() == pugi::node_pcdata ||
                 node.type() == pugi::node_cdata) {
        fail(offsetOf(node),
             root ? "content after the root element" : "content before the root element");
      }
    }
    // A fragment parse accepts a document without elements, so that case has to be caught here. It
    // is reported at the end of the text.
    if (!root) fail(text_.size(), "no root element");
    return root;
  }

  [[noreturn]] void fail(const pugi::xml_node& node, const std::string& reason) const {
    fail(offsetOf(node), reason);
  }

  // Only a missing attribute fails; an empty one is returned as "". An empty mesh filename is
  // therefore refused later, in meshPath.
  std::string require(const pugi::xml_node& node, const char* attribute) const {
    auto value = attributeOf(node, attribute);
    if (!value) fail(node, fmt::format("<{}> has no attribute '{}'", node.name(), attribute));
    return *value;
  }

  pugi::xml_node child(const pugi::xml_node& node, const char* name) const {
    const pugi::xml_node c = node.child(name);
    if (!c) fail(node, fmt::format("<{}> has no <{}> element", node.name(), name));
    return c;
  }

  // A list of numbers; `count` when given is the exact count needed.
  std::vector<double> numbers(const pugi::xml_node& node, const char* attribute,
                              std::optional<std::string> fallback, std::size_t at_least,
                              bool exact = false) const {
    // The fallback replaces a missing attribute, not a blank one: xyz="" gives no numbers and
    // fails the count below. Without a fallback the attribute is mandatory.
    auto text = attributeOf(node, attribute);
    if (!text) {
      if (!fallback) fail(node, fmt::format("<{}> has no attribute '{}'", node.name(), attribute));
      text = std::move(fallback);
    }
    std::vector<double> values;
    try {
      values = numbersOf(*text);
    } catch (const std::invalid_argument& e) {
      fail(node, fmt::format("attribute '{}' of <{}>: {}", attribute, node.name(), e.what()));
    }
    // Unless exact is set, surplus numbers are let through and the callers read the leading ones:
    // xyz="1 0 0 5" passes for at_least 3 and is used as 1, 0, 0. The box size asks for an exact
    // count, so four numbers fail there.
    if (values.size() < at_least || (exact && values.size() != at_least)) {
      fail(node, fmt::format("attribute '{}' of <{}> needs {}{} numbers, got {}", attribute,
                             node.name(), exact ? "" : "at least ", at_least, values.size()));
    }
    return values;
  }

  double number(const pugi::xml_node& node, const char* attribute) const {
    const std::string text = require(node, attribute);
    try {
      return utils::pyFloat(text);
    } catch (const std::invalid_argument& e) {
      fail(node, fmt::format("attribute '{}' of <{}>: {}", attribute, node.name(), e.what()));
    }
  }

  // A "limit" bound: absent reads 0, as URDF defines it.
  double bound(const pugi::xml_node& node, const char* attribute) const {
    // A bound that is present but unreadable still fails. A <limit> with neither bound gives the
    // range 0..0, which holds the joint at 0.
    return node.attribute(attribute) ? number(node, attribute) : 0.0;
  }

  const fs::path& path() const { return path_; }

 private:
  // Where a node starts: an element at its '<', not at its name.
  std::size_t offsetOf(const pugi::xml_node& node) const {
    // pugixml places an element at its name, one byte after the '<', hence the step back. An
    // offset of zero or less, which includes the -1 for an unknown position, is reported as the
    // start of the file.
    const std::ptrdiff_t offset = node.offset_debug();
    if (offset <= 0) return 0;
    const auto at = static_cast<std::size_t>(offset);
    return node.type() == pugi::node_element && at <= text_.size() && text_[at - 1] == '<' ? at - 1
                                                                                           : at;
  }

  // Turns a byte offset into a line and column, both counted from 1. In "ab\ncd" offset 4 passes
  // one newline, so the line is 2 and starts at byte 3; one character lies before the offset, so
  // the column is 2, the "d".
  [[noreturn]] void fail(std::size_t offset, const std::string& reason) const {
    // An offset past the end is reported at the end, which also keeps the loops below inside
    // text_.
    offset = std::min(offset, text_.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    // Columns count characters, not bytes: continuation bytes are skipped.
    std::size_t column = 1;
    for (std::size_t i = line_start; i < offset; ++i) {
      if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) ++column;
    }
    throw URDFParseError(path_, line, column, reason);
  }

  fs::path path_;
  // The file's bytes as read. They must not change after load(), since node offsets are looked up
  // in them.
  std::string text_;
  // Owns the tree; a pugi::xml_node is just a handle into it.
  pugi::xml_document doc_;
};

// The file a path names: the path itself, or D/<stem of D>.urdf for a folder.
fs::path urdfFileOf(const fs::path& urdf_path) {
  // Whatever is not a regular file is treated as a folder, even if it does not exist.
  // "robots/arm/" has no file name after its last slash, so the slash is dropped first; the stem
  // is then "arm" and the result "robots/arm/arm.urdf".
  std::error_code ec;
  if (fs::is_regular_file(urdf_path, ec)) return urdf_path;
  fs::path dir = urdf_path;
  if (!dir.has_filename()) dir = dir.parent_path();
  return urdf_path / (dir.stem().string() + ".urdf");
}

// Whether `item` is `ancestor` or lies below it.
bool isAtOrBelow(const GLGraphicsItem* item, const GLGraphicsItem* ancestor) {
  // Keeps the current ancestor alive while the raw pointer refers to it, since parentItem() hands
  // out a shared pointer that would otherwise be gone after the statement. The walk goes up to the
  // root, and a null item gives false.
  std::shared_ptr<GLGraphicsItem> hold;
  while (item) {
    if (item == ancestor) return true;
    hold = item->parentItem();
    item = hold.get();
  }
  return false;
}

std::string arrayText(std::span<const double> values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ' ';
    out += utils::floatRepr(values[i]);
  }
  return out + "]";
}

// The joint types that are supported. URDF also defines "floating" and "planar", which are refused
// as unknown.
const std::array<std::string_view, 4> kJointTypes = {"revolute", "prismatic", "fixed",
                                                     "continuous"};

bool knownJointType(std::string_view type) {
  return std::find(kJointTypes.begin(), kJointTypes.end(), type) != kJointTypes.end();
}

// Builds one robot's items from its document.
class RobotBuilder {
 public:
  // Keeps references to the reader and to the robot, so both must outlive the builder. The robot
  // is still under construction when this is used; the builder reads just its base folder, lights,
  // up axis and GL options, which the initialiser list has already set.
  RobotBuilder(Reader& reader, const GLURDFItem& robot, std::vector<fs::path> package_path)
      : reader_(reader), robot_(robot), package_path_(std::move(package_path)) {}

  // Visuals for which visual() returns null are left out. The link is made without a parent; a
  // Joint hangs it into the tree later, or GLURDFItem::created does so for the base link.
  std::shared_ptr<GLLinkItem> link(const std::string& name, const pugi::xml_node& elem) const {
    std::vector<ItemPtr> visuals;
    for (pugi::xml_node v = elem.child("visual"); v; v = v.next_sibling("visual")) {
      if (ItemPtr item = visual(name, v)) visuals.push_back(std::move(item));
    }
    return GLGraphicsItem::create<GLLinkItem>({}, name, std::move(visuals));
  }

  // The links table must already hold the links this joint names, whereas the order of the joints
  // among themselves does not matter. A fault in a link reference is reported at the <parent> or
  // <child> element, not at the joint.
  std::shared_ptr<Joint> joint(const std::string& name, const pugi::xml_node& elem,
                               const NamedTable<GLLinkItem>& links) const {
    const std::string type = reader_.require(elem, "type");
    if (!knownJointType(type))
      reader_.fail(elem, fmt::format("joint '{}' has the unknown type '{}'", name, type));
    Matrix4x4 origin;
    if (const pugi::xml_node o = elem.child("origin")) origin = pose(o);
    const auto linkOf = [&](const char* role) {
      const pugi::xml_node e = reader_.child(elem, role);
      const std::string link_name = reader_.require(e, "link");
      auto link = links.find(link_name);
      if (!link)
        reader_.fail(e, fmt::format("joint '{}' names the unknown link '{}'", name, link_name));
      return link;
    };
    auto parent = linkOf("parent");
    auto child = linkOf("child");
    std::optional<std::array<double, 3>> axis;
    std::array<double, 2> limit{0, 0};
    // A fixed joint needs neither <axis> nor <limit>: it has no axis and keeps the range 0..0. For
    // the other types a missing <axis> is an error; no default direction is filled in.
    if (type != "fixed") {
      const auto xyz = reader_.numbers(reader_.child(elem, "axis"), "xyz", std::nullopt, 3);
      axis = {xyz[0], xyz[1], xyz[2]};
    }
    if (type == "continuous") {
      // A <limit> element of a continuous joint is not read. Values are radians, so this range
      // allows about 159 turns either way.
      limit = {-1000, 1000};
    } else if (type != "fixed") {
      const pugi::xml_node l = reader_.child(elem, "limit");
      limit = {reader_.bound(l, "lower"), reader_.bound(l, "upper")};
    }
    // Constructing the Joint already moves the child link under its parent. Its refusals, such as
    // a link that would become its own ancestor, carry no position, so they are thrown again at
    // the joint element.
    try {
      return std::make_shared<Joint>(name, std::move(parent), std::move(child), type, axis, limit,
                                     origin);
    } catch (const std::invalid_argument& e) {
      reader_.fail(elem, e.what());
    }
  }

 private:
  // Either attribute may be missing and then counts as zeros. URDF gives angles in radians while
  // fromRpyXyz is fed degrees: a yaw of 1.5708 is passed on as about 90.
  Matrix4x4 pose(const pugi::xml_node& origin) const {
    const auto rpy = reader_.numbers(origin, "rpy", "0 0 0", 3);
    const auto xyz = reader_.numbers(origin, "xyz", "0 0 0", 3);
    std::vector<double> degrees(rpy);
    for (double& a : degrees) a *= rad2deg;
    return fromRpyXyz(degrees, xyz);
  }

  ItemPtr visual(const std::string& link, const pugi::xml_node& elem) const {
    const Matrix4x4 where = elem.child("origin") ? pose(elem.child("origin")) : Matrix4x4();
    const pugi::xml_node geometry = reader_.child(elem, "geometry");
    // A geometry yields one item: a mesh comes before a box, a box before a cylinder, a cylinder
    // before a sphere, and further shapes in the same element are not read.
    if (const pugi::xml_node mesh = geometry.child("mesh")) {
      const std::string name = reader_.require(mesh, "filename");
      const auto scale = reader_.numbers(mesh, "scale", "1 1 1", 3);
      fs::path path;
      try {
        path = meshPath(name, robot_._base_dir, package_path_);
      } catch (const std::invalid_argument& e) {
        reader_.fail(mesh,
                     fmt::format("link '{}': mesh '{}' is refused: {}", link, name, e.what()));
      }
      std::shared_ptr<GLModelItem> item;
      // Only std::invalid_argument is given a position here. A std::runtime_error passes through
      // and gets the link's name in the GLURDFItem constructor.
      try {
        item =
            GLGraphicsItem::create<GLModelItem>({}, path,
                                                ModelItemOptions{.lights = robot_._lights,
                                                                 .up_axis = robot_._up_axis,
                                                                 .glOptions = robot_._glOptions});
      } catch (const std::invalid_argument& e) {
        reader_.fail(
            mesh, fmt::format("link '{}': mesh '{}' cannot be loaded: {}", link, name, e.what()));
      }
      item->scale(scale[0], scale[1], scale[2]);
      item->applyTransform(where);
      // Returns before the material is looked at, so a <material> beside a mesh has no effect on
      // the loaded model.
      return item;
    }
    auto material = std::make_shared<Material>(
        MaterialParams{.ambient = Vector3(0.4, 0.4, 0.4), .diffuse = Vector3(0.7, 0.7, 0.7)});
    if (const pugi::xml_node m = elem.child("material")) {
      // Used when <material> has no <color>. The diffuse grey equals that of a visual without a
      // material, but the ambient part becomes 0.7 * 0.6 = 0.42 instead of 0.4.
      std::vector<double> rgba{0.7, 0.7, 0.7, 1.0};
      if (const pugi::xml_node c = m.child("color"))
        rgba = reader_.numbers(c, "rgba", std::nullopt, 4);
      material->set_data({.ambient = Vector3(rgba[0] * 0.6, rgba[1] * 0.6, rgba[2] * 0.6),
                          .diffuse = Vector3(rgba[0], rgba[1], rgba[2]),
                          .opacity = rgba[3]});
    }
    MeshItemOptions options{
        .lights = robot_._lights, .material = material, .glOptions = robot_._glOptions};
    if (const pugi::xml_node box = geometry.child("box")) {
      const auto size = reader_.numbers(box, "size", std::nullopt, 3, true);
      TriangleList cube_mesh = cube(size[0], size[1], size[2]);
      options.vertexes = cube_mesh.verts;
      options.normals = cube_mesh.normals;
    } else if (const pugi::xml_node cyl = geometry.child("cylinder")) {
      const double r = reader_.number(cyl, "radius");
      const double length = reader_.number(cyl, "length");
      MeshArrays arrays = cylinder({r, r}, length, 1, 20);
      // URDF puts the origin at the middle of a cylinder, so the vertices move down by half the
      // length: by 0.2 for a length of 0.4.
      arrays.verts.col(2) -= length * 0.5;
      options.vertexes = arrays.verts;
      options.indices = arrays.faces;
    } else if (const pugi::xml_node sph = geometry.child("sphere")) {
      SphereMesh s = sphere(reader_.number(sph, "radius"), 16, 16, true);
      options.vertexes = s.verts;
      options.indices = s.faces;
      options.normals = s.normals;
    } else {
      // None of the four shapes was found. link() skips the null, so the link is still built, just
      // without this visual.
      return nullptr;
    }
    auto item = GLGraphicsItem::create<GLMeshItem>({}, std::move(options));
    item->applyTransform(where);
    return item;
  }

  Reader& reader_;
  const GLURDFItem& robot_;
  std::vector<fs::path> package_path_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Origins

RpyXyz parse_origin(const std::optional<std::string>& rpy, const std::optional<std::string>& xyz) {
  // A missing string counts as zeros. The angles come back in degrees and the position unchanged.
  // The number of values is not checked here; fromRpyXyz refuses fewer than three.
  RpyXyz out{numbersOf(rpy.value_or("0 0 0")), numbersOf(xyz.value_or("0 0 0"))};
  for (double& a : out.rpy) a *= rad2deg;
  return out;
}

// Takes the angles in degrees, as parse_origin and RobotBuilder::pose deliver them. Numbers after
// the third are ignored in both lists.
Matrix4x4 fromRpyXyz(std::span<const double> rpy, std::span<const double> xyz) {
  if (rpy.size() < 3 || xyz.size() < 3) throw std::out_of_range("list index out of range");
  Matrix4x4 m;
  m.rotate(Quaternion::fromEulerAnglesOrder(rpy[0], rpy[1], rpy[2], kZyxOrder));
  m.moveto(xyz[0], xyz[1], xyz[2]);
  return m;
}

// The message reads like "arm.urdf:12:5: reason". The base class matters to callers: a handler for
// std::invalid_argument catches this error too, while one for std::runtime_error does not.
URDFParseError::URDFParseError(const fs::path& path, std::size_t line, std::size_t column,
                               const std::string& reason)
    : std::invalid_argument(fmt::format("{}:{}:{}: {}", path.string(), line, column, reason)),
      line_(line),
      column_(column) {}

// ---------------------------------------------------------------------------
// GLLinkItem

GLLinkItem::GLLinkItem(Passkey key, std::optional<std::string> name, std::vector<ItemPtr> mesh,
                       bool axis_visiable)
    : GLGraphicsItem(key),
      name(std::move(name)),
      _visual_models(std::move(mesh)),
      initial_axis_visible_(axis_visiable) {}

GLLinkItem::~GLLinkItem() = default;

// set_data and GLURDFItem::get_link_tf dereference the axis made here, so neither may be used
// before this has run. The visuals given to the constructor also become child items only at this
// point.
void GLLinkItem::created() {
  axis = GLGraphicsItem::create<GLAxisItem>(
      {}, AxisOptions{.size = {0.12, 0.12, 0.12}, .tip_size = 0.12});
  axis->setVisible(initial_axis_visible_);
  addChildItem(axis);
  for (const ItemPtr& model : _visual_models) addChildItem(model);
}

// Looks at direct children only and filters by type, since the axis and the visual models are
// children of the link as well.
std::vector<std::shared_ptr<GLLinkItem>> GLLinkItem::childLinks() const {
  std::vector<std::shared_ptr<GLLinkItem>> out;
  for (const ItemPtr& child : childItems()) {
    if (auto link = std::dynamic_pointer_cast<GLLinkItem>(child)) out.push_back(std::move(link));
  }
  return out;
}

// The model goes into both lists: as a child it belongs to the scene tree, and through
// _visual_models later set_data calls reach it. Visibility and opacity set earlier are not applied
// to it here.
void GLLinkItem::add_visual_model(const ItemPtr& mesh) {
  _visual_models.push_back(mesh);
  addChildItem(mesh);
}

void GLLinkItem::set_data(const LinkData& data) {
  if (data.axis_visiable) {
    axis->setVisible(*data.axis_visiable);
    const MaterialData opacity{.opacity = *data.axis_visiable ? 0.5 : 1.0};
    for (const ItemPtr& model : _visual_models) {
      if (auto* lit = dynamic_cast<GLMeshItem*>(model.get())) {
        lit->setMaterialData(opacity);
      } else if (auto* loaded = dynamic_cast<GLModelItem*>(model.get())) {
        loaded->setMaterialData(opacity);
      } else {
        // Thrown in the middle of the loop: the axis and the visuals before this one keep their
        // new state, and visual_visiable is not applied.
        throw std::invalid_argument(model->repr() + " has no material to make translucent");
      }
    }
  }
  if (data.visual_visiable) {
    for (const ItemPtr& model : _visual_models) model->setVisible(*data.visual_visiable);
  }
}

// ---------------------------------------------------------------------------
// Joint

Joint::Joint(std::string name, std::shared_ptr<GLLinkItem> parent,
             std::shared_ptr<GLLinkItem> child, std::string type,
             std::optional<std::array<double, 3>> axis, std::optional<std::array<double, 2>> limit,
             std::optional<Matrix4x4> origin, double value)
    : name(std::move(name)),
      parent(std::move(parent)),
      child(std::move(child)),
      type(std::move(type)),
      axis(axis),
      limit(limit),
      origin(origin.value_or(Matrix4x4())),
      _value(value) {
  // The parameters share the members' names and have been moved from by now, so the checks must go
  // through this->. A plain parent or child here would read an emptied pointer.
  if (!knownJointType(this->type)) {
    throw std::invalid_argument(
        fmt::format("joint '{}': unknown joint type '{}'", this->name, this->type));
  }
  if (!this->parent || !this->child) {
    throw std::invalid_argument(
        fmt::format("joint '{}' needs a parent and a child link", this->name));
  }
  // Needed for fixed joints too, because set_value reads both ends of the range whatever the type.
  if (!this->limit) throw std::invalid_argument(fmt::format("joint '{}' has no limit", this->name));
  if (movable() && !this->axis) {
    throw std::invalid_argument(
        fmt::format("joint '{}' of type '{}' has no axis", this->name, this->type));
  }
  // Hanging a link under itself or its own descendant would make the tree a
  // cycle; refuse before the child moves.
  if (isAtOrBelow(this->parent.get(), this->child.get())) {
    throw std::invalid_argument(fmt::format("joint '{}' would make link '{}' its own ancestor",
                                            this->name, this->child->name.value_or("")));
  }
  // Done before the child is attached, so that the link already has its pose when it joins the
  // parent.
  set_value(value);
  this->parent->addChildItem(this->child);
}

// The value is in radians for turning joints and a distance along the axis for sliding ones. NaN
// is ignored and leaves the joint as it was.
void Joint::set_value(double value) {
  if (std::isnan(value)) return;
  // min(max()) rather than std::clamp, which is undefined for lower > upper.
  _value = std::min(std::max(value, (*limit)[0]), (*limit)[1]);
  // Stays the identity for a fixed joint. For a revolute joint limited to -1.57..1.57, a value of
  // 2 has been clamped to 1.57 and turns by about 90 degrees. With lower above upper the clamp
  // gives the upper bound for whatever value comes in.
  Matrix4x4 motion;
  if (type == "revolute" || type == "continuous") {
    motion = Matrix4x4::fromAxisAndAngle((*axis)[0], (*axis)[1], (*axis)[2], rad2deg * _value);
  } else if (type == "prismatic") {
    // The axis is used at its given length: a value of 0.1 along (0, 0, 2) moves the link by 0.2.
    motion.moveto((*axis)[0] * _value, (*axis)[1] * _value, (*axis)[2] * _value);
  }
  // The motion takes place in the joint's own frame, which origin then places in the parent's, so
  // the factors cannot be swapped. This replaces the child's whole transform; a transform set on
  // the link by other means is lost at the next call.
  child->setTransform(origin * motion);
}

// Storing the origin does not move the link by itself; setting the same value again recomputes the
// child's transform from the new origin.
void Joint::set_origin(const Matrix4x4& new_origin) {
  origin = new_origin;
  set_value(_value);
}

// ---------------------------------------------------------------------------
// GLURDFItem

GLURDFItem::GLURDFItem(Passkey key, const fs::path& urdf_path,
                       std::vector<std::shared_ptr<PointLight>> lights, Options options)
    : GLGraphicsItem(key),
      _lights(std::move(lights)),
      _up_axis(std::move(options.up_axis)),
      _glOptions(std::move(options.glOptions)),
      _urdf_path(urdfFileOf(urdf_path)),
      // Absolute, so that a bare file name ("arm.urdf") has a folder to
      // hold its meshes to, and a later change of directory moves nothing.
      _base_dir(fs::absolute(_urdf_path).parent_path()) {
  // Lives until the constructor ends, and with it the nodes used below. The items built from them
  // hold no reference to the document.
  Reader reader(_urdf_path);
  const pugi::xml_node root = reader.load();
  // A search path given in the options replaces the defaults completely, even if it is an empty
  // list.
  RobotBuilder builder(
      reader, *this,
      options.package_path ? std::move(*options.package_path) : defaultPackagePath());
  const LinkData settings{.axis_visiable = options.axis_visiable,
                          .visual_visiable = options.visual_visiable};
  for (pugi::xml_node elem = root.child("link"); elem; elem = elem.next_sibling("link")) {
    const std::string name = reader.require(elem, "name");
    std::shared_ptr<GLLinkItem> link;
    // Position errors from the reader derive from std::invalid_argument, which is not a
    // std::runtime_error, so they pass this handler with their message unchanged.
    try {
      link = builder.link(name, elem);
    } catch (const std::runtime_error& e) {
      // The label pool is exhausted: say which link could not be made.
      throw std::runtime_error(fmt::format("link '{}': {}", name, e.what()));
    }
    // Must be stored before the joints are read, since they find their links in this table. A
    // second <link> of the same name takes the place of the first.
    _links.set(name, link);
    link->set_data(settings);
  }
  for (pugi::xml_node elem = root.child("joint"); elem; elem = elem.next_sibling("joint")) {
    const std::string name = reader.require(elem, "name");
    _joints.set(name, builder.joint(name, elem, _links));
  }
  // The joints have set the parents by now, so a link without one is a root. With several, the
  // first in table order wins; the others stay reachable by name or index but are not hung below
  // this item.
  for (const auto& [name, link] : _links) {
    if (!link->parentItem()) {
      base_link = link;
      break;
    }
  }
  // Joint refuses cycles, so a document with at least one link has a root; this is reached when
  // there is no <link> element.
  if (!base_link) throw std::invalid_argument("No base link found");
}

GLURDFItem::~GLURDFItem() = default;

// Attaching the base link is enough, because the links joined to it already hang below it.
void GLURDFItem::created() { addChildItem(base_link); }

void GLURDFItem::set_joint(const NameOrIndex& name, double value) {
  get_joint(name)->set_value(value);
}

// A name is looked up among all joints, fixed ones included, but an index counts movable joints
// only, with negative ones taken from the end. With 6 movable joints -1 means 5, while -7 becomes
// -1 and is refused.
std::shared_ptr<Joint> GLURDFItem::get_joint(const NameOrIndex& name) const {
  if (!name.isIndex()) {
    auto joint = _joints.find(name.name());
    if (!joint) throw std::out_of_range(fmt::format("no joint named '{}'", name.name()));
    return joint;
  }
  const auto movable = get_joints(true);
  const long long size = static_cast<long long>(movable.size());
  const long long i = name.index() < 0 ? name.index() + size : name.index();
  if (i < 0 || i >= size) {
    throw std::out_of_range(
        fmt::format("joint index {} is out of range ({} movable joints)", name.index(), size));
  }
  return movable[static_cast<std::size_t>(i)];
}

// Values are paired with the movable joints in table order, the same numbering get_joint uses. The
// shorter list decides: surplus values are ignored, and joints without a value keep theirs. NaN
// therefore serves to skip a joint in the middle.
void GLURDFItem::set_joints(std::span<const double> values) {
  const auto movable = get_joints(true);
  ViewWriteGuard guard(*this);
  for (std::size_t i = 0; i < std::min(values.size(), movable.size()); ++i) {
    movable[i]->set_value(values[i]);
  }
}

// The order of this list defines the joint indices for get_joint and set_joints.
std::vector<std::shared_ptr<Joint>> GLURDFItem::get_joints(bool movable) const {
  std::vector<std::shared_ptr<Joint>> out;
  for (const auto& [name, joint] : _joints) {
    if (!movable || joint->movable()) out.push_back(joint);
  }
  return out;
}

// Gives one entry per joint in the order of get_joints. An unknown attribute name is noticed
// inside the loop, so a robot without matching joints returns an empty list instead of throwing.
std::vector<JointAttribute> GLURDFItem::get_joints_attr(std::string_view attr, bool movable) const {
  std::vector<JointAttribute> out;
  for (const auto& joint : get_joints(movable)) {
    // Serves the optional arrays axis and limit; an unset one, such as the axis of a fixed joint
    // read from a file, becomes std::monostate so that the entries still line up with the joints.
    const auto array = [](const auto& values) -> JointAttribute {
      if (!values) return std::monostate{};
      return std::vector<double>(values->begin(), values->end());
    };
    if (attr == "name") {
      out.emplace_back(joint->name);
    } else if (attr == "parent") {
      out.emplace_back(joint->parent);
    } else if (attr == "child") {
      out.emplace_back(joint->child);
    } else if (attr == "type") {
      out.emplace_back(joint->type);
    } else if (attr == "axis") {
      out.push_back(array(joint->axis));
    } else if (attr == "limit") {
      out.push_back(array(joint->limit));
    } else if (attr == "origin") {
      out.emplace_back(joint->origin);
    } else if (attr == "value") {
      out.emplace_back(joint->value());
    } else {
      throw std::invalid_argument(fmt::format("'Joint' object has no attribute '{}'", attr));
    }
  }
  return out;
}

std::vector<std::string> GLURDFItem::get_links_name() const {
  std::vector<std::string> out;
  for (const auto& [name, link] : _links) out.push_back(name);
  return out;
}

// The size is passed in because add_link counts a link that is not stored yet. It affects indices
// only; names are looked up in the table as it is. With size 4, index -1 gives 3, and 4 or -5 is
// refused.
std::size_t GLURDFItem::linkPosition(const NameOrIndex& name, std::size_t size) const {
  if (!name.isIndex()) {
    const auto position = _links.position(name.name());
    if (!position) throw std::out_of_range(fmt::format("no link named '{}'", name.name()));
    return *position;
  }
  const long long n = static_cast<long long>(size);
  const long long i = name.index() < 0 ? name.index() + n : name.index();
  if (i < 0 || i >= n) {
    throw std::out_of_range(
        fmt::format("link index {} is out of range ({} links)", name.index(), n));
  }
  return static_cast<std::size_t>(i);
}

std::shared_ptr<GLLinkItem> GLURDFItem::get_link(const NameOrIndex& name) const {
  return _links[linkPosition(name, _links.size())].second;
}

void GLURDFItem::set_link(const NameOrIndex& name, const LinkData& data) {
  get_link(name)->set_data(data);
}

Matrix4x4 GLURDFItem::get_link_tf(const NameOrIndex& name) const {
  // Asks the link's axis item, to which created() gives no transform of its own, so it sits at the
  // link's frame.
  return get_link(name)->axis->transform(false);
}

void GLURDFItem::add_link(const std::shared_ptr<GLLinkItem>& link, const NameOrIndex& parent_link,
                          const std::string& joint_name, const std::string& joint_type,
                          std::span<const double> joint_axis, std::span<const double> joint_limit,
                          const std::optional<Matrix4x4>& origin) {
  // The arguments are checked before anything is stored or moved. Three axis numbers and two
  // limits are required even for a fixed joint.
  if (!link || !link->name) throw std::invalid_argument("add_link needs a link with a name");
  if (joint_axis.size() != 3) {
    throw std::invalid_argument(
        fmt::format("joint_axis needs 3 numbers, got {}", joint_axis.size()));
  }
  if (joint_limit.size() != 2) {
    throw std::invalid_argument(
        fmt::format("joint_limit needs 2 numbers, got {}", joint_limit.size()));
  }
  if (!knownJointType(joint_type)) {
    throw std::invalid_argument(fmt::format("unknown joint type '{}'", joint_type));
  }
  // The parent is found as if the link were stored already: last, or in the
  // place of the link it replaces.
  const auto replaced = _links.position(*link->name);
  // With 3 links stored and a new name, size is 4 and own is 3. Parent index -1 then means the new
  // link itself, which Joint refuses, and -2 is the last link stored before. When a link is
  // replaced, the count stays the same and own is its present position.
  const std::size_t size = _links.size() + (replaced ? 0 : 1);
  const std::size_t own = replaced ? *replaced : _links.size();
  std::shared_ptr<GLLinkItem> parent;
  // The link's own name is resolved to the new link and not to a stored one of that name, so that
  // Joint sees the self-reference and refuses it.
  if (!parent_link.isIndex() && parent_link.name() == *link->name) {
    parent = link;
  } else {
    const std::size_t at = linkPosition(parent_link, size);
    parent = at == own ? link : _links[at].second;
  }
  // Joint refuses a parent that is the link or below it before anything moves.
  auto joint =
      std::make_shared<Joint>(joint_name, parent, link, joint_type,
                              std::array<double, 3>{joint_axis[0], joint_axis[1], joint_axis[2]},
                              std::array<double, 2>{joint_limit[0], joint_limit[1]}, origin);
  // Stored only once the Joint exists, so a refusal leaves both tables as they were.
  _links.set(*link->name, link);
  _joints.set(joint_name, std::move(joint));
}

void GLURDFItem::print_links() const {
  utils::printLine(_urdf_path.string());
  // A depth-first walk with its own stack; the second member is the depth and serves as the number
  // of leading blanks, 1 for the base link. Links that do not hang below the base link are not
  // printed.
  std::vector<std::pair<std::shared_ptr<GLLinkItem>, std::size_t>> stack;
  if (base_link) stack.emplace_back(base_link, 1);
  while (!stack.empty()) {
    auto [link, level] = stack.back();
    stack.pop_back();
    utils::printLine(std::string(level, ' ') + link->name.value_or("None"));
    const auto children = link->childLinks();
    // Pushed in reverse because the stack returns the last entry first; the children are thus
    // printed in their own order, each followed by its subtree.
    for (auto it = children.rbegin(); it != children.rend(); ++it)
      stack.emplace_back(*it, level + 1);
  }
  utils::printLine("");
}

void GLURDFItem::print_joints() const {
  // Shows an unset axis or limit as "None" and otherwise the numbers in brackets, separated by
  // blanks.
  const auto array = [](const auto& values) {
    return values ? arrayText(std::span<const double>(values->data(), values->size()))
                  : std::string("None");
  };
  for (const auto& [name, joint] : _joints) {
    utils::printLine(fmt::format("{} | {} | val: {} | axis: {} | limit: {}", name, joint->type,
                                 utils::floatRepr(joint->value()), array(joint->axis),
                                 array(joint->limit)));
  }
  utils::printLine("");
}

}  // namespace tavixsdk::vistane::items
