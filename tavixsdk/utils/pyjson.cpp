/*
 * Converts between Value trees and JSON text with the conventions of Python's json module,
 * including its NaN and Infinity tokens and the wording of its errors. Writing is a recursive walk
 * that appends to one string, and reading is a recursive descent over a view of the input with a
 * single cursor. The two halves share only the number and text conventions, so a change to a token
 * on one side needs its match on the other. The public functions at the end build a Writer or
 * Reader for one call, so no state outlives a call.
 */
#include "tavixsdk/utils/pyjson.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "tavixsdk/utils/detail/bigint.h"
#include "tavixsdk/utils/detail/utf8.h"
#include "tavixsdk/utils/pyrepr.h"

namespace tavixsdk::utils::pyjson {

namespace {

// Only the reader counts against this. The outermost value has depth 0, so 1001 nested brackets
// pass when the innermost pair is empty, and anything inside that pair fails.
constexpr std::size_t kMaxDepth = 1000;  // Python's recursion limit

// ------------------------------------------------------------------ writing

std::string floatText(double d) {
  // JSON itself has no spelling for these values. Reader::value accepts the same three words, so
  // they survive a round trip.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  return floatRepr(d);
}

// Pads to four lower-case hex digits but does not truncate, so callers must pass at most 0xFFFF
// and split larger code points into surrogates first.
void appendU(std::string& out, unsigned u) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u%04x", u);
  out += buf;
}

void writeString(std::string& out, std::string_view s, bool ensure_ascii) {
  out += '"';
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t start = pos;
    char32_t cp;
    if (!detail::decodeUtf8(s, pos, cp, true)) {
      // Not text Python could hold; shown as surrogate-escaped bytes.
      cp = 0xDC00u + static_cast<unsigned char>(s[pos]);
      ++pos;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      default:
        break;
    }
    // Control characters without a short escape are escaped in both modes, because JSON strings
    // may not hold them raw.
    if (cp < 0x20) {
      appendU(out, cp);
    } else if (!ensure_ascii) {
      // UTF-8 has no encoding for a surrogate, so the raw mode must refuse it, while the ASCII
      // mode can still write it as an escape.
      if (cp >= 0xD800 && cp <= 0xDFFF) {
        char buf[128];
        std::snprintf(buf, sizeof buf,
                      "'utf-8' codec can't encode character '\\u%04x' in position %zu: "
                      "surrogates not allowed",
                      static_cast<unsigned>(cp), start);
        throw std::invalid_argument(buf);
      }
      out.append(s.substr(start, pos - start));
    } else if (cp < 0x7F) {
      out += static_cast<char>(cp);
    } else if (cp < 0x10000) {
      appendU(out, cp);
    } else {
      char32_t v = cp - 0x10000;
      appendU(out, 0xD800 | (v >> 10));
      appendU(out, 0xDC00 | (v & 0x3FF));
    }
  }
  out += '"';
}

[[noreturn]] void notSerializable(const Value& v) {
  throw std::invalid_argument("Object of type " + v.typeName() + " is not JSON serializable");
}

bool isFloat64Scalar(const Value& v) {
  // numpy.float64 is a float subclass, so Python's json writes it as a float.
  return v.isArray() && v.asArray().isScalar() && v.asArray().dtype() == DType::Float64;
}

// Serves one document: text gathers in `out`, and an exception leaves it partial. The options are
// held by reference and must outlive the writer. `level` is the nesting depth and affects
// indentation only.
class Writer {
 public:
  // With an indent a line break follows each comma, so the space would trail at the line's end. An
  // indent of 0 still counts as set and gives line breaks without spaces.
  Writer(const DumpOptions& options) : opt_(options) { item_sep_ = opt_.indent ? "," : ", "; }

  void write(const Value& v, int level) {
    using K = Value::Kind;
    switch (v.kind()) {
      case K::None:
        out += "null";
        return;
      case K::Bool:
        out += v.asBool() ? "true" : "false";
        return;
      case K::Int:
        out += v.intDecimal();
        return;
      case K::Float:
        out += floatText(v.asFloat());
        return;
      case K::Str:
        writeString(out, v.asStr(), opt_.ensure_ascii);
        return;
      case K::List:
      // Tuples share the list form, so they come back as lists when the text is read again.
      case K::Tuple:
        writeArray(v.items(), level);
        return;
      case K::Dict:
        writeObject(v.asDict(), level);
        return;
      case K::Array:
        if (isFloat64Scalar(v)) {
          out += floatText(v.toDouble());
          return;
        }
        // notSerializable never returns, so control cannot fall into the next case.
        notSerializable(v);
      default:
        notSerializable(v);
    }
  }

  std::string out;

 private:
  void newline(int level) {
    if (!opt_.indent) return;
    out += '\n';
    out.append(static_cast<std::size_t>(*opt_.indent) * static_cast<std::size_t>(level), ' ');
  }

  void writeArray(const std::vector<Value>& items, int level) {
    // An empty list stays "[]" even when indenting; the general path would put a line break
    // between the brackets.
    if (items.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out += item_sep_;
      newline(level + 1);
      write(items[i], level + 1);
    }
    // The closing bracket goes back to the level of the line that opened it, one less than the
    // items.
    newline(level);
    out += ']';
  }

  // JSON names must be text, so other scalar keys are turned into quoted text: key 1 becomes "1"
  // and None becomes "null". Reading back yields text keys, not the original types.
  void writeKey(const Value& key) {
    using K = Value::Kind;
    switch (key.kind()) {
      case K::Str:
        writeString(out, key.asStr(), opt_.ensure_ascii);
        return;
      case K::Float:
        writeString(out, floatText(key.asFloat()), true);
        return;
      case K::Bool:
        out += key.asBool() ? "\"true\"" : "\"false\"";
        return;
      case K::Int:
        out += '"' + key.intDecimal() + '"';
        return;
      case K::None:
        out += "\"null\"";
        return;
      default:
        if (isFloat64Scalar(key)) {
          writeString(out, floatText(key.toDouble()), true);
          return;
        }
        throw std::invalid_argument("keys must be str, int, float, bool or None, not " +
                                    key.typeName());
    }
  }

  void writeObject(const ValueDict& d, int level) {
    if (d.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    // Pairs go out in the dict's own iteration order; nothing is sorted.
    for (const auto& [key, value] : d) {
      if (!first) out += item_sep_;
      first = false;
      newline(level + 1);
      writeKey(key);
      out += ": ";
      write(value, level + 1);
    }
    newline(level);
    out += '}';
  }

  const DumpOptions& opt_;
  const char* item_sep_;
};

// ------------------------------------------------------------------ reading

class Reader {
 public:
  // Keeps a view and copies nothing, so the text must outlive the reader.
  explicit Reader(std::string_view s) : s_(s) {}

  Value document() {
    // Checked first because the BOM would otherwise be reported only as "Expecting value".
    if (s_.starts_with("\xEF\xBB\xBF")) fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
    skipWs();
    Value v = value(0);
    skipWs();
    if (pos_ != s_.size()) fail("Extra data", pos_);
    return v;
  }

 private:
  [[noreturn]] void fail(const std::string& msg, std::size_t byte_pos) const {
    // Python counts characters, not bytes.
    std::size_t chars = 0, lineno = 1, last_nl = 0;
    // Needed because a newline may itself be character 0, which last_nl alone could not tell from
    // having seen none.
    bool seen_nl = false;
    for (std::size_t i = 0; i < byte_pos && i < s_.size(); ++i) {
      auto c = static_cast<unsigned char>(s_[i]);
      if ((c & 0xC0) == 0x80) continue;
      if (c == '\n') {
        ++lineno;
        last_nl = chars;
        seen_nl = true;
      }
      ++chars;
    }
    std::size_t colno = seen_nl ? chars - last_nl : chars + 1;
    throw JSONDecodeError(msg + ": line " + std::to_string(lineno) + " column " +
                              std::to_string(colno) + " (char " + std::to_string(chars) + ")",
                          chars, lineno, colno);
  }

  bool atEnd() const { return pos_ >= s_.size(); }
  // NUL starts no token, so the end of input falls through to the ordinary "Expecting" errors
  // without a separate test.
  char peek() const { return atEnd() ? '\0' : s_[pos_]; }

  void skipWs() {
    while (!atEnd() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // Moves the cursor only on a full match, so a caller can try another reading from the same
  // place. It does not look at what follows: "nullx" yields null and leaves the x for the caller
  // to reject.
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Expects the cursor on the value's first character; callers skip whitespace beforehand.
  Value value(std::size_t depth) {
    if (depth > kMaxDepth) fail("Maximum nesting depth exceeded", pos_);
    const std::size_t start = pos_;
    switch (peek()) {
      case '"':
        return Value(string());
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case 'n':
        if (literal("null")) return Value();
        break;
      case 't':
        if (literal("true")) return Value(true);
        break;
      case 'f':
        if (literal("false")) return Value(false);
        break;
      case 'N':
        if (literal("NaN")) return Value(std::numeric_limits<double>::quiet_NaN());
        break;
      case 'I':
        if (literal("Infinity")) return Value(std::numeric_limits<double>::infinity());
        break;
      case '-':
        // A failed match leaves the cursor on the minus sign, where number() must start to read
        // "-1".
        if (literal("-Infinity")) return Value(-std::numeric_limits<double>::infinity());
        [[fallthrough]];
      default:
        if (auto n = number()) return *n;
        break;
    }
    fail("Expecting value", start);
  }

  // Takes the longest prefix that is a JSON number and leaves the rest unread, so "012" yields 0
  // and the caller then rejects "12". Without a digit it returns nullopt and the cursor stays put.
  std::optional<Value> number() {
    const std::size_t start = pos_;
    std::size_t p = pos_;
    if (p < s_.size() && s_[p] == '-') ++p;
    auto digit = [&](std::size_t i) { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; };
    if (!digit(p)) return std::nullopt;
    if (s_[p] == '0') {
      ++p;
    } else {
      while (digit(p)) ++p;
    }
    bool is_float = false;
    if (p < s_.size() && s_[p] == '.' && digit(p + 1)) {
      is_float = true;
      ++p;
      while (digit(p)) ++p;
    }
    if (p < s_.size() && (s_[p] == 'e' || s_[p] == 'E')) {
      // q looks ahead so that p moves only when the exponent has a digit: "2e+" reads as the
      // integer 2 with "e+" left over.
      std::size_t q = p + 1;
      if (q < s_.size() && (s_[q] == '+' || s_[q] == '-')) ++q;
      if (digit(q)) {
        is_float = true;
        p = q;
        while (digit(p)) ++p;
      }
    }
    pos_ = p;
    std::string_view text = s_.substr(start, p - start);
    if (!is_float) {
      std::int64_t i;
      auto r = std::from_chars(text.data(), text.data() + text.size(), i);
      if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return Value(i);
      // Reached when the integer does not fit 64 bits, such as 9223372036854775808; the digits are
      // passed on as text, so no precision is lost through a double.
      return Value::integer(text);
    }
    return Value(parseFloat(text));
  }

  static double parseFloat(std::string_view text) {
    double d = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ec != std::errc::result_out_of_range) return d;
    // Beyond double's range: Python's float() gives ±inf on overflow and
    // ±0.0 on underflow. Which one follows from the first significant
    // digit's decimal position.
    bool negative = text.front() == '-';
    std::size_t e = text.find_first_of("eE");
    std::string_view mantissa = text.substr(negative ? 1 : 0, e - (negative ? 1 : 0));
    long exp = 0;
    if (e != std::string_view::npos) {
      std::string_view et = text.substr(e + 1);
      bool eneg = !et.empty() && et.front() == '-';
      if (!et.empty() && (et.front() == '-' || et.front() == '+')) et.remove_prefix(1);
      // The cap stops an absurdly long exponent from overflowing while leaving its sign and
      // hugeness intact.
      for (char c : et) exp = std::min(exp * 10 + (c - '0'), 1L << 40);
      if (eneg) exp = -exp;
    }
    std::size_t point = mantissa.find('.');
    std::size_t int_len = point == std::string_view::npos ? mantissa.size() : point;
    long adjusted = exp;
    // Adds the first non-zero digit's place to the exponent. "123e400" gives 400 + 3 = 403, hence
    // infinity; "0.001e-400" gives -400 - 2 = -402, hence zero. The sign is enough because the
    // value is already known to be out of range.
    for (std::size_t i = 0; i < mantissa.size(); ++i) {
      if (mantissa[i] == '.' || mantissa[i] == '0') continue;
      adjusted +=
          i < int_len ? static_cast<long>(int_len - i) : -static_cast<long>(i - int_len - 1);
      break;
    }
    double mag = adjusted > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -mag : mag;
  }

  std::string string() {
    const std::size_t begin = pos_;  // the opening quote
    ++pos_;
    std::string out;
    while (true) {
      if (atEnd()) fail("Unterminated string starting at", begin);
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) fail("Invalid control character at", pos_);
      if (c != '\\') {
        std::size_t run = pos_;
        // Copies a whole stretch of ordinary bytes at once. Bytes from 0x80 up pass through, so
        // multi-byte characters stay intact.
        while (run < s_.size() && s_[run] != '"' && s_[run] != '\\' &&
               static_cast<unsigned char>(s_[run]) >= 0x20) {
          ++run;
        }
        out.append(s_.substr(pos_, run - pos_));
        pos_ = run;
        continue;
      }
      if (pos_ + 1 >= s_.size()) fail("Unterminated string starting at", begin);
      char esc = s_[pos_ + 1];
      switch (esc) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          char32_t cp = hex4(pos_ + 2);
          std::size_t next = pos_ + 6;
          // A high surrogate followed by an escaped low one is one character;
          // lone halves stay as they are, as in Python.
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(next, 2) == "\\u") {
            char32_t lo = hex4(next + 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              next += 6;
            }
          }
          detail::appendUtf8(out, cp);
          pos_ = next;
          // Skips the two-byte advance below, which fits only the single-letter escapes.
          continue;
        }
        default:
          fail("Invalid \\escape", pos_);
      }
      pos_ += 2;
    }
  }

  // Leaves the cursor alone; the caller advances after success. Errors point at the 'u', one
  // before the first digit.
  char32_t hex4(std::size_t at) {
    char32_t v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      if (i >= s_.size()) fail("Invalid \\uXXXX escape", at - 1);
      char c = s_[i];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) fail("Invalid \\uXXXX escape", at - 1);
      v = v * 16 + static_cast<char32_t>(d);
    }
    return v;
  }

  Value object(std::size_t depth) {
    ++pos_;  // '{'
    ValueDict d;
    skipWs();
    if (peek() == '}') {
      ++pos_;
      return Value::dict(std::move(d));
    }
    while (true) {
      // A comma before the closing brace also ends here, since after a comma only another name is
      // accepted.
      if (peek() != '"') fail("Expecting property name enclosed in double quotes", pos_);
      std::string key = string();
      skipWs();
      if (peek() != ':') fail("Expecting ':' delimiter", pos_);
      ++pos_;
      skipWs();
      Value v = value(depth);
      d.set(Value(std::move(key)), std::move(v));
      skipWs();
      if (peek() == '}') {
        ++pos_;
        return Value::dict(std::move(d));
      }
      if (peek() != ',') fail("Expecting ',' delimiter", pos_);
      ++pos_;
      skipWs();
    }
  }

  Value array(std::size_t depth) {
    ++pos_;  // '['
    std::vector<Value> items;
    skipWs();
    if (peek() == ']') {
      ++pos_;
      return Value::list(std::move(items));
    }
    while (true) {
      // After a comma a value is required, so "[1,]" fails with "Expecting value" at the bracket.
      items.push_back(value(depth));
      skipWs();
      if (peek() == ']') {
        ++pos_;
        return Value::list(std::move(items));
      }
      if (peek() != ',') fail("Expecting ',' delimiter", pos_);
      ++pos_;
      skipWs();
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

JSONDecodeError::JSONDecodeError(const std::string& msg, std::size_t pos, std::size_t lineno,
                                 std::size_t colno)
    : std::invalid_argument(msg), pos_(pos), lineno_(lineno), colno_(colno) {}

std::string dumps(const Value& value, const DumpOptions& options) {
  Writer w(options);
  w.write(value, 0);
  return std::move(w.out);
}

// Because non-ASCII text is written raw, a string holding a lone surrogate throws here, though
// dumps with ensure_ascii would escape it.
std::string dumpsIndented(const Value& value) {
  return dumps(value, DumpOptions{.indent = 2, .ensure_ascii = false});
}

Value loads(std::string_view utf8) {
  // Must come before parsing: the reader copies raw runs and counts characters by their lead bytes
  // without validating either.
  detail::checkUtf8(utf8);
  return Reader(utf8).document();
}

}  // namespace tavixsdk::utils::pyjson
