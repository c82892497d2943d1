#pragma once

// The flash form of a rectification record, apart from the calls that store
// and read it, so that the conversions are tested (and fuzzed) without a
// sensor.

#include "tavixsdk/export.h"
#include "tavixsdk/orvo/rectifyConfig.h"
#include "tavixsdk/utils/flashRW.h"

namespace tavixsdk::orvo::detail {

/// What write_flash hands to the flash manager (see its errors).
utils::RectifyFlashData rectifyFlashData(const RectifyConfig& config);

/// What read_flash makes of the record the flash manager read: `base` with
/// rot, trans_x, trans_y, scale, padding and a copy of the grid replaced,
/// range-checked (RectifyConfig::checkRanges).
/// \throws std::invalid_argument or std::overflow_error for a record no
/// sensor has.
RectifyConfig rectifyFromFlash(RectifyConfig base, const utils::RectifyFlashDict& record);

}  // namespace tavixsdk::orvo::detail
