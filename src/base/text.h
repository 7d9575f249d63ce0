#pragma once
// Text conversions. Inside the system text is UTF-8 in std::string; the codec
// works on UTF-16 code units; the 8-bit code page of the host is Windows-1252
// (password digests, the codec's narrowing), pages go out in ISO-8859-1.
#include <cstddef>
#include <string>
#include <string_view>

namespace ls {

// UTF-8 to UTF-16. Invalid sequences become U+FFFD each.
std::u16string Utf8ToUtf16(std::string_view utf8);
// Strict UTF-8 to UTF-16: false on any invalid sequence (overlong forms,
// surrogates, code points above U+10FFFF, truncation).
bool TryUtf8ToUtf16(std::string_view utf8, std::u16string& out);
// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD (EF BF BD).
std::string Utf16ToUtf8(std::u16string_view utf16);
bool IsValidUtf8(std::string_view utf8);
// Text that is not valid UTF-8 with its broken sequences replaced, so that
// nothing stored can later be cut inside a sequence or refused by a reader.
std::string CleanUtf8(std::string_view text);
// Lengths may differ (and so fail fast); equal lengths compare in constant
// time, so a secret cannot be guessed byte by byte from reply times.
bool SameSecret(std::string_view a, std::string_view b);
// Appends one code point as UTF-8.
void AppendUtf8(std::string& out, char32_t cp);

// UTF-8 to Windows-1252; characters the code page lacks become '?'.
std::string Utf8ToCp1252(std::string_view utf8);
// Windows-1252 bytes to UTF-8 (request parameters that are not UTF-8: a form
// without accept-charset sends the code page the password digests use).
std::string Cp1252ToUtf8(std::string_view cp1252);
// UTF-8 to ISO-8859-1 for a page; a character ISO-8859-1 cannot express is
// written as an HTML numeric character reference ("&#8364;").
std::string Utf8ToLatin1Html(std::string_view utf8);

// Number of code points in a UTF-8 text.
size_t Utf8Length(std::string_view utf8);
// The first n code points of a UTF-8 text, never cut inside a sequence.
std::string Utf8Truncate(std::string_view utf8, size_t n);

// ASCII-only letter-case helpers (switches, parameter and cookie names).
std::string AsciiUpper(std::string_view s);
std::string AsciiLower(std::string_view s);
bool AsciiIEquals(std::string_view a, std::string_view b);

// Bytes as lower-case hexadecimal digits, two a byte (tokens, keys, MACs).
std::string HexLower(const void* data, size_t size);
// True when every character is one of 0-9 and a-f.
bool IsLowerHex(std::string_view text);

// The service name of an executable's file name: every ".exe" removed (any
// letter case), then "32": lsserver -> lsserver32, a.exe.exe -> a32.
std::string ServiceNameFromFileName(std::string_view fileName);

}  // namespace ls
