#pragma once

// The model store: an insertion-ordered map from text keys to values (the
// kit's networks as byte strings, and any other plain data), kept in one
// encrypted file:
//
//   envelope( pickle protocol 4 of the map [, zlib-compressed] )
//
// The envelope is the kit's (encrypt.h); the file says nothing about itself,
// so whoever opens a store must know its password and whether it was
// compressed. Every store is sealed with the kit setting "store_password";
// a password given to the constructor or to load() serves for opening only.
//
// Not thread-safe: a store is used by one thread at a time (the thread that
// builds an engine). The loaders into the inference runtimes live with the
// engines (tavixInfer/inference.h), so the core never needs a runtime.

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/value.h"

namespace tavixsdk::utils {

class TAVIX_EXPORT EncryptDB {
 public:
  /// An empty store; with a non-empty `input_path`, loaded from that file
  /// with `password` (see load()). A failed load is the constructor's
  /// failure.
  explicit EncryptDB(bool compress = false,
                     const std::optional<std::string>& input_path = std::nullopt,
                     const std::optional<std::string>& password = std::nullopt);

  /// Whether save() compresses the serialised map and load() expects it so.
  bool compressed() const { return compress_; }
  /// The entries in store order.
  const ValueDict& data() const { return data_; }

  /// The keys in store order (a copy taken at the call).
  std::vector<std::string> keys() const;
  /// The store file the map was last loaded from, as given; empty for a
  /// store never loaded. Messages about its entries name it.
  const std::string& path() const { return path_; }

  /// Writes the whole map to `output_path`, sealed with the store password,
  /// then prints "数据已加密并保存到: <output_path>". Serialising, compressing
  /// and sealing finish before the file is touched; the file is replaced
  /// whole or left as it was.
  /// \throws pickle::PicklingError for a value with no pickle form; OSError
  /// when the file cannot be written; std::out_of_range when the kit has no
  /// "store_password" setting.
  void save(const std::string& output_path) const;

  /// Replaces the map with the one in the store file at `input_path`.
  /// Nothing changes unless the whole file opened and read as a map of text
  /// keys to plain values.
  /// \throws std::invalid_argument "password must be str, not NoneType"
  /// before any file is opened; OSError when the file cannot be read;
  /// std::invalid_argument for a file shorter than 44 bytes;
  /// AuthenticationError; std::runtime_error "Error <n> while decompressing
  /// data: <reason>" (zlib's words) for a compression mismatch one way;
  /// pickle::UnpicklingError for one the other way, for a damaged stream and
  /// for anything but plain data; std::invalid_argument "model store payload
  /// must be a dict with str keys, not <type>" for another payload.
  void load(const std::string& input_path, const std::optional<std::string>& password);
  /// load() of a store file's bytes, read already from `input_path` (which
  /// path() and messages name): the same checks after the file's reading.
  void load_envelope(std::string_view envelope, const std::string& input_path,
                     std::string_view password);

  /// Stores `data` under `key` (a present key keeps its place).
  void add_data(const std::string& key, Value data);
  /// Stores the bytes of the file under `key`.
  /// \throws OSError when the file cannot be read; the store is unchanged.
  void add_file(const std::string& key, const std::filesystem::path& file_path);
  /// Writes the byte string under `key` to `output_path` (no directory is
  /// created), then prints "数据已保存到: <output_path>".
  /// \throws std::out_of_range "<key> not found in data" and
  /// std::invalid_argument "a bytes-like object is required, not '<type>'"
  /// for a value that is not a byte string, both before the output is
  /// touched; OSError when it cannot be written.
  void save_file(const std::string& key, const std::string& output_path) const;
  /// The value under `key`, as stored.
  /// \throws std::out_of_range "<key> not found in data".
  const Value& read_data(const std::string& key) const;
  const Value& operator[](const std::string& key) const { return read_data(key); }
  /// Removes the entry and returns its value. A missing key prints
  /// "<key> not found in data" and then throws std::out_of_range whose text
  /// is the key alone.
  Value pop(const std::string& key);

  /// "EncryptDB(compress=False, 2 items)" and one line per entry:
  /// "  - <key> : <size> KB" for byte strings (bytes / 1000, rounded half to
  /// even), "  - <key> : <str(value)>" otherwise.
  std::string repr() const;

 private:
  bool compress_;
  ValueDict data_;
  std::string path_;
};

TAVIX_EXPORT std::ostream& operator<<(std::ostream& out, const EncryptDB& store);

}  // namespace tavixsdk::utils
