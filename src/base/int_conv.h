#pragma once
// The two strict integer conversions: the port file / NextId one and the
// identifier-parameter one. Both accept leading blanks, a sign, then decimal
// digits or hex after "$", "x", "X", "0x", "0X"; nothing may follow the digits
// and the value must fit a signed 32-bit integer.
#include <cstdint>
#include <optional>
#include <string_view>

namespace ls {

std::optional<int32_t> TryStrToInt(std::string_view text);

// Fails with "'%s' is not a valid integer value".
int32_t StrToInt(std::string_view text);

// Fails with "'%s' is not a valid integer value for Integer type".
int32_t ParamToInt(std::string_view text);

}  // namespace ls
