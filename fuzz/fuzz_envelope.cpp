// The envelope opener (decrypt_config, openEnvelope) on arbitrary bytes. One
// key is derived once, from the calibration password of the build's kit
// settings and a fixed salt (the 100000 PBKDF2 rounds would otherwise be the
// whole run); the first input byte chooses what the rest is:
//   0: an envelope under that key's salt, as a file would hold it: it must
//      fail (short, or authentication), never give plaintext;
//   1: a payload sealed under the key and a nonce from the input, then opened
//      whole (it must come back unchanged), changed at one byte, cut and
//      extended (each must fail authentication), and decoded as JSON and as
//      pickle the way decrypt_config does: a failure must be one of the
//      decoders' errors, and what decodes must seal, open and decode again
//      to the same value.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tavixsdk/settings.h"
#include "tavixsdk/utils/detail/envelope.h"
#include "tavixsdk/utils/encrypt.h"
#include "tavixsdk/utils/pickle.h"
#include "tavixsdk/utils/pyjson.h"

using namespace tavixsdk::utils;
using namespace tavixsdk::utils::detail;

namespace {

const std::string& password() {
  static const std::string p = tavixsdk::kitSetting("calibration_password");
  return p;
}

const EnvelopeKey& key() {
  static const EnvelopeKey k(password(), EnvelopeSalt{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,
                                                      14, 15, 16});
  return k;
}

bool failsAuthentication(std::string_view envelope) {
  try {
    (void)openWithKey(envelope, key());
  } catch (const AuthenticationError&) {
    return true;
  } catch (const std::invalid_argument&) {
    return envelope.size() < kEnvelopeHeader;
  }
  return false;
}

void openForeign(std::string_view rest) {
  std::string envelope(key().salt().begin(), key().salt().end());
  envelope.append(rest);
  if (!failsAuthentication(envelope)) __builtin_trap();
  // Too short for a header: refused before anything else.
  if (rest.size() < kEnvelopeHeader) {
    try {
      (void)openEnvelope(rest, password());
      __builtin_trap();
    } catch (const std::invalid_argument&) {
    }
  }
}

void decodeBothWays(std::string_view plain) {
  for (const char* format : {"json", "pickle"}) {
    Value value;
    try {
      value = decodePayload(plain, format);
    } catch (const pyjson::JSONDecodeError&) {
      continue;
    } catch (const pickle::UnpicklingError&) {
      continue;
    } catch (const std::invalid_argument&) {
      continue;  // text that is not UTF-8
    }
    std::string payload;
    try {
      payload = format == std::string_view("json") ? pyjson::dumps(value) : pickle::dumps(value);
    } catch (const std::exception&) {
      continue;  // read but without a form to write (a NaN in strict JSON, …)
    }
    const std::string again = openWithKey(sealWithKey(payload, key(), EnvelopeNonce{}), key());
    if (!identical(decodePayload(again, format), value)) __builtin_trap();
  }
}

void roundTrip(std::string_view input) {
  EnvelopeNonce nonce{};
  const std::size_t n = std::min(input.size(), nonce.size());
  std::memcpy(nonce.data(), input.data(), n);
  input.remove_prefix(n);
  std::size_t flip_at = 0;
  unsigned char flip = 0x01;
  if (input.size() >= 2) {
    flip_at = static_cast<unsigned char>(input[0]);
    flip = static_cast<unsigned char>(input[1]) | 0x01;
    input.remove_prefix(2);
  }
  const std::string envelope = sealWithKey(input, key(), nonce);
  if (envelope.size() != kEnvelopeHeader + input.size()) __builtin_trap();
  if (openWithKey(envelope, key()) != input) __builtin_trap();

  std::string changed = envelope;
  changed[flip_at % changed.size()] ^= static_cast<char>(flip);
  if (!failsAuthentication(changed)) __builtin_trap();
  if (!failsAuthentication(std::string_view(envelope).substr(0, envelope.size() - 1))) {
    __builtin_trap();
  }
  if (!failsAuthentication(envelope + '\0')) __builtin_trap();

  decodeBothWays(input);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The build's data tree holds the kit settings file.
  setenv("TAVIX_ROOT", TAVIX_FUZZ_DATA_ROOT, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    openForeign(rest);
  } else {
    roundTrip(rest);
  }
  return 0;
}
