// The floor of bench_open.cpp: the library work of opening a sensor on the
// press recording up to its first Depth, done by the bare libraries in a
// program of its own that links the same system libraries as the kit's core
// and inference layer (so it pays the same loading) and none of the kit:
//
//   1. the two encrypted files a sensor reads (its model's camera
//      configuration and the model store), each opened once: the format's
//      PBKDF2-HMAC-SHA256 key (100 000 iterations) and AES-256-GCM, by
//      OpenSSL, the passwords read from the kit's settings file as the kit
//      reads them; the key by OpenSSL's fastest form, as the kit derives it
//      (HMAC's two padded-key states kept, each round two SHA-256 block
//      compressions from them, not PKCS5_PBKDF2_HMAC's context per hash);
//   2. ONNX Runtime loaded from the kit's data tree and the store's three
//      networks made into sessions (bench/tavixInfer/bare_ort.h; the
//      networks' bytes extracted beforehand by the benchmark);
//   3. the recording's first three frames read by HDF5's C API and decoded
//      by libjpeg, remapped to the rectified size and scaled to the
//      networks' by OpenCV;
//   4. the marker-free network on the reference frame and on the third
//      frame, and the depth network on their enhanced difference: the first
//      Depth.
// A further sensor does 3 and 4 again (its sessions are the first's).
//
//   open_bare <ort library> <diff.onnx> <depth.onnx> <flow.onnx> <settings file>
//             <model file> <store file> <recording> <rectified w> <h> <infer w> <h>
//             <sensors>
//
// It reports as open_report.h says.
// The block-level SHA-256 calls are deprecated in OpenSSL 3, and the only
// ones without a provider's per-call overhead.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <hdf5.h>
#include <jpeglib.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/tavixInfer/bare_ort.h"
#include "bench/tavixInterface/sensor/open_report.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// "key = value" lines, '#' comments; TAVIX_<KEY> in the environment wins.
std::string setting(const std::string& text, const std::string& key) {
  std::string env = "TAVIX_";
  for (char c : key) env += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (const char* v = std::getenv(env.c_str())) return v;
  const auto trim = [](std::string s) {
    s.erase(0, s.find_first_not_of(" \t\r"));
    s.erase(s.find_last_not_of(" \t\r") + 1);
    return s;
  };
  std::string value;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    const std::string line = trim(text.substr(pos, end - pos));
    pos = end + 1;
    const std::size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    if (trim(line.substr(0, eq)) == key) value = trim(line.substr(eq + 1));
  }
  return value;
}

// PBKDF2-HMAC-SHA256's first block; rounds after the first hash one digest,
// a single block with fixed padding, from the padded key's kept states.
void pbkdf2Sha256(const std::string& password, const unsigned char* salt, std::size_t salt_size,
                  int iterations, unsigned char out[32]) {
  unsigned char key[64] = {}, sum[32];
  alignas(16) unsigned char block[64] = {};
  if (password.size() > 64) {
    SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), key);
  } else {
    std::memcpy(key, password.data(), password.size());
  }
  SHA256_CTX inner, outer, work;
  for (SHA256_CTX* state : {&inner, &outer}) {
    const unsigned char pad = state == &inner ? 0x36 : 0x5c;
    for (int i = 0; i < 64; ++i) block[i] = key[i] ^ pad;
    SHA256_Init(state);
    SHA256_Update(state, block, 64);
  }
  const unsigned char one[4] = {0, 0, 0, 1};
  work = inner;
  SHA256_Update(&work, salt, salt_size);
  SHA256_Update(&work, one, 4);
  SHA256_Final(block, &work);
  work = outer;
  SHA256_Update(&work, block, 32);
  SHA256_Final(block, &work);
  std::memcpy(sum, block, 32);
  std::memset(block + 32, 0, 32);
  block[32] = 0x80;
  block[62] = 0x03;  // 768 bits: the padded key and a digest
  for (int round = 1; round < iterations; ++round) {
    for (const SHA256_CTX* state : {&inner, &outer}) {
      std::memcpy(work.h, state->h, sizeof work.h);
      SHA256_Transform(&work, block);
      std::uint32_t words[8];  // big-endian, in whole words
      for (int k = 0; k < 8; ++k) words[k] = __builtin_bswap32(static_cast<std::uint32_t>(work.h[k]));
      std::memcpy(block, words, sizeof words);
    }
    for (int i = 0; i < 32; ++i) sum[i] ^= block[i];
  }
  std::memcpy(out, sum, 32);
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(sum, sizeof sum);
  OPENSSL_cleanse(&inner, sizeof inner);
  OPENSSL_cleanse(&outer, sizeof outer);
  OPENSSL_cleanse(&work, sizeof work);
}

// salt (16) | nonce (12) | tag (16) | AES-256-GCM ciphertext.
std::string openEnvelope(const std::string& envelope, const std::string& password) {
  constexpr int kSalt = 16, kNonce = 12, kTag = 16, kIterations = 100000;
  if (envelope.size() < kSalt + kNonce + kTag) throw std::runtime_error("short envelope");
  const auto* bytes = reinterpret_cast<const unsigned char*>(envelope.data());
  unsigned char key[32];
  pbkdf2Sha256(password, bytes, kSalt, kIterations, key);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string plain(envelope.size() - kSalt - kNonce - kTag, '\0');
  int n = 0, tail = 0;
  unsigned char end[16];
  const bool ok =
      EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, key, bytes + kSalt) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTag,
                          const_cast<unsigned char*>(bytes + kSalt + kNonce)) == 1 &&
      EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &n,
                        bytes + kSalt + kNonce + kTag, static_cast<int>(plain.size())) == 1 &&
      EVP_DecryptFinal_ex(ctx, end, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) throw std::runtime_error("envelope does not open");
  return plain;
}

// Rows 0 .. count-1 of "rectify_data", their two leading 256-byte blocks
// changed back.
std::vector<std::vector<unsigned char>> firstFrames(const std::string& path, hsize_t count) {
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  if (file < 0) throw std::runtime_error("cannot open " + path);
  const hid_t data = H5Dopen2(file, "rectify_data", H5P_DEFAULT);
  const hid_t space = H5Dget_space(data);
  const hid_t type = H5Tvlen_create(H5T_NATIVE_UINT8);
  std::vector<std::vector<unsigned char>> frames;
  for (hsize_t i = 0; i < count; ++i) {
    const hsize_t one = 1;
    H5Sselect_hyperslab(space, H5S_SELECT_SET, &i, nullptr, &one, nullptr);
    const hid_t memory = H5Screate_simple(1, &one, nullptr);
    hvl_t seq{0, nullptr};
    if (H5Dread(data, type, memory, space, H5P_DEFAULT, &seq) < 0) throw std::runtime_error("read");
    const auto* p = static_cast<const unsigned char*>(seq.p);
    frames.emplace_back(p, p + seq.len);
    H5Dvlen_reclaim(type, memory, H5P_DEFAULT, &seq);
    H5Sclose(memory);
    auto& f = frames.back();
    if (f.size() >= 512) std::swap_ranges(f.begin(), f.begin() + 256, f.begin() + 256);
  }
  H5Tclose(type);
  H5Sclose(space);
  H5Dclose(data);
  H5Fclose(file);
  return frames;
}

cv::Mat decodeJpeg(const std::vector<unsigned char>& jpeg) {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);  // a bad frame ends the program
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), jpeg.size());
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_EXT_BGR;
  jpeg_start_decompress(&cinfo);
  cv::Mat image(static_cast<int>(cinfo.output_height), static_cast<int>(cinfo.output_width), CV_8UC3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = image.ptr<unsigned char>(static_cast<int>(cinfo.output_scanline));
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return image;
}

struct Networks {
  tavixsdk::bench::BareSession diff, depth, flow;
};

// The frames decoded, remapped to the rectified size and scaled to the
// networks', as float BGR.
std::vector<cv::Mat> scaledFrames(const std::vector<std::vector<unsigned char>>& frames,
                                  cv::Size rectified, cv::Size infer) {
  cv::Mat mapx, mapy;
  std::vector<cv::Mat> inputs;
  for (const auto& bytes : frames) {
    const cv::Mat raw = decodeJpeg(bytes);
    if (mapx.empty()) {
      mapx.create(rectified, CV_32F);
      mapy.create(rectified, CV_32F);
      for (int r = 0; r < rectified.height; ++r)
        for (int c = 0; c < rectified.width; ++c) {
          mapx.at<float>(r, c) = static_cast<float>(c * (raw.cols - 1.0) / std::max(1, rectified.width - 1));
          mapy.at<float>(r, c) = static_cast<float>(r * (raw.rows - 1.0) / std::max(1, rectified.height - 1));
        }
    }
    cv::Mat rect, floats, scaled;
    cv::remap(raw, rect, mapx, mapy, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    rect.convertTo(floats, CV_32FC3, 1.0 / 255);
    cv::resize(floats, scaled, infer, 0, 0, cv::INTER_LINEAR);
    inputs.push_back(scaled);
  }
  return inputs;
}

// Steps 3 and 4.
cv::Mat firstDepth(Networks& nets, const std::string& recording, cv::Size rectified, cv::Size infer) {
  namespace report = tavixsdk::bench::opening;
  const std::vector<cv::Mat> inputs = report::reportPart("frames", [&] {
    return scaledFrames(firstFrames(recording, 3), rectified, infer);
  });
  return report::reportPart("networks", [&] {
    const cv::Mat ref_free = nets.diff.run({{"image", inputs[0]}}, {"image_plain"})[0];
    const cv::Mat free = nets.diff.run({{"image", inputs[2]}}, {"image_plain"})[0];
    cv::Mat enhanced = (free - ref_free) * 2.5 + cv::Scalar::all(110.0 / 255.0);
    cv::min(cv::max(enhanced, 0.0), 1.0, enhanced);
    return nets.depth.run({{"image_diff", enhanced}}, {"image_depth"})[0];
  });
}

}  // namespace

int main(int argc, char** argv) try {
  namespace report = tavixsdk::bench::opening;
  report::reportMain();
  if (argc != 14) throw std::invalid_argument("expected 13 arguments");
  const std::string settings = readFile(argv[5]);
  const cv::Size rectified(std::atoi(argv[9]), std::atoi(argv[10]));
  const cv::Size infer(std::atoi(argv[11]), std::atoi(argv[12]));
  const int sensors = std::atoi(argv[13]);
  std::unique_ptr<Networks> nets;
  for (int i = 0; i < sensors; ++i) {
    report::reportOpen(i, [&] {
      if (!nets) {
        report::reportPart("envelopes", [&] {
          return openEnvelope(readFile(argv[6]), setting(settings, "model_password")).size() +
                 openEnvelope(readFile(argv[7]), setting(settings, "store_password")).size();
        });
        nets = report::reportPart("sessions", [&] {
          const auto& ort = tavixsdk::bench::BareOrt::at(argv[1]);
          const int threads = tavixsdk::bench::allowedCpus();
          return std::unique_ptr<Networks>(new Networks{{ort, readFile(argv[2]), threads},
                                                        {ort, readFile(argv[3]), threads},
                                                        {ort, readFile(argv[4]), threads}});
        });
      }
      if (firstDepth(*nets, argv[8], rectified, infer).empty()) throw std::runtime_error("no depth");
    });
  }
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "open_bare: %s\n", e.what());
  return 1;
}
