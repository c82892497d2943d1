/*
 * Opens a sensor on a recording and turns published maps into files that another process can read
 * back and compare. keep swaps the map's keys for plain names, pickles the result and writes it to
 * the path fileOf builds. kept follows the same path back and returns the arrays, which sameBytes
 * can then check against received ones. A reader that asks for a number before keep has finished
 * gets none.
 */
#include "tests/relayon/press_replay.h"

#include <cstring>
#include <stdexcept>
#include <system_error>

#include "tavixsdk/tavixInterface/sensorEnum.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/pickle.h"

namespace tavixsdk::test::press_replay {

namespace fs = std::filesystem;
using utils::Value;

std::shared_ptr<tavixInterface::Sensor> open(const fs::path& dir) {
  tavixInterface::SensorArgs args;
  args.cam_id = std::nullopt;
  args.video_path = dir / "press.h5";
  args.config_path = dir / "demo_calib.yaml";
  return tavixInterface::Sensor::create(args);
}

namespace {

fs::path fileOf(const fs::path& dir, std::int64_t number) { return dir / (std::to_string(number) + ".pkl"); }

}  // namespace

void keep(const fs::path& dir, std::int64_t number, const Value& map) {
  // By name: the file is read back without the kit's enumeration classes.
  Value named = Value::dict();
  for (const Value& key : map.asDict().keys()) {
    const auto type = tavixInterface::outputTypeOf(key);
    // Throws before anything is written. The host's publish adds its "host" entry only after this
    // call, so the tag never reaches the file.
    if (!type) throw std::invalid_argument("a payload key is no output type");
    named.asDict().set(Value(std::string(tavixInterface::name(*type))), map.asDict().at(key));
  }
  utils::writeFileAtomic(fileOf(dir, number), utils::pickle::dumps(named));
}

std::optional<std::map<std::string, cv::Mat>> kept(const fs::path& dir, std::int64_t number) {
  const fs::path file = fileOf(dir, number);
  std::error_code ec;
  // With the error code, a failing lookup does not throw; it counts as a payload that was not
  // kept.
  if (!fs::exists(file, ec)) return std::nullopt;
  const Value named = utils::pickle::loads(utils::readFileBytes(file));
  std::map<std::string, cv::Mat> arrays;
  for (const Value& key : named.asDict().keys()) arrays[key.asStr()] = named.asDict().at(key).toMat();
  return arrays;
}

bool sameBytes(const cv::Mat& a, const cv::Mat& b) {
  if (a.size != b.size || a.type() != b.type()) return false;
  // memcmp needs one unbroken block, so a view with gaps between its rows is copied first.
  const cv::Mat ca = a.isContinuous() ? a : a.clone();
  const cv::Mat cb = b.isContinuous() ? b : b.clone();
  return std::memcmp(ca.data, cb.data, ca.total() * ca.elemSize()) == 0;
}

}  // namespace tavixsdk::test::press_replay
