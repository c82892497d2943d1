#include "tavixsdk/relayon/parameter.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <iterator>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "tavixsdk/utils/console.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/interrupt.h"
#include "tavixsdk/utils/pyjson.h"
#include "tavixsdk/utils/pyrepr.h"

namespace tavixsdk::relayon {

namespace fs = std::filesystem;
using utils::Value;

// ------------------------------------------------------------ ParameterValue

ParameterValue::ParameterValue(Value value) : value_(std::move(value)), type_(value_.typeName()) {}

void ParameterValue::set(Value value) {
  value_ = std::move(value);
  type_ = value_.typeName();
}

std::string ParameterValue::str() const { return utils::pyStr(value_) + " (" + type_ + ")"; }

std::string ParameterValue::repr() const {
  return "ParameterValue(" + utils::pyStr(value_) + ", type=" + type_ + ")";
}

ParameterCallbackHandle make_parameter_callback(ParameterCallback callback) {
  return std::make_shared<const ParameterCallback>(std::move(callback));
}

// ------------------------------------------------------------ the store

struct ParameterServer::Store {
  // Re-entrant: loading a file holds it around its sets, and callbacks run
  // inside it and may use the store again on their thread.
  mutable std::recursive_mutex lock;
  // Insertion order: a list of records and an index into it.
  std::list<std::pair<std::string, ParameterValue>> parameters;  // guarded by lock
  std::unordered_map<std::string, decltype(parameters)::iterator> index;  // guarded by lock
  // A name has an entry only while its list is not empty.
  std::unordered_map<std::string, std::vector<ParameterCallbackHandle>> callbacks;  // guarded by lock
};

ParameterServer::ParameterServer() {
  // Created once, under the static's own initialisation lock, and never
  // destroyed: callbacks may still run on other threads at process end.
  static auto* const store = new std::shared_ptr<Store>(std::make_shared<Store>());
  store_ = *store;
}

namespace {

// The extension as the parameter files define it: from the final
// component's last full stop on, empty when that full stop is its first or
// last character (".json" alone and "a." have none).
std::string extensionOf(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot);
}

std::string lowerAscii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

bool ParameterServer::set_parameter(const std::string& name, Value value, bool notify) {
  std::scoped_lock lock(store_->lock);
  Value old;
  if (auto it = store_->index.find(name); it != store_->index.end()) {
    // A new record replaces the old one, which keeps the old value.
    old = it->second->second.get();
    it->second->second = ParameterValue(value);
  } else {
    store_->parameters.emplace_back(name, ParameterValue(value));
    store_->index.emplace(name, std::prev(store_->parameters.end()));
  }
  if (!notify) return true;
  const auto found = store_->callbacks.find(name);
  if (found == store_->callbacks.end()) return true;
  // A copy: callbacks may add or remove callbacks of this very name.
  const std::vector<ParameterCallbackHandle> callbacks = found->second;
  for (const auto& callback : callbacks) {
    try {
      if (!callback) throw std::bad_function_call();
      (*callback)(name, value, old);
    } catch (const utils::Interrupted&) {
      throw;
    } catch (const std::exception& e) {
      utils::printLine(std::string("参数回调函数出错: ") + e.what());
    } catch (...) {
      utils::printLine("参数回调函数出错: unknown error");
    }
  }
  return true;
}

Value ParameterServer::get_parameter(const std::string& name, Value default_value) const {
  std::scoped_lock lock(store_->lock);
  if (auto it = store_->index.find(name); it != store_->index.end()) return it->second->second.get();
  return default_value;
}

bool ParameterServer::has_parameter(const std::string& name) const {
  std::scoped_lock lock(store_->lock);
  return store_->index.contains(name);
}

bool ParameterServer::delete_parameter(const std::string& name) {
  std::scoped_lock lock(store_->lock);
  const auto it = store_->index.find(name);
  if (it == store_->index.end()) return false;
  store_->parameters.erase(it->second);
  store_->index.erase(it);
  store_->callbacks.erase(name);
  return true;
}

std::vector<std::string> ParameterServer::list_parameters(std::string_view prefix) const {
  std::scoped_lock lock(store_->lock);
  std::vector<std::string> names;
  for (const auto& [name, record] : store_->parameters) {
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

void ParameterServer::add_parameter_callback(const std::string& name, ParameterCallbackHandle callback) {
  std::scoped_lock lock(store_->lock);
  store_->callbacks[name].push_back(std::move(callback));
}

void ParameterServer::remove_parameter_callback(const std::string& name,
                                                const ParameterCallbackHandle& callback) {
  std::scoped_lock lock(store_->lock);
  const auto found = store_->callbacks.find(name);
  if (found == store_->callbacks.end()) return;
  auto& list = found->second;
  const auto it = std::find(list.begin(), list.end(), callback);
  if (it == list.end()) return;
  list.erase(it);
  if (list.empty()) store_->callbacks.erase(found);
}

void ParameterServer::load_from_file(const fs::path& file_path) {
  std::error_code ec;
  if (!fs::exists(file_path, ec)) {
    // A search permission missing on the way is no "not found".
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
      throw utils::OSError(ec.value(), file_path);
    }
    throw FileNotFoundError("参数文件不存在: " + file_path.string());
  }
  // Opening comes before the extension test: a directory or an unreadable
  // file reports the file system's failure first.
  const std::string text = utils::readFileBytes(file_path, utils::kMaxDataFileBytes);
  const std::string extension = extensionOf(file_path);
  if (lowerAscii(extension) != ".json") {
    throw std::invalid_argument("不支持的参数文件格式: " + extension);
  }
  const Value data = utils::pyjson::loads(text);
  std::scoped_lock lock(store_->lock);
  if (!data.isDict()) {
    throw std::invalid_argument("A parameter file holds a JSON object, not " + data.typeName());
  }
  for (const auto& [key, value] : data.asDict()) set_parameter(key.asStr(), value, false);
}

void ParameterServer::save_to_file(const fs::path& file_path) const {
  Value snapshot = Value::dict();
  {
    std::scoped_lock lock(store_->lock);
    for (const auto& [name, record] : store_->parameters) snapshot.asDict().set(Value(name), record.get());
  }
  // The whole text first: a value without a JSON form fails before the file
  // is touched, and the new file replaces the old one whole.
  const std::string text = utils::pyjson::dumpsIndented(snapshot);
  utils::writeFileAtomic(file_path, text);
}

// ------------------------------------------------------------ node views

NodeParameters::NodeParameters(std::string node_name)
    : node_name(std::move(node_name)), node_prefix(this->node_name + ".") {}

std::string NodeParameters::_get_full_name(const std::string& name) const {
  if (name.starts_with('/')) return name.substr(1);
  return node_prefix + name;
}

Value NodeParameters::declare_parameter(const std::string& name, Value default_value) {
  const std::string full = _get_full_name(name);
  if (!parameter_server.has_parameter(full)) parameter_server.set_parameter(full, std::move(default_value));
  return parameter_server.get_parameter(full);
}

Value NodeParameters::get_parameter(const std::string& name, Value default_value) const {
  return parameter_server.get_parameter(_get_full_name(name), std::move(default_value));
}

bool NodeParameters::set_parameter(const std::string& name, Value value) {
  return parameter_server.set_parameter(_get_full_name(name), std::move(value));
}

bool NodeParameters::has_parameter(const std::string& name) const {
  return parameter_server.has_parameter(_get_full_name(name));
}

std::vector<std::string> NodeParameters::list_parameters() const {
  std::vector<std::string> names = parameter_server.list_parameters(node_prefix);
  for (auto& name : names) name.erase(0, node_prefix.size());
  return names;
}

void NodeParameters::add_parameter_callback(const std::string& name, ParameterCallbackHandle callback) {
  parameter_server.add_parameter_callback(_get_full_name(name), std::move(callback));
}

Value get_global_parameter(const std::string& name, Value default_value) {
  return ParameterServer().get_parameter(name, std::move(default_value));
}

bool set_global_parameter(const std::string& name, Value value) {
  return ParameterServer().set_parameter(name, std::move(value));
}

void load_parameters_from_file(const fs::path& file_path) { ParameterServer().load_from_file(file_path); }

}  // namespace tavixsdk::relayon
