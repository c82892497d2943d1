// Writes the held-out scenes (sceneGen.h, Split::HeldOut) of each sensor
// type as a recording a sensor replays, with their truth, for the tools that
// judge the kit's networks. Never run by the build: the evaluation runs it.
//
//   tavix_make_heldout_set <dir> [--types T,...] [--scenes N]   (--help says more)
//
// Per type, <dir>/<Type>/ (replaced whole: written beside it and renamed):
//   heldout.h5   the recorder's format: frames 0 and 1 at rest through the
//                held-out reference camera (the sensor's reference and its
//                marker check), then one frame per scene row, 30 Hz
//   calib.yaml   the calibration to replay it with (the type, its lattice
//                and rectified size)
//   scenes.csv   one row per scene: the canonical press first (a 6 mm
//                sphere 1.0 mm deep at the gel's centre, to scale forces
//                by), then held-out scenes 0 .. N-1; the frame each is in,
//                its flags, camera and contacts
//   truth/frame_<frame>.npz  depth_mm (H x W float32), displacement_px
//                (H x W x 2 float32, by rest position), centres (n x 2,
//                px), resultant_direction (3)
// A sensor replays it with SensorArgs::rectify_size and the "fineness" and
// "binary_threshold" settings of the type (sceneGen.h, GelType): a replayed
// sensor does not read them from the model file.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include "tavix_cli.h"
#include "tavixsdk/tavixInterface/recordingFile.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/floatRepr.h"
#include "tavixsdk/utils/npy.h"
#include "tools/synth/sceneGen.h"
#include "tools/synth/syntheticRecording.h"

namespace fs = std::filesystem;
using namespace tavixsdk;

namespace {

constexpr int kDefaultScenes = 200;
constexpr int kMaxScenes = 100000;
// The frame of the first scene row: 0 and 1 are the sensor's.
constexpr int kFirstSceneFrame = 2;

struct Options {
  fs::path dir;
  std::vector<std::string> types;
  int scenes = kDefaultScenes;
};

// The command line, parsed (nullopt: run), or the status to exit with.
std::optional<int> parse(int argc, char** argv, Options& o) {
  namespace cli = tools::cli;
  cli::Program program("tavix_make_heldout_set",
                       "Writes the held-out scenes of each sensor type as a recording a sensor replays, with\n"
                       "their truth, for the tools that judge the kit's networks: DIR/<Type>/heldout.h5,\n"
                       "calib.yaml, scenes.csv and truth/frame_<frame>.npz (each type's directory replaced\n"
                       "whole).");
  std::string types;
  program.add_option("DIR", o.dir, "Where the types' directories go (made when missing)")->required();
  program.add_option("--types", types, "The sensor types, comma-separated")
      ->type_name("T,...")
      ->default_str("every type with a model store")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            std::stringstream list(value);
            bool any = false;
            for (std::string t; std::getline(list, t, ',');) {
              if (t.empty()) continue;
              try {
                synth::gelType(t);  // refuses an unknown type before anything is written
              } catch (const std::invalid_argument& e) {
                return e.what();
              }
              any = true;
            }
            return any ? std::string() : std::string("names no sensor type");
          },
          ""));
  program.add_option("--scenes", o.scenes, "Held-out scenes per type, after the canonical press")
      ->type_name("N")
      ->check(cli::wholeNumber(1, kMaxScenes))
      ->capture_default_str();
  const auto status = program.parseArgs(argc, argv);
  std::stringstream list(types);
  for (std::string t; std::getline(list, t, ',');) {
    if (!t.empty() && std::find(o.types.begin(), o.types.end(), t) == o.types.end()) o.types.push_back(t);
  }
  if (o.types.empty()) o.types = synth::gelTypeNames();
  return status;
}

std::string f(double v) { return utils::floatRepr(v); }

std::string csvHeader() {
  std::string h =
      "row,frame,index,seed,canonical,rest,pure_press,contacts,kinds,peak_depth_mm,"
      "resultant_x,resultant_y,resultant_z,noise_sigma,exposure,wb_b,wb_g,wb_r,jpeg_quality,truth";
  h += synth::contactColumns();
  h += '\n';
  return h;
}

std::string truthName(int frame) {
  std::string digits = std::to_string(frame);
  return "truth/frame_" + std::string(digits.size() < 5 ? 5 - digits.size() : 0, '0') + digits + ".npz";
}

std::string csvRow(int row, int frame, const synth::Scene& scene, bool canonical, const synth::Rendered& r) {
  std::ostringstream out;
  double peak = 0;
  cv::minMaxLoc(r.depth_mm, nullptr, &peak);
  std::string kinds;
  for (const synth::Contact& c : scene.contacts) kinds += (kinds.empty() ? "" : ";") + std::string(synth::name(c.kind));
  const synth::Camera& cam = scene.camera;
  out << row << ',' << frame << ',' << (canonical ? "" : std::to_string(scene.index)) << ',' << scene.seed << ','
      << int(canonical) << ',' << int(scene.rest()) << ',' << int(scene.purePress()) << ','
      << scene.contacts.size() << ',' << kinds << ',' << f(peak) << ',' << f(r.resultant_direction[0]) << ','
      << f(r.resultant_direction[1]) << ',' << f(r.resultant_direction[2]) << ',' << f(cam.noise_sigma) << ','
      << f(cam.exposure) << ',' << f(cam.white_balance[0]) << ',' << f(cam.white_balance[1]) << ','
      << f(cam.white_balance[2]) << ',' << cam.jpeg_quality << ',' << truthName(frame)
      << synth::contactFields(scene);
  out << '\n';
  return out.str();
}

void writeTruth(const fs::path& path, const synth::Rendered& r) {
  cv::Mat centres(static_cast<int>(r.centres.size()), 2, CV_64F);
  for (int i = 0; i < centres.rows; ++i) {
    centres.at<double>(i, 0) = r.centres[i].x;
    centres.at<double>(i, 1) = r.centres[i].y;
  }
  utils::NDArray centre_array = r.centres.empty() ? utils::NDArray(utils::DType::Float64, {0, 2})
                                                  : utils::NDArray::fromMat(centres);
  utils::NDArray direction(utils::DType::Float64, {3});
  for (int k = 0; k < 3; ++k) direction.ptr<double>()[k] = r.resultant_direction[k];
  utils::npy::savez_compressed(path, {{"depth_mm", utils::NDArray::fromMat(r.depth_mm)},
                                      {"displacement_px", utils::NDArray::fromMat(r.displacement_px)},
                                      {"centres", std::move(centre_array)},
                                      {"resultant_direction", std::move(direction)}});
}

// One type's set, written under a temporary name beside `target` and renamed
// over it once complete.
void writeType(const fs::path& target, const synth::GelType& gel, int scenes) {
  const fs::path partial = target.parent_path() / ("." + target.filename().string() + ".partial");
  std::error_code ec;
  fs::remove_all(partial, ec);
  if (!ec) fs::create_directories(partial / "truth", ec);
  if (ec) throw std::runtime_error("cannot write into " + target.parent_path().string() + ": " + ec.message());

  // Row 0 the canonical press, rows 1.. the held-out scenes 0 ..
  const synth::Scene canonical = synth::canonicalScene(gel);
  std::vector<std::vector<std::uint8_t>> jpegs(scenes + 1);
  std::vector<std::string> rows(scenes + 1);
  cv::parallel_for_(cv::Range(0, scenes + 1), [&](const cv::Range& range) {
    for (int row = range.start; row < range.end; ++row) {
      const synth::Scene scene =
          row == 0 ? canonical : synth::sampleScene(gel, synth::Split::HeldOut, static_cast<std::uint64_t>(row - 1));
      synth::Rendered r = synth::render(gel, scene);
      const int frame = kFirstSceneFrame + row;
      writeTruth(partial / truthName(frame), r);
      rows[row] = csvRow(row, frame, scene, row == 0, r);
      jpegs[row] = std::move(r.jpeg);
    }
  }, scenes + 1);

  auto file = tavixInterface::RecordingFile::create(partial / "heldout.h5", {.rectify = true, .marker_shape = {}});
  for (int frame = 0; frame < kFirstSceneFrame + scenes + 1; ++frame) {
    std::vector<std::uint8_t> reference;
    if (frame < kFirstSceneFrame) reference = synth::renderReference(gel, canonical, frame).jpeg;
    const std::vector<std::uint8_t>& jpeg = frame < kFirstSceneFrame ? reference : jpegs[frame - kFirstSceneFrame];
    tavixInterface::RecordingFile::Sample sample;
    sample.timestamp_ns = synth::frameTimestampNs(frame);
    sample.jpeg = std::span<const std::uint8_t>(jpeg);
    file.append(sample);
  }
  file.close();

  std::string csv = csvHeader();
  for (const std::string& row : rows) csv += row;
  utils::writeFileAtomic(partial / "scenes.csv", csv);
  utils::writeFileAtomic(partial / "calib.yaml", synth::calibrationYaml(gel.name, gel.markers));

  fs::remove_all(target);
  fs::rename(partial, target);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const auto status = parse(argc, argv, options)) return *status;
  try {
    std::error_code ec;
    fs::create_directories(options.dir, ec);
    if (ec || !fs::is_directory(options.dir)) {
      throw std::runtime_error("cannot create the directory " + options.dir.string() + ": " +
                               (ec ? ec.message() : "a file of that name is in the way"));
    }
    for (const std::string& type : options.types) {
      writeType(options.dir / type, synth::gelType(type), options.scenes);
      std::cout << "wrote " << options.scenes + 1 << " scenes of " << type << " into "
                << (options.dir / type).string() << '\n';
    }
  } catch (const std::exception& e) {
    std::cerr << "tavix_make_heldout_set: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
