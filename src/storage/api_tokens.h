#pragma once
// The read API's tokens in API_TOKENS: made, listed, revoked, and checked.
// A token is shown once, when it is made; the table keeps its SHA-256
// digest only.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/database.h"

namespace ls::storage {

struct ApiToken {
  std::string name, created, createdBy, revoked, lastUsed;  // text forms
};

// Refuses a name that is empty, longer than 100 characters, or held by a
// token not revoked. Returns the new token (43 characters of base64url from
// 32 random bytes, after "lsk_"), which nothing keeps.
std::string CreateApiToken(Connection& connection, std::string_view name, std::string_view by);
std::vector<ApiToken> ListApiTokens(Connection& connection);
// False when no token of that name is in use.
bool RevokeApiToken(Connection& connection, std::string_view name);
// The name of the token in use whose digest is the presented token's, or
// nullopt. Every stored digest is compared in constant time, whichever
// matches.
std::optional<std::string> FindApiToken(Connection& connection, std::string_view presented);
// Notes when a token was last used (LAST_USED); a failure is the caller's.
void NoteApiTokenUse(Connection& connection, std::string_view name);
// The hexadecimal SHA-256 digest the table keeps of a token.
std::string ApiTokenDigest(std::string_view token);

}  // namespace ls::storage
