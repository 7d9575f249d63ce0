// One field of the lists' CSV export: quoted when it must be, and a text a
// spreadsheet would take for a formula kept as text.
#include <gtest/gtest.h>

#include "admin/list_data.h"

namespace ls::admin {
namespace {

struct Field {
  const char* value;
  bool text;
  const char* csv;
};

class CsvFieldTest : public ::testing::TestWithParam<Field> {};

TEST_P(CsvFieldTest, WritesTheField) {
  std::string out;
  AppendCsvField(out, GetParam().value, GetParam().text);
  EXPECT_EQ(out, GetParam().csv);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CsvFieldTest,
    ::testing::Values(Field{"", true, ""}, Field{"PC-1", true, "PC-1"},
                      Field{"a,b", true, "\"a,b\""}, Field{"say \"hi\"", true, "\"say \"\"hi\"\"\""},
                      Field{"two\r\nlines", true, "\"two\r\nlines\""},
                      Field{"=HYPERLINK(\"x\")", true, "\"'=HYPERLINK(\"\"x\"\")\""},
                      Field{"+1", true, "\"'+1\""}, Field{"@SUM(A1)", true, "\"'@SUM(A1)\""},
                      Field{"-5", true, "\"'-5\""},
                      // Numbers and dates are no formulas: "-5" of a number column stays.
                      Field{"-5", false, "-5"}, Field{"2026-01-02 03:04:05", false, "2026-01-02 03:04:05"},
                      Field{"Z\xc3\xbcrich", true, "Z\xc3\xbcrich"}));

}  // namespace
}  // namespace ls::admin
