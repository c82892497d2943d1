#include "tavixsdk/utils/yamlDocument.h"

#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>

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

// An integer of any size from digits in `base`, through the value type's
// decimal form so that big numbers survive.
Value integerInBase(const std::string& digits, int base, bool negative) {
  // "0x_" passes the resolver but has no digits: Python's int() refuses it.
  if (digits.empty()) {
    throw std::invalid_argument("invalid literal for int() with base " + std::to_string(base) +
                                ": ''");
  }
  // Repeated multiply-add on a decimal digit string.
  std::string decimal = "0";
  for (char c : digits) {
    const int d = std::isdigit(static_cast<unsigned char>(c))
                      ? c - '0'
                      : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    int carry = d;
    for (auto it = decimal.rbegin(); it != decimal.rend(); ++it) {
      const int v = (*it - '0') * base + carry;
      *it = static_cast<char>('0' + v % 10);
      carry = v / 10;
    }
    while (carry > 0) {
      decimal.insert(decimal.begin(), static_cast<char>('0' + carry % 10));
      carry /= 10;
    }
  }
  const auto first = decimal.find_first_not_of('0');
  decimal = first == std::string::npos ? "0" : decimal.substr(first);
  return Value::integer((negative && decimal != "0" ? "-" : "") + decimal);
}

// Base 60: "1:30" is 90; the last part may carry a fraction for floats.
double sexagesimal(const std::string& text) {
  double value = 0;
  std::stringstream parts(text);
  std::string part;
  while (std::getline(parts, part, ':')) value = value * 60 + std::stod(part);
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
    long long v = 0;
    std::stringstream parts(text);
    std::string part;
    while (std::getline(parts, part, ':')) v = v * 60 + std::stoll(part);
    return Value(negative ? -v : v);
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

void checkTag(const YAML::Node& node, const std::string& expected_kind) {
  const std::string& tag = node.Tag();
  if (tag == "?" || tag == "!" || tag.empty()) return;
  if (tag == "tag:yaml.org,2002:" + expected_kind) return;
  throw std::runtime_error("could not determine a constructor for the tag '" + tag + "'");
}

Value toValue(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
      return Value();
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      if (tag == "?") return resolvePlainScalar(node.Scalar());
      if (tag == "!" || tag == "tag:yaml.org,2002:str") return Value(node.Scalar());
      if (tag == "tag:yaml.org,2002:int") {
        if (!looksLikeInt(node.Scalar())) {
          throw std::invalid_argument("invalid literal for int(): '" + node.Scalar() + "'");
        }
        return resolveInt(node.Scalar());
      }
      if (tag == "tag:yaml.org,2002:float") return resolveFloat(node.Scalar());
      if (tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:null") {
        const Value v = resolvePlainScalar(node.Scalar());
        if ((tag.back() == 'l' && v.isBool()) || (tag.back() != 'l' && v.isNone())) return v;
      }
      throw std::runtime_error("could not determine a constructor for the tag '" + tag + "'");
    }
    case YAML::NodeType::Sequence: {
      checkTag(node, "seq");
      std::vector<Value> items;
      for (const auto& item : node) items.push_back(toValue(item));
      return Value::list(std::move(items));
    }
    case YAML::NodeType::Map: {
      checkTag(node, "map");
      ValueDict dict;
      // set() keeps a repeated key at its first place with its last value.
      for (const auto& entry : node) dict.set(toValue(entry.first), toValue(entry.second));
      return Value::dict(std::move(dict));
    }
    case YAML::NodeType::Undefined:
      break;
  }
  return Value();
}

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

Value parseYaml(const std::string& text) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    throw std::runtime_error(e.what());
  }
  return toValue(root);
}

Value loadYamlFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error("Cannot read " + path.string());
  return parseYaml(text.str());
}

}  // namespace tavixsdk::utils
