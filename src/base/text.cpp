/*
 * Converts text among UTF-8, UTF-16, Windows-1252 and Latin-1 with numeric character references,
 * and supplies ASCII case, hex and comparison helpers. Every UTF-8 reader goes through DecodeOne,
 * which consumes a single byte on a bad sequence, so each invalid byte gets its own replacement,
 * its own '?' or its own count. AppendUtf8 and AppendUtf16 are the matching writers.
 */
#include "base/text.h"

#include <cstdint>
#include <cstring>

namespace ls {
namespace {

// Decodes one code point at s[i]; returns false for an invalid sequence and
// leaves i past the bytes consumed (at least one).
bool DecodeOne(std::string_view s, size_t& i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    ++i;
    return true;
  }
  size_t len;
  char32_t min;
  // Leads C0..F7 pass these masks; the min check below then rejects overlong forms, e.g. C0 80
  // decodes to 0, which is under 0x80, and F5..F7 decode past 0x10FFFF.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    // A stray continuation byte or a lead from F8 up fails here.
    ++i;
    return false;
  }
  // Only the lead is consumed on a cut-off or broken sequence, so the next byte gets its own try:
  // E2 82 at the end yields two failures.
  if (i + len > s.size()) {
    ++i;
    return false;
  }
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return false;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return false;
  }
  i += len;
  return true;
}


void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
    // Example: U+1F600 less 0x10000 is 0xF600, giving D83D and then DE00.
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  }
}

// Windows-1252 0x80..0x9F; 0 marks the five unassigned bytes.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0, 0x017D, 0, 0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178};

}  // namespace

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  // UTF-16 never needs more units than the UTF-8 has bytes.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    AppendUtf16(out, DecodeOne(s, i, cp) ? cp : U'\uFFFD');
  }
  return out;
}

bool TryUtf8ToUtf16(std::string_view s, std::u16string& out) {
  // out is cleared first; on failure it holds the units decoded so far.
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    if (!DecodeOne(s, i, cp)) return false;
    AppendUtf16(out, cp);
  }
  return true;
}

// Values from 0x10000 up take four bytes with no upper check, and surrogates are encoded like any
// other value.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool SameSecret(std::string_view a, std::string_view b) {
  // Unequal lengths return at once; only the comparison of contents runs in a time that does not
  // depend on where the bytes differ.
  if (a.size() != b.size()) return false;
  // Every byte is looked at whatever differs first; volatile keeps the
  // compiler from ending the loop early.
  volatile unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i)
    difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

std::string CleanUtf8(std::string_view text) {
  if (IsValidUtf8(text)) return std::string(text);
  // Each byte that DecodeOne rejects becomes U+FFFD after the round trip.
  return Utf16ToUtf8(Utf8ToUtf16(text));
}

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Runs of ASCII (all of the codec's layer texts) eight bytes at a time.
    while (i + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      // memcpy reads the eight bytes with no alignment demand; the mask tests the top bit of each
      // byte.
      if (word & 0x8080808080808080u) break;
      i += 8;
    }
    if (i == s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    if (!DecodeOne(s, i, cp)) return false;
  }
  return true;
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size() * 3 / 2 + 4);
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    // A high surrogate joins with a low one directly after it; any other surrogate unit becomes
    // U+FFFD.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

std::string Utf8ToCp1252(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    if (!DecodeOne(s, i, cp)) {
      // An invalid sequence gives one '?' for each byte skipped.
      out += '?';
      continue;
    }
    // The five bytes Windows-1252 leaves unassigned map to the C1 controls of
    // the same value on Windows, so digests of such passwords match there.
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF) || cp == 0x81 || cp == 0x8D || cp == 0x8F ||
        cp == 0x90 || cp == 0x9D) {
      out += static_cast<char>(cp);
      continue;
    }
    char mapped = '?';
    // Any other code point is looked up in the table, index k standing for byte 0x80 + k; a code
    // point not there, such as a CJK character, becomes '?'.
    for (int k = 0; k < 32; ++k) {
      if (kCp1252High[k] != 0 && kCp1252High[k] == cp) {
        mapped = static_cast<char>(0x80 + k);
        break;
      }
    }
    out += mapped;
  }
  return out;
}

std::string Cp1252ToUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    // The five unassigned bytes stay the C1 controls of their value, the
    // inverse of Utf8ToCp1252.
    const char16_t high = c >= 0x80 && c <= 0x9F ? kCp1252High[c - 0x80] : 0;
    AppendUtf8(out, high ? high : c);
  }
  return out;
}

std::string Utf8ToLatin1Html(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // Pages are nearly all ASCII, which stays as it is: copied a run at a time.
    size_t ascii = i;
    while (ascii < s.size() && static_cast<unsigned char>(s[ascii]) < 0x80) ++ascii;
    if (ascii > i) {
      out.append(s.data() + i, ascii - i);
      i = ascii;
      continue;
    }
    char32_t cp;
    if (!DecodeOne(s, i, cp)) cp = 0xFFFD;
    // Code points up to 0xFF, C1 controls included, go out as one byte; larger ones go out as
    // decimal references, U+20AC as &#8364; and a bad sequence as &#65533;.
    if (cp <= 0xFF) {
      out += static_cast<char>(cp);
    } else {
      out += "&#";
      out += std::to_string(static_cast<uint32_t>(cp));
      out += ';';
    }
  }
  return out;
}

size_t Utf8Length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    // The result is ignored, so an invalid byte still counts as one character.
    DecodeOne(s, i, cp);
    ++n;
  }
  return n;
}

std::string Utf8Truncate(std::string_view s, size_t n) {
  size_t i = 0;
  // Stops after n code points or at the end, never inside a valid sequence; an invalid byte counts
  // as one.
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    char32_t cp;
    DecodeOne(s, i, cp);
  }
  return std::string(s.substr(0, i));
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool AsciiIEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string HexLower(const void* data, size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

bool IsLowerHex(std::string_view text) {
  // Empty text counts as hex; uppercase digits do not.
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string ServiceNameFromFileName(std::string_view fileName) {
  // One pass from the left, like a replace-all: text a removal joins up is not
  // searched again ("a.e.exexe" keeps the ".exe" formed by the join).
  std::string out;
  // AsciiUpper keeps the length, so indexes into upper line up with fileName, and kept bytes are
  // copied in their original case.
  const std::string upper = AsciiUpper(fileName);
  size_t i = 0;
  while (i < fileName.size()) {
    if (upper.compare(i, 4, ".EXE") == 0) {
      i += 4;
    } else {
      out += fileName[i++];
    }
  }
  // Example: "Server.EXE" gives "Server32".
  return out + "32";
}

}  // namespace ls
