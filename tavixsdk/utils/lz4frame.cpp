#include "tavixsdk/utils/lz4frame.h"

#include <lz4frame.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace tavixsdk::utils {

namespace {

struct DctxFree {
  void operator()(LZ4F_dctx* d) const { LZ4F_freeDecompressionContext(d); }
};

[[noreturn]] void frameError(const std::string& what) {
  throw std::invalid_argument("invalid LZ4 frame: " + what);
}

}  // namespace

std::string lz4FrameCompress(std::string_view data) {
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.contentSize = data.size();
  std::string out(LZ4F_compressFrameBound(data.size(), &prefs), '\0');
  std::size_t n = LZ4F_compressFrame(out.data(), out.size(), data.data(), data.size(), &prefs);
  if (LZ4F_isError(n))
    throw std::runtime_error(std::string("LZ4 compression failed: ") + LZ4F_getErrorName(n));
  out.resize(n);
  return out;
}

std::string lz4FrameDecompress(std::string_view frame, std::size_t max_size) {
  LZ4F_dctx* raw = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&raw, LZ4F_VERSION))) {
    throw std::runtime_error("cannot create an LZ4 decompression context");
  }
  std::unique_ptr<LZ4F_dctx, DctxFree> dctx(raw);

  // The first buffer holds the content size the header states, when it
  // states one, but never more than `max_size` nor more than the frame could
  // expand to (LZ4 needs a byte of input for at most 255 of output), so a
  // header's claim alone allocates little. Decoding in one call matters: a
  // frame decoded piecewise into a growing buffer takes many times longer.
  std::string out;
  std::size_t in_pos = frame.size(), out_pos = 0;
  LZ4F_frameInfo_t info{};
  const std::size_t header = LZ4F_getFrameInfo(dctx.get(), &info, frame.data(), &in_pos);
  if (LZ4F_isError(header)) frameError(LZ4F_getErrorName(header));
  if (info.contentSize > 0) {
    const std::size_t bound = frame.size() > max_size / 255 ? max_size : frame.size() * 255;
    out.resize(static_cast<std::size_t>(
        std::min<unsigned long long>(info.contentSize, std::min(max_size, bound))));
  }
  while (true) {
    std::size_t dst = out.size() - out_pos;
    std::size_t src = frame.size() - in_pos;
    const std::size_t hint = LZ4F_decompress(dctx.get(), out.data() + out_pos, &dst,
                                             frame.data() + in_pos, &src, nullptr);
    if (LZ4F_isError(hint)) frameError(LZ4F_getErrorName(hint));
    in_pos += src;
    out_pos += dst;
    if (hint == 0) break;  // the frame is complete
    if (src != 0 || dst != 0) continue;
    // No progress: the input ran out, or the output is full and must grow.
    if (in_pos == frame.size() || out_pos != out.size()) frameError("truncated");
    if (out.size() >= max_size) frameError("content exceeds " + std::to_string(max_size) + " bytes");
    out.resize(std::min(max_size, std::max<std::size_t>(out.size() * 2, 65536)));
  }
  if (in_pos != frame.size()) frameError("trailing bytes after the frame");
  out.resize(out_pos);
  return out;
}

}  // namespace tavixsdk::utils
