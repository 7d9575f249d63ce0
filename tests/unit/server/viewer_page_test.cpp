// A Viewer's page: the links and forms the route table refuses it are taken
// out or made read-only; everything else stays byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "server/viewer_page.h"

namespace ls::server {
namespace {

// Refused: the delete and user pages, any "id=-1" form, and every form but
// the search's.
bool Refused(std::string_view target, bool form) {
  // A form is refused unless its target contains "search". A link is refused when its target
  // contains "delete", "users.html" or "id=-1". All of these are plain case-sensitive substring
  // tests.
  if (form) return target.find("search") == std::string_view::npos;
  return target.find("delete") != std::string_view::npos ||
         target.find("users.html") != std::string_view::npos ||
         target.find("id=-1") != std::string_view::npos;
}

// in is the page handed to WithoutRefusedControls, and out is the exact expected result, compared
// byte for byte.
struct PageCase {
  const char* name;
  const char* in;
  const char* out;
};

class ViewerPageTest : public testing::TestWithParam<PageCase> {};

// WithoutRefusedControls takes the predicate as its only rule, so these expectations follow from
// Refused above.
TEST_P(ViewerPageTest, RefusedControlsGo) {
  EXPECT_EQ(WithoutRefusedControls(GetParam().in, Refused), GetParam().out);
}

// A refused link goes together with its text. An li or p whose only content is that link goes too,
// while the whitespace around it stays. A p that also holds text is kept. A refused form stays,
// but its contents are wrapped in a disabled fieldset and its submit controls are removed: type
// submit, and a button with no type. Type-button buttons and links stay. A quoted '>' inside an
// attribute does not end a tag, and an unclosed link loses only its opening tag.
INSTANTIATE_TEST_SUITE_P(
    Cases, ViewerPageTest,
    testing::Values(
        PageCase{"AllowedLinksStay", "<p>x <a href=\"licenses.html\">L</a> y</p>",
                 "<p>x <a href=\"licenses.html\">L</a> y</p>"},
        PageCase{"ARefusedLinkGoes", "<div>x <a class=\"b\" href=\"license_delete.html?id=3\">Del</a> y</div>",
                 "<div>x  y</div>"},
        PageCase{"AMenuItemGoesWithItsLi",
                 "<ul>\n  <li class=\"nav-item\"><a href=\"/licenses.html\">L</a></li>\n"
                 "  <li class=\"nav-item\"><a class=\"nav-link\" href=\"/users.html\">Users</a></li>\n</ul>",
                 "<ul>\n  <li class=\"nav-item\"><a href=\"/licenses.html\">L</a></li>\n  \n</ul>"},
        PageCase{"AParagraphOfOneButtonGoes",
                 "<main><p><a class=\"btn\" id=\"add\" href=\"license_edit.html?id=-1\"><span>+</span> Add</a></p>\n#t</main>",
                 "<main>\n#t</main>"},
        PageCase{"AParagraphWithMoreStays",
                 "<p>Set on <a href=\"users.html\">the list</a>.</p>", "<p>Set on .</p>"},
        PageCase{"LetterCaseAndQuotesOfTagsDoNotMatter",
                 "<A HREF='license_delete.html?id=1' title=\"a>b\">D</A>|<a href=users.html>U</a>|",
                 "||"},
        PageCase{"AdjacentRefusedLinks",
                 "<a href=\"license_delete.html\">1</a><a href=\"users.html\">2</a><a href=\"x.html\">3</a>",
                 "<a href=\"x.html\">3</a>"},
        PageCase{"ARefusedFormLosesItsSubmitButtonsAndItsFieldsAreDisabled",
                 "<form action=\"license_save.html\" method=\"POST\"><input name=\"A\" value=\"1\">"
                 "<button type=\"submit\" id=\"save\"><span>ok</span> Save</button>"
                 "<button type=\"button\" id=\"x\">Show</button><button>Implicit</button>"
                 "<input type=\"submit\" value=\"Go\"><a href=\"licenses.html\">Cancel</a></form>",
                 "<form action=\"license_save.html\" method=\"POST\"><fieldset disabled><input name=\"A\" value=\"1\">"
                 "<button type=\"button\" id=\"x\">Show</button>"
                 "<a href=\"licenses.html\">Cancel</a></fieldset></form>"},
        PageCase{"AnAllowedFormStays",
                 "<form action=\"search.html\"><button type=\"submit\">Find</button></form>",
                 "<form action=\"search.html\"><button type=\"submit\">Find</button></form>"},
        PageCase{"EveryFormOfAPageIsLookedAt",
                 "<td><form action=\"seat_release.html\"><input type=\"hidden\" name=\"id\" value=\"1\">"
                 "<button type=\"submit\">Release</button></form></td><td><form action=\"seat_release.html\">"
                 "<button type=\"submit\">Release</button></form></td>",
                 "<td><form action=\"seat_release.html\"><fieldset disabled><input type=\"hidden\" name=\"id\" value=\"1\">"
                 "</fieldset></form></td><td><form action=\"seat_release.html\"><fieldset disabled></fieldset></form></td>"},
        PageCase{"NoLinkNoChange", "<abbr>a</abbr><address>x</address><a name=\"top\">t</a>",
                 "<abbr>a</abbr><address>x</address><a name=\"top\">t</a>"},
        PageCase{"AnUnclosedLinkGoesToTheEndOfItsTag", "a<a href=\"users.html\">b", "ab"}),
    [](const testing::TestParamInfo<PageCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ls::server
