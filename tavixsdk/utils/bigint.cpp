/*
 * Converts integers of arbitrary size between little-endian two's-complement bytes and int64,
 * decimal text, digit sequences and doubles. Apart from the int64 pair, the conversions go through
 * Magnitude: fromBytes splits off the sign, the arithmetic runs on unsigned limbs, and toBytes
 * puts the sign back. Byte results are in the shortest form, as minimalBytes defines it, so equal
 * values have equal bytes and zero is the empty string. Where the work grows quadratically, the
 * length is checked against kMaxIntDigits before the loops start.
 */
#include "tavixsdk/utils/detail/bigint.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace tavixsdk::utils::detail {
namespace {

// Sign and magnitude, the magnitude in 32-bit limbs, least significant first,
// without leading zero limbs.
struct Magnitude {
  bool negative = false;
  // Empty for zero. bitLength and toBytes rely on the top limb being non-zero or the vector being
  // empty, so trim must follow any step that can leave zeros on top.
  std::vector<std::uint32_t> limbs;
};

void trim(std::vector<std::uint32_t>& limbs) {
  while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
}

Magnitude fromBytes(std::string_view le) {
  Magnitude m;
  if (le.empty()) return m;
  std::vector<std::uint8_t> bytes(le.begin(), le.end());
  m.negative = (bytes.back() & 0x80) != 0;
  if (m.negative) {
    // Negate: invert and add one.
    unsigned carry = 1;
    // The byte 80 is -128: inverted it is 7f, plus one gives 80 again, now read as the unsigned
    // magnitude 128.
    for (auto& b : bytes) {
      unsigned v = static_cast<std::uint8_t>(~b) + carry;
      b = static_cast<std::uint8_t>(v);
      carry = v >> 8;
    }
  }
  m.limbs.assign((bytes.size() + 3) / 4, 0);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    m.limbs[i / 4] |= static_cast<std::uint32_t>(bytes[i]) << (8 * (i % 4));
  }
  trim(m.limbs);
  return m;
}

std::string toBytes(const Magnitude& m) {
  if (m.limbs.empty()) return {};
  // The spare top byte holds the sign. A magnitude of 2^31 fills its limb up to the top bit and
  // would read back as negative without it.
  std::string bytes(m.limbs.size() * 4 + 1, '\0');
  for (std::size_t i = 0; i < m.limbs.size() * 4; ++i) {
    bytes[i] = static_cast<char>((m.limbs[i / 4] >> (8 * (i % 4))) & 0xff);
  }
  if (m.negative) {
    unsigned carry = 1;
    for (auto& c : bytes) {
      unsigned v = static_cast<std::uint8_t>(~static_cast<std::uint8_t>(c)) + carry;
      c = static_cast<char>(v & 0xff);
      carry = v >> 8;
    }
  }
  return minimalBytes(bytes);
}

std::size_t bitLength(const std::vector<std::uint32_t>& limbs) {
  if (limbs.empty()) return 0;
  // Needs trimmed limbs, because __builtin_clz is undefined for zero. For limbs {0, 1} this gives
  // 32 + (32 - 31) = 33 bits.
  return (limbs.size() - 1) * 32 + (32 - static_cast<std::size_t>(__builtin_clz(limbs.back())));
}

[[noreturn]] void tooManyDigits() {
  throw std::invalid_argument("Exceeds the limit (4300 digits) for integer string conversion");
}

}  // namespace

std::string int64ToBytes(std::int64_t v) {
  std::string bytes(8, '\0');
  auto u = static_cast<std::uint64_t>(v);
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((u >> (8 * i)) & 0xff);
  return minimalBytes(bytes);
}

// Drops top bytes that merely repeat the sign of the byte below. 7f 00 (127) shortens to 7f, but
// 80 00 (128) keeps its zero, since 80 alone means -128; likewise ff ff shortens to ff.
std::string minimalBytes(std::string_view le) {
  std::size_t n = le.size();
  while (n > 1) {
    auto last = static_cast<std::uint8_t>(le[n - 1]);
    auto prev = static_cast<std::uint8_t>(le[n - 2]);
    if ((last == 0x00 && !(prev & 0x80)) || (last == 0xff && (prev & 0x80))) {
      --n;
    } else {
      break;
    }
  }
  if (n == 1 && le[0] == 0) n = 0;
  return std::string(le.substr(0, n));
}

std::optional<std::int64_t> bytesToInt64(std::string_view le) {
  std::string m = minimalBytes(le);
  // The bytes are minimal here, so more than eight of them means the value really is outside the
  // int64 range, not just padded.
  if (m.size() > 8) return std::nullopt;
  if (m.empty()) return 0;
  bool negative = (static_cast<std::uint8_t>(m.back()) & 0x80) != 0;
  // Starting from all ones extends the sign of a short negative value: for the single byte fe,
  // only the lowest byte is replaced and the result is -2.
  std::uint64_t u = negative ? ~std::uint64_t{0} : 0;
  for (std::size_t i = 0; i < m.size(); ++i) {
    u &= ~(std::uint64_t{0xff} << (8 * i));
    u |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(m[i])) << (8 * i);
  }
  return static_cast<std::int64_t>(u);
}

std::string bytesToDecimal(std::string_view le) {
  Magnitude m = fromBytes(le);
  if (m.limbs.empty()) return "0";
  // 3.33 bits per digit: anything longer than this cannot fit the limit.
  if (bitLength(m.limbs) > kMaxIntDigits * 3322 / 1000 + 4) tooManyDigits();
  std::vector<std::uint32_t> chunks;  // base 10^9, least significant first
  std::vector<std::uint32_t> work = m.limbs;
  // Each pass divides the whole number by 10^9 in place, from the top limb down, and the remainder
  // is the next nine decimal digits. rem stays below 10^9, so each quotient fits in 32 bits.
  while (!work.empty()) {
    std::uint64_t rem = 0;
    for (std::size_t i = work.size(); i-- > 0;) {
      std::uint64_t cur = (rem << 32) | work[i];
      work[i] = static_cast<std::uint32_t>(cur / 1000000000u);
      rem = cur % 1000000000u;
    }
    chunks.push_back(static_cast<std::uint32_t>(rem));
    trim(work);
  }
  std::string out = m.negative ? "-" : "";
  out += std::to_string(chunks.back());
  // Chunks below the top one need their leading zeros: 1000000005 splits into 1 and 5, and the 5
  // must be written as 000000005.
  for (std::size_t i = chunks.size() - 1; i-- > 0;) {
    std::string part = std::to_string(chunks[i]);
    out.append(9 - part.size(), '0');
    out += part;
  }
  // The bit-length test above leaves some slack, so the exact digit count, without the sign,
  // decides here.
  if (out.size() - (m.negative ? 1 : 0) > kMaxIntDigits) tooManyDigits();
  return out;
}

std::string decimalToBytes(std::string_view text) {
  Magnitude m;
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '-') {
    m.negative = true;
    digits.remove_prefix(1);
  }
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw std::invalid_argument("invalid literal for int() with base 10: '" + std::string(text) +
                                "'");
  }
  if (digits.size() > kMaxIntDigits) {
    throw std::invalid_argument(
        "Exceeds the limit (4300 digits) for integer string conversion: value has " +
        std::to_string(digits.size()) + " digits");
  }
  // The first chunk takes the odd digits so that the others have exactly nine: 11 digits split as
  // 2 + 9. scale is then at most 10^9, which fits in 32 bits.
  std::size_t first = digits.size() % 9 == 0 ? 9 : digits.size() % 9;
  for (std::size_t pos = 0; pos < digits.size();) {
    std::size_t len = pos == 0 ? first : 9;
    std::uint32_t chunk = 0;
    std::uint32_t scale = 1;
    for (std::size_t i = 0; i < len; ++i) {
      chunk = chunk * 10 + static_cast<std::uint32_t>(digits[pos + i] - '0');
      scale *= 10;
    }
    pos += len;
    std::uint64_t carry = chunk;
    for (auto& limb : m.limbs) {
      std::uint64_t cur = static_cast<std::uint64_t>(limb) * scale + carry;
      limb = static_cast<std::uint32_t>(cur);
      carry = cur >> 32;
    }
    // Zero carries are not stored, so leading zeros in the text add no limbs.
    if (carry) m.limbs.push_back(static_cast<std::uint32_t>(carry));
  }
  trim(m.limbs);
  // "-0" becomes plain zero.
  if (m.limbs.empty()) m.negative = false;
  return toBytes(m);
}

std::string digitsToBytes(std::span<const std::uint8_t> digits, unsigned base, bool negative) {
  if (base < 2 || base > 256) throw std::invalid_argument("integer base out of range");
  Magnitude m;
  m.negative = negative;
  if ((base & (base - 1)) == 0) {
    // A power of two: each digit is a fixed number of bits, packed from the
    // least significant end in linear time (Python sets no limit here).
    const unsigned bits = static_cast<unsigned>(__builtin_ctz(base));
    m.limbs.assign((digits.size() * bits + 31) / 32, 0);
    std::size_t at = 0;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it, at += bits) {
      const std::uint64_t shifted = static_cast<std::uint64_t>(*it) << (at % 32);
      m.limbs[at / 32] |= static_cast<std::uint32_t>(shifted);
      // A digit can straddle two limbs: in base 8 the digit at bit 30 puts its top bit in the next
      // limb. The test also avoids writing past the end when the last digit finishes within its
      // limb.
      if ((shifted >> 32) != 0) m.limbs[at / 32 + 1] |= static_cast<std::uint32_t>(shifted >> 32);
    }
  } else {
    // Repeated multiply-add is quadratic: refuse before converting anything
    // whose value could exceed Python's limit for integer text.
    const std::size_t first = static_cast<std::size_t>(
        std::find_if(digits.begin(), digits.end(), [](std::uint8_t d) { return d != 0; }) -
        digits.begin());
    // Leading zeros do not count towards the length. The estimate allows one digit too many, so a
    // value slightly over the limit can still be converted here and is refused only when
    // bytesToDecimal prints it.
    const double decimal_digits =
        static_cast<double>(digits.size() - first) * std::log10(static_cast<double>(base));
    if (decimal_digits > static_cast<double>(kMaxIntDigits) + 1) {
      throw std::invalid_argument(
          "Exceeds the limit (4300 digits) for integer string conversion: a base-" +
          std::to_string(base) + " value of " + std::to_string(digits.size()) + " digits");
    }
    for (std::size_t i = first; i < digits.size(); ++i) {
      std::uint64_t carry = digits[i];
      for (auto& limb : m.limbs) {
        const std::uint64_t cur = static_cast<std::uint64_t>(limb) * base + carry;
        limb = static_cast<std::uint32_t>(cur);
        carry = cur >> 32;
      }
      if (carry) m.limbs.push_back(static_cast<std::uint32_t>(carry));
    }
  }
  trim(m.limbs);
  if (m.limbs.empty()) m.negative = false;
  return toBytes(m);
}

// Reads `leading` as decimal text and appends each group as one base-60 digit: "1" with groups 30
// and 5 gives (1 × 60 + 30) × 60 + 5 = 5405.
std::string sexagesimalToBytes(std::string_view leading, std::span<const std::uint8_t> groups,
                               bool negative) {
  // The value has about len(leading) + 1.78 × groups decimal digits: refuse
  // before the quadratic multiply-adds what Python could not print.
  const double decimal_digits =
      static_cast<double>(leading.size()) + static_cast<double>(groups.size()) * std::log10(60.0);
  if (decimal_digits > static_cast<double>(kMaxIntDigits) + 1) {
    throw std::invalid_argument(
        "Exceeds the limit (4300 digits) for integer string conversion: a base-60 value of " +
        std::to_string(groups.size() + 1) + " groups");
  }
  Magnitude m = fromBytes(decimalToBytes(leading));
  for (const std::uint8_t group : groups) {
    std::uint64_t carry = group;
    for (auto& limb : m.limbs) {
      const std::uint64_t cur = static_cast<std::uint64_t>(limb) * 60 + carry;
      limb = static_cast<std::uint32_t>(cur);
      carry = cur >> 32;
    }
    if (carry) m.limbs.push_back(static_cast<std::uint32_t>(carry));
  }
  // The argument alone decides the sign; one read from `leading` is overwritten.
  m.negative = negative;
  trim(m.limbs);
  if (m.limbs.empty()) m.negative = false;
  return toBytes(m);
}

double bytesToDouble(std::string_view le) {
  Magnitude m = fromBytes(le);
  double d = 0.0;
  // Works from the top limb down, and a value beyond the range of double ends as infinity.
  for (std::size_t i = m.limbs.size(); i-- > 0;) d = d * 4294967296.0 + m.limbs[i];
  return m.negative ? -d : d;
}

std::optional<std::string> doubleToBytes(double d) {
  // NaN, infinities and values with a fraction have no integer form and give nullopt, whereas 0.0
  // and -0.0 give the empty string below.
  if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
  Magnitude m;
  m.negative = d < 0;
  int exp = 0;
  double frac = std::frexp(std::fabs(d), &exp);  // |d| = frac * 2^exp, frac in [0.5, 1)
  if (frac == 0.0) return std::string{};
  auto mant = static_cast<std::uint64_t>(std::ldexp(frac, 53));
  int shift = exp - 53;
  if (shift < 0) {
    // d is whole, so the bits shifted out are zero. For 6.0, frac is 0.75 and exp is 3, and
    // shifting 0.75 × 2^53 right by 50 leaves 6.
    mant >>= -shift;
    shift = 0;
  }
  std::size_t limbShift = static_cast<std::size_t>(shift) / 32;
  int bitShift = shift % 32;
  // The 53-bit mantissa moved left by up to 31 bits takes at most 84 bits, hence three limbs above
  // the whole-limb shift.
  m.limbs.assign(limbShift + 3, 0);
  unsigned __int128 wide = static_cast<unsigned __int128>(mant) << bitShift;
  for (int i = 0; i < 3; ++i) {
    m.limbs[limbShift + i] = static_cast<std::uint32_t>(wide >> (32 * i));
  }
  trim(m.limbs);
  return toBytes(m);
}

}  // namespace tavixsdk::utils::detail
