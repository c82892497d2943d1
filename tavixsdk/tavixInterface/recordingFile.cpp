#include "tavixsdk/tavixInterface/recordingFile.h"

#include <hdf5.h>

#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "tavixsdk/tavixInterface/recordingFormat.h"
#include "tavixsdk/utils/fileio.h"

namespace tavixsdk::tavixInterface {

namespace fs = std::filesystem;
namespace h5 = utils::h5;
using h5::Handle;
using h5::Kind;

namespace {

// Rows per chunk along the sample axis: one chunk is rewritten per flush, so
// small chunks keep the per-sample flush cheap.
constexpr hsize_t kTimestampChunk = 256;
constexpr hsize_t kRectifyChunk = 32;
constexpr hsize_t kMarkerChunk = 8;

// Disk space beyond a row's bytes that appending it can take: a chunk of
// each dataset (the marker chunk is 23 KB), a heap collection's header,
// index nodes and the metadata blocks HDF5 allocates in 2 KB steps.
constexpr std::uint64_t kRowOverheadBytes = 64 << 10;
// What the close writes that is not there yet: object headers, the
// superblock, the last metadata blocks.
constexpr std::uint64_t kCloseBytes = 128 << 10;

std::string datasetName(std::string_view name) { return std::string(name); }

// The 9-byte "timestamps" row: int64 at 0, a 1-byte null-padded ASCII string
// at 8. `file_form` gives the little-endian type stored; otherwise the
// native integer of the buffers written.
Handle timestampType(bool file_form) {
  Handle type(Kind::Datatype, H5Tcreate(H5T_COMPOUND, recording::kTimestampRowBytes),
              "cannot make the time stamp type");
  Handle text(Kind::Datatype, H5Tcopy(H5T_C_S1), "cannot make the frame type string");
  h5::check(H5Tset_size(text.get(), 1), "cannot size the frame type string");
  h5::check(H5Tset_strpad(text.get(), H5T_STR_NULLPAD), "cannot pad the frame type string");
  h5::check(H5Tset_cset(text.get(), H5T_CSET_ASCII), "cannot set the frame type's characters");
  const std::string ts(recording::kTimestampField), ft(recording::kFrameTypeField);
  h5::check(H5Tinsert(type.get(), ts.c_str(), 0, file_form ? H5T_STD_I64LE : H5T_NATIVE_INT64),
            "cannot make the time stamp type");
  h5::check(H5Tinsert(type.get(), ft.c_str(), 8, text.get()), "cannot make the time stamp type");
  return type;
}

Handle chunkedDataset(hid_t file, std::string_view name, hid_t type,
                      std::vector<hsize_t> dims, std::vector<hsize_t> chunk) {
  std::vector<hsize_t> max(dims);
  max.back() = H5S_UNLIMITED;
  Handle space(Kind::Dataspace,
               H5Screate_simple(static_cast<int>(dims.size()), dims.data(), max.data()),
               "cannot make a dataspace");
  Handle dcpl(Kind::PropertyList, H5Pcreate(H5P_DATASET_CREATE), "cannot make dataset properties");
  h5::check(H5Pset_chunk(dcpl.get(), static_cast<int>(chunk.size()), chunk.data()),
            "cannot set the chunk shape");
  const std::string n = datasetName(name);
  return Handle(Kind::Dataset,
                H5Dcreate2(file, n.c_str(), type, space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT),
                "cannot create the dataset \"" + n + "\"");
}

// Grows `dataset` by one step along its last axis and writes `data` there.
void appendStep(hid_t dataset, hid_t memtype, std::uint64_t row, const void* data,
                std::string_view name) {
  const std::string what = "cannot append to \"" + std::string(name) + "\"";
  Handle old_space(Kind::Dataspace, H5Dget_space(dataset), what);
  const int rank = H5Sget_simple_extent_ndims(old_space.get());
  h5::check(rank, what);
  std::vector<hsize_t> dims(static_cast<std::size_t>(rank));
  h5::check(H5Sget_simple_extent_dims(old_space.get(), dims.data(), nullptr), what);
  dims.back() = row + 1;
  h5::check(H5Dset_extent(dataset, dims.data()), what);
  Handle space(Kind::Dataspace, H5Dget_space(dataset), what);
  std::vector<hsize_t> start(dims.size(), 0), count(dims);
  start.back() = row;
  count.back() = 1;
  h5::check(H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, start.data(), nullptr, count.data(),
                                nullptr),
            what);
  Handle mem(Kind::Dataspace, H5Screate_simple(rank, count.data(), nullptr), what);
  h5::check(H5Dwrite(dataset, memtype, mem.get(), space.get(), H5P_DEFAULT, data), what);
}

// Puts the dataset's last axis back to `rows`; used to undo a partial sample.
void truncateSteps(hid_t dataset, std::uint64_t rows) {
  Handle space(Kind::Dataspace, H5Dget_space(dataset), "undo");
  const int rank = H5Sget_simple_extent_ndims(space.get());
  if (rank <= 0) return;
  std::vector<hsize_t> dims(static_cast<std::size_t>(rank));
  if (H5Sget_simple_extent_dims(space.get(), dims.data(), nullptr) < 0) return;
  if (dims.back() == rows) return;
  dims.back() = rows;
  H5Dset_extent(dataset, dims.data());
}

// Stores empty sequences in rows [from, to) of a variable-length dataset.
void emptyRows(hid_t dataset, hid_t memtype, std::uint64_t from, std::uint64_t to) {
  const hsize_t start = from, count = to - from;
  Handle space(Kind::Dataspace, H5Dget_space(dataset), "undo");
  if (H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, &start, nullptr, &count, nullptr) < 0) return;
  Handle mem(Kind::Dataspace, H5Screate_simple(1, &count, nullptr), "undo");
  const std::vector<hvl_t> empty(count, hvl_t{0, nullptr});
  H5Dwrite(dataset, memtype, mem.get(), space.get(), H5P_DEFAULT, empty.data());
}

}  // namespace

RecordingFile RecordingFile::create(const fs::path& path, const Layout& layout) {
  std::size_t marker_elements = 0;
  if (layout.marker_shape) {
    if (layout.marker_shape->empty())
      throw std::invalid_argument("the marker shape of a recording has no axis");
    marker_elements = 1;
    for (const auto d : *layout.marker_shape) {
      if (d <= 0) throw std::invalid_argument("the marker shape of a recording has an empty axis");
      marker_elements *= static_cast<std::size_t>(d);
    }
  }
  // The name is ours once this succeeds; HDF5 then writes over the empty file.
  utils::createFileExclusive(path);
  RecordingFile out;
  out.path_ = path;
  out.layout_ = layout;
  out.marker_elements_ = marker_elements;
  try {
    h5::QuietErrors quiet;
    const std::string what = "cannot create the recording " + path.string();
    out.file_ = Handle(Kind::File, H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT),
                       what);
    const hid_t file = out.file_.get();
    out.timestamp_memtype_ = timestampType(false);
    {
      Handle file_type = timestampType(true);
      out.timestamps_ = chunkedDataset(file, recording::kTimestamps, file_type.get(), {0},
                                       {kTimestampChunk});
    }
    if (layout.rectify) {
      Handle file_type(Kind::Datatype, H5Tvlen_create(H5T_STD_U8LE), what);
      out.rectify_memtype_ = Handle(Kind::Datatype, H5Tvlen_create(H5T_NATIVE_UINT8), what);
      out.rectify_ = chunkedDataset(file, recording::kRectifyData, file_type.get(), {0},
                                    {kRectifyChunk});
    }
    if (layout.marker_shape) {
      std::vector<hsize_t> dims(layout.marker_shape->begin(), layout.marker_shape->end());
      std::vector<hsize_t> chunk(dims);
      dims.push_back(0);
      chunk.push_back(kMarkerChunk);
      out.marker_ = chunkedDataset(file, recording::kMarkerData, H5T_IEEE_F32LE, dims, chunk);
    }
    h5::check(H5Fflush(file, H5F_SCOPE_LOCAL), what);
    const fs::path dir = path.parent_path();
    out.room_.emplace(dir);
    if (const int refused = out.room_->hold(kCloseBytes, 0)) throw utils::OSError(refused, dir);
  } catch (...) {
    out.room_.reset();
    out.marker_ = {};
    out.rectify_ = {};
    out.timestamps_ = {};
    out.file_ = {};
    std::error_code ec;
    fs::remove(path, ec);
    throw;
  }
  return out;
}

RecordingFile::RecordingFile(RecordingFile&&) noexcept = default;

RecordingFile::~RecordingFile() {
  try {
    close();
  } catch (const std::exception&) {
    // Logged by the handles that could not be closed; a destructor reports
    // nothing more.
  }
}

bool RecordingFile::isOpen() const { return static_cast<bool>(file_); }

void RecordingFile::requireOpen() const {
  if (!file_) throw std::logic_error("the recording " + path_.string() + " is closed");
}

std::uint64_t RecordingFile::diskBytes(const Sample& sample) {
  std::uint64_t bytes = kRowOverheadBytes + recording::kTimestampRowBytes;
  if (sample.jpeg) bytes += sample.jpeg->size();
  if (sample.marker) bytes += sample.marker->size() * sizeof(float);
  return bytes;
}

void RecordingFile::append(const Sample& sample) {
  requireOpen();
  if (layout_.rectify && !sample.jpeg)
    throw std::invalid_argument("a sample of this recording needs its rectified frame");
  if (layout_.marker_shape) {
    if (!sample.marker)
      throw std::invalid_argument("a sample of this recording needs its marker grid");
    if (sample.marker->size() != marker_elements_)
      throw std::invalid_argument("a marker grid of " + std::to_string(sample.marker->size()) +
                                  " values does not fit the recording's " +
                                  std::to_string(marker_elements_));
  }
  // The free count, not an allocation: a recorder has asked for the whole
  // sample already, and this runs once a sample.
  if (const int refused = room_->roomFor(diskBytes(sample)))
    throw utils::OSError(refused, path_.parent_path());
  std::vector<std::uint8_t> stored;
  if (layout_.rectify) {
    stored.assign(sample.jpeg->begin(), sample.jpeg->end());
    recording::exchangeBlocks(stored);
  }
  unsigned char row[recording::kTimestampRowBytes] = {};
  std::memcpy(row, &sample.timestamp_ns, sizeof sample.timestamp_ns);
  row[8] = static_cast<unsigned char>(recording::kFrameType);

  h5::QuietErrors quiet;
  try {
    if (rectify_) {
      hvl_t blob{stored.size(), stored.data()};
      appendStep(rectify_.get(), rectify_memtype_.get(), rows_, &blob, recording::kRectifyData);
    }
    if (marker_)
      appendStep(marker_.get(), H5T_NATIVE_FLOAT, rows_, sample.marker->data(),
                 recording::kMarkerData);
    appendStep(timestamps_.get(), timestamp_memtype_.get(), rows_, row, recording::kTimestamps);
  } catch (...) {
    for (const Handle* d : {&rectify_, &marker_, &timestamps_})
      if (*d) truncateSteps(d->get(), rows_);
    H5Eclear2(H5E_DEFAULT);
    throw;
  }
  ++rows_;
}

void RecordingFile::flush() {
  requireOpen();
  h5::QuietErrors quiet;
  if (H5Fflush(file_.get(), H5F_SCOPE_LOCAL) >= 0) {
    flushed_rows_ = rows_;
    return;
  }
  // What failed to reach the disk (the disk filled under another writer)
  // may be any part of the rows since the last good flush: a frame beyond
  // the end of the file, a chunk never written. The datasets go back to the
  // rows that are whole on disk, and the file is flushed again to say so,
  // before the error passes. Where a metadata write was what failed, HDF5
  // flushes nothing more; the room held for rows keeps that from happening
  // as long as this process fills the disk.
  std::exception_ptr failure;
  try {
    h5::throwError("cannot flush the recording " + path_.string());
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    // A frame's bytes lie in a heap collection of their own at the end of
    // the file, which would be written again at every later flush and fail
    // every time, the close too (and HDF5 cannot be touched again after a
    // failed close). Emptied rows give their collections back unwritten.
    if (rectify_ && rows_ > flushed_rows_) emptyRows(rectify_.get(), rectify_memtype_.get(), flushed_rows_, rows_);
    for (const Handle* d : {&rectify_, &marker_, &timestamps_})
      if (*d) truncateSteps(d->get(), flushed_rows_);
    H5Fflush(file_.get(), H5F_SCOPE_LOCAL);
  } catch (const std::exception&) {
    // The flush's failure is the one reported.
  }
  H5Eclear2(H5E_DEFAULT);
  rows_ = flushed_rows_;
  std::rethrow_exception(failure);
}

void RecordingFile::close() {
  if (!file_) return;
  h5::QuietErrors quiet;
  std::exception_ptr first;
  const auto attempt = [&](auto&& step) {
    try {
      step();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  };
  room_.reset();
  attempt([&] { flush(); });
  for (Handle* h : {&marker_, &rectify_, &timestamps_, &rectify_memtype_, &timestamp_memtype_})
    attempt([&] { h->close(); });
  attempt([&] { file_.close(); });
  if (first) std::rethrow_exception(first);
}

}  // namespace tavixsdk::tavixInterface
