/*
 * Writes text as a quoted JSON string and reads a flat JSON object of names and scalar values.
 * AppendJsonString escapes byte by byte and passes non-ASCII bytes through, except the two line
 * separators; JsonString does the same into a fresh string. ParseFlatJsonObject drives a private
 * cursor, Reader. Its Take skips blanks before matching one character, String decodes a quoted
 * text with its escapes, and Scalar accepts a string, a bare word or a run of number characters.
 * Anything left after the closing brace fails the parse.
 */
#include "base/json.h"

#include "base/text.h"

#include <cstdint>

namespace ls {

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < text.size(); ++i) {
    // Cast to unsigned so that bytes at or above 0x80 compare as 128..255 and not as negative
    // values; such bytes, other than a line separator, are copied as they stand.
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    // U+2028 and U+2029 (E2 80 A8/A9) end a line in older script parsers.
    const bool lineSeparator = c == 0xE2 && i + 2 < text.size() &&
                               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                               (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8;
    if (lineSeparator) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == '\'' || c == 0x7F) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
      continue;
    }
    out += static_cast<char>(c);
  }
  out += '"';
}

std::string JsonString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendJsonString(out, text);
  return out;
}

namespace {

struct Reader {
  std::string_view s;
  size_t p = 0;
  void Space() {
    while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\n' || s[p] == '\r')) ++p;
  }
  bool Take(char c) {
    Space();
    if (p < s.size() && s[p] == c) {
      ++p;
      return true;
    }
    return false;
  }

  // Reads exactly four hex digits into v and advances p; fails when fewer than four remain or one
  // of them is no hex digit.
  bool Hex4(uint32_t& v) {
    if (p + 4 > s.size()) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s[p++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return false;
    }
    return true;
  }
  bool String(std::string& out) {
    if (!Take('"')) return false;
    while (p < s.size()) {
      const char c = s[p++];
      if (c == '"') return true;
      // Raw control bytes are refused; every other byte, non-ASCII included, is copied unchecked.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (p >= s.size()) return false;
      const char e = s[p++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          if (!Hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && p + 6 <= s.size() && s[p] == '\\' && s[p + 1] == 'u') {
            p += 2;
            uint32_t low = 0;
            if (!Hex4(low) || low < 0xDC00 || low >= 0xE000) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xD800 && cp < 0xE000) {
            return false;
          }
          AppendUtf8(out, static_cast<char32_t>(cp));
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  bool Scalar(std::string& out) {
    Space();
    if (p < s.size() && s[p] == '"') return String(out);
    // Words match as a prefix only; text glued to one, as in nullx, fails later at the ',' or '}'
    // check. null leaves out empty.
    for (const std::string_view word : {"true", "false", "null"}) {
      if (s.substr(p, word.size()) == word) {
        p += word.size();
        if (word != "null") out = std::string(word);
        return true;
      }
    }
    const size_t start = p;
    // Any run of sign, dot, exponent and digit characters counts as a number and is kept as text,
    // its form unchecked.
    while (p < s.size() && (s[p] == '-' || s[p] == '+' || s[p] == '.' || s[p] == 'e' ||
                            s[p] == 'E' || (s[p] >= '0' && s[p] <= '9')))
      ++p;
    if (p == start) return false;
    out = std::string(s.substr(start, p - start));
    return true;
  }
};

}  // namespace

std::optional<std::vector<std::pair<std::string, std::string>>> ParseFlatJsonObject(
    std::string_view text, bool textsOnly) {
  Reader r{text};
  std::vector<std::pair<std::string, std::string>> members;
  if (!r.Take('{')) return std::nullopt;
  if (!r.Take('}')) {
    do {
      std::string name, value;
      if (!r.String(name) || !r.Take(':')) return std::nullopt;
      if (textsOnly) {
        if (!r.String(value)) return std::nullopt;
        // The name is compared with every member read so far, so with textsOnly a repeated name
        // fails; without textsOnly both members are kept, in order.
        for (const auto& member : members)
          if (member.first == name) return std::nullopt;
      } else if (!r.Scalar(value)) {
        return std::nullopt;
      }
      members.emplace_back(std::move(name), std::move(value));
    } while (r.Take(','));
    if (!r.Take('}')) return std::nullopt;
  }
  // Only blanks may follow the closing brace.
  r.Space();
  if (r.p != text.size()) return std::nullopt;
  return members;
}

}  // namespace ls
