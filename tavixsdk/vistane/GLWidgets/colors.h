#pragma once

// Colour lookup by colour-map name and the colour settings of the tactile
// views, as the visualisation frame's colour-map panel hands them over. No
// Qt and no GL: the lookup and the reading of the settings work without a
// display.

#include <string>
#include <string_view>

#include <opencv2/core/mat.hpp>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/value.h"

namespace tavixsdk::vistane::GLWidgets {

/// One RGB row (0..1) per element of `zmap`, in row-major order (channels
/// innermost), through the colour map of `cm` named `colormap`: N x 3 in the
/// map's table type, CV_64F for "yellow_red", CV_32F for "viridis",
/// "coolwarm", "jet" and "autumn". Values are clipped to 0..1 by the map;
/// NaN takes the first colour. No scaling of its own.
/// \throws std::invalid_argument "no colour map named '<colormap>' (one of
/// viridis, coolwarm, jet, autumn, yellow_red)" for any other name.
TAVIX_EXPORT cv::Mat get_color(const cv::Mat& zmap, std::string_view colormap = "coolwarm");

/// How a view colours its map: the plane taken from a three-plane image,
/// the colour map's name, and v / cm_scale + cm_bias as the map's input.
struct ColorSettings {
  int channel = 0;
  std::string colormap = "coolwarm";
  double cm_scale = 1.0;
  double cm_bias = 0.0;
};

/// Whether named settings other than the four colour keys are refused (the
/// surface and point-cloud views) or passed over (the views that take
/// further named settings).
enum class OtherSettings { Refuse, Ignore };

/// The colour settings from named values (the colour-map panel's table):
/// absent keys keep their defaults; "channel" takes an int (or a bool),
/// "colormap" a str, "cm_scale" and "cm_bias" a number.
/// \throws std::invalid_argument "<key> must be <kind>, got <type>" for a
/// value of another kind ("colormap must be a str, got NoneType"); with
/// OtherSettings::Refuse, "setData() got an unexpected keyword argument
/// '<key>'" for any other key.
TAVIX_EXPORT ColorSettings colorSettingsOf(const tavixsdk::utils::ValueDict& settings, OtherSettings others);

}  // namespace tavixsdk::vistane::GLWidgets
