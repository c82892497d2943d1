#include "qttools_demo/frame_shots.h"

#include <stdexcept>

#include <QCoreApplication>
#include <QTabWidget>
#include <QTest>

#include "tavixsdk/vistane/utils/qttools/QTablePanel.h"
#include "view_png/viewPng.h"

namespace tavixsdk::examples::qttools {

namespace vq = tavixsdk::vistane::qttools;

std::vector<FrameShot> frameShots(vq::VisualizeWidget& frame, const tactile::PressFrame& peak) {
  double deepest = 0;
  cv::minMaxLoc(peak.depth, nullptr, &deepest);
  frame.color_map_panel->set("cm_bias", 0.0);
  // The rendered press is under a millimetre deep, below the scale editor's
  // smallest value (1), which would clamp it: the scale goes into the
  // panel's live table, which the frame reads with the next data.
  frame.color_map_panel->table().set("cm_scale", deepest > 0 ? deepest : 1.0);
  QWidget* window = frame.window();
  window->show();
  if (!QTest::qWaitForWindowExposed(window, 30000)) throw std::runtime_error("the frame's window never showed");

  std::vector<FrameShot> shots;
  for (int tab = 0; tab < frame.tab_widget->count(); ++tab) {
    const bool image = tab == vq::VisualizeType::Image;
    frame.set_data(image ? peak.rectify : peak.depth, peak.marker_init, peak.marker, tab);
    // The newly shown view gets its GL context before it is drawn.
    QCoreApplication::processEvents();
    const std::optional<cv::Mat> picture = frame.grab_frame();
    if (!picture || picture->empty()) throw std::runtime_error("the " + frame.type() + " tab gave no picture");
    shots.push_back({frame.type(), *picture});
  }
  return shots;
}

bool writeFrameShots(const std::vector<FrameShot>& shots, const std::filesystem::path& dir) {
  bool ok = true;
  for (const FrameShot& shot : shots) {
    ok = writePng(shot.picture, dir / ("frame_" + shot.tab + ".png"), "qttools_demo") && ok;
  }
  return ok;
}

}  // namespace tavixsdk::examples::qttools
