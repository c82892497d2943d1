// record_child <dir> <samples>: records the scripted sensor into <dir>,
// prints "RECORDED" once <samples> samples are stored and flushed, then waits
// to be killed.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "tests/tavixInterface/recording_fakes.h"

int main(int argc, char** argv) {
  using tavixsdk::tavixInterface::OutputType;
  if (argc != 3) return 2;
  const int samples = std::atoi(argv[2]);
  auto source = std::make_shared<tavixsdk::test::FakeRecordingSource>();
  bool announced = false;
  // Samples run one after another, so when request n starts, the n samples
  // before it are written and flushed.
  source->during_request = [&](int n) {
    if (n == samples && !announced) {
      announced = true;
      std::printf("RECORDED\n");
      std::fflush(stdout);
    }
  };
  tavixsdk::tavixInterface::DataRecorder recorder(source);
  recorder.startRecord(argv[1], {OutputType::Rectify, OutputType::Marker2D, OutputType::Depth});
  for (;;) pause();
}
