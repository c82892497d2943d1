#include "tavixsdk/utils/hdf5.h"

#include <H5PLpublic.h>
#include <hdf5.h>
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "tavixsdk/utils/log.h"

namespace tavixsdk::utils::h5 {

static_assert(std::is_same_v<hid_t, Id>, "hid_t is a 64-bit integer from HDF5 1.10 on");

namespace {

herr_t closeId(Kind kind, hid_t id) {
  switch (kind) {
    case Kind::File: return H5Fclose(id);
    case Kind::Group: return H5Gclose(id);
    case Kind::Dataset: return H5Dclose(id);
    case Kind::Dataspace: return H5Sclose(id);
    case Kind::Datatype: return H5Tclose(id);
    case Kind::PropertyList: return H5Pclose(id);
  }
  return -1;
}

// The file drivers describe a failed system call with everything they
// know ("file write failed: time = …, filename = '…', file descriptor = 3,
// errno = 28, error message = 'No space left on device', buf = 0x…, …",
// over two lines); of that the kit says what failed and the system's words:
// "file write failed: No space left on device".
std::string driverReason(const std::string& desc) {
  static constexpr std::string_view kMessage = "error message = '";
  const auto head = desc.find(": ");
  const auto message = desc.find(kMessage);
  if (head == std::string::npos || message == std::string::npos || message < head) return desc;
  const auto start = message + kMessage.size();
  const auto end = desc.find('\'', start);
  if (end == std::string::npos) return desc;
  return desc.substr(0, head) + ": " + desc.substr(start, end - start);
}

// Keeps the most specific description: the walk goes from where the error
// was detected up to the API call, so the first entry is the one wanted.
herr_t firstDescription(unsigned n, const H5E_error2_t* err, void* out) {
  auto& text = *static_cast<std::string*>(out);
  if (n == 0 && err != nullptr && err->desc != nullptr) text = driverReason(err->desc);
  return 0;
}

}  // namespace

Handle::Handle(Kind kind, Id id, std::string_view what) : kind_(kind) {
  check(id, what);
  id_ = id;
}

Handle::~Handle() {
  if (id_ < 0) return;
  QuietErrors quiet;
  if (closeId(kind_, id_) < 0) {
    H5Eclear2(H5E_DEFAULT);
    static const Logger log("utils.hdf5");
    log.error("an HDF5 identifier could not be closed");
  }
}

Handle::Handle(Handle&& other) noexcept
    : kind_(other.kind_), id_(std::exchange(other.id_, -1)) {}

Handle& Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    Handle old(std::move(*this));
    kind_ = other.kind_;
    id_ = std::exchange(other.id_, -1);
  }
  return *this;
}

void Handle::close() {
  if (id_ < 0) return;
  const hid_t id = std::exchange(id_, -1);
  QuietErrors quiet;
  check(closeId(kind_, id), "cannot close an HDF5 object");
}

void throwError(std::string_view what) {
  std::string reason;
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_UPWARD, firstDescription, &reason);
  H5Eclear2(H5E_DEFAULT);
  std::string message(what);
  if (!reason.empty()) message += ": " + reason;
  throw std::runtime_error(message);
}

QuietErrors::QuietErrors() {
  H5E_auto2_t func = nullptr;
  void* data = nullptr;
  if (H5Eget_auto2(H5E_DEFAULT, &func, &data) >= 0) {
    func_ = reinterpret_cast<void*>(func);
    data_ = data;
    saved_ = true;
  }
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
}

QuietErrors::~QuietErrors() {
  if (saved_) H5Eset_auto2(H5E_DEFAULT, reinterpret_cast<H5E_auto2_t>(func_), data_);
}

bool libraryThreadsafe() {
  hbool_t safe = 0;
  return H5is_library_threadsafe(&safe) >= 0 && safe;
}

void refuseFilterPlugins() {
  check(H5PLset_loading_state(0), "cannot switch HDF5's filter plugins off");
}

namespace {

// A filter's name as the file gives it, fit for a message.
std::string printable(const char* name) {
  std::string out;
  for (const char* p = name; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    out += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
  }
  return out;
}

std::string offsetText(const std::vector<hsize_t>& offset) {
  std::string out = "(";
  for (std::size_t i = 0; i < offset.size(); ++i) out += (i ? ", " : "") + std::to_string(offset[i]);
  return out + ")";
}

// HDF5's shuffle undone: the k-th bytes of all elements lie together.
void unshuffle(std::vector<std::uint8_t>& data, std::size_t element) {
  if (element <= 1) return;
  const std::size_t n = data.size() / element;
  std::vector<std::uint8_t> out(data.size());
  for (std::size_t b = 0; b < element; ++b)
    for (std::size_t j = 0; j < n; ++j) out[j * element + b] = data[b * n + j];
  std::copy(data.begin() + static_cast<std::ptrdiff_t>(n * element), data.end(),
            out.begin() + static_cast<std::ptrdiff_t>(n * element));
  data = std::move(out);
}

// Inflates a zlib stream as HDF5's deflate filter does (to its end; what
// follows is ignored), but never to more than `cap` bytes. Empty when it
// inflates within the cap, else why not.
std::string inflateBounded(std::vector<std::uint8_t>& data, std::uint64_t cap) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return "zlib cannot start";
  std::vector<std::uint8_t> out(static_cast<std::size_t>(std::min<std::uint64_t>(cap + 1, data.size() * 4 + 4096)));
  z.next_in = data.data();
  z.avail_in = static_cast<uInt>(data.size());
  std::size_t have = 0;
  int rc = Z_OK;
  for (;;) {
    if (have == out.size()) {
      if (out.size() > cap) break;
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap + 1, std::uint64_t{out.size()} * 2)));
    }
    const std::size_t room = std::min<std::size_t>(out.size() - have, std::numeric_limits<uInt>::max());
    z.next_out = out.data() + have;
    z.avail_out = static_cast<uInt>(room);
    rc = inflate(&z, Z_SYNC_FLUSH);
    have += room - z.avail_out;
    if (rc == Z_STREAM_END || (rc != Z_OK && rc != Z_BUF_ERROR)) break;
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // the stream ends early
  }
  const std::string reason = z.msg != nullptr ? z.msg : "";
  inflateEnd(&z);
  if (have > cap) return "inflates to more than " + std::to_string(cap) + " bytes";
  if (rc != Z_STREAM_END) return reason.empty() ? "does not inflate" : "does not inflate: " + reason;
  out.resize(have);
  data = std::move(out);
  return {};
}

}  // namespace

struct ChunkGuard::Impl {
  struct Filter {
    H5Z_filter_t id;
    std::vector<unsigned> values;
  };
  hid_t dataset = -1;  // the caller's, open while the guard is used
  std::string what;
  std::vector<hsize_t> chunk;  // empty: the dataset is not chunked
  std::uint64_t chunk_bytes = 0;
  std::size_t element_bytes = 0;
  std::vector<Filter> pipeline;
  // The chunk checked last, and its verdict: reads go row after row.
  std::optional<std::vector<hsize_t>> last;
  std::string verdict;

  std::string inspect(const std::vector<hsize_t>& offset) const;
};

ChunkGuard::ChunkGuard(Id dataset, std::uint64_t limit, std::string what)
    : impl_(std::make_unique<Impl>()) {
  Impl& g = *impl_;
  g.dataset = dataset;
  g.what = std::move(what);
  const std::string cannot = "Cannot read the storage of " + g.what;
  const Handle dcpl(Kind::PropertyList, H5Dget_create_plist(dataset), cannot);
  if (H5Pget_layout(dcpl.get()) != H5D_CHUNKED) return;
  const Handle space(Kind::Dataspace, H5Dget_space(dataset), cannot);
  const int rank = static_cast<int>(h5::check(H5Sget_simple_extent_ndims(space.get()), cannot));
  g.chunk.assign(static_cast<std::size_t>(std::max(rank, 1)), 0);
  if (H5Pget_chunk(dcpl.get(), rank, g.chunk.data()) != rank) throwError(cannot);
  const Handle type(Kind::Datatype, H5Dget_type(dataset), cannot);
  g.element_bytes = H5Tget_size(type.get());
  // In 128 bits: a chunk of 2^32 rows of 2^32-byte elements is no overflow.
  unsigned __int128 bytes = g.element_bytes;
  for (const hsize_t d : g.chunk) bytes = std::min<unsigned __int128>(bytes * d, ~std::uint64_t{0});
  g.chunk_bytes = static_cast<std::uint64_t>(bytes);
  if (g.chunk_bytes > limit) {
    throw std::runtime_error(g.what + " has chunks of " + std::to_string(g.chunk_bytes) +
                             " bytes, more than the " + std::to_string(limit) + " it may take");
  }
  const int filters = static_cast<int>(h5::check(H5Pget_nfilters(dcpl.get()), cannot));
  for (int i = 0; i < filters; ++i) {
    unsigned flags = 0, config = 0;
    unsigned values[16] = {};
    std::size_t count = std::size(values);
    char name[257] = {};
    const H5Z_filter_t id =
        H5Pget_filter2(dcpl.get(), static_cast<unsigned>(i), &flags, &count, values, sizeof name - 1, name, &config);
    if (id < 0) throwError(cannot);
    const std::string named = std::to_string(id) + " \"" + printable(name) + "\"";
    if (H5Zfilter_avail(id) <= 0) {
      H5Eclear2(H5E_DEFAULT);
      throw std::runtime_error(g.what + " needs the HDF5 filter " + named +
                               ", which is not available (the kit loads no filter plugins)");
    }
    if (id != H5Z_FILTER_DEFLATE && id != H5Z_FILTER_SHUFFLE && id != H5Z_FILTER_FLETCHER32) {
      throw std::runtime_error(g.what + " is stored with the HDF5 filter " + named +
                               ", of which the kit reads none (only deflate, shuffle and fletcher32)");
    }
    g.pipeline.push_back({id, std::vector<unsigned>(values, values + std::min(count, std::size(values)))});
  }
}

ChunkGuard::~ChunkGuard() = default;
ChunkGuard::ChunkGuard(ChunkGuard&&) noexcept = default;
ChunkGuard& ChunkGuard::operator=(ChunkGuard&&) noexcept = default;

std::string ChunkGuard::check(const std::vector<std::uint64_t>& coords) {
  Impl& g = *impl_;
  // Unfiltered chunks are read as they are stored, no larger than checked.
  if (g.pipeline.empty()) return {};
  std::vector<hsize_t> offset(g.chunk.size(), 0);
  for (std::size_t i = 0; i < offset.size() && i < coords.size(); ++i)
    offset[i] = coords[i] / g.chunk[i] * g.chunk[i];
  if (g.last != offset) {
    g.verdict = g.inspect(offset);
    g.last = offset;
  }
  return g.verdict;
}

std::string ChunkGuard::Impl::inspect(const std::vector<hsize_t>& offset) const {
  const QuietErrors quiet;
  const std::string chunk_name = "chunk " + offsetText(offset);
  unsigned mask = 0;
  haddr_t address = HADDR_UNDEF;
  hsize_t stored = 0;
  if (H5Dget_chunk_info_by_coord(dataset, offset.data(), &mask, &address, &stored) < 0) {
    H5Eclear2(H5E_DEFAULT);
    return "the index of " + chunk_name + " cannot be read";
  }
  if (address == HADDR_UNDEF) return {};  // never written: the fill value
  // Filtered data may be a little larger than the chunk (an incompressible
  // stream, the checksums); not more.
  const std::uint64_t cap = chunk_bytes + chunk_bytes / 64 + 4096 + 4 * pipeline.size();
  if (stored > cap) {
    return chunk_name + " stores " + std::to_string(stored) + " bytes for " +
           std::to_string(chunk_bytes) + " of data";
  }
  std::vector<std::uint8_t> data(static_cast<std::size_t>(stored));
  std::uint32_t applied = 0;
  if (H5Dread_chunk(dataset, H5P_DEFAULT, offset.data(), &applied, data.data()) < 0) {
    H5Eclear2(H5E_DEFAULT);
    return chunk_name + " cannot be read";
  }
  for (std::size_t i = pipeline.size(); i-- > 0;) {
    if (applied & (1u << i)) continue;  // an optional filter that was skipped
    const Filter& f = pipeline[i];
    if (f.id == H5Z_FILTER_FLETCHER32) {
      if (data.size() < 4) return chunk_name + " is too short for its checksum";
      data.resize(data.size() - 4);
    } else if (f.id == H5Z_FILTER_SHUFFLE) {
      unshuffle(data, f.values.empty() ? element_bytes : f.values[0]);
    } else if (std::string why = inflateBounded(data, cap); !why.empty()) {
      return chunk_name + " " + why;
    }
  }
  if (data.size() > chunk_bytes) {
    return chunk_name + " inflates to more than its " + std::to_string(chunk_bytes) + " bytes";
  }
  return {};
}

}  // namespace tavixsdk::utils::h5
