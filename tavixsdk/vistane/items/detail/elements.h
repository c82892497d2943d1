#pragma once

// Element-type conversions of the GL items: numpy's astype rules made
// defined for C++ (float to integer truncates after clamping to the target's
// range, NaN gives 0; integers wrap; float16 through OpenCV's half type).

#include <cstddef>

#include "tavixsdk/utils/value.h"

namespace tavixsdk::vistane::items::detail {

/// The numpy type an OpenCV depth holds (CV_32S is int32).
/// \throws std::invalid_argument for a depth of no numpy type.
utils::DType dtypeOfDepth(int depth);

/// Converts `n` elements of `src_type` at `src` into `dst_type` at `dst`.
/// Types of the same bits (the same type, int32 and uint32) are copied.
/// \throws std::invalid_argument for int64, uint64 or bool targets.
void convertElements(const void* src, utils::DType src_type, void* dst, utils::DType dst_type,
                     std::size_t n);

}  // namespace tavixsdk::vistane::items::detail
