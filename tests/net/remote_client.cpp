// The client side of a sensor host on another machine: a remote camera on
// the host's sensor node that asks for Depth, Marker2DFlip and Marker3D
// and checks every payload against what the stand-in host publishes
// (tests/relayon/sensor_host.h) for that payload's number.
//
//   tavix_net_remote_client check <serial> <host address> <n>
//       checks n payloads, then prints "OK <n>"
//   tavix_net_remote_client stream <serial> <host address> <n> [--reinit]
//       streams until the host was lost and n payloads came after its
//       return, then prints "OK <n>"; with --reinit it re-initialises the
//       camera (init with the serial number) whenever the host is lost,
//       until a host answers again, as an application does after a host
//       restart
//
// Lines: "FRAME <number>" for each new payload checked (at the size the
// host sends: "SIZE <w>x<h>" when it changes, 233x411 as asked at first); "OLD <number>" for
// a payload whose number is not above the last one's (a frame delivered
// again, or a stale one); "NONE" when requests start to find nothing;
// "CALLBACK connected|disconnected" for each call of the camera's callbacks
// (the latter with how long no new payload had come); "REINIT" per re-initialisation; "REQUEST FAILED <what>" for a
// request that threw. "MISMATCH <type> <number>" (status 1) for an array
// that differs from the host's, "ERROR <what>" (status 1) when the host
// cannot be reached or the stream does not finish within 120 s.
//
//   tavix_net_remote_client sensor <serial> <host address> <n> [--stream] [--kept DIR]
//       the same through the sensor facade: Sensor::create with the serial
//       number and the host's address (the remote calibration, then the
//       remote camera the facade makes), one selectSensorInfo per request
//       for Depth, Marker2DFlip and Marker3D. Depth and Marker2DFlip must be
//       the host's arrays of one payload, Marker3D what the kit's FEM model
//       makes of them (the host does not send it). Without --kept the host
//       publishes output()'s numbered arrays; with it, the host keeps every
//       map it sends in DIR (press_replay::keep) and a payload is the first
//       kept one, from the last payload's number on, with those very arrays
//       (a replayed recording repeats itself: equal frames in a row read as
//       one). Without --stream it prints "OK <n>" after n payloads; with it,
//       after n payloads that came once the host was lost and back. Lines as
//       above ("SIZE" once: the sensor's rectified size), and
//       "REQUEST FAILED <what>" once per run of requests failing alike,
//       "STATUS connected|disconnected" when the sensor's network status
//       changes.

#include <atomic>
#include <cmath>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tavixsdk/orvo/fem/fem.h"
#include "tavixsdk/orvo/remote/remoteCalibration.h"
#include "tavixsdk/orvo/remote/remoteCamera.h"
#include "tavixsdk/tavixInfer/markerTracker.h"
#include "tavixsdk/tavixInterface/sensor/TavixSensor.h"
#include "tavixsdk/tavixInterface/sensorEnum.h"
#include "tavixsdk/utils/console.h"
#include "tests/relayon/press_replay.h"
#include "tests/relayon/sensor_host.h"

using namespace tavixsdk;
using tavixInterface::OutputType;
using test::press_replay::sameBytes;

namespace {

// The rectified size asked of the host at construction: odd on both sides.
constexpr int kWidth = 233;
constexpr int kHeight = 411;

bool sameArray(const utils::Value& got, const utils::Value& want) {
  if (!got.isArray() || !want.isArray()) return false;
  const utils::NDArray& a = got.asArray();
  const utils::NDArray& b = want.asArray();
  return a.dtype() == b.dtype() && a.shape() == b.shape() && a.nbytes() == b.nbytes() &&
         std::memcmp(a.data(), b.data(), a.nbytes()) == 0;
}

const OutputType kTypes[] = {OutputType::Depth, OutputType::Marker2DFlip, OutputType::Marker3D};

// The host's number of a payload (Marker3D's first value), or -1 when the
// map does not hold the whole set yet.
std::int64_t frameOf(const utils::Value& map) {
  if (!map.isDict()) return -1;
  const utils::Value* marker3d = map.asDict().find(tavixInterface::outputTypeValue(OutputType::Marker3D));
  if (marker3d == nullptr || !marker3d->isArray()) return -1;
  return static_cast<std::int64_t>(marker3d->asArray().ptr<float>()[0]);
}

// The size of the host's images (its Depth map's), or nothing.
std::optional<cv::Size> sizeOf(const utils::Value& map) {
  const utils::Value* depth = map.asDict().find(tavixInterface::outputTypeValue(OutputType::Depth));
  if (depth == nullptr || !depth->isArray() || depth->asArray().ndim() != 2) return std::nullopt;
  return cv::Size(static_cast<int>(depth->asArray().shape()[1]), static_cast<int>(depth->asArray().shape()[0]));
}

// Every array of the payload equals the host's for its number, at the size
// the host sends.
bool check(const utils::Value& map, std::int64_t frame, cv::Size size) {
  for (OutputType type : kTypes) {
    const utils::Value* got = map.asDict().find(tavixInterface::outputTypeValue(type));
    if (got == nullptr ||
        !sameArray(*got, test::sensor_host::output(type, size.width, size.height, frame))) {
      utils::printLine("MISMATCH " + std::string(tavixInterface::name(type)) + " " + std::to_string(frame));
      return false;
    }
  }
  return true;
}

cv::Mat as64(const cv::Mat& m) {
  cv::Mat out;
  m.convertTo(out, CV_MAKETYPE(CV_64F, m.channels()));
  return out;
}


// The payload number a Depth map carries: its first value holds the number
// modulo 1000, so it is unwrapped against the last number seen (the host
// numbers from 1 when the set arrives, and publishes far fewer than 500
// frames between two requests of a client that keeps asking).
std::int64_t numberOf(const cv::Mat& depth, std::int64_t last) {
  const std::int64_t low = std::lround(depth.at<float>(0, 0) / 0.001f) % 1000;
  std::int64_t n = last - last % 1000 + low;
  if (n < last - 500) n += 1000;
  return n;
}

// Which payload of the host a remote sensor's Depth and Marker2DFlip are.
class PayloadFinder {
 public:
  // `kept`: the host's directory of kept maps; empty for numbered arrays.
  PayloadFinder(std::filesystem::path kept, cv::Size size) : kept_(std::move(kept)), size_(size) {}

  // The payload's number, unwrapped against `last`: for numbered arrays
  // the number Depth carries, for kept maps the first kept one from `last`
  // on with equal arrays, else the last earlier one; none when no payload
  // of the host has these arrays.
  std::optional<std::int64_t> find(const cv::Mat& depth, const cv::Mat& flip, std::int64_t last) {
    if (kept_.empty()) {
      const std::int64_t n = numberOf(depth, last);
      if (!sameBytes(depth, test::sensor_host::output(OutputType::Depth, size_.width, size_.height, n).toMat()) ||
          !sameBytes(flip, test::sensor_host::output(OutputType::Marker2DFlip, size_.width, size_.height, n).toMat())) {
        return std::nullopt;
      }
      return n;
    }
    // The host keeps a map before it sends it, one number after another.
    for (std::int64_t n = std::max<std::int64_t>(last, 1);; ++n) {
      const auto* arrays = load(n);
      if (arrays == nullptr) break;
      if (equal(*arrays, depth, flip)) {
        forgetBefore(n);
        return n;
      }
    }
    for (std::int64_t n = last - 1; n >= 1; --n) {
      const auto arrays = test::press_replay::kept(kept_, n);
      if (arrays && equal(*arrays, depth, flip)) return n;
    }
    return std::nullopt;
  }

 private:
  using Arrays = std::map<std::string, cv::Mat>;

  static bool equal(const Arrays& arrays, const cv::Mat& depth, const cv::Mat& flip) {
    const auto d = arrays.find(std::string(tavixInterface::name(OutputType::Depth)));
    const auto f = arrays.find(std::string(tavixInterface::name(OutputType::Marker2DFlip)));
    return d != arrays.end() && f != arrays.end() && sameBytes(depth, d->second) && sameBytes(flip, f->second);
  }

  const Arrays* load(std::int64_t n) {
    if (const auto it = loaded_.find(n); it != loaded_.end()) return &it->second;
    auto arrays = test::press_replay::kept(kept_, n);
    if (!arrays) return nullptr;
    return &loaded_.emplace(n, std::move(*arrays)).first->second;
  }

  // Payloads before `n` are not looked at from `n` on, but on the way back.
  void forgetBefore(std::int64_t n) { loaded_.erase(loaded_.begin(), loaded_.lower_bound(n)); }

  std::filesystem::path kept_;
  cv::Size size_;
  std::map<std::int64_t, Arrays> loaded_;
};

int runSensor(const std::vector<std::string>& args) {
  bool stream = false;
  std::filesystem::path kept;
  for (std::size_t i = 4; i < args.size(); ++i) {
    if (args[i] == "--stream") stream = true;
    else if (args[i] == "--kept" && i + 1 < args.size()) kept = args[++i];
    else throw std::invalid_argument("unknown option " + args[i]);
  }
  orvo::enableRemoteSensors();
  tavixInterface::SensorArgs sensor_args;
  sensor_args.cam_id = tavixInterface::CamId(args[1]);
  sensor_args.ip_address = args[2];
  auto sensor = tavixInterface::Sensor::create(sensor_args);
  const cv::Size size = sensor->rectify_size();
  utils::printLine("SIZE " + std::to_string(size.width) + "x" + std::to_string(size.height));
  PayloadFinder finder(kept, size);
  auto fem = orvo::fem::FemModel::create(sensor->sensor_type(), sensor->flow_tracker().grid_init(),
                                         sensor->grid_coord_size());
  const OutputType request[] = {OutputType::Depth, OutputType::Marker2DFlip, OutputType::Marker3D};
  const long wanted = std::stol(args[3]);
  long counted = 0;
  std::int64_t last = 0;
  bool ever_lost = false;
  bool status = true;
  std::string failure;  // the message of the current run of failures
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (counted < wanted) {
    if (std::chrono::steady_clock::now() > deadline) {
      utils::printLine("ERROR only " + std::to_string(counted) + " payloads in 120 s");
      return 1;
    }
    utils::Value values;
    try {
      values = sensor->selectSensorInfo(std::span<const OutputType>(request));
    } catch (const std::exception& e) {
      if (e.what() != failure) utils::printLine(std::string("REQUEST FAILED ") + e.what());
      failure = e.what();
    }
    const bool now = sensor->getNetworkStatus();
    if (now != status) {
      utils::printLine(std::string("STATUS ") + (now ? "connected" : "disconnected"));
      status = now;
      ever_lost = ever_lost || !now;
    }
    if (values.isNone()) continue;
    failure.clear();
    const auto& list = values.items();
    const cv::Mat depth = list.at(0).toMat();
    const cv::Mat flip = list.at(1).toMat();
    const cv::Mat marker_3d = list.at(2).toMat();
    const std::optional<std::int64_t> found = finder.find(depth, flip, last);
    if (!found) {
      utils::printLine("MISMATCH Depth/Marker2DFlip after " + std::to_string(last));
      return 1;
    }
    const std::int64_t frame = *found;
    if (frame == last) continue;  // the newest payload again
    if (frame < last) {
      utils::printLine("OLD " + std::to_string(frame));
      last = frame;
      continue;
    }
    cv::Mat fem_depth;
    cv::flip(-depth, fem_depth, 1);  // the FEM model reads depth negated, columns reversed
    const cv::Mat expected = as64(fem->marker_xyz_init()) + as64(fem->get_marker_flow(flip, fem_depth));
    if (as64(marker_3d).size() != expected.size() ||
        cv::norm(as64(marker_3d).reshape(1, 1), expected.reshape(1, 1), cv::NORM_INF) > 1e-9) {
      utils::printLine("MISMATCH Marker3D " + std::to_string(frame));
      return 1;
    }
    utils::printLine("FRAME " + std::to_string(frame));
    last = frame;
    if (!stream || (ever_lost && status)) ++counted;
  }
  sensor->release();
  utils::printLine("OK " + std::to_string(counted));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 4 || (args[0] != "check" && args[0] != "stream" && args[0] != "sensor")) {
    utils::printLine(
        "usage: tavix_net_remote_client check|stream <serial> <host address> <n> [--reinit]\n"
        "       tavix_net_remote_client sensor <serial> <host address> <n> [--stream]");
    return 2;
  }
  if (args[0] == "sensor") {
    try {
      return runSensor(args);
    } catch (const std::exception& e) {
      utils::printLine(std::string("ERROR ") + e.what());
      return 1;
    }
  }
  const bool stream = args[0] == "stream";
  const bool reinit = args.size() > 4 && args[4] == "--reinit";
  const std::string serial = args[1];
  try {
    orvo::CameraParams params;
    params.rectify_size = cv::Size(kWidth, kHeight);
    orvo::RemoteCamera camera(serial, args[2], params);
    std::atomic<bool> lost{false};       // since the last re-initialisation
    std::atomic<bool> ever_lost{false};  // since the start
    // When the last new payload came: how long the silence lasted when the
    // loss is reported goes into the output, for the record.
    std::atomic<std::chrono::steady_clock::rep> last_frame_at{0};
    camera.callback_manager()->register_callback([&camera, &lost, &ever_lost, &last_frame_at] {
      const bool connected = camera.connected();
      std::string line = std::string("CALLBACK ") + (connected ? "connected" : "disconnected");
      if (!connected) {
        lost = ever_lost = true;
        const auto silence = std::chrono::steady_clock::now().time_since_epoch().count() - last_frame_at.load();
        line += " after " +
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::duration(silence))
                                   .count()) +
                " ms without a new payload";
      }
      utils::printLine(line);
    });
    const long wanted = std::stol(args[3]);
    long counted = 0;
    std::int64_t last = 0;
    bool had_data = false;
    cv::Size shown_size;
    bool reinit_pending = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (counted < wanted) {
      if (std::chrono::steady_clock::now() > deadline) {
        utils::printLine("ERROR only " + std::to_string(counted) + " payloads in 120 s");
        return 1;
      }
      if (reinit && (reinit_pending || (lost && !camera.connected()))) {
        utils::printLine("REINIT");
        camera.init(utils::Value(serial));
        reinit_pending = false;
        lost = false;
        last = 0;  // a new host numbers from 1 again
      }
      std::optional<utils::Value> map;
      try {
        map = camera.get_data(kTypes);
      } catch (const std::exception& e) {
        utils::printLine(std::string("REQUEST FAILED ") + e.what());
        reinit_pending = reinit;
        if (!reinit) return 1;
        continue;
      }
      const std::int64_t frame = map ? frameOf(*map) : -1;
      if (frame < 0) {
        if (had_data) utils::printLine("NONE");
        had_data = false;
        continue;
      }
      had_data = true;
      if (frame == last) continue;  // the newest payload again, at once
      if (frame < last) {
        utils::printLine("OLD " + std::to_string(frame));
        last = frame;
        continue;
      }
      const std::optional<cv::Size> size = sizeOf(*map);
      if (!size) {
        utils::printLine("MISMATCH Depth " + std::to_string(frame));
        return 1;
      }
      if (*size != shown_size) {
        utils::printLine("SIZE " + std::to_string(size->width) + "x" + std::to_string(size->height));
        shown_size = *size;
      }
      if (!check(*map, frame, *size)) return 1;
      utils::printLine("FRAME " + std::to_string(frame));
      last_frame_at = std::chrono::steady_clock::now().time_since_epoch().count();
      last = frame;
      // A stream counts only what comes after the host came back.
      if (!stream || (ever_lost && camera.connected())) ++counted;
    }
    camera.release();
    utils::printLine("OK " + std::to_string(counted));
    return 0;
  } catch (const std::exception& e) {
    utils::printLine(std::string("ERROR ") + e.what());
    return 1;
  }
}
