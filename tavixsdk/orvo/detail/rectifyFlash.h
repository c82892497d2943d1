#pragma once

// The flash form of a rectification record, apart from the call that stores
// it, so that the conversion is tested without a sensor that stores records.

#include "tavixsdk/export.h"
#include "tavixsdk/orvo/rectifyConfig.h"
#include "tavixsdk/utils/flashRW.h"

namespace tavixsdk::orvo::detail {

/// What write_flash hands to the flash manager (see its errors).
utils::RectifyFlashData rectifyFlashData(const RectifyConfig& config);

}  // namespace tavixsdk::orvo::detail
