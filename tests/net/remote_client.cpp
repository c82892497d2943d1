// The client side of a sensor host on another machine: a remote camera on
// the host's sensor node that asks for Depth, Marker2DFlip and Marker3D
// and checks every payload against what the stand-in host publishes
// (tests/relayon/sensor_host.h) for that payload's number.
//
//   tavix_net_remote_client <serial> <host address> <payloads>
//
// Prints "FRAME <number>" for each new payload checked, then "OK <count>";
// "MISMATCH <type> <number>" (status 1) for an array that differs, and
// "ERROR <what>" (status 1) when the host cannot be reached or too few
// payloads come within 60 s.

#include <chrono>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "tavixsdk/orvo/remote/remoteCamera.h"
#include "tavixsdk/tavixInterface/sensorEnum.h"
#include "tavixsdk/utils/console.h"
#include "tests/relayon/sensor_host.h"

using namespace tavixsdk;
using tavixInterface::OutputType;

namespace {

// The rectified size asked of the host: odd on both sides.
constexpr int kWidth = 233;
constexpr int kHeight = 411;

bool sameArray(const utils::Value& got, const utils::Value& want) {
  if (!got.isArray() || !want.isArray()) return false;
  const utils::NDArray& a = got.asArray();
  const utils::NDArray& b = want.asArray();
  return a.dtype() == b.dtype() && a.shape() == b.shape() && a.nbytes() == b.nbytes() &&
         std::memcmp(a.data(), b.data(), a.nbytes()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    utils::printLine("usage: tavix_net_remote_client <serial> <host address> <payloads>");
    return 2;
  }
  try {
    orvo::CameraParams params;
    params.rectify_size = cv::Size(kWidth, kHeight);
    orvo::RemoteCamera camera(argv[1], argv[2], params);
    const OutputType types[] = {OutputType::Depth, OutputType::Marker2DFlip, OutputType::Marker3D};
    const long wanted = std::stol(argv[3]);
    long checked = 0;
    std::int64_t last = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (checked < wanted) {
      if (std::chrono::steady_clock::now() > deadline) {
        utils::printLine("ERROR only " + std::to_string(checked) + " payloads in 60 s");
        return 1;
      }
      const auto map = camera.get_data(types);
      if (!map || !map->isDict()) continue;
      const auto marker3d = map->asDict().find(tavixInterface::outputTypeValue(OutputType::Marker3D));
      if (!marker3d || !marker3d->isArray()) continue;  // the set is still changing
      const auto frame =
          static_cast<std::int64_t>(reinterpret_cast<const float*>(marker3d->asArray().data())[0]);
      if (frame == last) continue;  // the newest payload again
      for (OutputType type : types) {
        const auto got = map->asDict().find(tavixInterface::outputTypeValue(type));
        if (!got || !sameArray(*got, test::sensor_host::output(type, kWidth, kHeight, frame))) {
          utils::printLine("MISMATCH " + std::string(tavixInterface::name(type)) + " " + std::to_string(frame));
          return 1;
        }
      }
      utils::printLine("FRAME " + std::to_string(frame));
      last = frame;
      ++checked;
    }
    camera.release();
    utils::printLine("OK " + std::to_string(checked));
    return 0;
  } catch (const std::exception& e) {
    utils::printLine(std::string("ERROR ") + e.what());
    return 1;
  }
}
