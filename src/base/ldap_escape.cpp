/*
 * Escapes a user name for an LDAP search filter or for a DN value, and fills values into
 * templates. Filter escaping works byte by byte. DN escaping walks UTF-8 sequences, keeping each
 * valid one whole through Utf8SequenceAt and hex-escaping any stray byte.
 */
#include "base/ldap_escape.h"

#include <cstddef>

namespace ls {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, unsigned char byte) {
  out += '\\';
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0f];
}

// The length of the valid UTF-8 sequence that starts at value[i] (shortest
// form, no surrogates, at most U+10FFFF); 0 when there is none.
size_t Utf8SequenceAt(std::string_view value, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(value[k]); };
  const unsigned char lead = byte(i);
  size_t length = 0;
  // Narrower bounds on the second byte rule out overlong forms (after E0 or F0), surrogates (after
  // ED) and values past U+10FFFF (after F4).
  unsigned char low = 0x80, high = 0xbf;  // bounds of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (i + length > value.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) return 0;
  return length;
}

}  // namespace

std::string EscapeFilterValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // Each byte of a multi-byte character is escaped separately, e.g. 'é' (C3 A9) gives \c3\a9.
    if (byte < 0x20 || byte >= 0x7f || c == '*' || c == '(' || c == ')' || c == '\\')
      AppendHex(out, byte);
    else
      out += c;
  }
  return out;
}

std::string EscapeDnValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size();) {
    const char c = value[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      // A lead byte whose sequence is cut short, such as a lone C3 at the end, gets zero and is
      // written as \c3.
      if (const size_t length = Utf8SequenceAt(value, i)) {
        out.append(value.substr(i, length));
        i += length;
      } else {
        AppendHex(out, byte);
        ++i;
      }
      continue;
    }
    if (byte < 0x20 || byte == 0x7f) {
      AppendHex(out, byte);
    } else if (c == '"' || c == '+' || c == ',' || c == ';' || c == '<' || c == '=' ||
               c == '>' || c == '\\' || (i == 0 && (c == '#' || c == ' ')) ||
               (i + 1 == value.size() && c == ' ')) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
    ++i;
  }
  return out;
}

std::string ExpandUserTemplate(std::string_view pattern, std::string_view value) {
  constexpr std::string_view kPlaceholder = "{user}";
  std::string out;
  size_t from = 0;
  // The search runs over pattern only, so a value that itself contains {user} is not expanded
  // again; a pattern without the placeholder is copied whole.
  for (size_t at = pattern.find(kPlaceholder); at != std::string_view::npos;
       at = pattern.find(kPlaceholder, from)) {
    out.append(pattern.substr(from, at - from));
    out.append(value);
    from = at + kPlaceholder.size();
  }
  out.append(pattern.substr(from));
  return out;
}

std::string InChainMemberOfFilter(std::string_view groupDn) {
  // The group DN sits in an assertion value here, so it takes filter escaping, not DN escaping.
  return "(memberOf:1.2.840.113556.1.4.1941:=" + EscapeFilterValue(groupDn) + ")";
}

}  // namespace ls
