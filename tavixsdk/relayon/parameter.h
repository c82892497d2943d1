#pragma once

// The pub/sub framework's parameter store: one process-wide table of named
// values with change callbacks, its JSON parameter files, and per-node views
// in which a node's names carry "<node>." in front and names beginning with
// "/" are global.

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/value.h"

namespace tavixsdk::relayon {

/// Nothing exists at a parameter file's path (Python's FileNotFoundError).
using utils::FileNotFoundError;

/// One stored parameter: the value and the Python kind name of it ("int",
/// "float", "str", "NoneType", "list", "tuple", "dict", …).
class TAVIX_EXPORT ParameterValue {
 public:
  explicit ParameterValue(utils::Value value);
  const utils::Value& get() const { return value_; }
  void set(utils::Value value);
  const std::string& type() const { return type_; }
  /// "5 (int)": the value's plain text (text without quotes), the kind.
  std::string str() const;
  /// "ParameterValue(5, type=int)".
  std::string repr() const;

 private:
  utils::Value value_;
  std::string type_;
};

/// A change callback: (full name, new value, old value — None when the name
/// was new). Registered and removed by handle: two handles are two
/// callbacks even when they wrap the same function, and one handle
/// registered twice is called twice.
using ParameterCallback =
    std::function<void(const std::string& name, const utils::Value& value, const utils::Value& old)>;
using ParameterCallbackHandle = std::shared_ptr<const ParameterCallback>;

/// Wraps `callback` in a handle for add/remove.
TAVIX_EXPORT ParameterCallbackHandle make_parameter_callback(ParameterCallback callback);

/// A handle on the process-wide store: every ParameterServer constructed in
/// the process reaches the same parameters, created at first use. Every
/// operation may be called from any thread; change callbacks run on the
/// setting thread inside the store's re-entrant lock, after the value is
/// stored, and may use the store themselves.
class TAVIX_EXPORT ParameterServer {
 public:
  ParameterServer();

  /// Stores `value` under `name` (a new record; a name keeps its place in
  /// the store's order), then, with `notify`, calls the name's callbacks in
  /// registration order. A failing callback prints
  /// "参数回调函数出错: <message>" and the others still run. Returns true.
  bool set_parameter(const std::string& name, utils::Value value, bool notify = true);
  /// The stored value (also a stored None), or `default_value`.
  utils::Value get_parameter(const std::string& name, utils::Value default_value = {}) const;
  bool has_parameter(const std::string& name) const;
  /// Removes the parameter and every callback of its name; false (and the
  /// callbacks stay) when the name is not stored.
  bool delete_parameter(const std::string& name);
  /// Names beginning with `prefix` (leading characters, no separator rule),
  /// in the store's order.
  std::vector<std::string> list_parameters(std::string_view prefix = "") const;
  void add_parameter_callback(const std::string& name, ParameterCallbackHandle callback);
  /// Removes the first registration of `callback` under `name`; nothing when
  /// there is none.
  void remove_parameter_callback(const std::string& name, const ParameterCallbackHandle& callback);

  /// Merges a parameter file (a JSON object, extension ".json" in any case)
  /// into the store without notifications, under the lock.
  /// \throws FileNotFoundError "参数文件不存在: <path>" when nothing is
  /// there; utils::OSError when it cannot be read; std::invalid_argument
  /// "不支持的参数文件格式: <extension>", the JSON reader's errors, or a
  /// message for a top level that is not an object. The store is unchanged
  /// on every failure.
  void load_from_file(const std::filesystem::path& file_path);
  /// Writes every parameter as a JSON object, two-space indented, non-ASCII
  /// as itself. The text is made first and replaces the file whole, so a
  /// failed save leaves the old file.
  /// \throws std::invalid_argument naming a value or key kind without a JSON
  /// form; utils::OSError from the file system.
  void save_to_file(const std::filesystem::path& file_path) const;

  /// Both handles reach the one store.
  friend bool operator==(const ParameterServer& a, const ParameterServer& b) {
    return a.store_ == b.store_;
  }

 private:
  struct Store;
  std::shared_ptr<Store> store_;
};

/// One node's view of the store.
class TAVIX_EXPORT NodeParameters {
 public:
  explicit NodeParameters(std::string node_name);

  /// Stores `default_value` under the full name (notifying) unless it is
  /// stored already; returns what the store holds.
  utils::Value declare_parameter(const std::string& name, utils::Value default_value = {});
  utils::Value get_parameter(const std::string& name, utils::Value default_value = {}) const;
  bool set_parameter(const std::string& name, utils::Value value);
  bool has_parameter(const std::string& name) const;
  /// The store's names beginning with `node_prefix`, with it cut off.
  std::vector<std::string> list_parameters() const;
  void add_parameter_callback(const std::string& name, ParameterCallbackHandle callback);
  /// "/x" → "x" (one slash goes), anything else → node_prefix + name.
  std::string _get_full_name(const std::string& name) const;

  const std::string node_name;
  ParameterServer parameter_server;
  const std::string node_prefix;
};

TAVIX_EXPORT utils::Value get_global_parameter(const std::string& name, utils::Value default_value = {});
TAVIX_EXPORT bool set_global_parameter(const std::string& name, utils::Value value);
TAVIX_EXPORT void load_parameters_from_file(const std::filesystem::path& file_path);

}  // namespace tavixsdk::relayon
