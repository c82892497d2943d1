// The camera liveness probe's helper program. The kit starts it by absolute
// path with four numbers: camera index, width, height and the descriptor to
// write the one report line to. It never runs anything else.

extern "C" {
#include <libavutil/log.h>
}

#include <charconv>
#include <string_view>

#include "tavixsdk/orvo/camera/cameraProbe.h"

namespace {

bool parseInt(std::string_view text, int& value) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end;
}

}  // namespace

int main(int argc, char** argv) {
  int cam_id = 0;
  int width = 0;
  int height = 0;
  int report_fd = 0;
  if (argc != 5 || !parseInt(argv[1], cam_id) || !parseInt(argv[2], width) ||
      !parseInt(argv[3], height) || !parseInt(argv[4], report_fd) || cam_id < 0 || width <= 0 ||
      height <= 0 || report_fd < 3) {
    return 2;
  }
  // The caller learns the outcome from the report; FFmpeg's own complaints
  // about a missing device would only clutter its error output.
  av_log_set_level(AV_LOG_QUIET);
  tavixsdk::orvo::detail::_probe_worker(cam_id, {width, height}, report_fd);
  return 0;
}
