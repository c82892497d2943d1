/*
 * Turns frames into the JPEG streams a recording stores and back, maps depth to 8-bit video
 * samples and builds the file names. encodeFrame and decodeFrame each put a libjpeg struct and its
 * error handlers on their own stack, run a helper that holds the setjmp, and destroy the struct
 * whatever the helper returned. Neither of them exchanges blocks: they work on the plain stream,
 * and exchangeBlocks is a separate step for the caller. Nothing is kept between calls.
 */
#include "tavixsdk/tavixInterface/recordingFormat.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// libjpeg's headers need the C types declared before them.
#include <jpeglib.h>
#include <jerror.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "tavixsdk/vistane/experimental/np_compat.h"

namespace tavixsdk::tavixInterface::recording {

namespace {

// libjpeg reports a fatal error by calling error_exit, which must not
// return: it jumps back into the frame that set `jump`, which then returns
// at once. The frames between hold no C++ object with a destructor.
struct JpegErrors {
  // Must stay the first member: libjpeg hands the handlers only a pointer to this part, and they
  // cast it back to the whole struct.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  bool ended_early = false;  // the stream ran out before its end marker
};

[[noreturn]] void jumpOnError(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1);
}

// Warnings go nowhere (the replay logs a frame it skips); the one that
// matters is noted. libjpeg's own would print to stderr.
void noteWarning(j_common_ptr cinfo, int level) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  // Negative levels are warnings, the others trace messages. When the data runs out, libjpeg only
  // warns and carries on with an end marker of its own, so without this flag a cut stream would
  // pass for a whole image.
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) errors->ended_early = true;
}

void useKitHandlers(JpegErrors& errors) {
  // Fills in every handler, so the two replacements have to come after it.
  jpeg_std_error(&errors.pub);
  errors.pub.error_exit = jumpOnError;
  errors.pub.emit_message = noteWarning;
}

// jpeg_mem_dest allocates its buffer with malloc, so it has to go back through free, not delete.
struct FreeDeleter {
  void operator()(unsigned char* p) const { std::free(p); }
};

// OpenCV's bounds on a decoded image (imgcodecs' validateInputImageSize).
constexpr JDIMENSION kMaxJpegSide = 1u << 20;
// Kept in 64 bits because two sides of 2^20 multiply to 2^40. A 2^20 x 1024 image just passes; one
// more row does not.
constexpr std::uint64_t kMaxJpegPixels = std::uint64_t{1} << 30;

bool compress(jpeg_compress_struct& cinfo, JpegErrors& errors, const cv::Mat& image,
              unsigned char** out, unsigned long* size) {
  // Any fatal error below lands here a second time with a non-zero value. It is set before
  // jpeg_create_compress, since that call can already fail.
  if (setjmp(errors.jump) != 0) return false;
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, size);
  cinfo.image_width = static_cast<JDIMENSION>(image.cols);
  cinfo.image_height = static_cast<JDIMENSION>(image.rows);
  cinfo.input_components = image.channels();
  // encodeFrame has let only 1, 3 or 4 channels through, so the last case means four; its fourth
  // byte is skipped.
  cinfo.in_color_space = image.channels() == 1   ? JCS_GRAYSCALE
                         : image.channels() == 3 ? JCS_EXT_BGR
                                                 : JCS_EXT_BGRX;
  // The defaults depend on in_color_space, so that is set first; they also load their own quality
  // tables, so the quality is set after.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, kJpegQuality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  // Going through a pointer for each row also handles an image whose rows are not contiguous, such
  // as a region of a larger one.
  for (int y = 0; y < image.rows; ++y) {
    JSAMPROW row = const_cast<JSAMPROW>(image.ptr<std::uint8_t>(y));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  // Writes the end marker and stores the final length, so *size counts only after a true return.
  jpeg_finish_compress(&cinfo);
  return true;
}

// decodeFrame turns kFailed into an empty image and kNotOurs into nullopt, which lets its caller
// tell a broken JPEG from one to decode by other means.
enum class Decoded { kImage, kFailed, kNotOurs };

bool hasExif(const jpeg_decompress_struct& cinfo) {
  static constexpr unsigned char kExif[] = {'E', 'x', 'i', 'f', 0, 0};
  // APP1 segments carry other data too, XMP for one, so the marker number alone is not enough and
  // the leading bytes are compared.
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m != nullptr; m = m->next) {
    if (m->marker == JPEG_APP0 + 1 && m->data_length >= sizeof kExif &&
        std::memcmp(m->data, kExif, sizeof kExif) == 0) {
      return true;
    }
  }
  return false;
}

Decoded decompress(jpeg_decompress_struct& cinfo, JpegErrors& errors,
                   std::span<const std::uint8_t> jpeg, cv::Mat& image) {
  if (setjmp(errors.jump) != 0) return Decoded::kFailed;
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  // libjpeg discards APP1 segments unless told to keep them before the header is read; hasExif
  // would then find an empty list.
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xffff);
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK || errors.ended_early) return Decoded::kFailed;
  if (hasExif(cinfo) || (cinfo.num_components != 1 && cinfo.num_components != 3)) {
    return Decoded::kNotOurs;
  }
  // Checked before image.create, so a header that claims a huge size costs no pixel memory.
  if (cinfo.image_width > kMaxJpegSide || cinfo.image_height > kMaxJpegSide ||
      std::uint64_t{cinfo.image_width} * cinfo.image_height > kMaxJpegPixels) {
    return Decoded::kFailed;
  }
  // As OpenCV asks for colour: BGR straight from the decoder, gray
  // replicated into three channels.
  cinfo.out_color_space = JCS_EXT_BGR;
  cinfo.out_color_components = 3;
  jpeg_start_decompress(&cinfo);
  image.create(static_cast<int>(cinfo.output_height), static_cast<int>(cinfo.output_width), CV_8UC3);
  // jpeg_read_scanlines advances output_scanline itself, which makes it both the loop counter and
  // the index of the row to fill.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = image.ptr<std::uint8_t>(static_cast<int>(cinfo.output_scanline));
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  // Looked at again because the data can also run out among the rows, after a complete header.
  return errors.ended_early ? Decoded::kFailed : Decoded::kImage;
}

}  // namespace

std::vector<std::uint8_t> encodeFrame(const cv::Mat& image) {
  if (image.empty() || image.dims != 2) {
    throw std::invalid_argument("an empty image has no JPEG stream");
  }
  if (image.channels() != 1 && image.channels() != 3 && image.channels() != 4) {
    throw std::invalid_argument("a JPEG frame has 1, 3 or 4 channels, not " +
                                std::to_string(image.channels()));
  }
  cv::Mat bytes = image;
  // convertTo writes to a new buffer; until then `bytes` shares the caller's pixels, which stay
  // unchanged.
  if (image.depth() != CV_8U) image.convertTo(bytes, CV_8U);
  jpeg_compress_struct cinfo{};
  JpegErrors errors;
  useKitHandlers(errors);
  cinfo.err = &errors.pub;
  unsigned char* raw = nullptr;
  unsigned long size = 0;
  const bool ok = compress(cinfo, errors, bytes, &raw, &size);
  // Runs before the throw below, so a failed encode releases libjpeg's memory as well.
  jpeg_destroy_compress(&cinfo);
  const std::unique_ptr<unsigned char, FreeDeleter> out(raw);
  if (!ok) throw std::runtime_error("the frame could not be encoded as JPEG");
  return std::vector<std::uint8_t>(raw, raw + size);
}

std::optional<cv::Mat> decodeFrame(std::span<const std::uint8_t> jpeg) {
  // Every JPEG stream starts with the bytes FF D8; anything else, an empty span included, is left
  // to the caller.
  if (jpeg.size() < 2 || jpeg[0] != 0xff || jpeg[1] != 0xd8) return std::nullopt;
  jpeg_decompress_struct cinfo{};
  JpegErrors errors;
  useKitHandlers(errors);
  cinfo.err = &errors.pub;
  cv::Mat image;
  const Decoded result = decompress(cinfo, errors, jpeg, image);
  jpeg_destroy_decompress(&cinfo);
  if (result == Decoded::kNotOurs) return std::nullopt;
  if (result == Decoded::kFailed) return cv::Mat();
  return image;
}

void exchangeBlocks(std::span<std::uint8_t> bytes) noexcept {
  if (bytes.size() < 2 * kBlockBytes) return;
  // Of 600 bytes, 0-255 and 256-511 change places and 512-599 stay. With 511 bytes the check above
  // returns and nothing moves.
  std::swap_ranges(bytes.begin(), bytes.begin() + kBlockBytes, bytes.begin() + kBlockBytes);
}

cv::Mat depthFrame(const cv::Mat& depth) {
  if (depth.channels() != 1)
    throw std::invalid_argument("a depth map must have one channel, not " +
                                std::to_string(depth.channels()));
  cv::Mat src;
  // Floating-point maps are used as they are; integer ones go through double, so the loop below
  // has just two cases.
  if (depth.depth() == CV_32F || depth.depth() == CV_64F)
    src = depth;
  else
    depth.convertTo(src, CV_64F);
  using vistane::experimental::truncSaturate;
  cv::Mat out(src.rows, src.cols, CV_8UC1);
  for (int r = 0; r < src.rows; ++r) {
    auto* o = out.ptr<std::uint8_t>(r);
    // float32 maps scale in float32, as numpy multiplies them by 170.
    if (src.depth() == CV_32F) {
      const float* d = src.ptr<float>(r);
      // A depth of 0.01 gives 1.7 and is stored as 1; 1.5 gives exactly 255, and anything deeper
      // stays at 255.
      for (int c = 0; c < src.cols; ++c) o[c] = truncSaturate<std::uint8_t>(d[c] * kDepthScale);
    } else {
      const double* d = src.ptr<double>(r);
      for (int c = 0; c < src.cols; ++c) o[c] = truncSaturate<std::uint8_t>(d[c] * kDepthScale);
    }
  }
  return out;
}

std::string serialComponent(const std::optional<std::string>& serial_number) {
  if (!serial_number) return "None";
  std::string out;
  out.reserve(serial_number->size());
  for (const char ch : *serial_number) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: its lead byte became "_"
    const bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      c == '-' || c == '_' || c == '.';
    // "A/é" becomes "A__": one "_" for the slash and one for the two bytes of "é".
    out += keep ? ch : '_';
  }
  return out;
}

RecordingNames recordingNames(std::string_view serial_component,
                              std::string_view formatted_datetime, int suffix) {
  std::string date(formatted_datetime);
  // The suffix becomes part of the date text, so all three names of a recording carry the same
  // one: suffix 2 ends them in "_2.h5" and "_2.mp4".
  if (suffix > 0) date += "_" + std::to_string(suffix);
  const std::string base = "sensor_" + std::string(serial_component);
  return {base + "_stamped_data_" + date + ".h5", base + "_diff_video_" + date + ".mp4",
          base + "_depth_video_" + date + ".mp4"};
}

}  // namespace tavixsdk::tavixInterface::recording
