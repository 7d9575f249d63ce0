// The value forms of the old server's Access file and their conversion to
// the server's column kinds.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/error.h"
#include "storage/access_file.h"
#include "storage/database.h"

namespace ls::storage::access {
namespace {

// days uses the Jet form shown by the cases: day 0 is 1899-12-30, and the fraction is the time of
// day. stored is the expected ToStorage text.
struct DateCase {
  double days;
  const char* stored;  // nullptr: no date
};

class JetDate : public ::testing::TestWithParam<DateCase> {};

TEST_P(JetDate, IsTheLocalDateAndTime) {
  const auto d = JetDateToDateTime(GetParam().days);
  if (!GetParam().stored) {
    EXPECT_FALSE(d.has_value());
    return;
  }
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->ToStorage(), GetParam().stored);
}

// In -1.25, the whole part -1 picks 1899-12-29, and the 0.25 adds 6 hours to give 06:00, not 18:00
// on 1899-12-28. 2958465.999988426 is the last second of 9999-12-31; 2958466.0, -700000 and
// infinity give no date.
INSTANTIATE_TEST_SUITE_P(
    Cases, JetDate,
    ::testing::Values(DateCase{0.0, "1899-12-30 00:00:00.000"},
                      DateCase{2.5, "1900-01-01 12:00:00.000"},
                      // Before 1899-12-30 the fraction still counts forward.
                      DateCase{-1.25, "1899-12-29 06:00:00.000"},
                      DateCase{45000.75, "2023-03-15 18:00:00.000"},
                      // A second stored as a double reads as that second.
                      DateCase{44197.0 + 1.0 / 86400.0, "2021-01-01 00:00:01.000"},
                      // Rounding up to midnight is the next day.
                      DateCase{44197.99999999999, "2021-01-02 00:00:00.000"},
                      DateCase{2958465.999988426, "9999-12-31 23:59:59.000"},
                      DateCase{2958466.0, nullptr}, DateCase{-700000.0, nullptr},
                      DateCase{1.0 / 0.0, nullptr}));

TEST(Jet4Text, ReadsPlainCompressedAndMixedText) {
  // Plain text is read as two bytes per character, low byte first, as this six-byte case gives
  // three characters.
  EXPECT_EQ(Jet4TextToUtf8(std::string("A\0\xe4\0\xac\x20", 6)), "Aä€");
  // Compressed: one byte per character below 256, 0 switches to two bytes.
  EXPECT_EQ(Jet4TextToUtf8(std::string("\xff\xfeJ\xf6rg", 6)), "Jörg");
  // After the 0 switch byte, "\xac\x20" is read as one two-byte character, and the next 0 switches
  // back to one byte for "c".
  EXPECT_EQ(Jet4TextToUtf8(std::string("\xff\xfe" "ab\0\xac\x20\0c", 9)), "ab€c");
  // A surrogate pair is one character.
  EXPECT_EQ(Jet4TextToUtf8(std::string("\x3d\xd8\x00\xde", 4)), "\xf0\x9f\x98\x80");
  // Empty input, with no compression marker, gives empty output.
  EXPECT_EQ(Jet4TextToUtf8(""), "");
}

// Numeric builds 17 bytes: a sign byte (0x80 for negative), then the four 32-bit words w0 to w3,
// each low byte first.
std::string Numeric(bool negative, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
  std::string b(1, negative ? '\x80' : '\0');
  for (uint32_t w : {w0, w1, w2, w3}) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((w >> (8 * i)) & 0xff));
  }
  return b;
}

// By these cases, the value is w2 shifted up 32 bits plus w3: w2=1 with w3=5 gives 2^32+5,
// negated. A nonzero w1 fails, and 2^63 fails when positive but gives INT64_MIN when negative.
// Input cut to 16 bytes fails.
TEST(JetNumeric, ReadsTheWordsMostSignificantFirst) {
  int64_t v = 0;
  ASSERT_TRUE(DecodeJetNumeric(Numeric(false, 0, 0, 0, 300), v));
  EXPECT_EQ(v, 300);
  ASSERT_TRUE(DecodeJetNumeric(Numeric(true, 0, 0, 1, 5), v));
  EXPECT_EQ(v, -((int64_t{1} << 32) + 5));
  ASSERT_TRUE(DecodeJetNumeric(Numeric(true, 0, 0, 0x80000000u, 0), v));
  EXPECT_EQ(v, INT64_MIN);
  EXPECT_FALSE(DecodeJetNumeric(Numeric(false, 0, 0, 0x80000000u, 0), v));
  EXPECT_FALSE(DecodeJetNumeric(Numeric(false, 0, 1, 0, 0), v));
  EXPECT_FALSE(DecodeJetNumeric(Numeric(false, 0, 0, 0, 1).substr(0, 16), v));
}

// Each helper sets null to false because a default Cell is null, as Cell{} converting to Null
// below shows.
Cell Number(int64_t v) {
  Cell c;
  c.null = false;
  c.integer = v;
  return c;
}
Cell Real(double v) {
  Cell c;
  c.null = false;
  c.real = v;
  return c;
}
Cell Bytes(std::string v) {
  Cell c;
  c.null = false;
  c.bytes = std::move(v);
  return c;
}
// Only the type and the scale vary across these tests; the other ColumnInfo fields are fixed.
ColumnInfo Of(FieldType type, int scale = 0) { return {"C", type, 0, 28, scale}; }

// Ident and Int columns take the plain integer: Numeric with scale 2 holding 700 is 7.00, so 7,
// and Money counts 10^-4 units, so 120000 is 12. Counter columns take the value times 10^4: Int32
// 4 gives 40000, and Numeric with scale 1 holding 85 is 8.5, giving 85000. Money is already at
// that scale, so 75000 is kept.
TEST(ConvertCell, NumbersBecomeIntegersAndCountersAreScaled) {
  const ColumnDef ident{"ID", Kind::Ident}, counter{"ID", Kind::Counter}, integer{"I", Kind::Int};
  EXPECT_EQ(ConvertCell(ident, Of(FieldType::Numeric), Number(42)).integer, 42);
  // Decimal(18,2) holding 7.00 is 7; Currency 12 is 120000 x 10^-4.
  EXPECT_EQ(ConvertCell(ident, Of(FieldType::Numeric, 2), Number(700)).integer, 7);
  EXPECT_EQ(ConvertCell(ident, Of(FieldType::Money), Number(120000)).integer, 12);
  EXPECT_EQ(ConvertCell(ident, Of(FieldType::Double), Real(5.0)).integer, 5);
  const Converted c = ConvertCell(counter, Of(FieldType::Money), Number(75000));
  EXPECT_EQ(c.what, Converted::What::Scaled);
  EXPECT_EQ(c.integer, 75000);  // 7.5, kept as the file has it
  EXPECT_EQ(ConvertCell(counter, Of(FieldType::Int32), Number(4)).integer, 40000);
  EXPECT_EQ(ConvertCell(counter, Of(FieldType::Numeric, 1), Number(85)).integer, 85000);
  EXPECT_EQ(ConvertCell(integer, Of(FieldType::Int32), Number(-1)).integer, -1);
}

// Each refusal throws Error, and the message must contain says; reaching ADD_FAILURE means nothing
// was thrown.
TEST(ConvertCell, RefusesWhatTheColumnCannotHold) {
  const ColumnDef ident{"ID", Kind::Ident}, integer{"I", Kind::Int};
  const struct {
    ColumnDef ours;
    ColumnInfo theirs;
    Cell cell;
    const char* says;
  } cases[] = {
      {ident, Of(FieldType::Numeric, 2), Number(750), "has a fraction"},
      {ident, Of(FieldType::Money), Number(75000), "has a fraction"},
      {ident, Of(FieldType::Double), Real(2.5), "has a fraction"},
      {ident, Of(FieldType::Double), Real(1e300), "is too large"},
      {integer, Of(FieldType::Numeric), Number(int64_t{1} << 40), "does not fit a 32-bit"},
      {ident, Of(FieldType::Text), Bytes("7"), "a Text column cannot hold an identifier"},
      {ColumnDef{"D", Kind::DateTime}, Of(FieldType::DateTime), Real(9e6), "no date"},
  };
  for (const auto& c : cases) {
    try {
      ConvertCell(c.ours, c.theirs, c.cell);
      ADD_FAILURE() << c.says;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
  // Even with integer 0, a cell marked numericFits=false is refused.
  Cell tooLarge = Number(0);
  tooLarge.numericFits = false;
  EXPECT_THROW(ConvertCell(ident, Of(FieldType::Numeric), tooLarge), Error);
}

// Memo bytes are kept as they are, while OleObject bytes are read as Windows-1252, so both rows
// give the same UTF-8 text.
TEST(ConvertCell, LongTextFromMemoIsTextAndFromOleIsWindows1252) {
  const ColumnDef notes{"NOTES", Kind::LongText};
  EXPECT_EQ(ConvertCell(notes, Of(FieldType::Memo), Bytes("Ärzte €")).text, "Ärzte €");
  EXPECT_EQ(ConvertCell(notes, Of(FieldType::OleObject), Bytes("\xc4rzte \x80")).text, "Ärzte €");
  // Empty stays empty, missing stays missing.
  const Converted empty = ConvertCell(notes, Of(FieldType::OleObject), Bytes(""));
  EXPECT_EQ(empty.what, Converted::What::Text);
  EXPECT_EQ(empty.text, "");
  EXPECT_EQ(ConvertCell(notes, Of(FieldType::Memo), Cell{}).what, Converted::What::Null);
}

// TypeMismatch returns the message for a disallowed pairing and an empty string when the pairing
// is allowed, as Numeric into Count is.
TEST(TypeMismatch, NamesTheTypeAndTheKind) {
  EXPECT_EQ(TypeMismatch({"N", Kind::LongText}, Of(FieldType::Money)),
            "a Currency column cannot hold a long text");
  EXPECT_EQ(TypeMismatch({"N", Kind::DateTime}, Of(FieldType::Text)),
            "a Text column cannot hold a date and time");
  EXPECT_EQ(TypeMismatch({"N", Kind::Count}, Of(FieldType::Numeric)), "");
}

}  // namespace
}  // namespace ls::storage::access
