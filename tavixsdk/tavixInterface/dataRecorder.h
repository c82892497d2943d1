#pragma once

// Records a running sensor's outputs: 30 times a second the recorder
// requests the chosen output types and stores the rectified frame (JPEG rows
// of an HDF5 file), the marker grid, the difference and depth images (MP4
// videos) and a wall-clock time stamp. File names and layout:
// recordingFormat.h.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tavixsdk/export.h"
#include "tavixsdk/tavixInterface/sensorEnum.h"
#include "tavixsdk/utils/value.h"

namespace tavixsdk::tavixInterface {

/// What the recorder asks of its sensor. The sensor facade implements it.
class TAVIX_EXPORT RecordingSource {
 public:
  virtual ~RecordingSource();
  /// One request for `types`: one value per type, in the order given.
  virtual std::vector<utils::Value> recordingRequest(std::span<const OutputType> types) = 0;
  /// The serial number that names the files; none when the sensor has none.
  virtual std::optional<std::string> recordingSerialNumber() = 0;
  /// The shape of one Marker2D value (rows, columns, 2).
  virtual std::vector<std::int64_t> markerShape() = 0;
};

/// What a recording did with the timer's ticks and the samples taken.
struct RecordingCounts {
  std::uint64_t stored = 0;   ///< samples written to every stream
  std::uint64_t dropped = 0;  ///< ticks left out: the sensor answered too slowly
  std::uint64_t failed = 0;   ///< samples whose request or encoding failed
};

/// The recorder of one sensor. It holds the sensor weakly and locks it for
/// each sample only, so a sensor dropped while a sample runs is destroyed on
/// the thread of that sample when it lets go of it.
///
/// The timer ticks 30 times a second; each tick is a sample taken by one of
/// a few request workers (the process's CPUs less one, one to three), so the
/// requests of consecutive ticks overlap when one takes longer than a tick.
/// Samples are written in tick order. When every worker is busy and one
/// tick already waits, a tick is dropped: counted (counts()), the first drop
/// of a recording and the total at its end reported on standard error.
///
/// A sample stores an entry in every stream or in none: the request and all
/// encodings come first, then the writes under the recorder's lock and only
/// while the recording is open: the video frames, then the HDF5 row (flushed
/// after every sample), so a failed write never leaves a row whose frames
/// are missing. Stopping writes the samples whose requests end within 1 s
/// and closes the files under the same lock; a sample that outlives that
/// writes nothing after the stop.
///
/// The disk: while a recording runs, the recorder holds the space that
/// finishing its files takes (the videos' index, the HDF5 file's last
/// metadata), and a sample is written only when the disk has room for it
/// beside that. A full disk, or a write that fails, ends the recording
/// early: the files are finished with every sample stored before (the HDF5
/// file put back to its last flushed row, should a flush have failed), the
/// timer stops, the cause goes to standard error, failure() says it, and the
/// next stopRecord() throws it.
class TAVIX_EXPORT DataRecorder {
 public:
  explicit DataRecorder(std::weak_ptr<RecordingSource> sensor);
  /// Stops a running recording; a failure is written to standard error.
  ~DataRecorder();
  DataRecorder(const DataRecorder&) = delete;
  DataRecorder& operator=(const DataRecorder&) = delete;

  /// Opens the recording's files in the existing directory `path` and
  /// starts sampling (the first sample at once, then every 1000/30 ms). No
  /// file is replaced: when a name is taken, "_1", "_2" … goes after the date
  /// of every file of the recording. A recording still open is stopped first.
  /// \throws utils::OSError when a file cannot be created (the directory is
  /// missing or not writable), nothing left behind; std::runtime_error when
  /// the sensor is gone or the HDF5 library fails; the video writer's error
  /// when a video cannot be opened.
  void startRecord(const std::filesystem::path& path, std::vector<OutputType> data_to_save);

  /// Ends the recording: stops the timer (waiting at most 1 s, not at all
  /// on the timer's own thread), finishes the videos, flushes and closes the
  /// HDF5 file, and waits for the samples still being taken, also those of
  /// a recording that ended early (at most 1 s in all). Does nothing more
  /// when no recording is open; safe to repeat.
  /// \throws the first failure of finishing a file, after every file was
  /// closed; std::runtime_error with failure()'s text, once, when the
  /// recording ended early.
  void stopRecord();

  /// Whether a recording is open and its timer runs.
  bool isRecording() const;

  /// Takes one sample now on the calling thread and stores it after the
  /// samples of the ticks taken before it.
  /// \throws the request's error (the sample is dropped, the recording goes
  /// on); a write failure ends the recording and its error passes.
  void collectionLoop();

  /// The counts of the current or last recording.
  RecordingCounts counts() const;

  /// Why the current or last recording ended early: "the recording <h5
  /// path> ended early after <n> samples: <cause>" (n as counts().stored;
  /// the cause a failed write's error, or "[Errno 28] No space left on
  /// device: '<dir>'"); none when it runs or ended by a stop.
  std::optional<std::string> failure() const;

  /// The types of the current or last recording.
  std::optional<std::vector<OutputType>> data_to_save() const;
  /// The files of the current or last recording: the HDF5 file, then the
  /// videos.
  std::vector<std::filesystem::path> files() const;

 private:
  struct State;
  // The timer's callback: a tick handed to the workers, or dropped.
  static void tick(const std::shared_ptr<State>& state);
  // A request worker of the recording `generation`.
  static void work(const std::shared_ptr<State>& state, std::uint64_t generation);
  // stopRecord(); `report_failure` false keeps an early end from being thrown.
  void stop(bool report_failure);
  std::shared_ptr<State> state_;
};

}  // namespace tavixsdk::tavixInterface
