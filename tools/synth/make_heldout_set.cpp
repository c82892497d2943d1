// Writes the held-out scenes (sceneGen.h, Split::HeldOut) of each sensor
// type as a recording a sensor replays, with their truth, for the tools that
// judge the kit's networks. Never run by the build: the evaluation runs it.
//
//   tavix_make_heldout_set <dir> [--types T,...] [--scenes N] [--conditions M]   (--help says more)
//
// Per type, <dir>/<Type>/ (replaced whole: written beside it and renamed):
//   heldout.h5   the recorder's format: frames 0 and 1 at rest through the
//                held-out reference camera (the sensor's reference and its
//                marker check), then one frame per scene row, 30 Hz
//   calib.yaml   the calibration to replay it with (the type, its lattice
//                and rectified size)
//   scenes.csv   one row per scene: the canonical press first (a 6 mm
//                sphere 1.0 mm deep at the gel's centre, to scale forces
//                by), then held-out scenes 0 .. N-1 (condition "base"), then
//                the conditions, M scenes each (none with M = 0):
//                  "drift": M presses, each once with the scenes' small drift
//                    and once more (the same group) drifted beyond what
//                    the upper part of training's range (heldOutDrift;
//                    drifted 1), then M rest frames so drifted;
//                  "shallow", "edge", "three", "flat_face", "ridge": M
//                    scenes of each (sceneGen.h, Condition);
//                  "hold": max(1, M / 4) presses held still for 30 frames
//                    each (one group each), camera noise alone changing;
//                the frame each is in, its flags, camera, contacts,
//                condition, group and noise draw
//   truth/frame_<frame>.npz  depth_mm (H x W float32), displacement_px
//                (H x W x 2 float32, by rest position), centres (n x 2,
//                px), resultant_direction (3)
//   lattice_<k>/ for k = 1, 2 when M > 0: the same layout for M held-out
//                presses on another lattice (heldOutLattice), which its own
//                calib.yaml states (condition "lattice"), with a canonical
//                press of its own
//   beyond/      when M > 0: the same layout for M presses, each once with
//                the scenes' small drift and once more drifted beyond what
//                training shows (beyondTrainingDrift; condition "beyond",
//                drifted 1), then M rest frames so drifted, with a canonical
//                press of its own; apart from the main recording, which
//                stays what it was before this drift was added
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
constexpr int kDefaultConditionScenes = 16;
constexpr int kMaxScenes = 100000;
constexpr int kMaxConditionScenes = 1000;
// A static hold's frames, and the lattices other than the calibration's.
constexpr int kHoldFrames = 30;
constexpr int kLatticeVariants = 2;
// The frame of the first scene row: 0 and 1 are the sensor's.
constexpr int kFirstSceneFrame = 2;

struct Options {
  fs::path dir;
  std::vector<std::string> types;
  int scenes = kDefaultScenes;
  int conditions = kDefaultConditionScenes;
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
  program.add_option("--conditions", o.conditions,
                     "Scenes per type of each held-out condition (drift pairs, holds, shapes, lattices, drift beyond "
                     "training)")
      ->type_name("M")
      ->check(cli::wholeNumber(0, kMaxConditionScenes))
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

// One row of a recording's scene table.
struct Row {
  synth::Scene scene;
  bool canonical = false;
  std::string condition = "base";
  int group = -1;  ///< the drift pair or the hold the row belongs to
  bool drifted = false;
};

std::string csvHeader() {
  std::string h =
      "row,frame,index,seed,canonical,rest,pure_press,contacts,kinds,peak_depth_mm,"
      "resultant_x,resultant_y,resultant_z,noise_sigma,exposure,wb_b,wb_g,wb_r,jpeg_quality,truth";
  h += synth::contactColumns();
  h += ",condition,group,drifted,ramp_x,ramp_y,noise_draw\n";
  return h;
}

std::string truthName(int frame) {
  std::string digits = std::to_string(frame);
  return "truth/frame_" + std::string(digits.size() < 5 ? 5 - digits.size() : 0, '0') + digits + ".npz";
}

std::string csvRow(int row, int frame, const Row& r, const synth::Rendered& shot) {
  const synth::Scene& scene = r.scene;
  std::ostringstream out;
  double peak = 0;
  cv::minMaxLoc(shot.depth_mm, nullptr, &peak);
  std::string kinds;
  for (const synth::Contact& c : scene.contacts) kinds += (kinds.empty() ? "" : ";") + std::string(synth::name(c.kind));
  const synth::Camera& cam = scene.camera;
  out << row << ',' << frame << ',' << (r.canonical ? "" : std::to_string(scene.index)) << ',' << scene.seed << ','
      << int(r.canonical) << ',' << int(scene.rest()) << ',' << int(scene.purePress()) << ','
      << scene.contacts.size() << ',' << kinds << ',' << f(peak) << ',' << f(shot.resultant_direction[0]) << ','
      << f(shot.resultant_direction[1]) << ',' << f(shot.resultant_direction[2]) << ',' << f(cam.noise_sigma) << ','
      << f(cam.exposure) << ',' << f(cam.white_balance[0]) << ',' << f(cam.white_balance[1]) << ','
      << f(cam.white_balance[2]) << ',' << cam.jpeg_quality << ',' << truthName(frame)
      << synth::contactFields(scene) << ',' << r.condition << ',' << r.group << ',' << int(r.drifted) << ','
      << f(cam.ramp[0]) << ',' << f(cam.ramp[1]) << ',' << scene.noise_draw;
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

// The first held-out scene from `index` on that something touches.
synth::Scene pressFrom(const synth::GelType& gel, std::uint64_t index) {
  for (;; ++index) {
    synth::Scene s = synth::sampleScene(gel, synth::Split::HeldOut, index);
    if (!s.rest()) return s;
  }
}

// Where the conditions' scenes start among the held-out scenes' indices,
// far past the base scenes.
constexpr std::uint64_t kDriftBase = 1'000'000;
constexpr std::uint64_t kLatticeBase = 2'000'000;
constexpr std::uint64_t kBeyondBase = 3'000'000;

// `pairs` presses from scene `from` on, each once as drawn and once under
// `drift` (the same group), then `rests` rest frames under it; the drifts
// numbered from `first_draw` on.
std::vector<Row> driftRows(const synth::GelType& gel, const std::string& condition, std::uint64_t from,
                           int pairs, int rests, std::uint64_t first_draw,
                           synth::Camera (*drift)(const synth::GelType&, const synth::Camera&, std::uint64_t)) {
  std::vector<Row> rows;
  std::uint64_t next = from;
  for (int g = 0; g < pairs; ++g) {
    Row clean{pressFrom(gel, next), false, condition, g, false};
    next = clean.scene.index + 1;
    Row drifted = clean;
    drifted.drifted = true;
    drifted.scene.camera = drift(gel, clean.scene.reference, first_draw + std::uint64_t(g));
    drifted.scene.noise_draw = 1;
    rows.push_back(std::move(clean));
    rows.push_back(std::move(drifted));
  }
  for (int i = 0; i < rests; ++i) {
    Row rest{synth::sampleScene(gel, synth::Split::HeldOut, next++), false, condition, -1, true};
    rest.scene.contacts.clear();
    rest.scene.camera = drift(gel, rest.scene.reference, first_draw + std::uint64_t(pairs + i));
    rows.push_back(std::move(rest));
  }
  return rows;
}

// The rows of a type's main recording: the canonical press, the base
// scenes, then each condition's.
std::vector<Row> mainRows(const synth::GelType& gel, int scenes, int conditions) {
  std::vector<Row> rows;
  rows.push_back({synth::canonicalScene(gel), true});
  for (int i = 0; i < scenes; ++i) rows.push_back({synth::sampleScene(gel, synth::Split::HeldOut, std::uint64_t(i))});
  if (conditions == 0) return rows;
  for (Row& row : driftRows(gel, "drift", kDriftBase, conditions, conditions, 0, synth::heldOutDrift)) {
    rows.push_back(std::move(row));
  }
  for (const synth::Condition c : {synth::Condition::Shallow, synth::Condition::Edge, synth::Condition::Three,
                                   synth::Condition::FlatFace, synth::Condition::Ridge}) {
    for (int i = 0; i < conditions; ++i) {
      rows.push_back({synth::conditionScene(gel, c, std::uint64_t(i)), false, std::string(synth::name(c))});
    }
  }
  const int holds = std::max(1, conditions / 4);
  for (int h = 0; h < holds; ++h) {
    const synth::Scene held = synth::conditionScene(gel, synth::Condition::Hold, std::uint64_t(h));
    for (int k = 0; k < kHoldFrames; ++k) {
      Row row{held, false, "hold", h, false};
      row.scene.noise_draw = std::uint64_t(k);
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

// A recording of `rows` (the first the canonical press, whose reference
// camera and lattice the sensor's two rest frames show) into `dir`.
void writeRecording(const fs::path& dir, const synth::GelType& gel, const std::vector<Row>& rows,
                    const tavixInfer::MarkerConfig& markers) {
  std::error_code ec;
  fs::create_directories(dir / "truth", ec);
  if (ec) throw std::runtime_error("cannot write into " + dir.string() + ": " + ec.message());
  const int n = static_cast<int>(rows.size());
  std::vector<std::vector<std::uint8_t>> jpegs(n);
  std::vector<std::string> lines(n);
  cv::parallel_for_(cv::Range(0, n), [&](const cv::Range& range) {
    for (int row = range.start; row < range.end; ++row) {
      synth::Rendered r = synth::render(gel, rows[row].scene);
      const int frame = kFirstSceneFrame + row;
      writeTruth(dir / truthName(frame), r);
      lines[row] = csvRow(row, frame, rows[row], r);
      jpegs[row] = std::move(r.jpeg);
    }
  }, n);

  auto file = tavixInterface::RecordingFile::create(dir / "heldout.h5", {.rectify = true, .marker_shape = {}});
  for (int frame = 0; frame < kFirstSceneFrame + n; ++frame) {
    std::vector<std::uint8_t> reference;
    if (frame < kFirstSceneFrame) reference = synth::renderReference(gel, rows.front().scene, frame).jpeg;
    const std::vector<std::uint8_t>& jpeg = frame < kFirstSceneFrame ? reference : jpegs[frame - kFirstSceneFrame];
    tavixInterface::RecordingFile::Sample sample;
    sample.timestamp_ns = synth::frameTimestampNs(frame);
    sample.jpeg = std::span<const std::uint8_t>(jpeg);
    file.append(sample);
  }
  file.close();

  std::string csv = csvHeader();
  for (const std::string& line : lines) csv += line;
  utils::writeFileAtomic(dir / "scenes.csv", csv);
  utils::writeFileAtomic(dir / "calib.yaml", synth::calibrationYaml(gel.name, markers));
}

// One type's set, written under a temporary name beside `target` and renamed
// over it once complete.
void writeType(const fs::path& target, const synth::GelType& gel, int scenes, int conditions) {
  const fs::path partial = target.parent_path() / ("." + target.filename().string() + ".partial");
  std::error_code ec;
  fs::remove_all(partial, ec);
  if (ec) throw std::runtime_error("cannot write into " + target.parent_path().string() + ": " + ec.message());

  writeRecording(partial, gel, mainRows(gel, scenes, conditions), gel.markers);
  if (conditions > 0) {
    for (int k = 1; k <= kLatticeVariants; ++k) {
      const tavixInfer::MarkerConfig lattice = synth::heldOutLattice(gel, std::uint64_t(k));
      std::vector<Row> rows;
      Row canonical{synth::canonicalScene(gel), true};
      canonical.scene.lattice = lattice;
      rows.push_back(std::move(canonical));
      std::uint64_t next = kLatticeBase + std::uint64_t(k) * 10'000;
      for (int i = 0; i < conditions; ++i) {
        Row row{pressFrom(gel, next), false, "lattice", k, false};
        next = row.scene.index + 1;
        row.scene.lattice = lattice;
        rows.push_back(std::move(row));
      }
      writeRecording(partial / ("lattice_" + std::to_string(k)), gel, rows, lattice);
    }
    std::vector<Row> rows;
    rows.push_back({synth::canonicalScene(gel), true});
    for (Row& row : driftRows(gel, "beyond", kBeyondBase, conditions, conditions, 0, synth::beyondTrainingDrift)) {
      rows.push_back(std::move(row));
    }
    writeRecording(partial / "beyond", gel, rows, gel.markers);
  }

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
      writeType(options.dir / type, synth::gelType(type), options.scenes, options.conditions);
      std::cout << "wrote " << options.scenes + 1 << " scenes of " << type;
      if (options.conditions > 0) std::cout << " and its conditions";
      std::cout << " into " << (options.dir / type).string() << '\n';
    }
  } catch (const std::exception& e) {
    std::cerr << "tavix_make_heldout_set: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
