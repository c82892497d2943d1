#pragma once

// Element-type conversions of the GL items: numpy's astype rules made
// defined for C++ (float to integer truncates after clamping to the target's
// range, NaN gives 0; integers wrap; float16 through OpenCV's half type).

#include <cstddef>
#include <utility>
#include <vector>

#include "tavixsdk/utils/value.h"

namespace tavixsdk::vistane::items::detail {

/// The GL type of `dtype` in a module's GL_Type table.
/// \throws std::out_of_range "GL_Type has no entry for <type>".
unsigned lookupGLType(const std::vector<std::pair<tavixsdk::utils::DType, unsigned>>& table,
                      tavixsdk::utils::DType dtype);

/// The numpy type an OpenCV depth holds (CV_32S is int32).
/// \throws std::invalid_argument for a depth of no numpy type.
tavixsdk::utils::DType dtypeOfDepth(int depth);

/// Converts `n` elements of `src_type` at `src` into `dst_type` at `dst`.
/// Types of the same bits (the same type, int32 and uint32) are copied.
/// \throws std::invalid_argument for int64, uint64 or bool targets.
void convertElements(const void* src, tavixsdk::utils::DType src_type, void* dst,
                     tavixsdk::utils::DType dst_type, std::size_t n);

}  // namespace tavixsdk::vistane::items::detail
