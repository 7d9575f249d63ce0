#pragma once
// A user name typed on the sign-in page, made safe for the two places a
// directory query puts it: a search filter and a distinguished name. Without
// this a name such as "*" or "x)(uid=*" would change what the query asks.
#include <string>
#include <string_view>

namespace ls {

// The value as an assertion value of an LDAP search filter (RFC 4515):
// '*', '(', ')', '\' and NUL become \2a \28 \29 \5c \00; so does every other
// byte outside printable ASCII, so that the filter stays ASCII whatever the
// bytes (slapd and Active Directory compare the decoded octets).
std::string EscapeFilterValue(std::string_view value);

// The value as an attribute value of a DN's RDN (RFC 4514): '"', '+', ',',
// ';', '<', '=', '>' and '\' get a backslash, as do '#' or a space first and a
// space last; NUL and other control bytes become \xx. Valid UTF-8 stays as
// it is (a DN is UTF-8); a byte that is not part of valid UTF-8 becomes \xx.
std::string EscapeDnValue(std::string_view value);

// The template with every "{user}" replaced by value as given (the caller
// escapes it for where the template puts it).
std::string ExpandUserTemplate(std::string_view pattern, std::string_view value);

// Active Directory's nested-membership test: true for an entry that is a
// member of group directly or through other groups (its matching rule
// LDAP_MATCHING_RULE_IN_CHAIN, 1.2.840.113556.1.4.1941).
std::string InChainMemberOfFilter(std::string_view groupDn);

}  // namespace ls
