// The video layer's files: the press video the kit ships, read by FFmpeg.
#include <cmath>
#include <iostream>

#include "tavixsdk/settings.h"
#include "tavixsdk/vistane/utils/video_utils.h"

int main() {
  tavixsdk::vistane::utils::VideoReader reader(tavixsdk::PROJ_DIR() / "demo" / "press" / "press.mp4");
  const auto frame = reader.get_frame();
  std::cout << "video " << frame.image.cols << 'x' << frame.image.rows << " at "
            << std::lround(reader.average_rate()) << " fps\n";
}
