// The two integer conversions: the port file's and the identifier
// parameters'. Same grammar, different messages.
#include "base/int_conv.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <ostream>
#include <string>

#include "base/error.h"

namespace ls {
namespace {

// value is the expected number, or nullopt when every conversion must refuse the text.
struct IntCase {
  const char* name;
  std::string text;
  std::optional<int32_t> value;
};

// Test names and failure messages show the case by its name.
void PrintTo(const IntCase& c, std::ostream* os) { *os << c.name; }

class IntConversion : public ::testing::TestWithParam<IntCase> {};

TEST_P(IntConversion, ParsesOrRefuses) {
  const auto& p = GetParam();
  // TryStrToInt is checked in every case; when it succeeds, StrToInt and ParamToInt must return
  // the same number, and otherwise both must throw Error, each with its own message.
  EXPECT_EQ(TryStrToInt(p.text), p.value);
  if (p.value) {
    EXPECT_EQ(StrToInt(p.text), *p.value);
    EXPECT_EQ(ParamToInt(p.text), *p.value);
    return;
  }
  try {
    StrToInt(p.text);
    ADD_FAILURE() << "StrToInt accepted it";
  } catch (const Error& e) {
    // The message quotes the text exactly, blanks and line breaks included.
    EXPECT_EQ(std::string(e.what()), "'" + p.text + "' is not a valid integer value");
  }
  try {
    ParamToInt(p.text);
    ADD_FAILURE() << "ParamToInt accepted it";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "'" + p.text + "' is not a valid integer value for Integer type");
  }
}

// The grammar is: optional spaces (not tabs), an optional sign, then decimal digits, or hex digits
// after '$', 'x', 'X', '0x' or '0X', with nothing after them. Decimal values must fit int32, while
// hex may use all 32 bits and is read as two's complement, so $FFFFFFFF is -1 and -$FFFFFFFF is 1.
INSTANTIATE_TEST_SUITE_P(
    Table, IntConversion,
    ::testing::Values(
        // Port file examples.
        IntCase{"port", "8081", 8081}, IntCase{"port_leading_blank", " 8081", 8081},
        IntCase{"port_hex", "$1F91", 8081}, IntCase{"port_line_break", "8081\n", std::nullopt},
        IntCase{"port_crlf", "8081\r\n", std::nullopt},
        // Decimal.
        IntCase{"zero", "0", 0}, IntCase{"blanks", "   42", 42}, IntCase{"plus", "+7", 7},
        IntCase{"minus", "-12", -12}, IntCase{"blank_then_sign", "  -3", -3},
        IntCase{"leading_zeros", "000000000000000000012", 12},
        IntCase{"max", "2147483647", INT32_MAX}, IntCase{"min", "-2147483648", INT32_MIN},
        IntCase{"above_max", "2147483648", std::nullopt},
        IntCase{"below_min", "-2147483649", std::nullopt},
        IntCase{"far_above", "99999999999999999999", std::nullopt},
        // Hexadecimal after "$", "x", "X", "0x", "0X"; digits in either case.
        IntCase{"dollar_lower", "$1f91", 8081}, IntCase{"x", "x1F91", 8081},
        IntCase{"upper_x", "X1F91", 8081}, IntCase{"zero_x", "0x1F91", 8081},
        IntCase{"zero_upper_x", "0X1f91", 8081}, IntCase{"hex_negative", "-$10", -16},
        IntCase{"hex_blank_sign", " +x0A", 10}, IntCase{"hex_leading_zeros", "$00000000000FF", 255},
        IntCase{"hex_max", "$7FFFFFFF", INT32_MAX},
        // Hex spans the 32 bits, as the two's complement reading.
        IntCase{"hex_all_ones", "$FFFFFFFF", -1}, IntCase{"hex_top_bit", "$80000000", INT32_MIN},
        IntCase{"hex_negated_min", "-$80000000", INT32_MIN},
        IntCase{"hex_negated_all_ones", "-$FFFFFFFF", 1},
        IntCase{"hex_33_bits", "$100000000", std::nullopt},
        // Refused.
        IntCase{"empty", "", std::nullopt}, IntCase{"only_blanks", "   ", std::nullopt},
        IntCase{"only_sign", "-", std::nullopt}, IntCase{"only_dollar", "$", std::nullopt},
        IntCase{"only_0x", "0x", std::nullopt}, IntCase{"only_x", "x", std::nullopt},
        IntCase{"trailing_blank", "12 ", std::nullopt},
        IntCase{"leading_tab", "\t12", std::nullopt},
        IntCase{"blank_after_sign", "- 1", std::nullopt},
        IntCase{"inner_blank", "80 81", std::nullopt}, IntCase{"letter", "12a", std::nullopt},
        IntCase{"hex_in_decimal", "1F", std::nullopt}, IntCase{"decimal_point", "1.0", std::nullopt},
        IntCase{"exponent", "1e3", std::nullopt}, IntCase{"two_signs", "+-1", std::nullopt},
        IntCase{"bad_hex_digit", "$1G", std::nullopt}, IntCase{"sign_after_dollar", "$-1", std::nullopt},
        IntCase{"dollar_after_zero", "0$1", std::nullopt},
        IntCase{"non_ascii_digit", "\xD9\xA1", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ls
