// The [ldap] settings a directory sign-in accepts, and what is refused
// before any server is asked: an empty password (an unauthenticated bind to
// the server), a principal name that would need escaping.
#include "admin/directory.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>

#include "base/error.h"
#include "support/settings.h"

namespace ls::admin {
namespace {

// The [ldap] section of a case, keys as in the settings file (upper case).
settings::Ldap LdapOf(const std::map<std::string, std::string>& values) {
  // Maps each text key to the Ldap member it fills, so a case lists only the keys it sets; RECHECK
  // is the one numeric key, read with stoll. A key missing from this map makes texts.at throw
  // std::out_of_range and fail the test.
  settings::Ldap ldap;
  const std::map<std::string, std::string settings::Ldap::*> texts = {
      {"URL", &settings::Ldap::url},
      {"CA_FILE", &settings::Ldap::caFile},
      {"USER_DN", &settings::Ldap::userDn},
      {"BIND_DN", &settings::Ldap::bindDn},
      {"BIND_PASSWORD_FILE", &settings::Ldap::bindPasswordFile},
      {"BASE", &settings::Ldap::base},
      {"FILTER", &settings::Ldap::filter},
      {"ADMIN_GROUP", &settings::Ldap::adminGroup},
      {"VIEWER_GROUP", &settings::Ldap::viewerGroup},
      {"MEMBERSHIP", &settings::Ldap::membership},
      {"GROUP_BASE", &settings::Ldap::groupBase}};
  for (const auto& [key, value] : values) {
    if (key == "RECHECK")
      ldap.recheckSeconds = std::stoll(value);
    else
      ldap.*texts.at(key) = value;
  }
  return ldap;
}

// The smallest section that is accepted: two server URLs separated by a blank, a user DN template
// with the {user} placeholder and an admin group. Most cases below start from it and change one
// key.
const std::map<std::string, std::string> kTemplate = {
    {"URL", "ldap://a.example ldaps://b.example:636"},
    {"USER_DN", "uid={user},ou=people,dc=example"},
    {"ADMIN_GROUP", "cn=admins,dc=example"}};

// base is taken by value, so changes land on a copy and kTemplate stays as it is; a key in changes
// replaces or adds.
std::map<std::string, std::string> With(std::map<std::string, std::string> base,
                                        const std::map<std::string, std::string>& changes) {
  for (const auto& [key, value] : changes) base[key] = value;
  return base;
}

struct SettingsCase {
  const char* name;
  std::map<std::string, std::string> values;
  const char* error;  // a part of the message; nullptr: accepted
};

// Lets gtest print a case by its name instead of dumping the whole map.
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class DirectorySettingsTest : public testing::TestWithParam<SettingsCase> {};

TEST_P(DirectorySettingsTest, AcceptsOrNamesTheProblem) {
  const settings::Ldap ldap = LdapOf(GetParam().values);
  // A null error means From must accept the settings; otherwise it must throw an Error whose
  // message contains the given fragment.
  if (!GetParam().error) {
    EXPECT_NO_THROW(DirectorySettings::From(ldap, "/opt/ls"));
    return;
  }
  try {
    DirectorySettings::From(ldap, "/opt/ls");
    // Reached only when From did not throw.
    ADD_FAILURE() << "accepted";
  } catch (const Error& e) {
    EXPECT_NE(e.Message().find(GetParam().error), std::string::npos) << e.Message();
  }
}

// Each refusal case breaks a single rule against the template, so its fragment names that rule: an
// unencrypted URL, a URL without a scheme, an empty user_dn, a user_dn without {user}, a
// principal-name user_dn without a search base, a bind_dn without bind_password_file, no
// admin_group, an unknown membership, and RECHECK 0 without a service account.
INSTANTIATE_TEST_SUITE_P(
    Cases, DirectorySettingsTest,
    testing::Values(
        SettingsCase{"Template", kTemplate, nullptr},
        SettingsCase{"Search",
                     {{"URL", "ldaps://dc1.corp.example"},
                      {"BIND_DN", "cn=svc,dc=corp"},
                      {"BIND_PASSWORD_FILE", "Settings/ldap.password"},
                      {"BASE", "dc=corp"},
                      {"FILTER", "(sAMAccountName={user})"},
                      {"VIEWER_GROUP", "cn=v,dc=corp"},
                      {"MEMBERSHIP", "ad"}},
                     nullptr},
        SettingsCase{"PrincipalName",
                     With(kTemplate, {{"USER_DN", "{user}@corp.example"},
                                      {"BASE", "dc=corp"},
                                      {"FILTER", "(userPrincipalName={user}@corp.example)"}}),
                     nullptr},
        SettingsCase{"PlainHttp", With(kTemplate, {{"URL", "ldap://a http://b"}}),
                     "never goes over an unencrypted"},
        SettingsCase{"NoScheme", With(kTemplate, {{"URL", "dc1.corp.example"}}), "neither"},
        SettingsCase{"NoWayToTheEntry", With(kTemplate, {{"USER_DN", ""}}), "user_dn"},
        SettingsCase{"TemplateWithoutPlaceholder",
                     With(kTemplate, {{"USER_DN", "uid=admin,dc=example"}}), "{user}"},
        SettingsCase{"PrincipalNameWithoutSearch",
                     With(kTemplate, {{"USER_DN", "{user}@corp.example"}}), "base"},
        SettingsCase{"BindDnWithoutPassword",
                     With(kTemplate, {{"BIND_DN", "cn=svc,dc=example"}}), "bind_password_file"},
        SettingsCase{"NoGroup", With(kTemplate, {{"ADMIN_GROUP", ""}}), "admin_group"},
        SettingsCase{"UnknownMembership", With(kTemplate, {{"MEMBERSHIP", "nested"}}),
                     "memberof, ad or search"},
        SettingsCase{"RecheckAtEveryRequestWithoutServiceAccount",
                     With(kTemplate, {{"RECHECK", "0"}}), "needs bind_dn"}));

TEST(DirectorySettingsFrom, NoUrlMeansNoDirectory) {
  // A default Ldap has no URL, so From returns settings that report not configured instead of
  // throwing.
  EXPECT_FALSE(DirectorySettings::From(settings::Ldap{}, "/opt/ls").Configured());
}

// A value the settings could not read turns the directory off with its
// message, instead of a directory with that key's default.
TEST(DirectorySettingsFrom, ASectionThatCouldNotBeReadIsRefusedWithItsMessage) {
  settings::Ldap ldap = LdapOf(kTemplate);
  // invalid holds the message from reading the file; From must throw exactly that text even though
  // every other key is usable.
  ldap.invalid = "lsserver.ini [ldap] timeout: expected a whole number from 1 to 120, got \"0\"";
  try {
    DirectorySettings::From(ldap, "/opt/ls");
    ADD_FAILURE() << "accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.Message(), ldap.invalid);
  }
}

TEST(DirectorySettingsFrom, RelativeFilesStartAtTheExecutablesFolder) {
  // The relative CA_FILE gets the given folder in front, the absolute password file stays as
  // given, and URL splits on the blank into two entries.
  const auto s = DirectorySettings::From(
      LdapOf(With(kTemplate, {{"CA_FILE", "Settings/ca.pem"},
                              {"BIND_DN", "cn=svc,dc=example"},
                              {"BIND_PASSWORD_FILE", "/etc/ls/ldap.password"}})),
      "/opt/ls");
  EXPECT_EQ(s.caFile, "/opt/ls/Settings/ca.pem");
  EXPECT_EQ(s.bindPasswordFile, "/etc/ls/ldap.password");
  EXPECT_EQ(s.urls, (std::vector<std::string>{"ldap://a.example", "ldaps://b.example:636"}));
}

// Port 1 of the loopback refuses connections: whatever reaches the network
// comes back Unavailable, and only that.
DirectorySettings Unreachable(std::string userDn) {
  // The one-second timeout bounds each connection attempt, so cases that do reach the network end
  // quickly.
  DirectorySettings s;
  s.urls = {"ldap://127.0.0.1:1"};
  s.userDn = std::move(userDn);
  s.base = "dc=corp";
  s.filter = "(sAMAccountName={user})";
  s.adminGroup = "cn=admins,dc=corp";
  s.timeout = std::chrono::seconds(1);
  return s;
}

TEST(DirectoryAccountsTest, EmptyPasswordIsRefusedWithoutAskingTheServer) {
  const DirectoryAccounts accounts(Unreachable("uid={user},dc=corp"));
  // The empty password is refused before any connection; the same name with a password reaches the
  // network and comes back Unavailable, which shows the first refusal was made locally.
  EXPECT_EQ(accounts.SignIn("alice", "").outcome, DirectoryVerdict::Outcome::Refused);
  EXPECT_EQ(accounts.SignIn("alice", "pw").outcome, DirectoryVerdict::Outcome::Unavailable);
}

TEST(DirectoryAccountsTest, PrincipalNameThatNeedsEscapingIsNoAccount) {
  const DirectoryAccounts accounts(Unreachable("{user}@corp.example"));
  // Each name holds a character with a meaning in a DN, a search filter or the principal name; all
  // are refused locally, while a plain name gets as far as the network.
  for (const char* name : {"a,b", "x@evil.example", "corp\\alice", "*", "a)(b", "#1"})
    EXPECT_EQ(accounts.SignIn(name, "pw").outcome, DirectoryVerdict::Outcome::Refused) << name;
  EXPECT_EQ(accounts.SignIn("alice", "pw").outcome, DirectoryVerdict::Outcome::Unavailable);
}

TEST(DirectoryAccountsTest, SettingsThatCannotBeUsedMakeEverySignInUnavailable) {
  // Built from empty settings plus a message: it still counts as configured, yet a sign-in comes
  // back Unavailable with that message as its reason.
  const DirectoryAccounts accounts(DirectorySettings{}, "[ldap] url: bad");
  EXPECT_TRUE(accounts.Configured());
  const auto verdict = accounts.SignIn("alice", "pw");
  EXPECT_EQ(verdict.outcome, DirectoryVerdict::Outcome::Unavailable);
  EXPECT_EQ(verdict.reason, "[ldap] url: bad");
}

}  // namespace
}  // namespace ls::admin
