#include "tavixsdk/tavixInfer/inference/detail/poolShare.h"

namespace tavixsdk::tavixInfer::detail {

PoolShare::Turn::Turn(PoolShare& share)
    : share_(share), width_(share.running_.fetch_add(1) == 0 ? Width::Whole : Width::Single) {}

PoolShare::Turn::~Turn() { share_.running_.fetch_sub(1); }

}  // namespace tavixsdk::tavixInfer::detail
