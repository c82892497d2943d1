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

#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "tavixsdk/orvo/remote/remoteCamera.h"
#include "tavixsdk/tavixInterface/sensorEnum.h"
#include "tavixsdk/utils/console.h"
#include "tests/relayon/sensor_host.h"

using namespace tavixsdk;
using tavixInterface::OutputType;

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

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 4 || (args[0] != "check" && args[0] != "stream")) {
    utils::printLine("usage: tavix_net_remote_client check|stream <serial> <host address> <n> [--reinit]");
    return 2;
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
