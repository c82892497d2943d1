#pragma once

// The envelope's steps apart (encrypt.h): deriving the key from a password and
// a salt (100000 PBKDF2 rounds, the slow part), sealing and opening with a key
// already derived, and decoding an opened payload. encrypt_config,
// decrypt_config, sealEnvelope and openEnvelope are these steps in order; the
// fuzz harness of the opener derives one key and drives the rest.

#include <array>
#include <cstddef>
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
