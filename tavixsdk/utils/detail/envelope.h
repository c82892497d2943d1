#pragma once

// The envelope's steps apart (encrypt.h): deriving the key from a password and
// a salt (100000 PBKDF2 rounds, the slow part), sealing and opening with a key
// already derived, and decoding an opened payload. encrypt_config,
// decrypt_config, sealEnvelope and openEnvelope are these steps in order; the
// fuzz harness of the opener derives one key and drives the rest.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/value.h"

namespace tavixsdk::utils::detail {

inline constexpr std::size_t kEnvelopeSalt = 16;
inline constexpr std::size_t kEnvelopeNonce = 12;
inline constexpr std::size_t kEnvelopeTag = 16;
inline constexpr std::size_t kEnvelopeHeader = kEnvelopeSalt + kEnvelopeNonce + kEnvelopeTag;

using EnvelopeSalt = std::array<unsigned char, kEnvelopeSalt>;
using EnvelopeNonce = std::array<unsigned char, kEnvelopeNonce>;

/// The AES key of one password and salt; wiped when it goes.
class EnvelopeKey {
 public:
  /// \throws std::invalid_argument for a password longer than INT_MAX bytes.
  EnvelopeKey(std::string_view password, const EnvelopeSalt& salt);
  ~EnvelopeKey();
  EnvelopeKey(const EnvelopeKey&) = delete;
  EnvelopeKey& operator=(const EnvelopeKey&) = delete;

  const EnvelopeSalt& salt() const { return salt_; }
  const unsigned char* bytes() const { return key_.data(); }

 private:
  EnvelopeSalt salt_;
  std::array<unsigned char, 32> key_;
};

/// The first 32-byte block of PBKDF2-HMAC-SHA256 (RFC 8018) of `password`
/// and `salt` over `iterations` rounds, which is the whole key when 32 bytes
/// are asked for; equal to the bit to OpenSSL's PKCS5_PBKDF2_HMAC. Every
/// intermediate state is wiped before it returns.
/// \throws std::invalid_argument for no iterations.
void pbkdf2Sha256(std::string_view password, std::span<const unsigned char> salt,
                  std::uint32_t iterations, std::span<unsigned char, 32> out);

/// The key of `password` and `salt`, derived at most once per process while
/// it stays among the last kKeyCacheEntries keys that opened an envelope.
/// The cache holds keys only: each under an HMAC-SHA256 of the iteration
/// count, the salt and the password with a random key of the process, never
/// the password; keys are wiped when they leave it and at exit, and never
/// written anywhere. Thread-safe; a derivation runs outside the cache's
/// lock.
std::shared_ptr<const EnvelopeKey> cachedKey(std::string_view password, const EnvelopeSalt& salt);

/// Keeps `key` for cachedKey (called once it opened an envelope, so a wrong
/// password never takes a place).
void rememberKey(std::string_view password, std::shared_ptr<const EnvelopeKey> key);

inline constexpr std::size_t kKeyCacheEntries = 32;

/// For tests and benchmarks: the keys derived by this process so far, and
/// the cache's size; forgetKeys empties the cache (each key wiped).
std::uint64_t keyDerivations();
std::size_t cachedKeyCount();
void forgetKeys();

/// The envelope of `plaintext`: the key's salt, `nonce`, the tag, the
/// ciphertext. A nonce must never be used twice with one key.
std::string sealWithKey(std::string_view plaintext, const EnvelopeKey& key,
                        const EnvelopeNonce& nonce);

/// The plaintext of `envelope`, returned only after its tag verified under
/// `key`. An envelope whose salt is not the key's fails authentication.
/// \throws std::invalid_argument for fewer than 44 bytes; AuthenticationError.
std::string openWithKey(std::string_view envelope, const EnvelopeKey& key);

/// The salt an envelope starts with.
/// \throws std::invalid_argument for fewer than 44 bytes.
EnvelopeSalt envelopeSalt(std::string_view envelope);

/// decrypt_config's last step: the opened payload decoded in `format`.
/// \throws std::invalid_argument "Unsupported format: <format>", or the
/// decoder's error.
Value decodePayload(std::string_view plaintext, std::string_view format);

}  // namespace tavixsdk::utils::detail
