// Marker replacement, escaping, the finishing step and the table pattern.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "server/http_types.h"
#include "server/render.h"
#include "server/tlsdm.h"

namespace ls::server {
namespace {

// One ReplaceAll case; name becomes the test's suffix through the lambda below, so it must be
// unique and made only of letters, digits and underscores.
struct ReplaceCase {
  const char* name;
  std::string text, marker, value, expected;
};

class ReplaceAllTest : public testing::TestWithParam<ReplaceCase> {};

// The cases show that the search resumes after each inserted value, so a value holding the marker
// is not expanded again and "#a##a#" yields two replacements, not overlapping ones.
TEST_P(ReplaceAllTest, ReplacesLeftToRight) {
  const auto& c = GetParam();
  EXPECT_EQ(ReplaceAll(c.text, c.marker, c.value), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplaceAllTest,
    testing::Values(
        ReplaceCase{"Absent", "<p>no marker</p>", "#USERNAME#", "x", "<p>no marker</p>"},
        ReplaceCase{"ThreeTimes", "#USERNAME#,#USERNAME#,#USERNAME#", "#USERNAME#", "ann",
                    "ann,ann,ann"},
        ReplaceCase{"LowerCaseNotReplaced", "#username# #USERNAME#", "#USERNAME#", "ann",
                    "#username# ann"},
        ReplaceCase{"ValueHoldingMarkerIsNotSearchedAgain", "a#USERNAME#b", "#USERNAME#",
                    "#USERNAME##USERNAME#", "a#USERNAME##USERNAME#b"},
        ReplaceCase{"ValueCompletingAMarker", "#USER#NAME#", "#USER#", "#USERNAME", "#USERNAMENAME#"},
        ReplaceCase{"Adjacent", "#a##a#", "#a#", "1", "11"},
        ReplaceCase{"EmptyValue", "x#table#y", "#table#", "", "xy"},
        ReplaceCase{"EmptyMarkerChangesNothing", "abc", "", "z", "abc"}),
    [](const auto& info) { return std::string(info.param.name); });

struct EscapeCase {
  std::string in, out;
};

class HtmlEscapeTest : public testing::TestWithParam<EscapeCase> {};

// Only &, <, > and the double quote become references; the apostrophe and multibyte UTF-8 pass
// byte for byte, and an existing reference is escaped again ("&amp;" becomes "&amp;amp;"), so text
// must be escaped exactly once.
TEST_P(HtmlEscapeTest, WritesTheFourCharactersAsReferences) {
  EXPECT_EQ(HtmlEscape(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HtmlEscapeTest,
    testing::Values(EscapeCase{"", ""}, EscapeCase{"plain text", "plain text"},
                    EscapeCase{"<script>alert(\"x\")</script>",
                               "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;"},
                    EscapeCase{"a&amp;b", "a&amp;amp;b"},
                    EscapeCase{"it's", "it's"},  // the apostrophe stays
                    EscapeCase{"\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC"}));

// Members are built in declaration order, so module, request and response exist before ctx is made
// from them; moving ctx above them would hand it unbuilt objects.
class PageTest : public testing::Test {
 protected:
  TLSDM module{TLSDM::Offline{}, "/nonexistent"};
  HttpRequest request;
  HttpResponse response;
  RequestContext ctx{module.Services(), request, response};
};

// The user name is escaped before it fills #USERNAME#, and the name's own marker is not searched
// again; the lower-case marker stays, and FinishPage sets the body and type but never the status
// or charset.
TEST_F(PageTest, FinishPageFillsTheEscapedUserNameAndSetsTheBody) {
  ctx.UserName = "<b>#USERNAME#</b>";
  ctx.PageText = "<p>#USERNAME#</p><p>#USERNAME#</p><p>#username#</p>";
  response.status = 302;
  FinishPage(ctx);
  EXPECT_EQ(response.contentType, "text/html");
  EXPECT_TRUE(response.charset.empty());
  EXPECT_TRUE(response.hasContent);
  EXPECT_EQ(response.status, 302);  // left alone
  EXPECT_EQ(response.contentText,
            "<p>&lt;b&gt;#USERNAME#&lt;/b&gt;</p><p>&lt;b&gt;#USERNAME#&lt;/b&gt;</p><p>#username#</p>");
}

// ReplacePlaceholder edits ctx.PageText in place.
TEST_F(PageTest, ReplacePlaceholderWorksOnPageText) {
  ctx.PageText = "<div>#table#</div>";
  ReplacePlaceholder("#table#", "<table></table>", ctx);
  EXPECT_EQ(ctx.PageText, "<div><table></table></div>");
}

// Markers filled one after another, as the handlers fill them, then the
// finishing step: only the template's own text is ever searched.
struct FillCase {
  const char* name;
  std::string page;
  std::vector<std::pair<std::string, std::string>> markers;
  std::string userName, expected;
  // On failure gtest prints just the case name instead of the whole struct.
  friend void PrintTo(const FillCase& c, std::ostream* out) { *out << c.name; }
};

class FillTest : public PageTest, public testing::WithParamInterface<FillCase> {};

// The markers are applied in list order and FinishPage runs last, so a value's text is never
// searched by a later marker or by the user name step. For example, "#A#" filled with "x#B#y"
// keeps its "#B#" while the template's own "#B#" becomes "b"; and "#A#ERNAME#" filled with "#US"
// forms "#USERNAME#", which stays.
TEST_P(FillTest, TextAValueBringsInIsNeverSearched) {
  const auto& c = GetParam();
  ctx.PageText = c.page;
  ctx.UserName = c.userName;
  for (const auto& [marker, value] : c.markers) ReplacePlaceholder(marker, value, ctx);
  FinishPage(ctx);
  EXPECT_EQ(response.contentText, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FillTest,
    testing::Values(
        FillCase{"AbsentMarkerChangesNothing", "<p>#A#</p>", {{"#B#", "b"}}, "u", "<p>#A#</p>"},
        FillCase{"EveryOccurrence", "#A#,#A#,#A#", {{"#A#", "a"}}, "u", "a,a,a"},
        FillCase{"LetterCaseCounts", "#a# #A#", {{"#A#", "x"}}, "u", "#a# x"},
        FillCase{"AdjacentOccurrences", "#A##A#", {{"#A#", "1"}}, "u", "11"},
        FillCase{"LaterMarkerInAnEarlierValue", "<i>#A#</i><b>#B#</b>",
                 {{"#A#", "x#B#y"}, {"#B#", "b"}}, "u", "<i>x#B#y</i><b>b</b>"},
        FillCase{"UserNameAndZoneInAValue", "#NAME#|#USERNAME#",
                 {{"#NAME#", "#USERNAME#x#TABLE# P#TIME_ZONE#"}}, "admin",
                 "#USERNAME#x#TABLE# P#TIME_ZONE#|admin"},
        FillCase{"TableHoldingMarkers", "#table##LICENSE_STATUS#",
                 {{"#table#", "<td>#LICENSE_STATUS#</td>"}, {"#LICENSE_STATUS#", "{}"}}, "u",
                 "<td>#LICENSE_STATUS#</td>{}"},
        FillCase{"UserNameHoldingItsMarker", "#USERNAME#", {}, "#USERNAME##TIME_ZONE#",
                 "#USERNAME##TIME_ZONE#"},
        FillCase{"MarkerMadeOfValueAndTemplate", "#A#ERNAME#", {{"#A#", "#US"}}, "admin",
                 "#USERNAME#"},
        FillCase{"MarkerAcrossAnEmptyValue", "#USER#E#NAME#", {{"#E#", ""}}, "admin", "#USERNAME#"},
        FillCase{"SameMarkerAgain", "#A#", {{"#A#", "#A#"}, {"#A#", "2"}}, "u", "#A#"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PageTest, NewPageTextIsAllTemplateAgain) {
  ctx.PageText = "#A#";
  ReplacePlaceholder("#A#", "#B#", ctx);
  // Converting PageText to a plain string and assigning it back drops the record of which text
  // came from values, so the "#B#" put in by the first call counts as template text and is
  // replaced.
  ctx.PageText = std::string(ctx.PageText);
  ReplacePlaceholder("#B#", "b", ctx);
  EXPECT_EQ(ctx.PageText, "b");
}

// A template of an older installation is in the Windows code page; one
// that is valid UTF-8 is taken as it is.
TEST_F(PageTest, LoadTemplateReadsTextThatIsNotUtf8AsWindows1252) {
  const auto dir = std::filesystem::path(testing::TempDir()) / "ls_render_test_templates";
  std::filesystem::create_directories(dir);
  // Each file's bytes and the text LoadTemplate should give: the first file is not valid UTF-8 and
  // is converted; valid UTF-8 and plain ASCII come back unchanged.
  const struct {
    const char* file;
    std::string bytes, text;
  } cases[] = {
      {"cp1252.html", "Caf\xE9 \x80 \x93q\x94 #USERNAME#", "Caf\xC3\xA9 \xE2\x82\xAC \xE2\x80\x9Cq\xE2\x80\x9D #USERNAME#"},
      {"utf8.html", "Caf\xC3\xA9 \xE2\x82\xAC", "Caf\xC3\xA9 \xE2\x82\xAC"},
      {"ascii.html", "<p>#table#</p>", "<p>#table#</p>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto path = (dir / c.file).string();
    // Binary mode writes the bytes unchanged; the temporary stream closes at the end of the
    // statement, so the file is complete before LoadTemplate opens it.
    std::ofstream(path, std::ios::binary) << c.bytes;
    ctx.FilePath = path;
    LoadTemplate(ctx);
    EXPECT_EQ(ctx.PageText, c.text);
  }
  // EXPECT failures do not return early, so the folder is removed even when a case fails.
  std::filesystem::remove_all(dir);
}

TEST_F(PageTest, LoadTemplateOfAMissingFileRaisesCannotOpen) {
  ctx.FilePath = "/nonexistent/HTML/licenses.html";
  try {
    LoadTemplate(ctx);
    // Reached only if LoadTemplate did not throw.
    FAIL() << "no failure";
  } catch (const std::exception& e) {
    // rfind from position 0 checks that the message starts with the quoted path and a period; any
    // text after it is free.
    EXPECT_EQ(std::string(e.what()).rfind("Cannot open file \"/nonexistent/HTML/licenses.html\". ", 0), 0u)
        << e.what();
  }
}

TEST(TableTest, TableStartIsTheThreeTextsExactly) {
  const std::string expected =
      "<table data-cookie-id-table=\"IdTable\" id=\"table\" data-toogle=\"table\" "
      "data-filter-control=\"true\" data-show-search-clear-button=\"true\" data-sortable=\"true\" "
      "data-remember-order=\"true\" data-pagination=\"true\" data-search=\"true\" "
      "data-show-columns=\"true\" data-show-fullscreen=\"true\" data-show-print11=\"true\" "
      "data-show-jump-to=\"true\" data-show-export=\"true\" "
      "data-export-types=\"['xlsx','pdf','csv','txt']\" data-reorderable-columns=\"true\" "
      "data-show-pagination-switch=\"true\" bootstrap-table-sticky-header=\"true\" "
      "data-resizable=\"true\" data-show-toggle=\"true\" data-thead-classes=\"thead-light\" "
      "class=\"table table-striped table-bordered table-sm\"><thead><tr>";
  EXPECT_EQ(BuildTableStart(), expected);
  TLSDM module{TLSDM::Offline{}, "/nonexistent"};
  // A module built offline holds the same table start in FTableStart as BuildTableStart returns.
  EXPECT_EQ(module.FTableStart, expected);
}

TEST(TableTest, CellsAndRowMenu) {
  // The first argument fills data-field and the second is the header text.
  EXPECT_EQ(HeaderCell("LICENSE_ID", "ID"),
            "<th data-field=\"LICENSE_ID\" data-sortable=\"true\" data-filter-control=\"select\" >ID</th>");
  // DataCell escapes its text as HtmlEscape does; an empty text still gives an empty cell.
  EXPECT_EQ(DataCell("<i>x</i> & \"y\""), "<td>&lt;i&gt;x&lt;/i&gt; &amp; &quot;y&quot;</td>");
  EXPECT_EQ(DataCell(""), "<td></td>");
  EXPECT_EQ(kToolbarHeaderCell, "<th data-field=\"toolbar\"></th>");
  EXPECT_EQ(RowMenuOpen(),
            "<div class=\"dropdown\" align=\"center\">"
            "<button type=\"button\" class=\"btn btn-default dropdown-toggle\" data-toggle=\"dropdown\">"
            "<span class=\"fa fa-cog\"></span></button><div class=\"dropdown-menu\">");
  EXPECT_EQ(kRowMenuClose, "</div></div>");
}

}  // namespace
}  // namespace ls::server
