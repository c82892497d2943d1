#pragma once

// The HDF5 file of one recording (layout in recordingFormat.h): created,
// appended to one sample at a time, flushed and closed. The recorder writes
// through it, and so may any tool that makes recordings.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/hdf5.h"

namespace tavixsdk::tavixInterface {

class TAVIX_EXPORT RecordingFile {
 public:
  /// Which datasets besides "timestamps" the file holds.
  struct Layout {
    bool rectify = false;
    /// The shape of one Marker2D value; none: no "marker_data".
    std::optional<std::vector<std::int64_t>> marker_shape;
  };

  /// One row of every dataset.
  struct Sample {
    std::int64_t timestamp_ns = 0;
    /// The encoder's JPEG stream (the blocks are exchanged on storing);
    /// required when the layout has "rectify_data".
    std::optional<std::span<const std::uint8_t>> jpeg;
    /// The Marker2D value's elements in C order; required when the layout
    /// has "marker_data", with exactly the shape's element count.
    std::optional<std::span<const float>> marker;
  };

  /// Creates `path`, which must not exist, with the layout's datasets,
  /// each holding no row. While the file is open, the disk space its close
  /// takes is held for it (utils::SpaceReserve).
  /// \throws utils::OSError for a path that exists (EEXIST) or that cannot
  /// be created, or naming the directory when even that space is not there
  /// (ENOSPC); std::runtime_error "cannot create the recording <path>: …"
  /// when the library fails; std::invalid_argument for an empty or negative
  /// marker shape.
  static RecordingFile create(const std::filesystem::path& path, const Layout& layout);

  /// The most disk space appending `sample` can take: its bytes and the
  /// chunks, heap collection and index nodes a row can start.
  static std::uint64_t diskBytes(const Sample& sample);

  RecordingFile(RecordingFile&&) noexcept;
  RecordingFile& operator=(RecordingFile&&) = delete;
  /// Closes the file when still open; a failure is logged, not thrown.
  ~RecordingFile();

  /// Adds one row to every dataset, or none: the file system must count
  /// diskBytes(sample) free beside the space held for the close, and when a
  /// write fails, the datasets are put back to their previous length before
  /// the error passes.
  /// \throws std::invalid_argument for a sample that lacks what the layout
  /// needs or has the wrong marker size, utils::OSError naming the directory
  /// (ENOSPC, EDQUOT) when the disk has no room (both with nothing written);
  /// std::logic_error when closed; std::runtime_error when the library fails.
  void append(const Sample& sample);

  /// Writes everything appended so far to disk. When that fails, the rows
  /// appended since the last flush that succeeded are taken back (every
  /// dataset put back to that length, and the file flushed again to claim no
  /// more), so the file never names a row of which part is missing.
  /// \throws std::runtime_error when the library fails; std::logic_error when closed.
  void flush();

  /// Gives the held space back, flushes and closes the file; closed
  /// afterwards even when that fails. Nothing happens on a closed file.
  /// \throws std::runtime_error when the library fails.
  void close();

  bool isOpen() const;
  /// Rows appended (the length of every dataset).
  std::uint64_t rows() const { return rows_; }
  const std::filesystem::path& path() const { return path_; }
  const Layout& layout() const { return layout_; }

 private:
  RecordingFile() = default;
  void requireOpen() const;

  std::filesystem::path path_;
  Layout layout_;
  std::uint64_t rows_ = 0;
  std::uint64_t flushed_rows_ = 0;  // rows the last flush that succeeded wrote
  std::size_t marker_elements_ = 0;
  // Held for the close: the metadata HDF5 writes last. A flush that fails
  // for want of space leaves HDF5 unable to flush again, the close
  // included, so rows go in only when there is room.
  std::optional<utils::SpaceReserve> room_;
  // The file is declared first, so it is closed after the datasets and types.
  utils::h5::Handle file_;
  utils::h5::Handle timestamp_memtype_;
  utils::h5::Handle rectify_memtype_;
  utils::h5::Handle timestamps_;
  utils::h5::Handle rectify_;
  utils::h5::Handle marker_;
};

}  // namespace tavixsdk::tavixInterface
