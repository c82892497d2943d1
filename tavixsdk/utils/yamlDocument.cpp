#include "tavixsdk/utils/yamlDocument.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "tavixsdk/utils/detail/bigint.h"
#include "tavixsdk/utils/detail/utf8.h"
#include "tavixsdk/utils/fileio.h"

namespace tavixsdk::utils {

namespace {

// The implicit resolver's patterns of YAML 1.1, matched by hand over a
// cursor; each helper consumes what it accepts and reports whether it did.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  bool done() const { return pos_ == text_.size(); }
  bool take(char c) {
    if (done() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool takeAny(std::string_view chars) {
    if (done() || chars.find(text_[pos_]) == std::string_view::npos) return false;
    ++pos_;
    return true;
  }
  bool takeWord(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  // Zero or more of `chars`; returns how many.
  std::size_t takeRun(std::string_view chars) {
    std::size_t n = 0;
    while (takeAny(chars)) ++n;
    return n;
  }
  void sign() { takeAny("+-"); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kDigitsUnderscore = "0123456789_";

// (:[0-5]?[0-9])+ -- one or more base-60 groups.
bool takeSexagesimalGroups(Cursor& c) {
  std::size_t groups = 0;
  while (c.take(':')) {
    Cursor two = c;
    if (two.takeAny("012345") && two.takeAny(kDigits)) {
      c = two;
    } else if (!c.takeAny(kDigits)) {
      return false;
    }
    ++groups;
  }
  return groups > 0;
}

// ([eE][-+][0-9]+)?
bool takeOptionalExponent(Cursor& c) {
  if (!c.takeAny("eE")) return true;
  return c.takeAny("+-") && c.takeRun(kDigits) > 0;
}

bool looksLikeFloat(std::string_view text) {
  {  // [-+]?[0-9][0-9_]*\.[0-9_]*([eE][-+][0-9]+)?
    Cursor c(text);
    c.sign();
    if (c.takeAny(kDigits) && (c.takeRun(kDigitsUnderscore), c.take('.'))) {
      c.takeRun(kDigitsUnderscore);
      if (takeOptionalExponent(c) && c.done()) return true;
    }
  }
  {  // \.[0-9][0-9_]*([eE][-+][0-9]+)?
    Cursor c(text);
    if (c.take('.') && c.takeAny(kDigits)) {
      c.takeRun(kDigitsUnderscore);
      if (takeOptionalExponent(c) && c.done()) return true;
    }
  }
  {  // [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*
    Cursor c(text);
    c.sign();
    if (c.takeAny(kDigits) && (c.takeRun(kDigitsUnderscore), takeSexagesimalGroups(c)) &&
        c.take('.')) {
      c.takeRun(kDigitsUnderscore);
      if (c.done()) return true;
    }
  }
  {  // [-+]?\.(inf|Inf|INF)
    Cursor c(text);
    c.sign();
    if (c.take('.') && (c.takeWord("inf") || c.takeWord("Inf") || c.takeWord("INF")) && c.done())
      return true;
  }
  // \.(nan|NaN|NAN)
  return text == ".nan" || text == ".NaN" || text == ".NAN";
}

bool looksLikeInt(std::string_view text) {
  const auto whole = [&](auto&& rule) {
    Cursor c(text);
    c.sign();
    return rule(c) && c.done();
  };
  return whole([](Cursor& c) { return c.takeWord("0b") && c.takeRun("01_") > 0; }) ||
         whole([](Cursor& c) {
           return c.takeWord("0x") && c.takeRun("0123456789abcdefABCDEF_") > 0;
         }) ||
         whole([](Cursor& c) { return c.take('0') && c.takeRun("01234567_") > 0; }) ||
         whole([](Cursor& c) { return c.take('0'); }) || whole([](Cursor& c) {
           return c.takeAny("123456789") && (c.takeRun(kDigitsUnderscore), true);
         }) ||
         whole([](Cursor& c) {
           return c.takeAny("123456789") &&
                  (c.takeRun(kDigitsUnderscore), takeSexagesimalGroups(c));
         });
}

std::string withoutUnderscores(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != '_') out += c;
  }
  return out;
}

// An integer of any size from digits in `base`, exact. Decimal text is
// checked against Python's digit limit before any conversion; power-of-two
// bases convert in linear time.
Value integerInBase(const std::string& digits, int base, bool negative) {
  // "0x_" passes the resolver but has no digits: Python's int() refuses it.
  if (digits.empty()) {
    throw std::invalid_argument("invalid literal for int() with base " + std::to_string(base) +
                                ": ''");
  }
  if (base == 10) return Value::integer((negative ? "-" : "") + digits);
  std::vector<std::uint8_t> values;
  values.reserve(digits.size());
  for (char c : digits) {
    values.push_back(static_cast<std::uint8_t>(
        std::isdigit(static_cast<unsigned char>(c))
            ? c - '0'
            : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10));
  }
  return Value::integerFromBytes(
      detail::digitsToBytes(values, static_cast<unsigned>(base), negative));
}

// Base 60: "1:30" is 90; the last part may carry a fraction for floats.
double sexagesimal(const std::string& text) {
  double value = 0;
  std::stringstream parts(text);
  std::string part;
  // strtod: a group beyond the double range is an infinity, as float() gives.
  while (std::getline(parts, part, ':')) value = value * 60 + std::strtod(part.c_str(), nullptr);
  return value;
}

Value resolveInt(std::string text) {
  text = withoutUnderscores(text);
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.erase(0, 1);
  }
  if (text == "0") return Value(0);
  if (text.rfind("0b", 0) == 0) return integerInBase(text.substr(2), 2, negative);
  if (text.rfind("0x", 0) == 0) return integerInBase(text.substr(2), 16, negative);
  if (text[0] == '0') return integerInBase(text.substr(1), 8, negative);
  if (text.find(':') != std::string::npos) {
    // Base 60, exactly ("1:30" is 90); the leading group may be any size.
    std::vector<std::uint8_t> groups;
    std::stringstream parts(text);
    std::string leading, part;
    std::getline(parts, leading, ':');
    while (std::getline(parts, part, ':')) groups.push_back(static_cast<std::uint8_t>(std::stoi(part)));
    return Value::integerFromBytes(detail::sexagesimalToBytes(leading, groups, negative));
  }
  return integerInBase(text, 10, negative);
}

Value resolveFloat(std::string text) {
  text = withoutUnderscores(text);
  std::string lowered = text;
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  double sign = 1;
  if (!lowered.empty() && (lowered[0] == '+' || lowered[0] == '-')) {
    sign = lowered[0] == '-' ? -1 : 1;
    lowered.erase(0, 1);
  }
  if (lowered == ".inf") return Value(sign * std::numeric_limits<double>::infinity());
  if (lowered == ".nan") return Value(std::numeric_limits<double>::quiet_NaN());
  if (lowered.find(':') != std::string::npos) return Value(sign * sexagesimal(lowered));
  // strtod, not stod: a value beyond the double range is an infinity, as in
  // Python, not an error.
  char* end = nullptr;
  const double value = std::strtod(lowered.c_str(), &end);
  if (lowered.empty() || end != lowered.c_str() + lowered.size()) {
    throw std::invalid_argument("could not convert string to float: '" + text + "'");
  }
  return Value(sign * value);
}

std::string where(const YAML::Mark& mark) {
  return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
}

[[noreturn]] void noConstructor(const std::string& tag) {
  throw std::runtime_error("could not determine a constructor for the tag '" + tag + "'");
}

// The standard tags, written "!!x" and seen here resolved.
constexpr std::string_view kStandardTag = "tag:yaml.org,2002:";

void checkCollectionTag(const std::string& tag, std::string_view kind) {
  if (tag == "?" || tag == "!" || tag.empty()) return;
  if (tag.starts_with(kStandardTag) && tag.substr(kStandardTag.size()) == kind) return;
  noConstructor(tag);
}

// Double-quoted "\_" (U+00A0) and "\N" (U+0085) come out of the parser as
// single raw bytes. The document was valid UTF-8, so a byte that starts no
// valid sequence can only be one of them: it is written as UTF-8.
std::string repairEscapes(const std::string& text) {
  std::string out;
  std::size_t pos = 0;
  bool changed = false;
  while (pos < text.size()) {
    const std::size_t at = pos;
    char32_t cp = 0;
    if (detail::decodeUtf8(text, pos, cp, true)) {
      out.append(text, at, pos - at);
    } else {
      detail::appendUtf8(out, static_cast<unsigned char>(text[pos]));
      ++pos;
      changed = true;
    }
  }
  return changed ? out : text;
}

// The value of a scalar under its tag, as the safe loader constructs it.
Value scalarValue(const std::string& tag, const std::string& raw) {
  if (tag == "?") return resolvePlainScalar(raw);
  const std::string text = repairEscapes(raw);
  if (tag == "!") return Value(text);
  if (!tag.starts_with(kStandardTag)) noConstructor(tag);
  const std::string_view kind = std::string_view(tag).substr(kStandardTag.size());
  if (kind == "str") return Value(text);
  if (kind == "null") return Value();
  if (kind == "bool") {
    std::string lowered = text;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lowered == "yes" || lowered == "true" || lowered == "on") return Value(true);
    if (lowered == "no" || lowered == "false" || lowered == "off") return Value(false);
    throw std::invalid_argument("invalid boolean for the tag '" + tag + "': '" + text + "'");
  }
  if (kind == "int") {
    if (!looksLikeInt(text)) throw std::invalid_argument("invalid literal for int(): '" + text + "'");
    return resolveInt(text);
  }
  if (kind == "float") return resolveFloat(text);
  noConstructor(tag);
}

// Builds the value from the parser's events with an explicit stack (no
// recursion), as the safe loader composes a document:
// - an alias names a finished node; one naming a node still open would make
//   the value contain itself, which is refused;
// - an anchor name may be defined once;
// - aliases are copied into the value, so every node, copied or not, counts
//   against a budget proportional to the input: a small document cannot
//   expand into an unbounded one;
// - the stream holds at most one document.
class ValueBuilder final : public YAML::EventHandler {
 public:
  explicit ValueBuilder(std::size_t budget) : budget_(budget) {}

  std::optional<Value> take() { return std::move(result_); }

  void OnDocumentStart(const YAML::Mark& mark) override {
    if (++documents_ > 1) {
      throw std::runtime_error(
          "expected a single document in the stream but found another document at " +
          where(mark));
    }
  }
  void OnDocumentEnd() override {}

  void OnAnchor(const YAML::Mark& mark, const std::string& name) override {
    if (!anchor_names_.emplace(name, mark).second) {
      throw std::runtime_error("found duplicate anchor '" + name + "'; first occurrence at " +
                               where(anchor_names_.at(name)) + ", second occurrence at " +
                               where(mark));
    }
  }

  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { add(Value(), 1, anchor); }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    const auto found = anchors_.find(anchor);
    if (found == anchors_.end()) {
      throw std::runtime_error("found a recursive alias at " + where(mark) +
                               ": a node cannot contain itself");
    }
    add(found->second.value, found->second.nodes, YAML::NullAnchor);
  }

  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    add(scalarValue(tag, value), 1, anchor);
  }

  void OnSequenceStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    checkCollectionTag(tag, "seq");
    open(Open::Seq, anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    checkCollectionTag(tag, "map");
    open(Open::Map, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Open {
    enum Kind { Seq, Map } kind;
    YAML::anchor_t anchor;
    std::size_t nodes_before;
    std::vector<Value> items;
    ValueDict dict;
    std::optional<Value> key;
  };
  struct Anchored {
    Value value;
    std::size_t nodes;
  };

  void charge(std::size_t nodes) {
    if (nodes > budget_ - nodes_) {
      throw std::runtime_error(
          "the document expands beyond the limit of its aliases (" + std::to_string(budget_) +
          " nodes for its size)");
    }
    nodes_ += nodes;
  }

  void open(Open::Kind kind, YAML::anchor_t anchor) {
    charge(1);
    stack_.push_back(Open{kind, anchor, nodes_ - 1, {}, {}, std::nullopt});
  }

  void close() {
    Open done = std::move(stack_.back());
    stack_.pop_back();
    const std::size_t nodes = nodes_ - done.nodes_before;
    nodes_ = done.nodes_before;  // add() charges the whole node again
    Value value = done.kind == Open::Seq ? Value::list(std::move(done.items))
                                         : Value::dict(std::move(done.dict));
    add(std::move(value), nodes, done.anchor);
  }

  void add(Value value, std::size_t nodes, YAML::anchor_t anchor) {
    charge(nodes);
    if (anchor != YAML::NullAnchor) anchors_.insert_or_assign(anchor, Anchored{value, nodes});
    if (stack_.empty()) {
      result_ = std::move(value);
      return;
    }
    Open& top = stack_.back();
    if (top.kind == Open::Seq) {
      top.items.push_back(std::move(value));
    } else if (!top.key) {
      top.key = std::move(value);
    } else {
      // set() keeps a repeated key at its first place with its last value.
      top.dict.set(std::move(*top.key), std::move(value));
      top.key.reset();
    }
  }

  std::size_t budget_;
  std::size_t nodes_ = 0;
  int documents_ = 0;
  std::vector<Open> stack_;
  std::map<YAML::anchor_t, Anchored> anchors_;
  std::map<std::string, YAML::Mark> anchor_names_;
  std::optional<Value> result_;
};

}  // namespace

Value resolvePlainScalar(const std::string& text) {
  static const std::set<std::string, std::less<>> kNull{"~", "null", "Null", "NULL", ""};
  static const std::set<std::string, std::less<>> kTrue{"yes",  "Yes", "YES", "true", "True",
                                                        "TRUE", "on",  "On",  "ON"};
  static const std::set<std::string, std::less<>> kFalse{"no",    "No",  "NO",  "false", "False",
                                                         "FALSE", "off", "Off", "OFF"};
  if (kNull.contains(text)) return Value();
  if (kTrue.contains(text)) return Value(true);
  if (kFalse.contains(text)) return Value(false);
  // The float forms are tried before the integer ones, as the resolver does.
  if (looksLikeFloat(text)) return resolveFloat(text);
  if (looksLikeInt(text)) return resolveInt(text);
  return Value(text);
}

namespace {

// PyYAML's reader accepts only printable characters (tab, line breaks, and
// no C0/C1 controls or surrogates). Refusing the rest also keeps NUL bytes
// away from yaml-cpp, which would take them for UTF-16 or UTF-32 text.
void checkPrintable(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    char32_t cp = 0;
    detail::decodeUtf8(text, pos, cp, false);
    const bool ok = cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0x7E) ||
                    cp == 0x85 || (cp >= 0xA0 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
                    (cp >= 0x10000 && cp <= 0x10FFFF);
    if (!ok) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "#x%04x", static_cast<unsigned>(cp));
      throw std::invalid_argument(std::string("unacceptable character ") + hex +
                                  ": special characters are not allowed (position " +
                                  std::to_string(at) + ")");
    }
  }
}

}  // namespace

Value parseYaml(std::string_view text) {
  // As Python decodes a file before its YAML reader sees a character.
  detail::checkUtf8(text);
  checkPrintable(text);
  ValueBuilder builder(std::max(kMinYamlNodes, text.size()));
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    while (parser.HandleNextDocument(builder)) {
    }
  } catch (const YAML::Exception& e) {
    throw std::runtime_error(e.what());
  }
  return builder.take().value_or(Value());
}

Value loadYamlFile(const std::filesystem::path& path) {
  return parseYaml(readFileBytes(path, kMaxYamlFileBytes));
}

}  // namespace tavixsdk::utils
