// Writes the kit's own recording of a press (pressScene.h) into a
// directory, as the recorder writes recordings, with what the replay
// checks it against:
//   press.h5           "rectify_data" (JPEG, quality 90, blocks exchanged)
//                      and "timestamps", 120 rows 1/30 s apart
//   truth.csv          per frame: time, true peak depth, contact centre,
//                      shear, contact radius
//   depth_true_<n>.npy true depth maps (mm, float32) of the rest, peak press
//                      and peak shear frames
//   demo_calib.yaml    the calibration to replay it with
//   press.mp4          the rendered frames as a video (H.264 through the
//                      kit's variable-rate writer, frame i at i/30 s), for
//                      tools that read video files
//
//   tavix_make_press_recording <directory>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "tavix_cli.h"
#include "tavixsdk/tavixInterface/recordingFile.h"
#include "tavixsdk/tavixInterface/recordingFormat.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/floatRepr.h"
#include "tavixsdk/utils/npy.h"
#include "tavixsdk/vistane/utils/video_utils.h"
#include "tools/synth/pressScene.h"
#include "tools/synth/syntheticRecording.h"

namespace fs = std::filesystem;
using namespace tavixsdk;

namespace {

void write(const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path h5 = dir / "press.h5";
  // The writer creates files exclusively: an older recording goes first.
  fs::remove(h5);
  auto file = tavixInterface::RecordingFile::create(h5, {.rectify = true, .marker_shape = {}});
  // Written beside the recording under a temporary name and renamed once
  // complete, so a failed build never leaves a truncated video behind.
  const fs::path mp4 = dir / "press.mp4";
  const fs::path mp4_partial = dir / "press.partial.mp4";
  fs::remove(mp4_partial);
  vistane::utils::VirableRateVideoWriter video(mp4_partial, {synth::kWidth, synth::kHeight});
  std::ostringstream csv;
  csv << "frame,time_s,depth_mm,centre_x,centre_y,shear_px,contact_radius_px\n";
  for (int i = 0; i < synth::kFrames; ++i) {
    const cv::Mat image = synth::render(i);
    std::vector<std::uint8_t> jpeg;
    if (!cv::imencode(".jpg", image, jpeg,
                      {cv::IMWRITE_JPEG_QUALITY, tavixInterface::recording::kJpegQuality})) {
      throw std::runtime_error("cannot encode frame " + std::to_string(i));
    }
    tavixInterface::RecordingFile::Sample sample;
    sample.timestamp_ns = synth::frameTimestampNs(i);
    sample.jpeg = std::span<const std::uint8_t>(jpeg);
    file.append(sample);
    video.write(image, i / synth::kFrameRateHz);
    const synth::Truth t = synth::truth(i);
    csv << i << ',' << utils::floatRepr(t.time_s) << ',' << utils::floatRepr(t.depth_mm) << ','
        << utils::floatRepr(t.centre.x) << ',' << utils::floatRepr(t.centre.y) << ','
        << utils::floatRepr(t.shear_px) << ',' << utils::floatRepr(t.contact_radius_px) << '\n';
  }
  file.close();
  video.release();
  fs::rename(mp4_partial, mp4);
  utils::writeFileAtomic(dir / "truth.csv", csv.str());
  for (int frame : {synth::kRestFrame, synth::kPeakPressFrame, synth::kPeakShearFrame}) {
    utils::npy::save(dir / ("depth_true_" + std::to_string(frame) + ".npy"),
                     utils::NDArray::fromMat(synth::depthMap(frame)));
  }
  utils::writeFileAtomic(dir / "demo_calib.yaml", synth::calibrationYaml(synth::kPressType, synth::markerLayout()));
}

}  // namespace

int main(int argc, char** argv) {
  tavixsdk::tools::cli::Program cli(
      "tavix_make_press_recording",
      "Writes the kit's own recording of a press into DIRECTORY as the recorder writes recordings\n"
      "(press.h5), with what the replay checks it against (truth.csv, depth_true_<n>.npy), the\n"
      "calibration to replay it with (demo_calib.yaml) and the frames as a video (press.mp4).");
  std::string dir;
  cli.add_option("DIRECTORY", dir, "Where the files go")->required();
  if (const auto status = cli.parseArgs(argc, argv)) return *status;
  try {
    write(dir);
  } catch (const std::exception& e) {
    std::cerr << "tavix_make_press_recording: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
