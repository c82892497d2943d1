#pragma once

// The encrypted envelope of the kit's calibration, runtime and model files:
//
//   salt (16 bytes) | nonce (12) | tag (16) | ciphertext (as long as the payload)
//
// with no header. The key is PBKDF2-HMAC-SHA256 of the password's bytes over
// the salt, 100000 iterations, 32 bytes; the cipher AES-256-GCM without
// associated data. Salt and nonce are fresh random bytes for every envelope.
// Nothing in the file says what it holds: the reader names the password and
// the payload format ("json" or "pickle").
//
// Passwords are kit settings (kitSetting("calibration_password") …); these
// functions never print, log or keep them. Thread-safe. The key that opened
// an envelope is kept for the process (the last 32, under an HMAC of
// password and salt, wiped when dropped and at exit, never written), so
// opening a file again, or another sensor's copy of it, derives no key.

#include <array>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/value.h"

namespace tavixsdk::utils {

/// The tag did not verify: a wrong password, or an envelope changed,
/// truncated or extended anywhere. No plaintext was used.
class TAVIX_EXPORT AuthenticationError : public std::runtime_error {
 public:
  AuthenticationError();
};

/// Serialises `data` ("json": Python's json.dumps form, ASCII only; "pickle":
/// protocol 4) and seals it. With `output_path` nullopt, returns the envelope
/// and touches no file. Otherwise writes it to `output_path` (created or
/// replaced whole: the file is written beside it and renamed into place, so a
/// failure leaves an existing file as it was), prints "模型已并保存到: "
/// followed by the path, and returns nullopt.
/// \throws std::invalid_argument "Unsupported format: <format>" (names are
/// case-sensitive) or the serialiser's error for data without a form in the
/// format, before anything is written; OSError when the file cannot be
/// written (a missing directory is not created).
TAVIX_EXPORT std::optional<std::string> encrypt_config(
    const Value& data, const std::optional<std::filesystem::path>& output_path,
    std::string_view password, std::string_view format = "json");

/// Reads the envelope at `encrypted_path` (a regular file of at most
/// kMaxDataFileBytes), checks its tag and decodes the payload in `format`.
/// \throws OSError when the file cannot be read, is not a regular file or
/// is too large (checked before reading); std::invalid_argument for a
/// file shorter than 44 bytes (before any decryption); AuthenticationError;
/// then, after authentication, std::invalid_argument "Unsupported format:
/// <format>", or the decoder's error (pyjson::JSONDecodeError, a UTF-8
/// error, pickle::UnpicklingError) for a payload not in that format.
TAVIX_EXPORT Value decrypt_config(const std::filesystem::path& encrypted_path,
                                  std::string_view password, std::string_view format = "json");

/// The envelope of `plaintext` under `password` (fresh salt and nonce).
TAVIX_EXPORT std::string sealEnvelope(std::string_view plaintext, std::string_view password);

/// The plaintext of an envelope, returned only after its tag verified.
/// \throws std::invalid_argument for fewer than 44 bytes; AuthenticationError.
TAVIX_EXPORT std::string openEnvelope(std::string_view envelope, std::string_view password);

/// Tells, within this process, whether two envelopes are opened with the
/// same password: an HMAC-SHA256 of the iteration count, the envelope's
/// salt and `password` under a secret drawn at random for the process (the
/// key cache's own index), so it reveals neither and is worth nothing to
/// another process. Equal for the same salt and password; derives no key.
/// None for fewer than 44 bytes, which no password opens.
TAVIX_EXPORT std::optional<std::array<unsigned char, 32>> envelopeOpenerId(
    std::string_view envelope, std::string_view password);

}  // namespace tavixsdk::utils
