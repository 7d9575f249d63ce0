#include "base/int_conv.h"

#include <string>

#include "base/error.h"

namespace ls {

std::optional<int32_t> TryStrToInt(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  int base = 10;
  if (i < s.size() && s[i] == '$') {
    base = 16;
    ++i;
  } else if (i < s.size() && (s[i] == 'x' || s[i] == 'X')) {
    base = 16;
    ++i;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i >= s.size()) return std::nullopt;
  // Accumulate in 64 bits and stop as soon as the magnitude leaves the range.
  const int64_t limit = negative ? int64_t{2147483648} : int64_t{2147483647};
  int64_t value = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    value = value * base + d;
    // Hex literals wrap like the 32-bit reinterpretation ("$FFFFFFFF" is -1).
    if (base == 16) {
      if (value > 0xFFFFFFFFLL) return std::nullopt;
    } else if (value > limit) {
      return std::nullopt;
    }
  }
  if (base == 16) {
    // Negation wraps too, so "-$80000000" is the smallest value, like its
    // decimal form, and "-$FFFFFFFF" is 1.
    uint32_t u = static_cast<uint32_t>(value);
    if (negative) u = 0u - u;
    return static_cast<int32_t>(u);
  }
  return static_cast<int32_t>(negative ? -value : value);
}

int32_t StrToInt(std::string_view text) {
  if (auto v = TryStrToInt(text)) return *v;
  throw Error("'" + std::string(text) + "' is not a valid integer value");
}

int32_t ParamToInt(std::string_view text) {
  if (auto v = TryStrToInt(text)) return *v;
  throw Error("'" + std::string(text) + "' is not a valid integer value for Integer type");
}

}  // namespace ls
