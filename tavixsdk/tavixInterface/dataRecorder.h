#pragma once

// Records a running sensor's outputs: about 30 times a second a timer thread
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

/// The recorder of one sensor. It holds the sensor weakly and locks it for
/// each sample only, so a sensor dropped while a sample runs is destroyed on
/// the timer thread when the sample lets go of it.
///
/// A sample stores an entry in every stream or in none: the request and all
/// encodings come first, then the writes, under the recorder's lock and only
/// while the recording is open; the HDF5 file is flushed after every sample.
/// Stopping closes the files under the same lock, so a sample that outlived
/// the timer's 1 s wait writes nothing after the stop.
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
  /// HDF5 file. Does nothing when no recording is open; safe to repeat.
  /// \throws the first failure of finishing a file, after every file was
  /// closed.
  void stopRecord();

  /// Whether a recording is open and its timer runs.
  bool isRecording() const;

  /// Takes and stores one sample now (the timer's callback).
  /// \throws the request's error (the sample is dropped, the recording goes
  /// on); a write failure ends the recording and its error passes.
  void collectionLoop();

  /// The types of the current or last recording.
  std::optional<std::vector<OutputType>> data_to_save() const;
  /// The files of the current or last recording: the HDF5 file, then the
  /// videos.
  std::vector<std::filesystem::path> files() const;

 private:
  struct State;
  static void sample(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

}  // namespace tavixsdk::tavixInterface
