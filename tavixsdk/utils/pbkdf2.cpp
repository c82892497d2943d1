// OpenSSL's own PBKDF2 runs each of its 2 x iterations hashes through a
// provider's HMAC, copying, allocating and wiping a context every time:
// about two thirds of its time on this kit's 100 000 rounds. HMAC's inner
// and outer states after the padded key are the same for every round, and
// every round after the first hashes one 32-byte digest, which is a single
// block with a fixed padding; so each round here is two block compressions
// from the kept states, nothing else. The block-level SHA-256 calls are
// deprecated in OpenSSL 3 but are the only ones without that per-call
// overhead (they run the same SHA extensions code as the digest).
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <stdexcept>

#include "tavixsdk/utils/detail/envelope.h"

namespace tavixsdk::utils::detail {

namespace {

constexpr std::size_t kBlock = 64;
constexpr std::size_t kDigest = 32;

// Everything derived from the password lives here, wiped on every way out.
struct Secrets {
  unsigned char key[kBlock];
  alignas(16) unsigned char block[kBlock];
  unsigned char sum[kDigest];
  SHA256_CTX inner, outer, work;
  Secrets() { std::memset(this, 0, sizeof *this); }
  ~Secrets() { OPENSSL_cleanse(this, sizeof *this); }
  Secrets(const Secrets&) = delete;
  Secrets& operator=(const Secrets&) = delete;
};

void padded(SHA256_CTX& state, const unsigned char* key, unsigned char pad, unsigned char* scratch) {
  for (std::size_t i = 0; i < kBlock; ++i) scratch[i] = key[i] ^ pad;
  SHA256_Init(&state);
  SHA256_Update(&state, scratch, kBlock);
}

// The compressed state as the big-endian digest, which is the next round's
// message: whole words written, so the compression's wide loads of them are
// forwarded from a few stores rather than from 32 single bytes.
void digestInto(const SHA256_CTX& state, unsigned char* out) {
  std::uint32_t words[8];
  for (int k = 0; k < 8; ++k) {
    const auto w = static_cast<std::uint32_t>(state.h[k]);
    if constexpr (std::endian::native == std::endian::little) {
      words[k] = __builtin_bswap32(w);
    } else {
      words[k] = w;
    }
  }
  std::memcpy(out, words, sizeof words);
}

}  // namespace

void pbkdf2Sha256(std::string_view password, std::span<const unsigned char> salt,
                  std::uint32_t iterations, std::span<unsigned char, 32> out) {
  if (iterations == 0) throw std::invalid_argument("PBKDF2 needs at least one iteration");
  Secrets s;
  // HMAC's key: a password longer than the block goes in as its digest.
  if (password.size() > kBlock) {
    SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), s.key);
  } else if (!password.empty()) {
    std::memcpy(s.key, password.data(), password.size());
  }
  padded(s.inner, s.key, 0x36, s.block);
  padded(s.outer, s.key, 0x5c, s.block);

  // U1 = HMAC(password, salt || INT(1)): the only round of any length.
  static constexpr unsigned char kFirstBlockIndex[4] = {0, 0, 0, 1};
  s.work = s.inner;
  if (!salt.empty()) SHA256_Update(&s.work, salt.data(), salt.size());
  SHA256_Update(&s.work, kFirstBlockIndex, sizeof kFirstBlockIndex);
  SHA256_Final(s.block, &s.work);
  s.work = s.outer;
  SHA256_Update(&s.work, s.block, kDigest);
  SHA256_Final(s.block, &s.work);
  std::memcpy(s.sum, s.block, kDigest);

  // Later rounds hash the 64-byte padded key and a 32-byte digest: 768 bits,
  // whose padding fills the rest of the digest's block.
  std::memset(s.block + kDigest, 0, kBlock - kDigest);
  s.block[kDigest] = 0x80;
  s.block[kBlock - 2] = 0x03;
  for (std::uint32_t round = 1; round < iterations; ++round) {
    for (const SHA256_CTX* half : {&s.inner, &s.outer}) {
      std::memcpy(s.work.h, half->h, sizeof s.work.h);
      SHA256_Transform(&s.work, s.block);
      digestInto(s.work, s.block);
    }
    for (std::size_t i = 0; i < kDigest; ++i) s.sum[i] ^= s.block[i];  // vectorised
  }
  std::memcpy(out.data(), s.sum, kDigest);
}

}  // namespace tavixsdk::utils::detail
