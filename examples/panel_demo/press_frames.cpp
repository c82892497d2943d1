/*
 * Parses a press recording's truth table and serves the recording's frames by index from a replay
 * camera. The row count of the truth is the frame count, which bounds the requests to frame(). The
 * camera's own count is the read position, so each read moves shared state, and asking in
 * ascending order avoids replaying from the start.
 */
#include "panel_demo/press_frames.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "tavixsdk/orvo/camera/virtualCamera.h"
#include "tavixsdk/settings.h"

namespace panel_demo {
namespace {

// Quotes have no special meaning, and an empty cell after a final comma is dropped: "a,b," gives
// two cells.
std::vector<std::string> splitCsv(const std::string& line) {
  std::vector<std::string> cells;
  std::stringstream in(line);
  std::string cell;
  while (std::getline(in, cell, ',')) cells.push_back(cell);
  return cells;
}

// The whole cell must be a number: an empty cell, a leading space or trailing characters throw.
double readNumber(const std::string& text, const std::filesystem::path& file, int row) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) {
    throw std::runtime_error(file.string() + ": row " + std::to_string(row) + " holds '" + text +
                             "' where a number belongs");
  }
  return value;
}

}  // namespace

std::filesystem::path PressRecording::defaultDirectory() { return tavixsdk::PROJ_DIR() / "demo" / "press"; }

PressTruth readPressTruth(const std::filesystem::path& truth) {
  PressTruth out;
  std::ifstream in(truth);
  std::string line;
  if (!in || !std::getline(in, line)) throw std::runtime_error(truth.string() + " cannot be read");
  const std::vector<std::string> header = splitCsv(line);
  auto column = [&](const char* name) {
    const auto it = std::find(header.begin(), header.end(), name);
    if (it == header.end()) throw std::runtime_error(truth.string() + " has no column '" + name + "'");
    return static_cast<std::size_t>(it - header.begin());
  };
  const std::size_t frame_col = column("frame");
  const std::size_t depth_col = column("depth_mm");
  const std::size_t shear_col = column("shear_px");
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // Counts the rows stored so far, so blank lines and the header do not shift the numbering.
    const int row = out.frames();
    const std::vector<std::string> cells = splitCsv(line);
    // Equal lengths keep the three column indices in range for this row.
    if (cells.size() != header.size()) {
      throw std::runtime_error(truth.string() + ": row " + std::to_string(row) + " has " +
                               std::to_string(cells.size()) + " cells, not " + std::to_string(header.size()));
    }
    // Rows must run 0, 1, 2 without gaps, because the vector index serves as the frame number; a
    // third row marked 3 throws.
    if (readNumber(cells[frame_col], truth, row) != row) {
      throw std::runtime_error(truth.string() + ": row " + std::to_string(row) + " is frame " + cells[frame_col]);
    }
    out.depth_mm.push_back(readNumber(cells[depth_col], truth, row));
    out.shear_px.push_back(readNumber(cells[shear_col], truth, row));
  }
  if (out.depth_mm.empty()) throw std::runtime_error(truth.string() + " lists no frame");
  return out;
}

// Of equal depths the first wins: 0, 0.5, 1, 1 gives 2.
int PressTruth::peakPress() const {
  return static_cast<int>(std::max_element(depth_mm.begin(), depth_mm.end()) - depth_mm.begin());
}

int PressTruth::peakShear() const {
  // Compares magnitudes, so -3 outranks 2.
  const auto by_size = [](double a, double b) { return std::abs(a) < std::abs(b); };
  return static_cast<int>(std::max_element(shear_px.begin(), shear_px.end(), by_size) - shear_px.begin());
}

// For depths 0, 0, 0.2 the result is 1. If no depth exceeds 0, it is the last frame.
int PressTruth::lastRestBeforePress() const {
  const auto pressed = std::find_if(depth_mm.begin(), depth_mm.end(), [](double d) { return d > 0; });
  return static_cast<int>(pressed - depth_mm.begin()) - 1;
}

PressRecording::PressRecording(const std::filesystem::path& directory)
    : recording_(directory / "press.h5"),
      camera_(std::make_unique<tavixsdk::orvo::VirtualCamera>(recording_)),
      truth_(readPressTruth(directory / "truth.csv")),
      peak_press_(truth_.peakPress()) {}

// Defined here because destroying the unique_ptr needs the complete VirtualCamera type.
PressRecording::~PressRecording() = default;

int PressRecording::position() const { return static_cast<int>(camera_->count()); }

cv::Mat PressRecording::frame(int index) {
  if (index < 0 || index >= frames()) {
    throw std::out_of_range("frame " + std::to_string(index) + " is outside 0.." + std::to_string(frames() - 1));
  }
  // The replay camera plays forward only; an earlier frame means a new
  // start.
  if (index < position()) camera_->init(recording_);
  // Reads and discards frames up to the wanted one: from position 3, index 5 reads 3, 4 and 5,
  // while index 2 restarts and reads 0, 1 and 2.
  for (;;) {
    // Taken before the read, which advances the count.
    const int at = position();
    auto [ok, image] = camera_->get_raw_frame();
    if (!ok || image.empty()) {
      throw std::runtime_error(recording_.string() + " gives no frame " + std::to_string(at));
    }
    // Back at the start before the truth's last frame: the recording is
    // shorter than its truth, and a wanted frame would never come.
    if (position() == 0 && at + 1 < frames()) {
      throw std::runtime_error(recording_.string() + " ends after frame " + std::to_string(at) + ", its truth lists " +
                               std::to_string(frames()));
    }
    if (at == index) return image;
  }
}

// A negative index becomes a huge size_t, so at() throws for it too.
double PressRecording::depthMm(int index) const { return truth_.depth_mm.at(static_cast<std::size_t>(index)); }

double PressRecording::shearPx(int index) const { return truth_.shear_px.at(static_cast<std::size_t>(index)); }

}  // namespace panel_demo
