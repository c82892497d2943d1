/*
 * Reads mesh files whole under a size limit, serves them to the importer from memory, and scans
 * OBJ and PLY bytes for bad data. Open reads a file on its first request and keeps the bytes by
 * name, so later opens and bytes() share one copy; a failed read leaves its reason for refusal().
 * checkMeshData is independent of that store: it picks a scan by extension and reports solely by
 * throwing std::runtime_error. The scans build no mesh, and where a header or number cannot be
 * understood they mostly return quietly and leave the verdict to the importer.
 */
#include "tavixsdk/vistane/items/detail/meshFiles.h"

#include <sys/stat.h>

#include <assimp/IOStream.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "tavixsdk/utils/fileio.h"

namespace tavixsdk::vistane::items::detail {

namespace {

// A file read whole, served to the importer.
class MemoryStream final : public Assimp::IOStream {
 public:
  // Sharing ownership keeps the bytes alive for the stream even if the file store goes first.
  explicit MemoryStream(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}
  size_t Read(void* buffer, size_t size, size_t count) override {
    if (size == 0) return 0;
    // Only whole items are delivered, as with fread: with 10 bytes left, size 4 and count 3 give 2
    // items and leave 2 bytes unread. Dividing the remainder avoids a size * count product that
    // could overflow, and is why size 0 returns earlier.
    const size_t items = std::min(count, (bytes_->size() - pos_) / size);
    std::memcpy(buffer, bytes_->data() + pos_, items * size);
    pos_ += items * size;
    return items;
  }
  size_t Write(const void*, size_t, size_t) override { return 0; }
  // A failed seek leaves the position as it was. Landing exactly on the end is allowed, and the
  // next Read then gives 0 items.
  aiReturn Seek(size_t offset, aiOrigin origin) override {
    size_t to = 0;
    switch (origin) {
      case aiOrigin_SET: to = offset; break;
      case aiOrigin_CUR: to = pos_ + offset; break;
      // The offset counts back from the end. One larger than the file wraps to a huge value, which
      // the range test below refuses.
      case aiOrigin_END: to = bytes_->size() - offset; break;
      default: return aiReturn_FAILURE;
    }
    if (to > bytes_->size()) return aiReturn_FAILURE;
    pos_ = to;
    return aiReturn_SUCCESS;
  }
  size_t Tell() const override { return pos_; }
  size_t FileSize() const override { return bytes_->size(); }
  void Flush() override {}

 private:
  std::shared_ptr<const std::string> bytes_;
  size_t pos_ = 0;
};

std::string lowerExtension(std::string_view name) {
  const auto slash = name.find_last_of('/');
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = base.find_last_of('.');
  // The dot is sought in the last path part, so "a.b/mesh" has no extension, and neither has
  // ".obj", where the dot starts the name. "dir/Part.OBJ" gives ".obj".
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(base.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

// A number as text, when it parses as one and is finite; an overflowing
// exponent ("1e999") counts as not finite.
enum class Number { Finite, NotFinite, NotANumber };
Number numberOf(std::string_view token) {
  // std::from_chars does not accept a leading plus sign, though such numbers do occur in text
  // files.
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
  if (ec == std::errc::result_out_of_range) return Number::NotFinite;
  // The whole token must be used up, so "1.5x" is NotANumber, which the callers let pass. The
  // words "inf" and "nan" do parse and are caught by isfinite.
  if (ec != std::errc() || end != token.data() + token.size()) return Number::NotANumber;
  return std::isfinite(v) ? Number::Finite : Number::NotFinite;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Whitespace-separated words of `text`, one at a time.
class Words {
 public:
  // Holds a view, not a copy: the text must outlive this object and the words it returns.
  explicit Words(std::string_view text) : text_(text) {}
  std::optional<std::string_view> next() {
    while (pos_ < text_.size() && isBlank(text_[pos_])) ++pos_;
    if (pos_ >= text_.size()) return std::nullopt;
    const std::size_t start = pos_;
    while (pos_ < text_.size() && !isBlank(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

void checkObj(std::string_view text) {
  std::size_t line_no = 0;
  std::size_t vertex = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // The last line may lack a newline; find then gives npos and min cuts it to the text's end.
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    // The blank after "v" keeps out "vn" and "vt" lines, which also keeps the vertex number in
    // step with the file's own count from 1.
    if (line.size() < 2 || line[0] != 'v' || (line[1] != ' ' && line[1] != '\t')) continue;
    ++vertex;
    Words words(line.substr(1));
    // Further words, such as a weight or colours, are not looked at, and a line with fewer than
    // three is left to the importer.
    for (int axis = 0; axis < 3; ++axis) {
      const auto word = words.next();
      if (!word) break;
      if (numberOf(*word) == Number::NotFinite) {
        throw std::runtime_error(fmt::format(
            "OBJ: vertex {} (line {}) has a coordinate that is not a finite number: {}", vertex,
            line_no, *word));
      }
    }
  }
}

// A count_size other than 0 is what marks a list; the scans branch on it.
struct PlyProperty {
  std::string name;
  int size = 0;            // bytes of a scalar, or of a list's items
  bool floating = false;   // of a scalar, or of a list's items
  int count_size = 0;      // bytes of a list's count; 0 for a scalar
  bool count_signed = false;
};

// Properties stay in header order, because the body stores the values of a row in that order.
struct PlyElement {
  std::string name;
  std::uint64_t count = 0;
  std::vector<PlyProperty> properties;
};

// Bytes and kind of a PLY scalar type; 0 for a name that is none.
int plyTypeSize(std::string_view type, bool* floating, bool* is_signed) {
  struct T {
    std::string_view name;
    int size;
    bool floating;
    bool is_signed;
  };
  static constexpr T kTypes[] = {
      {"char", 1, false, true},    {"int8", 1, false, true},    {"uchar", 1, false, false},
      {"uint8", 1, false, false},  {"short", 2, false, true},   {"int16", 2, false, true},
      {"ushort", 2, false, false}, {"uint16", 2, false, false}, {"int", 4, false, true},
      {"int32", 4, false, true},   {"uint", 4, false, false},   {"uint32", 4, false, false},
      {"float", 4, true, true},    {"float32", 4, true, true},  {"double", 8, true, true},
      {"float64", 8, true, true},
  };
  for (const T& t : kTypes) {
    if (t.name == type) {
      // Callers pass null for a flag they do not need. An unknown type name writes to neither
      // flag.
      if (floating) *floating = t.floating;
      if (is_signed) *is_signed = t.is_signed;
      return t.size;
    }
  }
  return 0;
}

bool isCoordinate(const PlyElement& e, const PlyProperty& p) {
  return e.name == "vertex" && p.count_size == 0 && (p.name == "x" || p.name == "y" || p.name == "z");
}

// row is the zero-based index of the element that broke off, which equals the number of complete
// ones before it.
[[noreturn]] void plyShort(const PlyElement& e, std::uint64_t row) {
  throw std::runtime_error(fmt::format(
      "PLY: the header declares {} '{}' elements, but the data ends after {} of them", e.count,
      e.name, row));
}

[[noreturn]] void plyNotFinite(std::uint64_t row, const std::string& axis) {
  throw std::runtime_error(
      fmt::format("PLY: vertex {} has a coordinate ({}) that is not a finite number", row + 1, axis));
}

// Reads the body as one run of words, without regard to line breaks, so it must consume exactly as
// many words as the header describes to stay aligned.
void checkPlyAscii(std::string_view body, const std::vector<PlyElement>& elements) {
  Words words(body);
  for (const PlyElement& e : elements) {
    // Such an element takes no data. Looping over it would consume nothing, so a huge declared
    // count would never meet the end of the words.
    if (e.properties.empty()) continue;
    for (std::uint64_t row = 0; row < e.count; ++row) {
      for (const PlyProperty& p : e.properties) {
        const auto word = words.next();
        if (!word) plyShort(e, row);
        if (p.count_size == 0) {
          if (isCoordinate(e, p) && numberOf(*word) == Number::NotFinite) plyNotFinite(row, p.name);
          continue;
        }
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(word->data(), word->data() + word->size(), n);
        // Parsing into an unsigned type also refuses "-1", so a negative count ends up here.
        if (ec != std::errc() || end != word->data() + word->size()) {
          throw std::runtime_error(
              fmt::format("PLY: the list '{}' of '{}' element {} has no count", p.name, e.name, row + 1));
        }
        // A huge count ends as soon as the words run out, so the work is bounded by the body's
        // length.
        for (std::uint64_t i = 0; i < n; ++i) {
          if (!words.next()) plyShort(e, row);
        }
      }
    }
  }
}

// Walks the body by the sizes the header gives. A property takes at least one byte, so an
// overstated row count runs into plyShort instead of looping on.
void checkPlyBinary(std::string_view body, const std::vector<PlyElement>& elements, bool big_endian) {
  std::size_t pos = 0;
  const auto take = [&](int size) -> const unsigned char* {
    // pos never passes body.size(), here or in the list step below, so the subtraction cannot
    // wrap.
    if (body.size() - pos < static_cast<std::size_t>(size)) return nullptr;
    const auto* p = reinterpret_cast<const unsigned char*>(body.data() + pos);
    pos += static_cast<std::size_t>(size);
    return p;
  };
  // Gathers bytes from the most significant down, whatever the host's byte order. Little-endian
  // bytes 34 12 (hex) are visited as index 1, then 0, and give 0x1234.
  const auto value = [&](const unsigned char* p, int size) {
    std::uint64_t v = 0;
    for (int i = 0; i < size; ++i) {
      const int at = big_endian ? i : size - 1 - i;
      v = (v << 8) | p[at];
    }
    return v;
  };
  for (const PlyElement& e : elements) {
    if (e.properties.empty()) continue;
    for (std::uint64_t row = 0; row < e.count; ++row) {
      for (const PlyProperty& p : e.properties) {
        if (p.count_size == 0) {
          const unsigned char* raw = take(p.size);
          if (!raw) plyShort(e, row);
          // Integer coordinates are always finite, so their bytes are just stepped over.
          if (isCoordinate(e, p) && p.floating) {
            const std::uint64_t bits = value(raw, p.size);
            double v;
            if (p.size == 4) {
              float f;
              // A float needs its bits in a 32-bit integer before the copy; widening it to double
              // afterwards keeps infinity and NaN as they are.
              const auto b32 = static_cast<std::uint32_t>(bits);
              std::memcpy(&f, &b32, 4);
              v = f;
            } else {
              std::memcpy(&v, &bits, 8);
            }
            if (!std::isfinite(v)) plyNotFinite(row, p.name);
          }
          continue;
        }
        const unsigned char* raw = take(p.count_size);
        if (!raw) plyShort(e, row);
        std::uint64_t n = value(raw, p.count_size);
        // Shifts the count's top bit down to bit 0: a signed one-byte count of 0xFF gives 1 after
        // a shift by 7 and is refused.
        if (p.count_signed && (n >> (8 * p.count_size - 1)) != 0) {
          throw std::runtime_error(fmt::format("PLY: the list '{}' of '{}' element {} has a negative count",
                                               p.name, e.name, row + 1));
        }
        // Dividing the remaining bytes avoids overflow in n * size: with 10 bytes left and 4-byte
        // items at most 2 fit, so n = 3 is refused. Once this holds, the advance below stays
        // within the body. The divisor is not 0, as checkPly drops unknown types.
        if (n > (body.size() - pos) / static_cast<std::uint64_t>(p.size)) plyShort(e, row);
        pos += static_cast<std::size_t>(n) * static_cast<std::size_t>(p.size);
      }
    }
  }
}

// Parses the header into elements, then walks the body in the declared format. A header it cannot
// follow ends the scan without an error.
void checkPly(std::string_view text) {
  const std::size_t header_end = text.find("end_header");
  if (header_end == std::string_view::npos) return;  // the importer's to judge
  std::size_t body = text.find('\n', header_end);
  if (body == std::string_view::npos) return;
  // The data begins right after the newline that ends the end_header line; in a binary body one
  // byte off would shift all values after it.
  ++body;
  std::string format;
  std::vector<PlyElement> elements;
  std::size_t pos = 0;
  while (pos < header_end) {
    const std::size_t end = std::min(text.find('\n', pos), header_end);
    Words words(text.substr(pos, end - pos));
    pos = end + 1;
    const auto key = words.next();
    if (!key) continue;
    // Lines with other keywords, such as the leading "ply" or comments, match no branch and are
    // skipped.
    if (*key == "format") {
      if (const auto f = words.next()) format = std::string(*f);
    } else if (*key == "element") {
      const auto name = words.next();
      const auto count = words.next();
      PlyElement e;
      if (!name || !count) return;
      const auto [c_end, ec] = std::from_chars(count->data(), count->data() + count->size(), e.count);
      if (ec != std::errc() || c_end != count->data() + count->size()) return;
      e.name = std::string(*name);
      elements.push_back(std::move(e));
    } else if (*key == "property") {
      // A property belongs to the element declared last, so one that comes before any element has
      // no owner.
      if (elements.empty()) return;
      PlyProperty p;
      const auto type = words.next();
      if (!type) return;
      if (*type == "list") {
        const auto count_type = words.next();
        const auto item_type = words.next();
        if (!count_type || !item_type) return;
        // For "property list uchar int" count_size is 1 and size 4, so a row holding three items
        // spans 1 + 3 * 4 = 13 bytes.
        p.count_size = plyTypeSize(*count_type, nullptr, &p.count_signed);
        p.size = plyTypeSize(*item_type, &p.floating, nullptr);
        if (p.count_size == 0 || p.size == 0) return;
      } else {
        p.size = plyTypeSize(*type, &p.floating, nullptr);
        if (p.size == 0) return;
      }
      const auto name = words.next();
      if (!name) return;
      p.name = std::string(*name);
      elements.back().properties.push_back(std::move(p));
    }
  }
  const std::string_view data = text.substr(body);
  // A missing or different format word matches none of the three and leaves the body unscanned.
  if (format == "ascii") {
    checkPlyAscii(data, elements);
  } else if (format == "binary_little_endian") {
    checkPlyBinary(data, elements, false);
  } else if (format == "binary_big_endian") {
    checkPlyBinary(data, elements, true);
  }
}

}  // namespace

// True for whatever stat can find, a directory included; whether it can be read shows in Open.
bool BoundedMeshFiles::Exists(const char* file) const {
  struct stat st {};
  return ::stat(file, &st) == 0;
}

Assimp::IOStream* BoundedMeshFiles::Open(const char* file, const char* mode) {
  if (std::strpbrk(mode, "wa+")) return nullptr;  // the importer only reads
  const std::string name(file);
  // A name already read is served from the store, so repeated opens see the same bytes even if the
  // file changes on disk meanwhile.
  auto it = files_.find(name);
  if (it == files_.end()) {
    try {
      auto bytes = std::make_shared<const std::string>(utils::readFileBytes(name, utils::kMaxMeshFileBytes));
      it = files_.emplace(name, std::move(bytes)).first;
    } catch (const utils::OSError& e) {
      // A missing file is the importer's to report, as it does.
      if (e.code().value() != ENOENT) refused_.emplace(name, e.what());
      return nullptr;
    }
  }
  // The caller receives a raw pointer and must give it back through Close, which deletes it. Each
  // stream has its own position over the shared bytes.
  return new MemoryStream(it->second);
}

void BoundedMeshFiles::Close(Assimp::IOStream* stream) { delete stream; }

// The key is the exact string given to Open, so another spelling of the same path finds nothing.
// Null means no successful read under that name.
std::shared_ptr<const std::string> BoundedMeshFiles::bytes(const std::string& file) const {
  const auto it = files_.find(file);
  return it == files_.end() ? nullptr : it->second;
}

// An empty string means that no refusal was recorded, which covers files read, missing or never
// asked for.
std::string BoundedMeshFiles::refusal(const std::string& file) const {
  const auto it = refused_.find(file);
  return it == refused_.end() ? std::string() : it->second;
}

// The name serves just to choose the scan by its extension, in any letter case; other extensions
// return with nothing examined.
void checkMeshData(std::string_view name, std::string_view bytes) {
  const std::string ext = lowerExtension(name);
  if (ext == ".obj") checkObj(bytes);
  if (ext == ".ply") checkPly(bytes);
}

}  // namespace tavixsdk::vistane::items::detail
