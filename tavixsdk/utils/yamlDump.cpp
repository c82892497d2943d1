// The writer half of yamlDocument.h: Python's yaml.dump with its defaults.
// The layout decisions (which quoting a scalar gets, where a long line
// folds, when a key has to be written as "? key") follow the emitter's own
// bookkeeping of column, indent and whitespace, because the output is
// compared byte for byte with what a Python peer writes.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tavixsdk/utils/detail/utf8.h"
#include "tavixsdk/utils/floatRepr.h"
#include "tavixsdk/utils/pyrepr.h"
#include "tavixsdk/utils/yamlDocument.h"

namespace tavixsdk::utils {

namespace {

constexpr int kBestIndent = 2;
// The limit is tested after a word is written, so a line can run past column 80. The break comes
// at the first suitable space once the column exceeds 80.
constexpr int kBestWidth = 80;
// A key longer than this (its tag's short form counted) is written as a
// complex key, "? key".
constexpr std::size_t kMaxSimpleKey = 128;

[[noreturn]] void cannotRepresent(const Value& v) {
  throw std::invalid_argument("cannot represent an object: " + pyRepr(v));
}

// Works in code points from here on, so lengths, columns and the key limit count characters rather
// than UTF-8 bytes.
std::u32string decode(std::string_view utf8) {
  std::u32string out;
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t cp = 0;
    if (!detail::decodeUtf8(utf8, pos, cp, true)) {
      throw std::invalid_argument("cannot represent text that is not UTF-8");
    }
    out.push_back(cp);
  }
  return out;
}

bool isBreak(char32_t c) { return c == U'\n' || c == 0x85 || c == 0x2028 || c == 0x2029; }
bool isSpaceOrEnd(char32_t c) {
  return c == U'\0' || c == U' ' || c == U'\t' || c == U'\r' || isBreak(c);
}
bool in(char32_t c, std::u32string_view set) { return set.find(c) != std::u32string_view::npos; }

// Whether the resolver reads `text`, unquoted, as something other than text.
bool resolvesToOtherType(const std::string& text) {
  // resolvePlainScalar has no timestamp type, so dates need their own test. "2024-01-02" matches
  // and gets quotes. "2024-1-2" alone does not, because one-digit months and days are accepted
  // only with a time after them, as in "2024-1-2 3:04:05".
  static const std::regex timestamp(
      "^(?:[0-9]{4}-[0-9]{2}-[0-9]{2}"
      "|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}(?:[Tt]|[ \\t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(?:\\.[0-9]*)?"
      "(?:[ \\t]*(?:Z|[-+][0-9]{1,2}(?::[0-9]{2})?))?)$");
  if (text == "<<" || text == "=") return true;  // merge and value keys
  if (std::regex_match(text, timestamp)) return true;
  try {
    return !resolvePlainScalar(text).isStr();
  } catch (const std::exception&) {
    // Digits too many to convert still match the integer form.
    return true;
  }
}

struct Analysis {
  bool empty = false;
  bool multiline = false;
  bool allow_flow_plain = true;
  bool allow_block_plain = true;
  bool allow_single_quoted = true;
};

// Decides which styles can hold the text without changing it. The flags are gathered in one pass
// and then only ever take styles away. Double quotes have no flag, because that form can escape
// anything and is the fallback.
Analysis analyze(const std::u32string& s) {
  Analysis a;
  if (s.empty()) {
    a.empty = true;
    a.allow_flow_plain = false;
    return a;
  }
  bool block_indicators = false, flow_indicators = false, line_breaks = false, special = false;
  bool leading_space = false, leading_break = false, trailing_space = false, trailing_break = false;
  bool break_space = false, space_break = false;
  const std::u32string_view v(s);
  // A line starting with a document marker would be read as the start or end of a document, so
  // such text cannot stand bare.
  if (v.starts_with(U"---") || v.starts_with(U"...")) block_indicators = flow_indicators = true;
  bool preceded_by_ws = true;
  bool followed_by_ws = s.size() == 1 || isSpaceOrEnd(s[1]);
  bool previous_space = false, previous_break = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char32_t ch = s[i];
    if (i == 0) {
      if (in(ch, U"#,[]{}&*!|>'\"%@`")) flow_indicators = block_indicators = true;
      // "?" and ":" at the start matter in block style only when whitespace or the end follows:
      // ":x" may stay plain there, ": x" may not.
      if (ch == U'?' || ch == U':') {
        flow_indicators = true;
        if (followed_by_ws) block_indicators = true;
      }
      if (ch == U'-' && followed_by_ws) flow_indicators = block_indicators = true;
    } else {
      if (in(ch, U",?[]{}")) flow_indicators = true;
      // "a: b" would read as a mapping, while "a:b" is plain text in block style. Only the first
      // sets block_indicators; both set flow_indicators.
      if (ch == U':') {
        flow_indicators = true;
        if (followed_by_ws) block_indicators = true;
      }
      // "#" starts a comment only after whitespace, so "a#b" can stay plain and "a #b" cannot.
      if (ch == U'#' && preceded_by_ws) flow_indicators = block_indicators = true;
    }
    if (isBreak(ch)) line_breaks = true;
    // Without allow_unicode every character outside printable ASCII (and the
    // line feed) needs the double-quoted form.
    if (!(ch == U'\n' || (ch >= 0x20 && ch <= 0x7E))) special = true;
    if (ch == U' ') {
      if (i == 0) leading_space = true;
      if (i == s.size() - 1) trailing_space = true;
      // A break followed by a space, as in "a\n b", rules out single quotes too, since a reader
      // strips the indentation of a continuation line and the space with it.
      if (previous_break) break_space = true;
      previous_space = true;
      previous_break = false;
    } else if (isBreak(ch)) {
      if (i == 0) leading_break = true;
      if (i == s.size() - 1) trailing_break = true;
      if (previous_space) space_break = true;
      previous_space = false;
      previous_break = true;
    } else {
      previous_space = previous_break = false;
    }
    preceded_by_ws = isSpaceOrEnd(ch);
    // Prepares the flag for the next round, where the current character is i + 1 and its follower
    // is i + 2. For "a: b" the round at i = 0 looks at s[2], a space, so ":" at i = 1 counts as
    // followed by whitespace.
    followed_by_ws = i + 2 >= s.size() || isSpaceOrEnd(s[i + 2]);
  }
  a.multiline = line_breaks;
  // A reader trims the edges of a plain scalar, so " a" has to be quoted. Single quotes are enough
  // to keep the edge.
  if (leading_space || leading_break || trailing_space || trailing_break) {
    a.allow_flow_plain = a.allow_block_plain = false;
  }
  if (break_space) a.allow_flow_plain = a.allow_block_plain = a.allow_single_quoted = false;
  // Escapes exist only in double quotes, so a tab or "é" forces that style, and so does a space
  // before a break, which folding would drop.
  if (space_break || special) a.allow_flow_plain = a.allow_block_plain = a.allow_single_quoted = false;
  if (line_breaks) a.allow_flow_plain = a.allow_block_plain = false;
  if (flow_indicators) a.allow_flow_plain = false;
  if (block_indicators) a.allow_block_plain = false;
  return a;
}

// A scalar as the representer makes it: its text, the length of its tag's
// short form ("!!str") and whether the text may stand unquoted for its type.
struct Scalar {
  std::u32string text;
  std::size_t tag_length = 0;
  bool implicit_plain = true;
};

// Gives nothing for containers and for kinds that cannot be written. node() then tells these
// apart, and mapping() refuses both as keys. The numbers are the lengths of "!!null", "!!bool",
// "!!int", "!!float" and "!!str", needed for the simple key limit.
std::optional<Scalar> scalarOf(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::None:
      return Scalar{U"null", 6, true};
    case Value::Kind::Bool:
      return Scalar{v.asBool() ? U"true" : U"false", 6, true};
    case Value::Kind::Int:
      return Scalar{decode(v.intDecimal()), 5, true};
    case Value::Kind::Float: {
      const double d = v.asFloat();
      std::string text;
      if (std::isnan(d)) {
        text = ".nan";
      } else if (std::isinf(d)) {
        text = d > 0 ? ".inf" : "-.inf";
      } else {
        text = floatRepr(d);
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // "1e-05" would read back as text: the float form needs a dot.
        if (text.find('.') == std::string::npos) {
          // 1e-05 becomes "1.0e-05". Text that already has a dot, such as "1.5e-05", is left
          // alone.
          if (const auto e = text.find('e'); e != std::string::npos) text.replace(e, 1, ".0e");
        }
      }
      return Scalar{decode(text), 7, true};
    }
    case Value::Kind::Str:
      // Text such as "yes" or "1" loses implicit_plain here, which makes scalar() quote it
      // whatever analyze() allows.
      return Scalar{decode(v.asStr()), 5, !resolvesToOtherType(v.asStr())};
    default:
      return std::nullopt;
  }
}

// Where a node stands in its parent. root lets a plain scalar ask for the closing "...", mapping
// lets a list stay at its key's column, and simple_key keeps the text on one line.
struct Context {
  bool root = false;
  bool sequence = false;
  bool mapping = false;
  bool simple_key = false;
};

// Writes one document. node() is called once for the root and recurses through sequence(),
// mapping() and scalar(); take() then ends the last line and moves the text out. The write helpers
// share column_, whitespace_ and indention_, and every layout decision reads them, so output must
// go through these helpers or the state no longer matches the text.
class Emitter {
 public:
  std::string take() {
    // No indent is open here, so this only ends the current line. A plain root 1 then gives "1", a
    // line with "..." and a final line feed, while {} gives no "..." because its brackets cleared
    // open_ended_.
    writeIndent();  // document end
    if (open_ended_) {
      writeIndicator(U"...", true);
      writeIndent();
    }
    return std::move(out_);
  }

  void node(const Value& v, Context ctx) {
    if (auto s = scalarOf(v)) return scalar(*s, ctx);
    switch (v.kind()) {
      case Value::Kind::List:
      case Value::Kind::Tuple:
        return sequence(v, ctx);
      case Value::Kind::Dict:
        return mapping(v.asDict(), ctx);
      default:
        cannotRepresent(v);
    }
  }

 private:
  void write(std::u32string_view text) {
    for (char32_t c : text) detail::appendUtf8(out_, c);
  }

  // The old indent is pushed in every case, so each call needs one popIndent(). The first block
  // level sits at column 0, and a scalar or flow node at the root starts at 2 for its continuation
  // lines. Deeper levels add 2 unless indentless.
  void increaseIndent(bool flow, bool indentless = false) {
    indents_.push_back(indent_);
    if (!indent_) {
      indent_ = flow ? kBestIndent : 0;
    } else if (!indentless) {
      *indent_ += kBestIndent;
    }
  }
  void popIndent() {
    indent_ = indents_.back();
    indents_.pop_back();
  }

  // `whitespace` says whether the next token may follow directly, as after "[". `indention` keeps
  // a line that so far holds only indentation counted as such, which is what lets a nested block
  // start right behind "-", as in "- - a".
  void writeIndicator(std::u32string_view indicator, bool need_whitespace, bool whitespace = false,
                      bool indention = false) {
    std::u32string data;
    if (!whitespace_ && need_whitespace) data = U" ";
    data += indicator;
    whitespace_ = whitespace;
    indention_ = indention_ && indention;
    column_ += static_cast<int>(data.size());
    open_ended_ = false;
    write(data);
  }

  void writeLineBreak() {
    whitespace_ = indention_ = true;
    column_ = 0;
    out_ += '\n';
  }

  void writeIndent() {
    const int indent = indent_.value_or(0);
    // Starts a new line when the current one holds more than indentation, or has passed the target
    // column. After a "-" at column 0 with the indent now 2, neither is true: the line is padded
    // to column 2 and the nested item continues on it.
    if (!indention_ || column_ > indent || (column_ == indent && !whitespace_)) writeLineBreak();
    if (column_ < indent) {
      whitespace_ = true;
      out_.append(static_cast<std::size_t>(indent - column_), ' ');
      column_ = indent;
    }
  }

  void writeText(std::u32string_view text) {
    column_ += static_cast<int>(text.size());
    write(text);
  }

  // Takes the first style that fits: plain, then single quotes, then double quotes. Style 0 means
  // plain.
  void scalar(const Scalar& s, Context ctx) {
    const Analysis a = analyze(s.text);
    char style = '"';
    if (s.implicit_plain && !(ctx.simple_key && (a.empty || a.multiline)) &&
        ((flow_level_ > 0 && a.allow_flow_plain) || (flow_level_ == 0 && a.allow_block_plain))) {
      style = 0;
    } else if (a.allow_single_quoted && !(ctx.simple_key && a.multiline)) {
      style = '\'';
    }
    // Opened only so that folded lines are indented deeper than the parent; a simple key never
    // folds.
    increaseIndent(true);
    const bool split = !ctx.simple_key;
    if (style == 0) {
      // Has to follow the last indicator, as writeIndicator() clears the flag; writePlain() writes
      // none.
      if (ctx.root) open_ended_ = true;
      writePlain(s.text, split);
    } else if (style == '\'') {
      writeSingleQuoted(s.text, split);
    } else {
      writeDoubleQuoted(s.text, split);
    }
    popIndent();
  }

  void writePlain(const std::u32string& text, bool split) {
    if (text.empty()) return;
    if (!whitespace_) writeText(U" ");
    whitespace_ = indention_ = false;
    bool spaces = false, breaks = false;
    std::size_t start = 0;
    // Runs one step past the last character, with ch empty, so that the pending run is flushed.
    for (std::size_t end = 0; end <= text.size(); ++end) {
      const std::optional<char32_t> ch = end < text.size() ? std::optional(text[end]) : std::nullopt;
      if (spaces) {
        if (ch != U' ') {
          // Only a single space may become a line break, because a reader turns one break back
          // into one space. Runs of several spaces are written out as they are.
          if (start + 1 == end && column_ > kBestWidth && split) {
            writeIndent();
            whitespace_ = indention_ = false;
          } else {
            writeText(std::u32string_view(text).substr(start, end - start));
          }
          start = end;
        }
      } else if (breaks) {
        // Plain scalars never hold line breaks (analyze forbids it).
      } else if (!ch || *ch == U' ' || isBreak(*ch)) {
        writeText(std::u32string_view(text).substr(start, end - start));
        start = end;
      }
      if (ch) {
        spaces = *ch == U' ';
        breaks = isBreak(*ch);
      }
    }
  }

  // Needs a non-empty run. A reader folds a lone break into a space, so a run starting with a line
  // feed gets one extra: "a\nb" is written with an empty line between a and b.
  void writeBreaks(std::u32string_view br) {
    if (br.front() == U'\n') writeLineBreak();
    for (char32_t c : br) {
      if (c == U'\n') {
        writeLineBreak();
      } else {
        write(std::u32string_view(&c, 1));
        whitespace_ = indention_ = true;
        column_ = 0;
      }
    }
    writeIndent();
  }

  void writeSingleQuoted(const std::u32string& text, bool split) {
    writeIndicator(U"'", true);
    bool spaces = false, breaks = false;
    std::size_t start = 0;
    const std::u32string_view v(text);
    for (std::size_t end = 0; end <= text.size(); ++end) {
      const std::optional<char32_t> ch = end < text.size() ? std::optional(text[end]) : std::nullopt;
      if (spaces) {
        if (!ch || *ch != U' ') {
          // The first and last space of the text never become a break, since the reader would
          // strip them next to the quotes.
          if (start + 1 == end && column_ > kBestWidth && split && start != 0 && end != text.size()) {
            writeIndent();
          } else {
            writeText(v.substr(start, end - start));
          }
          start = end;
        }
      } else if (breaks) {
        if (!ch || !isBreak(*ch)) {
          writeBreaks(v.substr(start, end - start));
          start = end;
        }
      } else if (!ch || *ch == U' ' || isBreak(*ch) || *ch == U'\'') {
        if (start < end) {
          writeText(v.substr(start, end - start));
          start = end;
        }
      }
      if (ch == U'\'') {
        writeText(U"''");
        // The quote was written doubled, so the pending run starts behind it: "it's" becomes
        // 'it''s'.
        start = end + 1;
      }
      if (ch) {
        spaces = *ch == U' ';
        breaks = isBreak(*ch);
      }
    }
    writeIndicator(U"'", false);
  }

  static std::u32string escape(char32_t ch) {
    switch (ch) {
      case 0x00: return U"\\0";
      case 0x07: return U"\\a";
      case 0x08: return U"\\b";
      case 0x09: return U"\\t";
      case 0x0A: return U"\\n";
      case 0x0B: return U"\\v";
      case 0x0C: return U"\\f";
      case 0x0D: return U"\\r";
      case 0x1B: return U"\\e";
      case U'"': return U"\\\"";
      case U'\\': return U"\\\\";
      case 0x85: return U"\\N";
      case 0xA0: return U"\\_";
      case 0x2028: return U"\\L";
      case 0x2029: return U"\\P";
      default: break;
    }
    char buf[16];
    if (ch <= 0xFF) {
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(ch));
    } else if (ch <= 0xFFFF) {
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(ch));
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08X", static_cast<unsigned>(ch));
    }
    return std::u32string(buf, buf + std::char_traits<char>::length(buf));
  }

  void writeDoubleQuoted(const std::u32string& text, bool split) {
    writeIndicator(U"\"", true);
    std::size_t start = 0;
    const std::u32string_view v(text);
    for (std::size_t end = 0; end <= text.size(); ++end) {
      const std::optional<char32_t> ch = end < text.size() ? std::optional(text[end]) : std::nullopt;
      if (!ch || *ch == U'"' || *ch == U'\\' || *ch == 0x85 || *ch == 0x2028 || *ch == 0x2029 ||
          *ch == 0xFEFF || !(*ch >= 0x20 && *ch <= 0x7E)) {
        if (start < end) {
          writeText(v.substr(start, end - start));
          start = end;
        }
        if (ch) {
          writeText(escape(*ch));
          // start is now one past end, so the folding step below must not take end - start as an
          // unsigned length.
          start = end + 1;
        }
      }
      // Unlike the other styles, this one may also break right after an escape, where nothing is
      // pending, and it counts the pending run before it is written. The first and last characters
      // are excluded, which also keeps text[start] below in range.
      if (0 < end && end + 1 < text.size() && (ch == U' ' || start >= end) &&
          column_ + static_cast<int>(end - start) > kBestWidth && split) {
        std::u32string data(v.substr(start, end > start ? end - start : 0));
        // The backslash escapes the line break, so the reader joins both parts without adding a
        // space.
        data += U'\\';
        if (start < end) start = end;
        writeText(data);
        writeIndent();
        whitespace_ = indention_ = false;
        // Leading spaces of a continuation line are dropped by a reader, so a space that belongs
        // to the text is marked with a backslash.
        if (text[start] == U' ') writeText(U"\\");
      }
    }
    writeIndicator(U"\"", false);
  }

  void sequence(const Value& v, Context ctx) {
    if (v.isTuple()) writeIndicator(U"!!python/tuple", true);
    const auto& items = v.items();
    if (flow_level_ > 0 || items.empty()) {
      writeIndicator(U"[", true, true);
      ++flow_level_;
      increaseIndent(true);
      popIndent();
      --flow_level_;
      writeIndicator(U"]", false);
      return;
    }
    // A list that is the value of a simple key starts at the key's own column: "a:" and below it
    // "- 1", not indented. Behind a complex key's ":" indention_ is still true, so the list is
    // indented and starts on the same line.
    increaseIndent(false, ctx.mapping && !indention_);
    for (const Value& item : items) {
      writeIndent();
      writeIndicator(U"-", true, false, true);
      node(item, {.sequence = true});
    }
    popIndent();
  }

  void mapping(const ValueDict& dict, Context) {
    if (flow_level_ > 0 || dict.empty()) {
      writeIndicator(U"{", true, true);
      ++flow_level_;
      increaseIndent(true);
      popIndent();
      --flow_level_;
      writeIndicator(U"}", false);
      return;
    }
    increaseIndent(false);
    for (const auto* entry : sortedEntries(dict)) {
      const auto key = scalarOf(entry->first);
      // Container keys end here, though containers are fine as values.
      if (!key) cannotRepresent(entry->first);
      writeIndent();
      const Analysis a = analyze(key->text);
      // The tag counts toward the limit: a text key of 122 characters gives 5 + 122 = 127 and
      // stays simple, one of 123 becomes complex. An empty key is complex too and is written as "?
      // ''".
      if (key->tag_length + key->text.size() < kMaxSimpleKey && !a.empty && !a.multiline) {
        node(entry->first, {.mapping = true, .simple_key = true});
        writeIndicator(U":", false);
      } else {
        writeIndicator(U"?", true, false, true);
        node(entry->first, {.mapping = true});
        writeIndent();
        writeIndicator(U":", true, false, true);
      }
      node(entry->second, {.mapping = true});
    }
    popIndent();
  }

  // sorted(dict.items()) when Python can order the keys; the dict's own
  // order when it cannot (a TypeError the dumper swallows).
  static std::vector<const ValueDict::Entry*> sortedEntries(const ValueDict& dict) {
    std::vector<const ValueDict::Entry*> entries;
    // The pointers refer into dict, which must stay unchanged until mapping() has written the
    // entries.
    for (const auto& e : dict) entries.push_back(&e);
    if (entries.size() < 2) return entries;
    // NaN is left out because it has no order and would break the comparison std::sort relies on.
    // Booleans count as 0 and 1, as in Python.
    const auto isNumber = [](const Value& k) {
      return k.isBool() || k.isInt() || (k.isFloat() && !std::isnan(k.asFloat()));
    };
    const bool all_text = std::all_of(entries.begin(), entries.end(),
                                      [](const auto* e) { return e->first.isStr(); });
    const bool all_numbers = std::all_of(entries.begin(), entries.end(),
                                         [&](const auto* e) { return isNumber(e->first); });
    if (all_text) {
      // UTF-8 byte order is code point order, which is how Python compares.
      std::sort(entries.begin(), entries.end(),
                [](const auto* a, const auto* b) { return a->first.asStr() < b->first.asStr(); });
    } else if (all_numbers) {
      std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
        const Value& x = a->first;
        const Value& y = b->first;
        // Integers are compared as integers because a double cannot tell 9007199254740992 from
        // 9007199254740993.
        if (!x.isFloat() && !y.isFloat() && !x.isBigInt() && !y.isBigInt()) {
          const auto xi = x.isBool() ? std::int64_t{x.asBool()} : x.asInt();
          const auto yi = y.isBool() ? std::int64_t{y.asBool()} : y.asInt();
          return xi < yi;
        }
        return x.toDouble() < y.toDouble();
      });
    }
    return entries;
  }

  std::string out_;
  // Empty until the first level opens, which differs from 0: it is how increaseIndent() recognises
  // the outermost level.
  std::optional<int> indent_;
  std::vector<std::optional<int>> indents_;
  int flow_level_ = 0;
  int column_ = 0;
  // True when the output ends in whitespace or nothing is written yet, so the next token needs no
  // separating space.
  bool whitespace_ = true;
  // True while the current line holds only indentation and indicators that keep it so.
  bool indention_ = true;
  bool open_ended_ = false;
};

}  // namespace

std::string dumpYaml(const Value& value) {
  Emitter emitter;
  emitter.node(value, {.root = true});
  return emitter.take();
}

}  // namespace tavixsdk::utils
