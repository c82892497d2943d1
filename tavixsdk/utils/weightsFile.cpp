/*
 * Reads and writes state dicts as zip archives, with libzip handling the container and the pickle
 * module the objects. Reading opens an Archive, whose constructor settles the top folder and
 * refuses other formats, then unpickles data.pkl while a callback fetches storages from the same
 * archive. Writing turns tensors into records that refer to numbered storages, pickles them, and
 * builds the zip in memory. Archive reports its failures through fail as WeightsFileError; the
 * writer's own checks throw standard exceptions.
 */
#include "tavixsdk/utils/weightsFile.h"

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <tuple>

#include "tavixsdk/utils/detail/zip_handles.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/pickle.h"
#include "tavixsdk/utils/pyrepr.h"

namespace tavixsdk::utils::weights {

namespace {

[[noreturn]] void fail(const std::string& message) { throw WeightsFileError(message); }

// Deflate cannot expand data by more than about 1032:1; an entry that claims
// more is hostile and is refused before its size is allocated.
constexpr std::uint64_t kMaxDeflateRatio = 1032;

using detail::ZipError;
using detail::ZipFilePtr;
using detail::ZipPtr;
using detail::ZipSourcePtr;

// The magic number the legacy (pre-zip) format pickles first:
// PROTO 2, LONG1 of 10 bytes.
bool looksLegacy(std::string_view file) { return file.substr(0, 4) == std::string_view("\x80\x02\x8a\x0a", 4); }

// Once constructed, prefix_ is set and data.pkl is known to exist, and the other methods build on
// that. The file's bytes are not copied, so the caller must keep them alive as long as the
// archive.
class Archive {
 public:
  explicit Archive(std::string_view file) {
    ZipError err;
    ZipSourcePtr src(zip_source_buffer_create(file.data(), file.size(), 0, err.get()));
    if (!src) fail("cannot read the weights file: " + err.text());
    // ZIP_CHECKCONS asks libzip for extra consistency checks. A failed open does not take the
    // source, so src still frees it on the throwing paths.
    zip_t* z = zip_open_from_source(src.get(), ZIP_RDONLY | ZIP_CHECKCONS, err.get());
    if (!z) {
      if (zip_error_code_zip(err.get()) == ZIP_ER_NOZIP) {
        if (looksLegacy(file)) {
          fail("the legacy (pre-zip) weights format is not supported; save the file again with "
               "the tensor library's default zip format");
        }
        fail("not a weights file: not a zip archive");
      }
      fail("not a weights file: " + err.text());
    }
    src.release();  // the archive owns its source from here on
    zip_.reset(z);

    const zip_int64_t n = zip_get_num_entries(z, 0);
    if (n <= 0) fail("not a weights file: the archive is empty");
    const char* first = zip_get_name(z, 0, ZIP_FL_ENC_RAW);
    if (!first) fail("not a weights file: " + std::string(zip_strerror(z)));
    std::string_view name(first);
    // The first entry alone decides the top folder: "model/data.pkl" gives the prefix "model/",
    // under which later lookups are made. A name without a slash, or one that begins with a slash,
    // has no folder to take.
    const auto slash = name.find('/');
    if (slash == std::string_view::npos || slash == 0) {
      fail("not a weights file: the archive has no top folder");
    }
    prefix_ = std::string(name.substr(0, slash + 1));

    // Tested before the records below, so that a TorchScript archive gets its own message rather
    // than one about a missing record.
    if (locate("constants.pkl") || hasFolder("code/")) {
      fail("this is a TorchScript archive (torch.jit.save), not a weights file");
    }
    // This record is optional: an archive without it is read as little-endian.
    if (auto order = locate("byteorder")) {
      const std::string text = read(*order, std::nullopt, 16);
      if (text == "big") fail("the weights file is big-endian; only little-endian files are read");
      if (text != "little") fail("the weights file names an unknown byte order " + strRepr(text));
    }
    auto version = locate("version");
    if (!version) version = locate(".data/version");
    if (!version) fail("not a weights file: it has no version record");
    const std::string v = read(*version, std::nullopt, 64);
    // The version must be digits followed by nothing but whitespace: "3\n" passes, "3a" and an
    // empty record do not. The number itself is not compared with anything.
    std::size_t digits = 0;
    while (digits < v.size() && v[digits] >= '0' && v[digits] <= '9') ++digits;
    if (digits == 0 || v.find_first_not_of(" \t\r\n", digits) != std::string::npos) {
      fail("not a weights file: its version record reads " + strRepr(v));
    }
    if (!locate("data.pkl")) fail("not a weights file: it has no data.pkl");
  }

  std::optional<zip_uint64_t> locate(const std::string& relative) const {
    const zip_int64_t i = zip_name_locate(zip_.get(), (prefix_ + relative).c_str(), ZIP_FL_ENC_RAW);
    if (i < 0) return std::nullopt;
    return static_cast<zip_uint64_t>(i);
  }

  // The entry's stored size after the checks a hostile archive must not get
  // past: a method we inflate, a size the compressed data can hold.
  zip_uint64_t checkedSize(zip_uint64_t index) const {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip_.get(), index, 0, &st) != 0) fail(zip_strerror(zip_.get()));
    const zip_uint64_t need = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD;
    if ((st.valid & need) != need) fail("weights file entry without sizes");
    if (st.comp_method == ZIP_CM_STORE) {
      if (st.comp_size != st.size) fail(std::string("weights file entry ") + st.name + " is inconsistent");
    } else if (st.comp_method == ZIP_CM_DEFLATE) {
      // Dividing the claim avoids the overflow that multiplying comp_size could cause. A claim of
      // 2,000,000 bytes from 1,000 gives 1937 > 1000 and is refused; from 2,000 it passes.
      if (st.size / kMaxDeflateRatio > st.comp_size) {
        fail(std::string("weights file entry ") + st.name + " claims " + std::to_string(st.size) +
             " bytes from " + std::to_string(st.comp_size) + ", more than deflate can give");
      }
    } else {
      fail(std::string("weights file entry ") + st.name + " uses an unsupported compression");
    }
    return st.size;
  }

  // Reads the whole entry into `dest` (`size` bytes, already checked) and
  // makes sure it holds no more than that.
  void readInto(zip_uint64_t index, void* dest, zip_uint64_t size) const {
    ZipFilePtr f(zip_fopen_index(zip_.get(), index, 0));
    if (!f) fail("cannot read weights file entry: " + std::string(zip_strerror(zip_.get())));
    zip_uint64_t got = 0;
    auto* out = static_cast<char*>(dest);
    // zip_fread may return less than asked, so the loop goes on until the buffer is full or the
    // data ends; an early end is caught by the size test after it.
    while (got < size) {
      const zip_int64_t n = zip_fread(f.get(), out + got, size - got);
      if (n < 0) fail("cannot read weights file entry: " + std::string(zip_file_strerror(f.get())));
      if (n == 0) break;
      got += static_cast<zip_uint64_t>(n);
    }
    if (got != size) fail("weights file entry is shorter than it claims");
    // Reading on to the end makes libzip check the entry's checksum.
    char extra;
    const zip_int64_t more = zip_fread(f.get(), &extra, 1);
    if (more > 0) fail("weights file entry holds more data than it claims");
    if (more < 0) damaged(zip_file_get_error(f.get()));
    // release() comes first because zip_fclose frees the handle, which the smart pointer must not
    // close again. The result is a bare libzip code, wrapped in a ZipError so that damaged can
    // describe it.
    if (const int rc = zip_fclose(f.release()); rc != 0) {
      ZipError err;
      zip_error_set(err.get(), rc, 0);
      damaged(err.get());
    }
  }

  [[noreturn]] static void damaged(zip_error_t* e) {
    if (zip_error_code_zip(e) == ZIP_ER_CRC) fail("weights file entry is damaged (checksum mismatch)");
    fail(std::string("weights file entry is damaged: ") + zip_error_strerror(e));
  }

  // Passing nullopt skips the exact size test; the upper limit applies either way. Both tests come
  // before the string is allocated, so an oversized claim costs no memory.
  std::string read(zip_uint64_t index, std::optional<zip_uint64_t> expected,
                   zip_uint64_t max) const {
    const zip_uint64_t size = checkedSize(index);
    if (expected && size != *expected) fail("weights file entry has the wrong size");
    if (size > max) fail("weights file record is too large");
    std::string out(static_cast<std::size_t>(size), '\0');
    readInto(index, out.data(), size);
    return out;
  }

  std::string readPickle() const {
    auto index = *locate("data.pkl");
    return read(index, std::nullopt, kMaxDataFileBytes);
  }

  NDArray readStorage(const pickle::StorageRef& ref) const {
    auto index = locate("data/" + ref.key);
    if (!index) fail("weights file has no entry for storage " + strRepr(ref.key));
    const std::size_t bytes = static_cast<std::size_t>(ref.numel) * dtypeItemSize(ref.dtype);
    const zip_uint64_t size = checkedSize(*index);
    if (size != bytes) {
      fail("storage " + strRepr(ref.key) + " of " + std::to_string(ref.numel) + " " +
           dtypeName(ref.dtype) + " elements needs " + std::to_string(bytes) +
           " bytes; its entry holds " + std::to_string(size));
    }
    // storage_bytes_ never passes the limit, so the subtraction cannot wrap, whereas adding
    // `bytes` to the total might. With a limit of 10 and 7 already read, a storage of 3 bytes
    // passes and one of 4 is refused.
    if (bytes > kMaxWeightsBytes - storage_bytes_) {
      fail("storage " + strRepr(ref.key) + " of " + std::to_string(ref.numel) + " " +
           dtypeName(ref.dtype) + " elements would bring the weights file's storages past the " +
           std::to_string(kMaxWeightsBytes) + " bytes a weights file may hold");
    }
    // Uninitialised: every byte is read from the entry right away.
    std::shared_ptr<std::uint8_t[]> data(new std::uint8_t[bytes]);
    readInto(*index, data.get(), size);
    storage_bytes_ += bytes;
    // The aliasing shared_ptr gives NDArray a void pointer that shares ownership of the buffer, so
    // the memory is freed when the last owner is gone.
    return NDArray(ref.dtype, {ref.numel}, std::shared_ptr<void>(data, data.get()), data.get());
  }

 private:
  // Compares the start of each name, since a zip may hold "model/code/a.py" without an entry for
  // "model/code/" itself.
  bool hasFolder(std::string_view folder) const {
    const zip_int64_t n = zip_get_num_entries(zip_.get(), 0);
    const std::string want = prefix_ + std::string(folder);
    for (zip_int64_t i = 0; i < n; ++i) {
      const char* name = zip_get_name(zip_.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
      if (name && std::string_view(name).substr(0, want.size()) == want) return true;
    }
    return false;
  }

  ZipPtr zip_;
  std::string prefix_;  // "<top folder>/"
  mutable std::size_t storage_bytes_ = 0;  // of the storages read so far
};

std::vector<std::int64_t> intTuple(const Value& v) {
  std::vector<std::int64_t> out;
  for (const auto& item : v.items()) out.push_back(item.asInt());
  return out;
}

// Whether the view stays inside a storage of `numel` elements.
bool fits(const Tensor& t) {
  const std::int64_t numel = static_cast<std::int64_t>(t.storage.size());
  if (t.offset < 0 || t.size.size() != t.stride.size()) return false;
  // `last` becomes the highest element index the view reaches: the offset plus (size - 1) * stride
  // of each dimension. Offset 2, size {3, 4} and stride {4, 1} give 2 + 8 + 3 = 13, so the storage
  // needs at least 14 elements.
  std::int64_t last = t.offset;
  bool empty = false;
  for (std::size_t i = 0; i < t.size.size(); ++i) {
    if (t.size[i] < 0 || t.stride[i] < 0) return false;
    if (t.size[i] == 0) empty = true;
    std::int64_t step;
    if (__builtin_mul_overflow(t.size[i] == 0 ? 0 : t.size[i] - 1, t.stride[i], &step) ||
        __builtin_add_overflow(last, step, &last)) {
      return false;
    }
  }
  // An empty view touches no element, so its offset may stand at the very end of the storage.
  return empty ? t.offset <= numel : last < numel;
}

}  // namespace

Tensor Tensor::contiguous(DType dtype, std::vector<std::int64_t> size, const void* data) {
  std::int64_t n = 1;
  for (std::int64_t d : size) n *= d;
  Tensor t;
  t.storage = NDArray(dtype, {n});
  if (t.storage.nbytes() > 0) std::memcpy(t.storage.data(), data, t.storage.nbytes());
  t.stride.assign(size.size(), 1);
  // Fills the strides from the last dimension backwards: size {2, 3, 4} gives {12, 4, 1}. An empty
  // size list is a scalar, with n left at 1 and no strides. The loop reads `size`, so the move
  // must come after it.
  for (std::size_t i = size.size(); i-- > 1;) t.stride[i - 1] = t.stride[i] * size[i];
  t.size = std::move(size);
  return t;
}

StateDict readStateDict(std::string_view file) {
  Archive archive(file);
  const std::string data = archive.readPickle();
  // The callback borrows `archive`, which lives until this function returns; the storages own
  // their memory and outlive both it and `file`.
  pickle::WeightsLoad loaded = pickle::loadWeights(
      data, [&archive](const pickle::StorageRef& ref) { return archive.readStorage(ref); });
  if (!loaded.value.isDict()) {
    fail("the weights file holds a " + loaded.value.typeName() + ", not a state dict");
  }
  StateDict out;
  out.metadata = std::move(loaded.metadata);
  for (const auto& [key, value] : loaded.value.asDict()) {
    if (!key.isStr()) fail("state dict key " + pyRepr(key) + " is not text");
    if (!value.isRecord() || value.asRecord().cls != pickle::tensorClass()) {
      fail("state dict entry " + strRepr(key.asStr()) + " is a " + value.typeName() +
           ", not a tensor");
    }
    const ValueDict& s = value.asRecord().state;
    Tensor t;
    t.storage = s.at("storage").asArray();
    t.offset = s.at("offset").asInt();
    t.size = intTuple(s.at("size"));
    t.stride = intTuple(s.at("stride"));
    t.requires_grad = s.at("requires_grad").asBool();
    t.parameter = s.at("parameter").asBool();
    out.entries.emplace_back(key.asStr(), std::move(t));
  }
  return out;
}

StateDict loadStateDict(const std::filesystem::path& path) {
  // Outside the try, so its errors pass through unchanged. The two exceptions caught below are
  // thrown anew as the same type, with the path put in front.
  const std::string bytes = readFileBytes(path, kMaxDataFileBytes);
  try {
    return readStateDict(bytes);
  } catch (const WeightsFileError& e) {
    throw WeightsFileError(path.string() + ": " + e.what());
  } catch (const pickle::UnpicklingError& e) {
    throw pickle::UnpicklingError(path.string() + ": " + e.what());
  }
}

std::string writeStateDict(const StateDict& dict, std::string_view archive_name) {
  // One key per distinct storage, in order of first use.
  using StorageId = std::tuple<const void*, DType, std::size_t>;
  std::map<StorageId, std::string> keys;
  // Points into `dict`, whose entries stay in place throughout the call. A storage's position here
  // equals its key, which the loop that adds the data entries relies on.
  std::vector<const NDArray*> storages;
  ValueDict state;
  for (const auto& [name, t] : dict.entries) {
    if (!fits(t)) {
      throw std::invalid_argument("tensor " + strRepr(name) + " does not fit its storage");
    }
    // Tensors share an entry only if address, dtype and element count all agree: two views of one
    // storage write its data once, while the same memory under another dtype gets a second entry.
    const StorageId id{t.storage.data(), t.dtype(), t.storage.size()};
    // The size is taken before the insertion, so new storages get "0", "1", "2"; for a known one
    // emplace inserts nothing and returns the existing key.
    auto [it, added] = keys.emplace(id, std::to_string(keys.size()));
    if (added) storages.push_back(&t.storage);
    ValueDict r;
    r.set("storage", t.storage);
    r.set("storage_key", it->second);
    r.set("storage_type", pickle::storageTypeName(t.dtype()));
    r.set("location", "cpu");
    r.set("offset", t.offset);
    r.set("size", Value::tuple(std::vector<Value>(t.size.begin(), t.size.end())));
    r.set("stride", Value::tuple(std::vector<Value>(t.stride.begin(), t.stride.end())));
    r.set("requires_grad", t.requires_grad);
    r.set("parameter", t.parameter);
    state.set(name, Value::record(pickle::tensorClass(), std::move(r)));
  }
  const std::string pkl = pickle::dumpsWeights(Value::dict(std::move(state)), dict.metadata);
  static const std::string version = "3\n";

  ZipError err;
  ZipSourcePtr out(zip_source_buffer_create(nullptr, 0, 0, err.get()));
  if (!out) throw std::runtime_error("cannot create a zip buffer: " + err.text());
  zip_source_keep(out.get());  // still ours after the archive is closed
  ZipPtr zip(zip_open_from_source(out.get(), ZIP_TRUNCATE, err.get()));
  if (!zip) {
    zip_source_free(out.get());  // drops the reference the archive would have taken
    throw std::runtime_error("cannot create a zip archive: " + err.text());
  }
  const std::string top(archive_name);
  auto add = [&](const std::string& name, const void* data, std::size_t size) {
    // The buffers outlive zip_close below, so the archive copies nothing.
    zip_source_t* s = zip_source_buffer(zip.get(), data, size, 0);
    if (!s) throw std::runtime_error(zip_strerror(zip.get()));
    // A successful add passes the source to the archive; after a failed one it must be freed here.
    const zip_int64_t i = zip_file_add(zip.get(), (top + "/" + name).c_str(), s, ZIP_FL_ENC_UTF_8);
    if (i < 0) {
      zip_source_free(s);
      throw std::runtime_error(zip_strerror(zip.get()));
    }
    const auto index = static_cast<zip_uint64_t>(i);
    // Stored like the tensor library's writer; a fixed time keeps equal
    // weights byte-identical files.
    if (zip_set_file_compression(zip.get(), index, ZIP_CM_STORE, 0) != 0 ||
        zip_file_set_mtime(zip.get(), index, 315576000, 0) != 0) {
      throw std::runtime_error(zip_strerror(zip.get()));
    }
  };
  add("data.pkl", pkl.data(), pkl.size());
  for (std::size_t k = 0; k < storages.size(); ++k) {
    add("data/" + std::to_string(k), storages[k]->data(), storages[k]->nbytes());
  }
  add("version", version.data(), version.size());
  // The entries are written out here, so pkl, version and the storages must still be alive.
  // Success frees the handle, hence the release below; on failure it stays valid for zip_strerror.
  if (zip_close(zip.get()) != 0) throw std::runtime_error(zip_strerror(zip.get()));
  zip.release();  // closed

  std::string bytes;
  zip_stat_t st;
  if (zip_source_stat(out.get(), &st) != 0 || !(st.valid & ZIP_STAT_SIZE) ||
      zip_source_open(out.get()) != 0) {
    throw std::runtime_error("cannot read the zip buffer back");
  }
  bytes.resize(static_cast<std::size_t>(st.size));
  // One read is asked for the whole archive, so a short count is as much an error as a negative
  // one.
  const zip_int64_t n = zip_source_read(out.get(), bytes.data(), st.size);
  zip_source_close(out.get());
  if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) {
    throw std::runtime_error("cannot read the zip buffer back");
  }
  return bytes;
}

void saveStateDict(const std::filesystem::path& path, const StateDict& dict) {
  // The bytes are complete before the file is touched, so a tensor that does not fit its storage
  // leaves an existing file as it was. The path "runs/model.pth" gives the top folder "model".
  writeFileAtomic(path, writeStateDict(dict, path.stem().string()));
}

}  // namespace tavixsdk::utils::weights
