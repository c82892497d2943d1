/*
 * Turns a directory of recordings into an EvalSet: the files to replay, the scenes in them and the
 * truth to compare with. openEvalSet picks the kit's press or a held-out set, then openPress or
 * openHeldOutType builds each TypeSet from a CSV table read through SceneTable. Tables and file
 * presence are checked here, and a failed check throws through fail, so a bad set stops the run
 * while it is being opened. The truth maps wait: each TypeSet carries a function that reads or
 * computes them for one scene when called, so opening a large set loads no images.
 */
#include "tools/evaluate/evalSet.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/npy.h"
#include "tools/synth/pressScene.h"
#include "tools/synth/sceneGen.h"

namespace tavixsdk::evaluate {

namespace fs = std::filesystem;

namespace {

// The most contacts a scenes.csv row describes.
constexpr int kMaxContacts = 3;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// Keeps empty fields, and n separators give n + 1 pieces: "a,,b" gives "a", "" and "b", and empty
// text gives one empty piece. SceneTable relies on this to see whether the text ends with a
// newline.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    out.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// The sensor types that ship a store, in the kit's order.
const std::vector<std::string>& kitTypes() { return synth::gelTypeNames(); }

void requireFile(const fs::path& path, const std::string& what) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) fail(fmt::format("{} is missing: {}", what, path.string()));
  // The size is asked for first because that call sets ec. On an error file_size returns the
  // largest value, not 0, so ec has to be tested as well.
  if (fs::file_size(path, ec) == 0 || ec) fail(fmt::format("{} is empty: {}", what, path.string()));
}

// scenes.csv as a table of named columns: plain comma-separated fields, no
// quoting (the writer never quotes).
class SceneTable {
 public:
  explicit SceneTable(const fs::path& path) : path_(path) {
    const std::string text = utils::readFileBytes(path, utils::kMaxDataFileBytes);
    // With no quoting, a comma inside a field would shift the columns after it, so a quote
    // anywhere refuses the whole file.
    if (text.find('"') != std::string::npos) fail(where(0) + "quoted fields are not expected");
    std::vector<std::string> lines = split(text, '\n');
    for (std::string& line : lines) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
    }
    // A file cut short ends inside a line: the newline after the last row
    // is what marks it whole.
    if (lines.empty() || !lines.back().empty()) {
      fail(where(lines.size()) + "the file ends inside a line (cut short?)");
    }
    // This last piece is the empty text after the final newline, not a row. An empty file splits
    // into that piece alone, which leaves no lines and so no header.
    lines.pop_back();
    if (lines.empty()) fail(where(1) + "no header");
    header_ = split(lines[0], ',');
    // Columns are found by name, so their order in the file is free and unknown extra ones do no
    // harm. A name that occurs twice refers to its last position.
    for (std::size_t i = 0; i < header_.size(); ++i) columns_[header_[i]] = i;
    for (std::size_t l = 1; l < lines.size(); ++l) {
      std::vector<std::string> fields = split(lines[l], ',');
      // Each row must be as wide as the header, which lets text() use a header position in any
      // row. A blank line counts as one empty field.
      if (fields.size() != header_.size()) {
        fail(where(l + 1) + fmt::format("{} fields where the header has {}", fields.size(), header_.size()));
      }
      rows_.push_back(std::move(fields));
    }
  }

  std::size_t size() const { return rows_.size(); }
  bool has(const std::string& column) const { return columns_.contains(column); }

  void require(std::initializer_list<const char*> columns) const {
    for (const char* c : columns) {
      if (!has(c)) fail(where(1) + fmt::format("no column '{}'", c));
    }
  }

  // The column must exist: callers check with require or has first, since at() would throw an
  // error that names neither the file nor the column.
  const std::string& text(std::size_t row, const std::string& column) const {
    return rows_.at(row).at(columns_.at(column));
  }

  double number(std::size_t row, const std::string& column) const {
    const std::string& t = text(row, column);
    double v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // from_chars stops at the first character it cannot use, so "1.5mm" gives 1.5 with end at the
    // "m"; comparing end with the end of the text refuses it. It also accepts "inf" and "nan",
    // hence isfinite.
    if (t.empty() || ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v)) {
      fail(where(row + 2) + fmt::format("{} is not a number: '{}'", column, t));
    }
    return v;
  }

  int integer(std::size_t row, const std::string& column) const {
    const double v = number(row, column);
    // Goes through double, so "2.0" and "1e3" pass as 2 and 1000 while "2.5" fails. The 1e9 limit
    // keeps the cast below within the range of a 32-bit int.
    if (v != std::floor(v) || std::abs(v) > 1e9) {
      fail(where(row + 2) + fmt::format("{} is not a whole number: '{}'", column, text(row, column)));
    }
    return static_cast<int>(v);
  }

  bool flag(std::size_t row, const std::string& column) const {
    const int v = integer(row, column);
    if (v != 0 && v != 1) fail(where(row + 2) + fmt::format("{} must be 0 or 1", column));
    return v == 1;
  }

  // "<path>, line <n>: "
  std::string where(std::size_t line) const {
    return line ? fmt::format("{}, line {}: ", path_.string(), line) : path_.string() + ": ";
  }

 private:
  fs::path path_;
  std::vector<std::string> header_;
  std::map<std::string, std::size_t> columns_;
  std::vector<std::vector<std::string>> rows_;
};

SceneMaps readTruth(const fs::path& path, const Scene& scene) {
  SceneMaps maps;
  try {
    const utils::npy::NpzFile npz = utils::npy::NpzFile::open(path);
    // clone gives the maps their own pixels, so they do not depend on npz, which is gone when this
    // block ends.
    maps.depth_mm = npz["depth_mm"].toMat().clone();
    maps.displacement_px = npz["displacement_px"].toMat().clone();
  } catch (const std::exception& e) {
    // Whatever went wrong, such as an unreadable file or an absent array, becomes one
    // runtime_error that names the frame and the file.
    fail(fmt::format("cannot read the truth of frame {} from {}: {}", scene.frame, path.string(), e.what()));
  }
  if (maps.depth_mm.type() != CV_32FC1 || maps.depth_mm.dims != 2) {
    fail(fmt::format("{}: depth_mm must be float32 H x W", path.string()));
  }
  if (maps.displacement_px.type() != CV_32FC2 || maps.displacement_px.size() != maps.depth_mm.size()) {
    fail(fmt::format("{}: displacement_px must be float32 H x W x 2 of depth_mm's size", path.string()));
  }
  return maps;
}

TypeSet openHeldOutType(const fs::path& dir, const std::string& type, const std::string& variant, int max_scenes) {
  TypeSet set;
  set.type = type;
  set.variant = variant;
  // The type's gel as the generator rendered it, which the sensor must be
  // told about.
  synth::GelType gel;
  try {
    gel = synth::gelType(type);
  } catch (const std::invalid_argument& e) {
    fail(fmt::format("{}: {}", dir.string(), e.what()));
  }
  set.rectified = gel.rectified;
  set.fineness = gel.fineness;
  set.binary_threshold = gel.binary_threshold;
  set.recording = dir / "heldout.h5";
  set.calibration = dir / "calib.yaml";
  requireFile(set.recording, "the held-out recording");
  requireFile(set.calibration, "the held-out calibration");
  const fs::path csv = dir / "scenes.csv";
  requireFile(csv, "the scene table");
  const SceneTable table(csv);
  table.require({"frame", "canonical", "rest", "pure_press", "contacts", "truth"});
  if (table.size() == 0) fail(table.where(0) + "no scene");

  std::vector<fs::path> truth_files;
  int canonical = 0;
  for (std::size_t r = 0; r < table.size(); ++r) {
    Scene scene;
    scene.frame = table.integer(r, "frame");
    const int expected = set.scenes.empty() ? kFirstSceneFrame : set.scenes.back().frame + 1;
    // Frames must run 2, 3, 4 and so on without gap or repeat. This makes the frame number a
    // unique key for the truth files further down.
    if (scene.frame != expected) {
      fail(table.where(r + 2) + fmt::format("frame {} where {} follows", scene.frame, expected));
    }
    scene.canonical = table.flag(r, "canonical");
    scene.rest = table.flag(r, "rest");
    scene.pure_press = table.flag(r, "pure_press");
    const int contacts = table.integer(r, "contacts");
    // The last test ties the two columns together: a scene is at rest exactly when it has no
    // contacts. A row with rest 1 and 2 contacts fails, and so does one with rest 0 and none.
    if (contacts < 0 || contacts > kMaxContacts || (contacts == 0) != scene.rest) {
      fail(table.where(r + 2) + fmt::format("{} contacts for a scene {}at rest", contacts, scene.rest ? "" : "not "));
    }
    for (int k = 1; k <= contacts; ++k) {
      const std::string n = std::to_string(k);
      for (const char* c : {"centre_x_", "centre_y_", "depth_mm_", "shear_x_", "shear_y_"}) {
        // Contact columns are demanded only when a row uses them, so a table whose scenes have at
        // most two contacts needs no "_3" columns.
        if (!table.has(c + n)) fail(table.where(1) + fmt::format("no column '{}{}'", c, n));
      }
      ContactTruth contact;
      contact.centre = {table.number(r, "centre_x_" + n), table.number(r, "centre_y_" + n)};
      contact.depth_mm = table.number(r, "depth_mm_" + n);
      contact.shear_px = {table.number(r, "shear_x_" + n), table.number(r, "shear_y_" + n)};
      // Without a kind column the contact keeps its default, "sphere".
      if (table.has("kind_" + n)) contact.kind = table.text(r, "kind_" + n);
      scene.contacts.push_back(contact);
    }
    // Sets written before the conditions hold base scenes only.
    if (table.has("condition")) {
      scene.condition = table.text(r, "condition");
      if (scene.condition.empty()) fail(table.where(r + 2) + "no condition");
    }
    if (table.has("group")) {
      // Has to come after the condition is read, which decides whether the number names a drift
      // pair or a hold. For other conditions it is dropped, but it must still be a whole number in
      // every row.
      const int group = table.integer(r, "group");
      if (scene.condition == "drift" || scene.condition == "beyond") scene.pair = group;
      if (scene.condition == "hold") scene.hold = group;
    }
    if (table.has("drifted")) scene.drifted = table.flag(r, "drifted");
    canonical += scene.canonical;
    const std::string& name = table.text(r, "truth");
    const fs::path relative(name);
    // The truth lies inside the set: a row never sends the reader elsewhere.
    if (name.empty() || relative.is_absolute() ||
        std::any_of(relative.begin(), relative.end(), [](const fs::path& p) { return p == ".."; })) {
      // Any ".." component is refused, even in a path such as "a/../b" that would end up inside
      // the set.
      fail(table.where(r + 2) + fmt::format("the truth file '{}' is not a path inside the set", name));
    }
    truth_files.push_back(dir / relative);
    set.scenes.push_back(std::move(scene));
  }
  if (canonical != 1) {
    fail(table.where(0) + fmt::format("{} canonical presses where one is needed (forces are scaled by it)", canonical));
  }
  // Runs before the cut to max_scenes, so a short run also needs the truth files of the scenes it
  // drops.
  for (std::size_t r = 0; r < truth_files.size(); ++r) {
    std::error_code ec;
    if (!fs::is_regular_file(truth_files[r], ec)) {
      fail(fmt::format("the truth of frame {} is missing: {}", set.scenes[r].frame, truth_files[r].string()));
    }
  }
  // A shorter run keeps the first scenes of each condition and the
  // canonical press.
  if (max_scenes > 0 && static_cast<int>(set.scenes.size()) > max_scenes) {
    std::vector<Scene> kept;
    std::vector<fs::path> files;
    std::map<std::string, int> taken;
    for (std::size_t r = 0; r < set.scenes.size(); ++r) {
      // The limit counts per condition, not over the recording: with max_scenes 3, ten "base" and
      // ten "drift" scenes leave three of each, plus the canonical press if it comes later.
      if (taken[set.scenes[r].condition] < max_scenes || set.scenes[r].canonical) {
        ++taken[set.scenes[r].condition];
        kept.push_back(set.scenes[r]);
        files.push_back(truth_files[r]);
      }
    }
    set.scenes = std::move(kept);
    truth_files = std::move(files);
  }
  // Keyed by frame because after the cut a scene's index no longer follows from its frame number.
  // The function below holds its own copy of the map, so it stays valid after this function
  // returns.
  std::map<int, fs::path> by_frame;
  for (std::size_t r = 0; r < set.scenes.size(); ++r) by_frame[set.scenes[r].frame] = truth_files[r];
  set.maps = [by_frame](const Scene& scene) { return readTruth(by_frame.at(scene.frame), scene); };
  return set;
}

// The press of this build, from the press scene itself; the directory's
// truth.csv must be that press's.
TypeSet openPress(const fs::path& dir, int max_scenes) {
  TypeSet set;
  set.type = "Orvo";
  set.recording = dir / "press.h5";
  set.calibration = dir / "demo_calib.yaml";
  requireFile(set.recording, "the press recording");
  requireFile(set.calibration, "the press calibration");
  const fs::path csv = dir / "truth.csv";
  requireFile(csv, "the press truth");
  const SceneTable table(csv);
  table.require({"frame", "depth_mm", "shear_px"});
  // The table covers every frame of the press, including the two before the first scene, so row r
  // is compared with frame r.
  if (table.size() != static_cast<std::size_t>(synth::kFrames)) {
    fail(table.where(0) + fmt::format("{} frames where the press has {}", table.size(), synth::kFrames));
  }
  for (std::size_t r = 0; r < table.size(); ++r) {
    const synth::Truth t = synth::truth(static_cast<int>(r));
    // The tolerance leaves room for the rounding of decimals written as text.
    if (table.integer(r, "frame") != t.frame || std::abs(table.number(r, "depth_mm") - t.depth_mm) > 1e-9 ||
        std::abs(table.number(r, "shear_px") - t.shear_px) > 1e-9) {
      fail(table.where(r + 2) + "not the press this build renders");
    }
  }
  for (int f = kFirstSceneFrame; f < synth::kFrames; ++f) {
    // Goes on instead of stopping, because the peak frame may come after the limit is reached.
    // With max_scenes 5, frames 2 to 6 are kept, and the peak frame too if it lies beyond them.
    if (max_scenes > 0 && static_cast<int>(set.scenes.size()) >= max_scenes && f != synth::kPeakPressFrame) continue;
    const synth::Truth t = synth::truth(f);
    Scene scene;
    scene.frame = f;
    scene.canonical = f == synth::kPeakPressFrame;
    scene.rest = t.depth_mm <= 0;
    // A contact whose shear is exactly zero; a frame at rest is not a pure press.
    scene.pure_press = !scene.rest && t.shear_px == 0;
    if (!scene.rest) scene.contacts.push_back({t.centre, t.depth_mm, {t.shear_px, 0.0}});
    // Held at its full depth while the shear ramps: a static press for the
    // depth, whatever the marker shift does.
    if (f >= kPressHoldFirst && f <= kPressHoldLast) scene.hold = 0;
    set.scenes.push_back(std::move(scene));
  }
  // Nothing is read from disk: both maps are computed from the press scene at each call, for the
  // scene's frame number alone.
  set.maps = [](const Scene& scene) {
    SceneMaps maps;
    maps.depth_mm = synth::depthMap(scene.frame);
    maps.displacement_px.create(synth::kHeight, synth::kWidth, CV_32FC2);
    for (int y = 0; y < synth::kHeight; ++y) {
      auto* row = maps.displacement_px.ptr<cv::Vec2f>(y);
      for (int x = 0; x < synth::kWidth; ++x) {
        // The displacement is evaluated at whole pixel coordinates, x the column and y the row,
        // and stored in that order as (x, y).
        const cv::Point2d d = synth::displacement(scene.frame, {double(x), double(y)});
        row[x] = {static_cast<float>(d.x), static_cast<float>(d.y)};
      }
    }
    return maps;
  };
  return set;
}

}  // namespace

EvalSet openEvalSet(const fs::path& dir, const std::vector<std::string>& types, int max_scenes) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) fail(fmt::format("no such directory: {}", dir.string()));
  EvalSet set;
  set.dir = dir;
  // press.h5 decides alone: when it is there, type directories beside it are not looked at.
  if (fs::exists(dir / "press.h5", ec)) {
    set.kind = EvalSet::Kind::Press;
    for (const std::string& t : types) {
      if (t != "Orvo") fail(fmt::format("the press in {} is an Orvo recording; it has no {}", dir.string(), t));
    }
    set.types.push_back(openPress(dir, max_scenes));
    return set;
  }
  set.kind = EvalSet::Kind::HeldOut;
  std::vector<std::string> wanted = types;
  if (wanted.empty()) {
    for (const std::string& t : kitTypes()) {
      if (fs::is_directory(dir / t, ec)) wanted.push_back(t);
    }
    if (wanted.empty()) {
      fail(fmt::format("{} holds neither a held-out set (a directory <Type> for a type of {}) nor the kit's press "
                       "(press.h5)",
                       dir.string(), fmt::join(kitTypes(), ", ")));
    }
  }
  for (const std::string& t : wanted) {
    if (!fs::is_directory(dir / t, ec)) fail(fmt::format("the held-out set has no {}: {} is missing", t, (dir / t).string()));
    set.types.push_back(openHeldOutType(dir / t, t, "", max_scenes));
    // The recordings on other lattices, in their order.
    for (int k = 1; fs::is_directory(dir / t / ("lattice_" + std::to_string(k)), ec); ++k) {
      const std::string variant = "lattice_" + std::to_string(k);
      // Each variant is opened as a full set of its own, so it needs its own calibration, table
      // and single canonical press, and max_scenes applies to it separately.
      set.types.push_back(openHeldOutType(dir / t / variant, t, variant, max_scenes));
    }
    // Sets written before the drift beyond training have none.
    if (fs::is_directory(dir / t / kBeyondVariant, ec)) {
      set.types.push_back(openHeldOutType(dir / t / kBeyondVariant, t, kBeyondVariant, max_scenes));
    }
  }
  return set;
}

}  // namespace tavixsdk::evaluate
