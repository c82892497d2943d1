/*
 * Keeps an ordered map of text keys to values and moves it to and from one encrypted file. Saving
 * pickles the map, compresses it if the store was built that way, seals it and writes it; loading
 * undoes these steps in reverse and swaps the new map in only after checking it. The compression
 * flag is fixed at construction and must match the file being loaded, since nothing in the file
 * records it.
 */
#include "tavixsdk/utils/encryptDB.h"

#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <stdexcept>

#include "tavixsdk/settings.h"
#include "tavixsdk/utils/console.h"
#include "tavixsdk/utils/encrypt.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/pickle.h"
#include "tavixsdk/utils/pyrepr.h"

namespace tavixsdk::utils {

namespace {

// Shared by the three lookups that can miss. pop() only prints this text and throws the bare key.
std::string notFoundInData(const std::string& key) { return key + " not found in data"; }

// Prefers zlib's own message and uses the fallback when the stream has none. Data with a bad
// header gives "Error -3 while decompressing data: incorrect header check".
[[noreturn]] void zlibError(int code, const z_stream& stream, const char* fallback) {
  throw std::runtime_error("Error " + std::to_string(code) + " while decompressing data: " +
                           (stream.msg ? stream.msg : fallback));
}

// zlib.compress(data) at the default level: header, deflate data, Adler-32.
std::string zlibCompress(const std::string& data) {
  // compressBound() gives the worst case, so the output always fits. compress2() then overwrites
  // size with the real length, and the resize cuts off the unused end.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  const int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                           reinterpret_cast<const Bytef*>(data.data()),
                           static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION);
  if (rc != Z_OK) throw std::runtime_error("Error " + std::to_string(rc) + " while compressing data");
  out.resize(size);
  return out;
}

// zlib.decompress(data): the whole stream must be there, and nothing after it.
std::string zlibDecompress(const std::string& data) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) throw std::runtime_error("cannot start zlib");
  // Releases zlib's state on the throwing paths too. It is declared only after inflateInit()
  // succeeded, and after stream, so it runs while stream still exists.
  struct End {
    z_stream* s;
    ~End() { inflateEnd(s); }
  } end{&stream};
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[1 << 16];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    rc = inflate(&stream, Z_NO_FLUSH);
    // Z_NEED_DICT is a positive status, not an error code, so it is reported as Z_DATA_ERROR.
    if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR) {
      zlibError(rc == Z_NEED_DICT ? Z_DATA_ERROR : rc, stream, "invalid data");
    }
    // Takes only what this round produced: with 65000 of the 65536 bytes still free, 536 are
    // appended.
    out.append(chunk, sizeof chunk - stream.avail_out);
    // Input used up with room left in the chunk means the stream was cut short. A full chunk is
    // different: zlib may hold more output, so the loop goes on. Empty input ends here with
    // Z_BUF_ERROR.
    if (rc == Z_BUF_ERROR || (rc == Z_OK && stream.avail_in == 0 && stream.avail_out != 0)) {
      zlibError(Z_BUF_ERROR, stream, "incomplete or truncated stream");
    }
  }
  return out;
}

// "{:.0f}" of bytes / 1000: round half to even.
std::string kilobytes(std::size_t bytes) {
  // 2500 bytes are 2.5 and give "2 KB", 3500 give "4 KB", and 499 give "0 KB". This relies on the
  // default floating-point rounding mode.
  const double kb = static_cast<double>(bytes) / 1000.0;
  return std::to_string(static_cast<long long>(std::nearbyint(kb))) + " KB";
}

}  // namespace

// compress_ is set before load() runs, which depends on it. Without a path, or with an empty one,
// the password is ignored.
EncryptDB::EncryptDB(bool compress, const std::optional<std::string>& input_path,
                     const std::optional<std::string>& password)
    : compress_(compress) {
  if (input_path && !input_path->empty()) load(*input_path, password);
}

std::vector<std::string> EncryptDB::keys() const {
  std::vector<std::string> out;
  out.reserve(data_.size());
  // asStr() relies on every key being text, which add_data(), add_file() and load_envelope()
  // ensure.
  for (const auto& [key, value] : data_) out.push_back(key.asStr());
  return out;
}

void EncryptDB::save(const std::string& output_path) const {
  std::string payload = pickle::dumps(Value::dict(data_));
  // Compression has to come before sealing, because ciphertext has no redundancy left to compress.
  if (compress_) payload = zlibCompress(payload);
  const std::string sealed = sealEnvelope(payload, kitSetting("store_password"));
  writeFileAtomic(output_path, sealed);
  printLine("数据已加密并保存到: " + output_path);
}

void EncryptDB::load(const std::string& input_path, const std::optional<std::string>& password) {
  if (!password) throw std::invalid_argument("password must be str, not NoneType");
  load_envelope(readFileBytes(input_path, kMaxDataFileBytes), input_path, *password);
}

// Works on local values throughout, so a wrong password, a damaged stream or a refused payload
// leaves the current map and path as they were.
void EncryptDB::load_envelope(std::string_view envelope, const std::string& input_path,
                              std::string_view password) {
  std::string payload = openEnvelope(envelope, password);
  if (compress_) payload = zlibDecompress(payload);
  pickle::LoadLimits limits;
  limits.plain_data_only = true;
  Value map = pickle::loads(payload, limits);
  if (!map.isDict()) {
    throw std::invalid_argument("model store payload must be a dict with str keys, not " +
                                map.typeName());
  }
  // One non-text key rejects the whole map; keys() and repr() would otherwise fail on it later.
  for (const auto& [key, value] : map.asDict()) {
    if (!key.isStr()) {
      throw std::invalid_argument("model store payload must be a dict with str keys, not " +
                                  key.typeName() + " keys");
    }
  }
  data_ = std::move(map.asDict());
  path_ = input_path;
}

void EncryptDB::add_data(const std::string& key, Value data) { data_.set(Value(key), std::move(data)); }

void EncryptDB::add_file(const std::string& key, const std::filesystem::path& file_path) {
  // Read in full before the map is touched, so a failed read leaves an earlier value under this
  // key in place.
  Value bytes = Value::bytes(readFileBytes(file_path, kMaxDataFileBytes));
  data_.set(Value(key), std::move(bytes));
}

void EncryptDB::save_file(const std::string& key, const std::string& output_path) const {
  const Value* value = data_.find(Value(key));
  if (!value) throw std::out_of_range(notFoundInData(key));
  // Checked before the output is opened, so a failure leaves no empty file.
  if (!value->isBytes()) {
    throw std::invalid_argument("a bytes-like object is required, not '" + value->typeName() + "'");
  }
  writeFileAtomic(output_path, value->asBytes());
  printLine("数据已保存到: " + output_path);
}

// The reference points into the store's own map, so copy the value if it is needed after a pop()
// or another load.
const Value& EncryptDB::read_data(const std::string& key) const {
  const Value* value = data_.find(Value(key));
  if (!value) throw std::out_of_range(notFoundInData(key));
  return *value;
}

Value EncryptDB::pop(const std::string& key) {
  // Tested first so that a miss prints its message and leaves the map unchanged before throwing.
  if (!data_.contains(Value(key))) {
    printLine(notFoundInData(key));
    throw std::out_of_range(key);
  }
  return data_.pop(Value(key));
}

std::string EncryptDB::repr() const {
  std::string out = std::string("EncryptDB(compress=") + (compress_ ? "True" : "False") + ", " +
                    std::to_string(data_.size()) + " items)";
  for (const auto& [key, value] : data_) {
    out += "\n  - " + key.asStr() + " : ";
    // Byte strings show only their size, so a network of 1500000 bytes appears as "1500 KB" and
    // not as its contents.
    out += value.isBytes() ? kilobytes(value.asBytes().size()) : pyStr(value);
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, const EncryptDB& store) { return out << store.repr(); }

}  // namespace tavixsdk::utils
