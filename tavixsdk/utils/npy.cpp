#include "tavixsdk/utils/npy.h"

#include <libdeflate.h>

#include <cctype>
#include <cstring>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_set>

#include "tavixsdk/utils/detail/array_layout.h"
#include "tavixsdk/utils/detail/zip_handles.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/pyrepr.h"

namespace tavixsdk::utils::npy {

namespace {

constexpr std::string_view kMagic = "\x93NUMPY";
constexpr std::size_t kMagicLen = 6;
// numpy refuses longer headers unless told they are trusted; ours never are.
constexpr std::size_t kMaxHeaderLen = 10000;
constexpr std::size_t kArrayAlign = 64;
constexpr std::size_t kGrowthAxisMaxDigits = 21;
constexpr int kMaxDims = 32;

[[noreturn]] void fail(const std::string& what) { throw std::invalid_argument(what); }

[[noreturn]] void badHeader(const std::string& why) { fail("NPY header is not valid: " + why); }

// ---- the header: a Python dict literal of exactly three keys -------------

struct Header {
  DType dtype = DType::Float64;
  bool swapped = false;
  bool fortran = false;
  std::vector<std::int64_t> shape;
};

class HeaderParser {
 public:
  explicit HeaderParser(std::string_view text) : s_(text) {}

  Header parse() {
    Header h;
    bool have_descr = false, have_order = false, have_shape = false;
    skip();
    expect('{');
    skip();
    while (!peek('}')) {
      const std::string key = text();
      skip();
      expect(':');
      skip();
      if (key == "descr") {
        if (have_descr) badHeader("repeated key 'descr'");
        have_descr = true;
        if (peek('[')) fail("Structured NPY arrays are not supported");
        descr(text(), h);
      } else if (key == "fortran_order") {
        if (have_order) badHeader("repeated key 'fortran_order'");
        have_order = true;
        h.fortran = boolean();
      } else if (key == "shape") {
        if (have_shape) badHeader("repeated key 'shape'");
        have_shape = true;
        h.shape = tuple();
      } else {
        badHeader("unexpected key '" + key + "'");
      }
      skip();
      if (peek(',')) {
        ++pos_;
        skip();
      } else if (!peek('}')) {
        badHeader("expected ',' or '}' at offset " + std::to_string(pos_));
      }
    }
    ++pos_;
    skip();
    if (pos_ != s_.size()) badHeader("text after the dictionary");
    if (!have_descr || !have_order || !have_shape) {
      badHeader("the keys must be 'descr', 'fortran_order' and 'shape'");
    }
    return h;
  }

 private:
  bool peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  void expect(char c) {
    if (!peek(c)) badHeader(std::string("expected '") + c + "' at offset " + std::to_string(pos_));
    ++pos_;
  }
  void skip() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' ||
                                s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  std::string text() {
    if (!peek('\'') && !peek('"')) badHeader("expected a string at offset " + std::to_string(pos_));
    const char quote = s_[pos_++];
    const std::size_t end = s_.find(quote, pos_);
    if (end == std::string_view::npos) badHeader("unterminated string");
    std::string out(s_.substr(pos_, end - pos_));
    if (out.find('\\') != std::string::npos) badHeader("escapes in strings are not supported");
    pos_ = end + 1;
    return out;
  }
  bool boolean() {
    if (s_.substr(pos_, 4) == "True") {
      pos_ += 4;
      return true;
    }
    if (s_.substr(pos_, 5) == "False") {
      pos_ += 5;
      return false;
    }
    badHeader("fortran_order must be True or False");
  }
  std::vector<std::int64_t> tuple() {
    expect('(');
    std::vector<std::int64_t> out;
    bool trailing_comma = false;
    skip();
    while (!peek(')')) {
      if (pos_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[pos_]))) {
        badHeader("shape must be a tuple of non-negative integers");
      }
      std::int64_t v = 0;
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) {
        const int digit = s_[pos_++] - '0';
        if (v > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
          badHeader("a shape entry does not fit in 64 bits");
        }
        v = v * 10 + digit;
      }
      if (out.size() == static_cast<std::size_t>(kMaxDims)) {
        badHeader("more than 32 dimensions");
      }
      out.push_back(v);
      skip();
      trailing_comma = peek(',');
      if (trailing_comma) {
        ++pos_;
        skip();
      } else if (!peek(')')) {
        badHeader("expected ',' or ')' in shape");
      }
    }
    ++pos_;
    // Python reads "(3)" as the integer 3, not a tuple.
    if (out.size() == 1 && !trailing_comma) badHeader("shape must be a tuple");
    return out;
  }
  static void descr(const std::string& d, Header& h) {
    if (d == "|O" || d == "O" || d == "<O" || d == ">O" || d == "=O") {
      fail("Object arrays cannot be loaded when allow_pickle=False");
    }
    if (d.size() >= 2 && (d[0] == '<' || d[0] == '>' || d[0] == '|' || d[0] == '=')) {
      DType t;
      if (dtypeFromCode(std::string_view(d).substr(1), t)) {
        const bool big = d[0] == '>' && dtypeItemSize(t) > 1;
        // '|' states that the byte order does not apply: one-byte items only.
        if (d[0] != '|' || dtypeItemSize(t) == 1) {
          h.dtype = t;
          h.swapped = big;
          return;
        }
      }
    }
    fail("Unsupported NPY element type '" + d + "'");
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

std::uint32_t readLE(const char* p, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// ---- writing ----------------------------------------------------------------

std::string headerDict(const NDArray& a) {
  std::string descr = dtypeItemSize(a.dtype()) == 1 ? "|" : "<";
  descr += dtypeCode(a.dtype());
  std::string h = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': " +
                  shapeRepr(a.shape()) + ", }";
  // numpy leaves room to grow the first axis in place.
  if (!a.shape().empty()) {
    const std::size_t digits = std::to_string(a.shape()[0]).size();
    if (digits < kGrowthAxisMaxDigits) h.append(kGrowthAxisMaxDigits - digits, ' ');
  }
  return h;
}

std::string wrapHeader(const std::string& header) {
  // Version 1.0 has a 2-byte length, 2.0 a 4-byte one; the header is ASCII.
  for (int version : {1, 2}) {
    const std::size_t len_bytes = version == 1 ? 2 : 4;
    const std::size_t hlen = header.size() + 1;
    const std::size_t padlen = kArrayAlign - (kMagicLen + 2 + len_bytes + hlen) % kArrayAlign;
    const std::size_t total = hlen + padlen;
    if (version == 1 && total > 0xFFFF) continue;
    std::string out(kMagic);
    out += static_cast<char>(version);
    out += '\0';
    for (std::size_t i = 0; i < len_bytes; ++i) out += static_cast<char>((total >> (8 * i)) & 0xFF);
    out += header;
    out.append(padlen, ' ');
    out += '\n';
    return out;
  }
  fail("NPY header too long");
}

// ---- ZIP archives -----------------------------------------------------------

using detail::ZipFilePtr;
using detail::ZipPtr;
using detail::ZipSourcePtr;

// libzip's own description of a failure, for the member that caused it.
std::string zipErrorText(zip_error_t* e) {
  const char* s = zip_error_strerror(e);
  return s ? s : "unknown error";
}

// `e` is a local error, released here.
[[noreturn]] void zipFail(const std::string& what, zip_error_t* e) {
  std::string text = what + ": " + zipErrorText(e);
  zip_error_fini(e);
  fail(text);
}

// `e` belongs to an archive, a file or a source, which releases it.
[[noreturn]] void zipFailOwned(const std::string& what, zip_error_t* e) {
  fail(what + ": " + zipErrorText(e));
}

constexpr std::string_view kSuffix = ".npy";

std::string keyOf(std::string_view member) {
  if (member.size() >= kSuffix.size() && member.substr(member.size() - kSuffix.size()) == kSuffix) {
    return std::string(member.substr(0, member.size() - kSuffix.size()));
  }
  return std::string(member);
}

// The largest expansion deflate can reach is about 1032:1; a member that
// claims more is lying about its size.
constexpr std::uint64_t kMaxDeflateRatio = 1032;

}  // namespace

// ---- NPY --------------------------------------------------------------------

namespace {

// What the start of an NPY file says: the array's header and where its data
// begins. `bytes` may hold only the start of the file, up to the header.
struct Prefix {
  Header header;
  std::size_t data_offset = 0;
  std::size_t data_bytes = 0;  // what the shape and dtype need
};

// The most bytes an NPY file can take before its data.
constexpr std::size_t kMaxPrefixLen = kMagicLen + 2 + 4 + kMaxHeaderLen;

Prefix readPrefix(std::string_view bytes) {
  if (bytes.size() < kMagicLen + 2 || bytes.substr(0, kMagicLen) != kMagic) {
    fail("Not an NPY file: the magic string is missing");
  }
  const int major = static_cast<unsigned char>(bytes[6]);
  const int minor = static_cast<unsigned char>(bytes[7]);
  if (major < 1 || major > 3 || minor != 0) {
    fail("Unsupported NPY format version " + std::to_string(major) + "." + std::to_string(minor));
  }
  const std::size_t len_bytes = major == 1 ? 2 : 4;
  const std::size_t prefix = kMagicLen + 2 + len_bytes;
  if (bytes.size() < prefix) fail("NPY file is truncated: the header length is missing");
  const std::size_t hlen = readLE(bytes.data() + 8, static_cast<int>(len_bytes));
  if (hlen > kMaxHeaderLen) {
    fail("NPY header length " + std::to_string(hlen) + " exceeds the " +
         std::to_string(kMaxHeaderLen) + " bytes allowed");
  }
  if (bytes.size() - prefix < hlen) {
    fail("NPY file is truncated: the header needs " + std::to_string(hlen) + " bytes, " +
         std::to_string(bytes.size() - prefix) + " remain");
  }
  const std::string_view text = bytes.substr(prefix, hlen);
  // Versions 1 and 2 are Latin-1, 3 is UTF-8; a valid header is ASCII in both.
  for (unsigned char c : text) {
    if (c >= 0x80 || (c < 0x20 && c != '\n' && c != '\r' && c != '\t')) {
      badHeader("non-ASCII or control character");
    }
  }
  Prefix out;
  out.header = HeaderParser(text).parse();
  out.data_offset = prefix + hlen;
  if (!detail::arrayByteSize(out.header.dtype, out.header.shape, out.data_bytes) ||
      out.data_bytes > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
    fail("NPY shape " + shapeRepr(out.header.shape) + " is too large");
  }
  return out;
}

[[noreturn]] void dataSizeMismatch(const Header& h, std::size_t have, std::size_t need) {
  fail("NPY data holds " + std::to_string(have) + " bytes, but shape " + shapeRepr(h.shape) +
       " of " + dtypeName(h.dtype) + " needs " + std::to_string(need));
}

[[noreturn]] void tooMuchData(const Header& h, std::size_t need) {
  fail("NPY data holds more than the " + std::to_string(need) + " bytes shape " +
       shapeRepr(h.shape) + " of " + dtypeName(h.dtype) + " needs");
}

// The array of `h` whose `need` bytes of data are written by `fill` into the
// block it is given: the array itself for C order, so the data is never held
// twice; a scratch block, rearranged after, for Fortran order.
template <class Fill>
NDArray buildArray(const Header& h, std::size_t need, Fill&& fill) {
  NDArray out;
  if (h.fortran) {
    std::unique_ptr<std::uint8_t[]> raw(new std::uint8_t[need ? need : 1]);
    fill(raw.get());
    out = detail::fortranToC(h.dtype, h.shape, raw.get());
  } else {
    out = NDArray(h.dtype, h.shape);
    fill(static_cast<std::uint8_t*>(out.data()));
  }
  if (h.swapped) detail::swapElementBytes(out.data(), out.nbytes(), out.itemsize());
  return out;
}

}  // namespace

NDArray loads(std::string_view bytes) {
  const Prefix p = readPrefix(bytes);
  const std::string_view data = bytes.substr(p.data_offset);
  if (data.size() != p.data_bytes) dataSizeMismatch(p.header, data.size(), p.data_bytes);
  return buildArray(p.header, p.data_bytes, [&](std::uint8_t* dest) {
    if (p.data_bytes) std::memcpy(dest, data.data(), p.data_bytes);
  });
}

std::string dumps(const NDArray& array) {
  if (array.isScalar()) fail("numpy scalars are not arrays; store a 0-d array");
  std::string out = wrapHeader(headerDict(array));
  out.append(reinterpret_cast<const char*>(array.data()), array.nbytes());
  return out;
}

NDArray load(const std::filesystem::path& path) {
  const std::string bytes = readFileBytes(path, kMaxArrayBytes);
  try {
    return loads(bytes);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(path.string() + ": " + e.what());
  }
}

void save(const std::filesystem::path& path, const NDArray& array) {
  writeFileAtomic(path, dumps(array));
}

// ---- NPZ --------------------------------------------------------------------

struct NpzFile::Impl {
  std::string bytes;  // the archive; libzip reads from it, so it outlives zip
  ZipPtr zip;
  std::vector<std::string> names;  // member names, archive order
  std::string origin;              // the file read, for messages; empty for bytes
};

NpzFile::NpzFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NpzFile::NpzFile(NpzFile&&) noexcept = default;
NpzFile& NpzFile::operator=(NpzFile&&) noexcept = default;
NpzFile::~NpzFile() = default;

NpzFile NpzFile::open(const std::filesystem::path& path) {
  return fromBytes(readFileBytes(path, kMaxArrayBytes), path);
}

NpzFile NpzFile::fromBytes(std::string bytes, const std::filesystem::path& origin) {
  try {
    NpzFile file = fromBytes(std::move(bytes));
    file.impl_->origin = origin.string();
    return file;
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(origin.string() + ": " + e.what());
  }
}

NpzFile NpzFile::fromBytes(std::string bytes) {
  auto impl = std::make_unique<Impl>();
  impl->bytes = std::move(bytes);
  zip_error_t error;
  zip_error_init(&error);
  ZipSourcePtr source(
      zip_source_buffer_create(impl->bytes.data(), impl->bytes.size(), 0, &error));
  if (!source) zipFail("Cannot read the NPZ archive", &error);
  impl->zip.reset(zip_open_from_source(source.get(), ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!impl->zip) zipFail("Not a valid NPZ archive", &error);
  source.release();  // the archive owns its source now
  zip_error_fini(&error);
  const zip_int64_t n = zip_get_num_entries(impl->zip.get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(impl->zip.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!name) fail("Not a valid NPZ archive: a member has no name");
    impl->names.emplace_back(name);
  }
  return NpzFile(std::move(impl));
}

std::vector<std::string> NpzFile::files() const {
  std::vector<std::string> keys;
  for (const auto& n : impl_->names) keys.push_back(keyOf(n));
  return keys;
}

bool NpzFile::contains(std::string_view key) const {
  for (const auto& n : impl_->names) {
    if (keyOf(n) == key) return true;
  }
  return false;
}

namespace {

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const noexcept { libdeflate_free_decompressor(d); }
};

// Member `index` read whole when its entry's sizes agree with the header `p`
// its start declares (`st.size` is then the header and the array's data):
// its stored bytes taken as they are, inflated in one call by libdeflate
// (the force model's 3.7 MB of arrays, read at a sensor type's first open,
// in 2.6 ms where zlib's stream through libzip takes 6), the CRC checked by
// libdeflate too, the data left where it was inflated, on the alignment an
// array of its own would have. None when anything does not hold: the streaming
// read then goes on and says what is wrong, so a damaged member fails with
// the same words whichever way it came.
std::optional<NDArray> readWhole(zip_t* z, zip_uint64_t index, const zip_stat_t& st, const Prefix& p,
                                 std::string_view head) {
  const auto size = static_cast<std::size_t>(st.size);
  ZipFilePtr raw(zip_fopen_index(z, index, ZIP_FL_COMPRESSED));
  if (!raw) return std::nullopt;
  const auto readRaw = [&](void* dest, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      const zip_int64_t r = zip_fread(raw.get(), static_cast<char*>(dest) + got, n - got);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  };
  std::shared_ptr<std::uint8_t[]> block(new std::uint8_t[size + kArrayAlign]);
  const std::size_t shift =
      (kArrayAlign - (reinterpret_cast<std::uintptr_t>(block.get()) + p.data_offset) % kArrayAlign) % kArrayAlign;
  std::uint8_t* const member = block.get() + shift;
  if (st.comp_method == ZIP_CM_STORE) {
    if (!readRaw(member, size)) return std::nullopt;
  } else {
    const auto comp = static_cast<std::size_t>(st.comp_size);
    const std::unique_ptr<char[]> in(new char[comp ? comp : 1]);
    if (!readRaw(in.get(), comp)) return std::nullopt;
    const std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(libdeflate_alloc_decompressor());
    if (!d) return std::nullopt;
    std::size_t in_used = 0, out_made = 0;
    if (libdeflate_deflate_decompress_ex(d.get(), in.get(), comp, member, size, &in_used, &out_made) !=
            LIBDEFLATE_SUCCESS ||
        in_used != comp || out_made != size) {
      return std::nullopt;
    }
  }
  if (libdeflate_crc32(0, member, size) != st.crc || std::memcmp(member, head.data(), head.size()) != 0) {
    return std::nullopt;
  }
  const Header& h = p.header;
  std::uint8_t* const data = member + p.data_offset;
  NDArray out = h.fortran ? detail::fortranToC(h.dtype, h.shape, data)
                          : NDArray(h.dtype, h.shape, std::shared_ptr<void>(std::move(block)), data);
  if (h.swapped) detail::swapElementBytes(out.data(), out.nbytes(), out.itemsize());
  return out;
}

// The array of member `index` (`name`) of the archive `z` of `archive_bytes`.
NDArray readMember(zip_t* z, zip_uint64_t index, const std::string& name, std::size_t archive_bytes) {

  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z, index, 0, &st) != 0) zipFailOwned("Cannot read member " + name, zip_get_error(z));
  const zip_uint64_t needed = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD;
  if ((st.valid & needed) != needed) fail("Member " + name + " does not state its sizes");
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
    fail("Member " + name + " is encrypted");
  }
  if (st.comp_method == ZIP_CM_STORE) {
    if (st.size != st.comp_size) fail("Member " + name + " is stored, but its sizes differ");
  } else if (st.comp_method == ZIP_CM_DEFLATE) {
    if (st.comp_size > archive_bytes || st.size / kMaxDeflateRatio > st.comp_size) {
      fail("Member " + name + " claims an impossible size");
    }
  } else {
    fail("Member " + name + " uses an unsupported compression method");
  }
  if (st.comp_size > archive_bytes) fail("Member " + name + " is larger than the archive");

  ZipFilePtr file(zip_fopen_index(z, index, 0));
  if (!file) zipFailOwned("Cannot open member " + name, zip_get_error(z));
  // Inflates up to `n` more bytes into `dest`; fewer only at the member's end.
  const auto inflate = [&](void* dest, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      const zip_int64_t r = zip_fread(file.get(), static_cast<char*>(dest) + got, n - got);
      if (r < 0) zipFailOwned("Cannot read member " + name, zip_file_get_error(file.get()));
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    return got;
  };
  const auto holds = [&](std::uint64_t have) {
    fail("Member " + name + " holds " + std::to_string(have) + " bytes, its entry states " +
         std::to_string(st.size));
  };
  // The header first: the array it declares bounds all that is inflated,
  // and the data goes straight into that array.
  std::string head(static_cast<std::size_t>(std::min<zip_uint64_t>(st.size, kMaxPrefixLen)), '\0');
  const std::size_t head_got = inflate(head.data(), head.size());
  if (head_got < head.size()) holds(head_got);
  const Prefix p = readPrefix(head);
  if (p.data_bytes > kMaxArrayBytes) {
    fail("Member " + name + " declares an array of " + std::to_string(p.data_bytes) +
         " bytes, more than the " + std::to_string(kMaxArrayBytes) + " an array may take");
  }
  const std::string_view early = std::string_view(head).substr(std::min(p.data_offset, head.size()));
  if (early.size() > p.data_bytes) {
    if (head.size() == st.size) dataSizeMismatch(p.header, early.size(), p.data_bytes);
    tooMuchData(p.header, p.data_bytes);
  }
  if ((st.valid & ZIP_STAT_CRC) && p.data_offset + p.data_bytes == st.size) {
    if (std::optional<NDArray> whole = readWhole(z, index, st, p, head)) return std::move(*whole);
  }
  std::size_t have = 0;
  NDArray out = buildArray(p.header, p.data_bytes, [&](std::uint8_t* dest) {
    if (!early.empty()) std::memcpy(dest, early.data(), early.size());
    have = early.size() + inflate(dest + early.size(), p.data_bytes - early.size());
  });
  // Reading on to the end makes libzip check the member's CRC.
  char extra;
  const std::size_t more = inflate(&extra, 1);
  const std::uint64_t inflated = p.data_offset + have + more;
  if (more == 0 && inflated != st.size) holds(inflated);
  if (have != p.data_bytes) dataSizeMismatch(p.header, have, p.data_bytes);
  if (more != 0) {
    if (p.data_offset + have == st.size) fail("Member " + name + " holds more data than its entry states");
    tooMuchData(p.header, p.data_bytes);
  }
  return out;
}

}  // namespace

NDArray NpzFile::operator[](std::string_view key) const {
  std::optional<zip_uint64_t> index;
  for (std::size_t i = 0; i < impl_->names.size() && !index; ++i) {
    if (keyOf(impl_->names[i]) == key) index = i;
  }
  if (!index) throw std::out_of_range(std::string(key) + " is not a file in the archive");
  try {
    return readMember(impl_->zip.get(), *index, impl_->names[*index], impl_->bytes.size());
  } catch (const std::invalid_argument& e) {
    if (impl_->origin.empty()) throw;
    throw std::invalid_argument(impl_->origin + ": " + e.what());
  }
}

std::string npzDumps(const NamedArrays& arrays, Compression compression) {
  if (arrays.empty()) {
    // libzip writes nothing for an archive without members; numpy writes the
    // bare end-of-directory record.
    return std::string("PK\x05\x06", 4) + std::string(18, '\0');
  }
  std::unordered_set<std::string> seen;
  std::vector<std::string> members;
  members.reserve(arrays.size());
  for (const auto& [key, array] : arrays) {
    if (key.empty()) fail("NPZ keys must not be empty");
    if (!seen.insert(key).second) fail("Repeated NPZ key '" + key + "'");
    members.push_back(dumps(array));
  }
  zip_error_t error;
  zip_error_init(&error);
  ZipSourcePtr sink(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!sink) zipFail("Cannot create the NPZ archive", &error);
  ZipPtr z(zip_open_from_source(sink.get(), ZIP_TRUNCATE, &error));
  if (!z) zipFail("Cannot create the NPZ archive", &error);
  // The archive takes one reference; ours keeps the buffer after zip_close.
  zip_source_keep(sink.get());
  zip_error_fini(&error);
  for (std::size_t i = 0; i < arrays.size(); ++i) {
    const std::string name = arrays[i].first + std::string(kSuffix);
    zip_source_t* src = zip_source_buffer(z.get(), members[i].data(), members[i].size(), 0);
    if (!src) zipFailOwned("Cannot add " + name, zip_get_error(z.get()));
    const zip_int64_t idx = zip_file_add(z.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      zipFailOwned("Cannot add " + name, zip_get_error(z.get()));
    }
    const auto u = static_cast<zip_uint64_t>(idx);
    const zip_int32_t method = compression == Compression::Deflated ? ZIP_CM_DEFLATE : ZIP_CM_STORE;
    // A fixed time stamp (1980-01-01 00:00) makes the archive reproducible.
    if (zip_set_file_compression(z.get(), u, method, 0) != 0 ||
        zip_file_set_dostime(z.get(), u, 0, (0 << 9) | (1 << 5) | 1, 0) != 0) {
      zipFailOwned("Cannot add " + name, zip_get_error(z.get()));
    }
  }
  if (zip_close(z.get()) != 0) zipFailOwned("Cannot write the NPZ archive", zip_get_error(z.get()));
  z.release();  // zip_close freed it
  zip_source_t* s = sink.get();
  std::string out;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(s, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) || zip_source_open(s) != 0) {
    zipFailOwned("Cannot read back the NPZ archive", zip_source_error(s));
  }
  out.resize(st.size);
  const zip_int64_t got = zip_source_read(s, out.data(), out.size());
  zip_source_close(s);
  if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) {
    fail("Cannot read back the NPZ archive");
  }
  return out;
}

void savez(const std::filesystem::path& path, const NamedArrays& arrays) {
  writeFileAtomic(path, npzDumps(arrays, Compression::Stored));
}

void savez_compressed(const std::filesystem::path& path, const NamedArrays& arrays) {
  writeFileAtomic(path, npzDumps(arrays, Compression::Deflated));
}

}  // namespace tavixsdk::utils::npy
