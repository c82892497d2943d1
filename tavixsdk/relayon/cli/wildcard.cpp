#include "tavixsdk/relayon/cli/wildcard.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace tavixsdk::relayon::cli {

namespace {

// Code points of UTF-8 text; an invalid byte stands for itself (as a
// surrogate escape would), so it only ever matches the same byte.
std::u32string codePoints(std::string_view text) {
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    int len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    bool ok = len > 0 && i + static_cast<std::size_t>(len) <= text.size();
    for (int k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((b & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (!ok) {
      out += static_cast<char32_t>(0xDC00 + b0);
      ++i;
    } else {
      out += cp;
      i += static_cast<std::size_t>(len);
    }
  }
  return out;
}

// One element of a compiled pattern.
struct Element {
  enum Kind { Literal, AnyOne, AnyRun, Set, Never } kind = Literal;
  char32_t ch = 0;
  bool negate = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;  // Set: inclusive ranges

  bool matches(char32_t c) const {
    switch (kind) {
      case Literal:
        return c == ch;
      case AnyOne:
        return true;
      case Set: {
        bool in = false;
        for (const auto& [lo, hi] : ranges) in = in || (lo <= c && c <= hi);
        return in != negate;
      }
      default:
        return false;
    }
  }
};

Element element(Element::Kind kind, char32_t ch = 0) {
  Element e;
  e.kind = kind;
  e.ch = ch;
  return e;
}

// The set between "[" and "]" (`body`, without them), read the way
// fnmatch's translation does: the text is cut at hyphens into chunks (a
// hyphen right after the start, or right after a cut, belongs to the
// chunk), reversed ranges are dropped by joining their neighbours, and what
// is left reads as a regular-expression class.
Element compileSet(const std::u32string& body) {
  std::vector<std::u32string> chunks;
  std::size_t i = 0;
  std::size_t k = (!body.empty() && body[0] == U'!') ? 2 : 1;
  const std::size_t j = body.size();
  for (;;) {
    const std::size_t at = k < j ? body.find(U'-', k) : std::u32string::npos;
    if (at == std::u32string::npos || at >= j) break;
    chunks.push_back(body.substr(i, at - i));
    i = at + 1;
    k = at + 3;
  }
  std::u32string last = body.substr(i);
  if (!last.empty()) {
    chunks.push_back(last);
  } else {
    chunks.back() += U'-';
  }
  for (std::size_t c = chunks.size() - 1; c > 0; --c) {
    if (chunks[c - 1].back() > chunks[c][0]) {
      chunks[c - 1] = chunks[c - 1].substr(0, chunks[c - 1].size() - 1) + chunks[c].substr(1);
      chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(c));
    }
  }
  // Tokens: characters, and the range marks between chunks.
  struct Token {
    char32_t ch;
    bool range_mark;
  };
  std::vector<Token> tokens;
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    if (c > 0) tokens.push_back({U'-', true});
    for (char32_t ch : chunks[c]) tokens.push_back({ch, false});
  }
  Element set;
  set.kind = Element::Set;
  if (tokens.empty()) {
    set.kind = Element::Never;
    return set;
  }
  if (tokens.size() == 1 && !tokens[0].range_mark && tokens[0].ch == U'!') {
    set.kind = Element::AnyOne;
    return set;
  }
  std::size_t t = 0;
  if (!tokens[0].range_mark && tokens[0].ch == U'!') {
    set.negate = true;
    t = 1;
  }
  while (t < tokens.size()) {
    if (!tokens[t].range_mark && t + 2 < tokens.size() + 0 && tokens[t + 1].range_mark &&
        !tokens[t + 2].range_mark) {
      set.ranges.emplace_back(tokens[t].ch, tokens[t + 2].ch);
      t += 3;
    } else {
      set.ranges.emplace_back(tokens[t].ch, tokens[t].ch);
      ++t;
    }
  }
  return set;
}

std::vector<Element> compile(const std::u32string& pat) {
  std::vector<Element> out;
  std::size_t i = 0;
  const std::size_t n = pat.size();
  while (i < n) {
    const char32_t c = pat[i++];
    if (c == U'*') {
      if (out.empty() || out.back().kind != Element::AnyRun) out.push_back(element(Element::AnyRun));
    } else if (c == U'?') {
      out.push_back(element(Element::AnyOne));
    } else if (c == U'[') {
      std::size_t j = i;
      if (j < n && pat[j] == U'!') ++j;
      if (j < n && pat[j] == U']') ++j;
      while (j < n && pat[j] != U']') ++j;
      if (j >= n) {
        out.push_back(element(Element::Literal, U'['));
      } else {
        out.push_back(compileSet(pat.substr(i, j - i)));
        i = j + 1;
      }
    } else {
      out.push_back(element(Element::Literal, c));
    }
  }
  return out;
}

}  // namespace

bool wildcardMatch(std::string_view name, std::string_view pattern) {
  const std::u32string text = codePoints(name);
  const std::vector<Element> elements = compile(codePoints(pattern));
  // Greedy with a return to the last "*": every other element takes one
  // character, so this finds a match whenever one exists.
  std::size_t t = 0, e = 0;
  std::size_t star_e = std::string::npos, star_t = 0;
  while (t < text.size()) {
    if (e < elements.size() && elements[e].kind == Element::AnyRun) {
      star_e = e++;
      star_t = t;
    } else if (e < elements.size() && elements[e].matches(text[t])) {
      ++e;
      ++t;
    } else if (star_e != std::string::npos) {
      e = star_e + 1;
      t = ++star_t;
    } else {
      return false;
    }
  }
  while (e < elements.size() && elements[e].kind == Element::AnyRun) ++e;
  return e == elements.size();
}

}  // namespace tavixsdk::relayon::cli
