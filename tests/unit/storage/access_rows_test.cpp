// Rows of an Access file split into their columns, in the Jet 4 and the
// Jet 3 layout: rows written before columns were added, long Jet 3 rows
// whose one-byte offsets pass 256, and rows whose own numbers do not fit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/access_file.h"

namespace ls::storage::access {
namespace {

// The table of these tests: a Long Integer (fixed, 4 bytes), a Yes/No, then
// two texts (variable length), then a Long Integer added later.
RowLayout Table(bool jet3) {
  RowLayout l;
  l.jet3 = jet3;
  l.varColumns = 2;
  l.places = {{0, 0, 0, 4, true}, {1, 0, 0, 0, true}, {2, 0, 0, 0, false}, {3, 1, 0, 0, false},
              {4, 0, 4, 4, true}};
  l.types = {FieldType::Int32, FieldType::Boolean, FieldType::Text, FieldType::Text,
             FieldType::Int32};
  return l;
}

struct RowSpec {
  unsigned columns;                // the row's column count
  std::string fixed;               // the fixed-length part
  std::vector<std::string> texts;  // the variable-length values, in order
  unsigned presentBits;            // the null mask (bit set: a value)
};

void Put16(std::string& s, size_t value) {
  s += static_cast<char>(value & 0xff);
  s += static_cast<char>((value >> 8) & 0xff);
}

// The row as Jet writes it.
std::string Build(bool jet3, const RowSpec& r) {
  std::string row;
  if (jet3) row += static_cast<char>(r.columns);
  else Put16(row, r.columns);
  row += r.fixed;
  std::vector<size_t> offsets;
  for (const std::string& t : r.texts) {
    offsets.push_back(row.size());
    row += t;
  }
  offsets.push_back(row.size());  // where the last one ends
  const size_t mask = (r.columns + 7) / 8;
  if (!jet3) {
    for (size_t i = offsets.size(); i-- > 0;) Put16(row, offsets[i]);
    Put16(row, r.texts.size());
  } else {
    // The jump table: for each further 256 bytes of the row, the first
    // column whose offset passes it.
    // One jump per further 256 bytes of the whole row, the jumps included;
    // one that no offset passes holds a column number beyond the last.
    const size_t rest = offsets.size() + 1 + mask;
    size_t jumps = 0;
    while ((row.size() + rest + jumps - 1) / 256 > jumps) ++jumps;
    std::string jumpTable;
    for (size_t j = 1; j <= jumps; ++j) {
      size_t first = offsets.size();
      for (size_t i = 0; i < offsets.size(); ++i) {
        if (offsets[i] >= 256 * j) {
          first = i;
          break;
        }
      }
      jumpTable.insert(jumpTable.begin(), static_cast<char>(first));
    }
    for (size_t i = offsets.size(); i-- > 0;) row += static_cast<char>(offsets[i] & 0xff);
    row += jumpTable;
    row += static_cast<char>(r.texts.size());
  }
  for (size_t i = 0; i < mask; ++i) row += static_cast<char>((r.presentBits >> (8 * i)) & 0xff);
  return row;
}

struct SplitCase {
  const char* name;
  bool jet3;
  RowSpec row;
  // Per column: "" null, else the bytes; the Yes/No column "1" or "".
  std::vector<std::string> want;
};

std::string Int32(uint32_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}

class Split : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Split, GivesEachColumnItsBytes) {
  const SplitCase& c = GetParam();
  const std::string row = Build(c.jet3, c.row);
  RowSplit split;
  std::string why;
  ASSERT_TRUE(SplitRow(Table(c.jet3), row, split, why)) << why;
  ASSERT_EQ(split.present.size(), c.want.size());
  for (size_t i = 0; i < c.want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(split.present[i], !c.want[i].empty());
    if (i != 1 && !c.want[i].empty()) {
      EXPECT_EQ(std::string(split.values[i]), c.want[i]);
    }
  }
}

const std::string kLong(300, 'x'), kLonger(600, 'y');

INSTANTIATE_TEST_SUITE_P(
    Rows, Split,
    ::testing::Values(
        SplitCase{"jet4_whole", false, {5, Int32(7) + Int32(9), {"ab", "cde"}, 0x1f},
                  {Int32(7), "1", "ab", "cde", Int32(9)}},
        SplitCase{"jet4_nulls_and_no", false, {5, Int32(7) + Int32(0), {"", "q"}, 0x09},
                  {Int32(7), "", "", "q", ""}},
        // Written when the table had four columns: the fifth is null.
        SplitCase{"jet4_older_than_a_column", false, {4, Int32(7), {"ab", "cde"}, 0x0f},
                  {Int32(7), "1", "ab", "cde", ""}},
        // Written when it had three: one text, no second one.
        SplitCase{"jet4_older_than_two_columns", false, {3, Int32(7), {"ab"}, 0x07},
                  {Int32(7), "1", "ab", "", ""}},
        SplitCase{"jet3_short", true, {5, Int32(7) + Int32(9), {"ab", "cde"}, 0x1f},
                  {Int32(7), "1", "ab", "cde", Int32(9)}},
        // Offsets beyond 256 and 512 bytes, through the jump table.
        SplitCase{"jet3_long", true, {5, Int32(7) + Int32(9), {kLong, kLonger}, 0x1d},
                  {Int32(7), "", kLong, kLonger, Int32(9)}},
        SplitCase{"jet3_older_than_a_column", true, {4, Int32(7), {kLong, "z"}, 0x0f},
                  {Int32(7), "1", kLong, "z", ""}}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

TEST(SplitRow, RefusesRowsWhoseNumbersDoNotFit) {
  RowSplit split;
  std::string why;
  const RowLayout jet4 = Table(false);
  const std::string good = Build(false, {5, Int32(7) + Int32(9), {"ab", "cde"}, 0x1f});
  struct Bad {
    const char* name;
    std::string row;
  };
  std::string offsetPastEnd = good;
  offsetPastEnd[offsetPastEnd.size() - 1 - 2 - 2] = '\x7f';  // the first text's offset
  std::string tooManyTexts = good;
  tooManyTexts[tooManyTexts.size() - 1 - 2] = '\x40';  // 64 texts
  std::string fixedPastEnd = Build(false, {5, Int32(7), {}, 0x11});  // 8 fixed bytes wanted
  const Bad cases[] = {
      {"empty", ""},
      {"one byte", std::string(1, '\x05')},
      {"null mask larger than the row", std::string("\xff\x00\x01", 3)},
      {"offset beyond the row", offsetPastEnd},
      {"more texts than the row holds", tooManyTexts},
      {"fixed column beyond the row", fixedPastEnd},
  };
  for (const Bad& b : cases) {
    SCOPED_TRACE(b.name);
    why.clear();
    EXPECT_FALSE(SplitRow(jet4, b.row, split, why));
    EXPECT_FALSE(why.empty());
  }
  EXPECT_TRUE(SplitRow(jet4, good, split, why)) << why;
}

}  // namespace
}  // namespace ls::storage::access
