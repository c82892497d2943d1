#include "tavixsdk/orvo/camera/cameraProbe.h"

#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "tests/support/support.h"
#include "tavix_paths.h"

namespace tavixsdk::orvo {
namespace {

// A reaped child is no child of ours any more; a zombie still is.
bool reaped(int pid) {
  errno = 0;
  return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

struct HelperCase {
  const char* what;
  int behaviour;
  double timeout_sec;
  const char* status;
  const char* info;
};

void PrintTo(const HelperCase& c, std::ostream* os) { *os << c.what; }

class ProbeOutcome : public ::testing::TestWithParam<HelperCase> {};

TEST_P(ProbeOutcome, ReportsAndLeavesNoChildBehind) {
  const HelperCase& c = GetParam();
  tavixsdk::test::StdoutCapture out;
  const auto report =
      detail::probeWith(TAVIX_FAKE_PROBE_HELPER, c.behaviour, {64, 48}, c.timeout_sec);
  EXPECT_EQ(out.text(), "") << "the helper's output must not reach ours";
  EXPECT_EQ(report.status, c.status);
  EXPECT_EQ(report.info, c.info);
  EXPECT_GT(report.pid, 0);
  EXPECT_TRUE(reaped(report.pid)) << "helper " << report.pid << " left behind";
}

INSTANTIATE_TEST_SUITE_P(
    CameraProbe, ProbeOutcome,
    ::testing::Values(HelperCase{"hang", 0, 0.3, "timeout", "probe timeout"},
                      HelperCase{"ignoreTerminate", 1, 0.3, "timeout", "probe timeout"},
                      HelperCase{"zeroWait", 0, 0.0, "timeout", "probe timeout"},
                      HelperCase{"okThenLinger", 2, 60.0, "ok", ""},
                      HelperCase{"silentExit", 3, 60.0, "timeout", "probe timeout"},
                      HelperCase{"numbersOnly", 4, 60.0, "fail", "4 64 48 3"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(CameraProbe, MissingDeviceFailsByReportNotByTimeOut) {
  // A camera index without a device node: the helper's open fails and it
  // says so, long before the (large) time-out.
  const auto report = detail::probeWith(cameraProbeHelper(), 9999, {640, 480}, 120.0);
  EXPECT_EQ(report.status, "fail");
  EXPECT_NE(report.info, "");
  EXPECT_TRUE(reaped(report.pid));
  EXPECT_FALSE(probe_camera_av(9999, {640, 480}, 120.0));
  EXPECT_FALSE(probe_camera_av(9999));
}

TEST(CameraProbe, HelperIsStartedOnlyByAbsolutePath) {
  EXPECT_THROW_MSG(detail::probeWith("tavix_camera_probe", 0, {640, 480}, 1.0),
                   std::invalid_argument,
                   "The camera probe helper must be an absolute path, not tavix_camera_probe");
  tavixsdk::test::TempDir dir;
  EXPECT_THROW(detail::probeWith(dir.path() / "absent", 0, {640, 480}, 1.0), std::system_error);
}

}  // namespace
}  // namespace tavixsdk::orvo
