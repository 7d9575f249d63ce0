// The user name inside directory queries: a filter (RFC 4515) and a DN
// (RFC 4514). Each case is a name somebody could type on the sign-in page.
#include "base/ldap_escape.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace ls {
namespace {

using namespace std::string_literals;

struct EscapeCase {
  const char* name;
  std::string value;
  std::string filter;  // EscapeFilterValue
  std::string dn;      // EscapeDnValue
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class LdapEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(LdapEscape, FilterAndDn) {
  const auto& p = GetParam();
  EXPECT_EQ(EscapeFilterValue(p.value), p.filter);
  EXPECT_EQ(EscapeDnValue(p.value), p.dn);
}

INSTANTIATE_TEST_SUITE_P(
    Names, LdapEscape,
    ::testing::Values(
        EscapeCase{"plain", "alice", "alice", "alice"},
        EscapeCase{"empty", "", "", ""},
        EscapeCase{"star", "*", "\\2a", "*"},
        EscapeCase{"wildcard_inside", "a*b", "a\\2ab", "a*b"},
        EscapeCase{"filter_injection", "x)(uid=*", "x\\29\\28uid=\\2a", "x)(uid\\=*"},
        EscapeCase{"close_open", ")(", "\\29\\28", ")("},
        EscapeCase{"backslash", "a\\b", "a\\5cb", "a\\\\b"},
        // A NUL must not end the name early in a C library: escaped, the
        // name stays whole.
        EscapeCase{"nul", "alice\0x"s, "alice\\00x", "alice\\00x"},
        EscapeCase{"control", "a\tb\x7f", "a\\09b\\7f", "a\\09b\\7f"},
        EscapeCase{"non_ascii", "Jos\xc3\xa9", "Jos\\c3\\a9", "Jos\xc3\xa9"},
        EscapeCase{"four_byte_utf8", "\xf0\x9f\x94\x91", "\\f0\\9f\\94\\91", "\xf0\x9f\x94\x91"},
        EscapeCase{"invalid_utf8", "a\xc3(\xff", "a\\c3\\28\\ff", "a\\c3(\\ff"},
        EscapeCase{"overlong_utf8", "\xc0\xaf", "\\c0\\af", "\\c0\\af"},
        EscapeCase{"truncated_utf8", "ab\xe2\x82", "ab\\e2\\82", "ab\\e2\\82"},
        EscapeCase{"dn_injection", "bob,ou=admins", "bob,ou=admins", "bob\\,ou\\=admins"},
        EscapeCase{"dn_specials", "a\"+;<>b", "a\"+;<>b", "a\\\"\\+\\;\\<\\>b"},
        EscapeCase{"leading_hash", "#1", "#1", "\\#1"},
        EscapeCase{"hash_inside", "a#1", "a#1", "a#1"},
        EscapeCase{"spaces_at_ends", " a b ", " a b ", "\\ a b\\ "},
        EscapeCase{"single_space", " ", " ", "\\ "}));

TEST(UserTemplate, ReplacesEveryPlaceholder) {
  EXPECT_EQ(ExpandUserTemplate("uid={user},ou=people,dc=example", "bob"),
            "uid=bob,ou=people,dc=example");
  EXPECT_EQ(ExpandUserTemplate("(|(uid={user})(mail={user}))", "b"), "(|(uid=b)(mail=b))");
  EXPECT_EQ(ExpandUserTemplate("{user}@corp.example", ""), "@corp.example");
  EXPECT_EQ(ExpandUserTemplate("no placeholder", "x"), "no placeholder");
  // The value is put in once: a placeholder inside it is not expanded again.
  EXPECT_EQ(ExpandUserTemplate("{user}", "{user}"), "{user}");
}

TEST(InChainFilter, EscapesTheGroupDn) {
  EXPECT_EQ(InChainMemberOfFilter("CN=License Admins (EU),DC=corp"),
            "(memberOf:1.2.840.113556.1.4.1941:=CN=License Admins \\28EU\\29,DC=corp)");
}

}  // namespace
}  // namespace ls
