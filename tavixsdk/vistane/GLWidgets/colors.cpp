/*
 * Turns map values into RGB rows by colour-map name and reads the views' named settings into a
 * ColorSettings. colorSettingsOf checks only that the colormap value is a string; whether the name
 * exists comes out later, when get_color looks it up.
 */
#include "tavixsdk/vistane/GLWidgets/colors.h"

#include <array>
#include <stdexcept>
#include <vector>

#include "tavixsdk/utils/number.h"
#include "tavixsdk/vistane/utils/colormap.h"

namespace tavixsdk::vistane::GLWidgets {

namespace {

using vistane::utils::cm;

// Pairs a name with its lookup function. A new map needs an entry in kMaps and a mention in
// get_color's error text, which spells the names out by hand.
struct NamedMap {
  std::string_view name;
  cv::Mat (*lookup)(const cv::Mat&);
};

// Looked up in a fixed table, never by reflection on the name.
constexpr std::array<NamedMap, 5> kMaps{{
    {"viridis", &cm::viridis},
    {"coolwarm", &cm::coolwarm},
    {"jet", &cm::jet},
    {"autumn", &cm::autumn},
    {"yellow_red", &cm::yellow_red},
}};

}  // namespace

cv::Mat get_color(const cv::Mat& zmap, std::string_view colormap) {
  for (const NamedMap& map : kMaps) {
    // The match is exact and case-sensitive: "Jet" is refused.
    if (map.name != colormap) continue;
    const cv::Mat rgb = map.lookup(zmap);
    // The lookup appends the three components to the input's shape; every
    // element of the input becomes one row.
    const int n = static_cast<int>(rgb.total() * rgb.channels() / 3);
    // The count comes out alike for both layouts: a 2 x 4 input gives 8 · 3 / 3 as three channels
    // and 24 · 1 / 3 as a trailing axis, 8 either way.
    if (n == 0) return cv::Mat(0, 3, rgb.depth());
    const std::vector<int> rows_by_3 = {n, 3};
    // The clone closes gaps between rows, without which reshape cannot change the row count.
    return (rgb.isContinuous() ? rgb : rgb.clone()).reshape(1, rows_by_3);
  }
  throw std::invalid_argument("no colour map named '" + std::string(colormap) +
                              "' (one of viridis, coolwarm, jet, autumn, yellow_red)");
}

ColorSettings colorSettingsOf(const tavixsdk::utils::ValueDict& settings, OtherSettings others) {
  namespace u = tavixsdk::utils;
  ColorSettings out;
  for (const auto& [key, value] : settings) {
    const std::string name = key.isStr() ? key.asStr() : std::string();
    if (name == "channel") {
      out.channel = u::intOf(value, u::gotType("channel must be an int"));
    } else if (name == "colormap") {
      if (!value.isStr()) {
        throw std::invalid_argument("colormap must be a str, got " + value.typeName());
      }
      out.colormap = value.asStr();
    } else if (name == "cm_scale") {
      out.cm_scale = u::numberOf(value, u::gotType("cm_scale must be a number"));
    } else if (name == "cm_bias") {
      out.cm_bias = u::numberOf(value, u::gotType("cm_bias must be a number"));
    } else if (others == OtherSettings::Refuse) {
      // A key that is not a string matches none of the four names and ends up here; under Ignore
      // it is skipped like any other unknown key.
      if (!key.isStr()) throw std::invalid_argument("keywords must be strings");
      throw std::invalid_argument("setData() got an unexpected keyword argument '" + name + "'");
    }
  }
  return out;
}

}  // namespace tavixsdk::vistane::GLWidgets
