/*
 * Chooses between an array of colours and one constant, then applies the choice to a vertex
 * attribute. chooseColorRows reads the block and returns a self-contained value, so
 * applyColorChoice can run later without touching the block.
 */
#include "tavixsdk/vistane/items/itemColors.h"

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include "tavixsdk/utils/warnings.h"
#include "tavixsdk/vistane/detail/gl.h"
#include "tavixsdk/vistane/items/Buffer.h"

namespace tavixsdk::vistane::items {

namespace glcall = vistane::detail::glcall;

ColorChoice chooseColorRows(const GLDataBlock& colors, std::size_t needed,
                            const std::optional<std::array<float, 4>>& fallback,
                            std::atomic<bool>& warned, std::string_view who) {
  const std::size_t rows = colors.commited_count();
  // A single row is a constant even when one is needed; an empty block fails even when `needed` is
  // 0.
  if (rows != 1 && rows >= needed && rows > 0) return {ColorFeed::Array, {}};
  ColorChoice choice{ColorFeed::Constant, {}};
  if (rows > 0) {
    // The block's storage may be float16.
    cv::Mat first;
    colors.data().row(0).convertTo(first, CV_32F);
    for (int i = 0; i < 4 && i < first.cols; ++i) {
      choice.value[static_cast<std::size_t>(i)] = first.at<float>(0, i);
    }
  } else if (fallback) {
    choice.value = *fallback;
  } else {
    // An item that colours by other means without rows (the instanced
    // item's material) is no fault.
    return {ColorFeed::None, {}};
  }
  // exchange() comes last, so the flag is used up only when a warning is really due.
  if (rows != 1 && needed > 0 && !warned.exchange(true)) {
    utils::warn(utils::WarningCategory::Runtime,
                fmt::format("{}: {} colour rows for {} drawn; drawing all in one colour", who,
                            rows, needed));
  }
  return choice;
}

void applyColorChoice(GLuint location, const ColorChoice& choice) {
  if (choice.feed == ColorFeed::Array) return;
  // With its array disabled, the attribute reads the current value set by VertexAttrib4fv.
  glcall::DisableVertexAttribArray(location);
  if (choice.feed == ColorFeed::Constant) glcall::VertexAttrib4fv(location, choice.value.data());
}

}  // namespace tavixsdk::vistane::items
