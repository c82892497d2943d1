#include "tavixsdk/utils/encrypt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>
#include <string>

#include "tavixsdk/utils/console.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/pickle.h"
#include "tavixsdk/utils/pyjson.h"

namespace tavixsdk::utils {

namespace {

constexpr std::size_t kSalt = 16;
constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;
constexpr std::size_t kHeader = kSalt + kNonce + kTag;
constexpr std::size_t kKey = 32;
constexpr int kIterations = 100000;
// EVP takes int lengths; larger payloads go through in pieces.
constexpr std::size_t kChunk = std::size_t{1} << 30;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

[[noreturn]] void cryptoFailure(const char* step) {
  throw std::runtime_error(std::string("OpenSSL failed to ") + step);
}

// A derived key that is wiped when it goes.
struct Key {
  unsigned char bytes[kKey];
  Key(std::string_view password, const unsigned char* salt) {
    if (password.size() > static_cast<std::size_t>(INT_MAX)) {
      throw std::invalid_argument("password is too long");
    }
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt,
                          static_cast<int>(kSalt), kIterations, EVP_sha256(),
                          static_cast<int>(kKey), bytes) != 1) {
      cryptoFailure("derive the key");
    }
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

CipherCtx newContext() {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) cryptoFailure("create a cipher context");
  return ctx;
}

// Salt, key and nonce of one new envelope, drawn in the envelope's order.
class Sealer {
 public:
  explicit Sealer(std::string_view password) : header_(kHeader, '\0') {
    random(0, kSalt);
    key_.emplace(password, salt());
    random(kSalt, kNonce);
  }

  std::string seal(std::string_view plaintext) {
    CipherCtx ctx = newContext();
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonce), nullptr) !=
            1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_->bytes, nonce()) != 1) {
      cryptoFailure("set up AES-256-GCM");
    }
    std::string out = header_;
    out.resize(kHeader + plaintext.size());
    auto* dst = reinterpret_cast<unsigned char*>(out.data() + kHeader);
    for (std::size_t done = 0; done < plaintext.size();) {
      int n = static_cast<int>(std::min(kChunk, plaintext.size() - done));
      int written = 0;
      if (EVP_EncryptUpdate(ctx.get(), dst + done, &written,
                            reinterpret_cast<const unsigned char*>(plaintext.data() + done),
                            n) != 1) {
        cryptoFailure("encrypt");
      }
      done += static_cast<std::size_t>(n);
    }
    int tail = 0;
    unsigned char end[16];
    if (EVP_EncryptFinal_ex(ctx.get(), end, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTag),
                            out.data() + kSalt + kNonce) != 1) {
      cryptoFailure("finish the encryption");
    }
    return out;
  }

 private:
  void random(std::size_t at, std::size_t n) {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(header_.data() + at), static_cast<int>(n)) !=
        1) {
      cryptoFailure("draw random bytes");
    }
  }
  const unsigned char* salt() const {
    return reinterpret_cast<const unsigned char*>(header_.data());
  }
  const unsigned char* nonce() const {
    return reinterpret_cast<const unsigned char*>(header_.data() + kSalt);
  }

  std::string header_;  // salt | nonce | room for the tag
  std::optional<Key> key_;
};

[[noreturn]] void unsupportedFormat(std::string_view format) {
  throw std::invalid_argument("Unsupported format: " + std::string(format));
}

}  // namespace

AuthenticationError::AuthenticationError()
    : std::runtime_error("Authentication failed: wrong password or damaged file") {}

std::string sealEnvelope(std::string_view plaintext, std::string_view password) {
  return Sealer(password).seal(plaintext);
}

std::string openEnvelope(std::string_view envelope, std::string_view password) {
  if (envelope.size() < kHeader) {
    throw std::invalid_argument("Encrypted data is too short: " + std::to_string(envelope.size()) +
                                " bytes, salt, nonce and tag alone take 44");
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(envelope.data());
  Key key(password, bytes);
  CipherCtx ctx = newContext();
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonce), nullptr) !=
          1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes, bytes + kSalt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTag),
                          const_cast<unsigned char*>(bytes + kSalt + kNonce)) != 1) {
    cryptoFailure("set up AES-256-GCM");
  }
  const std::size_t n = envelope.size() - kHeader;
  std::string plain(n, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(plain.data());
  bool ok = true;
  for (std::size_t done = 0; done < n && ok;) {
    int len = static_cast<int>(std::min(kChunk, n - done));
    int written = 0;
    ok = EVP_DecryptUpdate(ctx.get(), dst + done, &written, bytes + kHeader + done, len) == 1;
    done += static_cast<std::size_t>(len);
  }
  int tail = 0;
  unsigned char end[16];
  // Finishing checks the tag; nothing decrypted is handed out before.
  if (!ok || EVP_DecryptFinal_ex(ctx.get(), end, &tail) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    throw AuthenticationError();
  }
  return plain;
}

std::optional<std::string> encrypt_config(const Value& data,
                                          const std::optional<std::filesystem::path>& output_path,
                                          std::string_view password, std::string_view format) {
  Sealer sealer(password);
  std::string payload;
  if (format == "json") {
    payload = pyjson::dumps(data);
  } else if (format == "pickle") {
    payload = pickle::dumps(data);
  } else {
    unsupportedFormat(format);
  }
  std::string envelope = sealer.seal(payload);
  if (!output_path) return envelope;
  writeFileAtomic(*output_path, envelope);
  printLine("模型已并保存到: " + output_path->string());
  return std::nullopt;
}

Value decrypt_config(const std::filesystem::path& encrypted_path, std::string_view password,
                     std::string_view format) {
  std::string plain = openEnvelope(readFileBytes(encrypted_path, kMaxDataFileBytes), password);
  if (format == "json") return pyjson::loads(plain);
  if (format == "pickle") return pickle::loads(plain);
  unsupportedFormat(format);
}

}  // namespace tavixsdk::utils
