// record_child <dir> <samples>: records the scripted sensor into <dir>,
// prints "RECORDED" once <samples> samples are stored and flushed, then waits
// to be killed.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "tests/tavixInterface/recording_fakes.h"

int main(int argc, char** argv) {
  using tavixsdk::tavixInterface::OutputType;
  if (argc != 3) return 2;
  const int samples = std::atoi(argv[2]);
  auto source = std::make_shared<tavixsdk::test::FakeRecordingSource>();
  std::unique_ptr<tavixsdk::tavixInterface::DataRecorder> recorder;
  std::atomic<bool> announced = false;
  // Requests overlap: request n waits here until n samples are written and
  // flushed (the other workers write them), then says so.
  source->during_request = [&](int n) {
    if (n != samples || announced.exchange(true)) return;
    while (recorder->counts().stored < static_cast<std::uint64_t>(samples))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::printf("RECORDED\n");
    std::fflush(stdout);
  };
  recorder = std::make_unique<tavixsdk::tavixInterface::DataRecorder>(source);
  recorder->startRecord(argv[1], {OutputType::Rectify, OutputType::Marker2D, OutputType::Depth});
  for (;;) pause();
}
