/*
 * Issues, lists, revokes and checks the read API's tokens in API_TOKENS, storing each token only
 * as its lowercase hexadecimal SHA-256 digest. CreateApiToken draws 32 secure random bytes,
 * encodes them after "lsk_", and inside one transaction refuses a name already held by an
 * unrevoked row before inserting the digest. FindApiToken digests the presented text the same way
 * and compares it with every unrevoked row. Creation and revocation share the kInUse query, so
 * both treat the same rows as holding a name.
 */
#include "storage/api_tokens.h"

#include <array>

#include "base/text.h"
#include "platform/platform.h"
#include "storage/records.h"

namespace ls::storage {
namespace {

// Shifts each byte into acc and emits one character per full 6 bits, with no '=' padding; only the
// low bits of acc are ever read, so its growth past 32 bits does no harm. For 32 bytes, 256 bits
// give 42 characters with 4 bits left over.
std::string Base64Url(const unsigned char* bytes, size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    acc = (acc << 8) | bytes[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 0x3F];
    }
  }
  // The leftover bits are padded with zeros on the right: 4 bits shifted left by 2 make the 43rd
  // character.
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3F];
  return out;
}

constexpr const char* kInUse = "select * from API_TOKENS where TOKEN_NAME=:name and REVOKED is null";

}  // namespace

// Writes each digest byte as two hex digits, high nibble first, so 0xA3 becomes "a3" and a 32-byte
// digest becomes 64 characters.
std::string ApiTokenDigest(std::string_view token) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto digest = platform::Sha256(token);
  std::string out;
  for (const unsigned char c : digest) {
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  }
  return out;
}

std::string CreateApiToken(Connection& connection, std::string_view name, std::string_view by) {
  if (name.empty()) throw Error("A token needs a name.");
  if (Utf8Length(name) > 100) throw Error("A token's name has at most 100 characters.");
  std::array<unsigned char, 32> random{};
  platform::SecureRandom(random.data(), random.size());
  const std::string token = "lsk_" + Base64Url(random.data(), random.size());
  // The in-use check and the insert run in the same transaction.
  Transaction tx(connection);
  Dataset ds(connection, ApiTokensTable(), kInUse);
  ds.BindText(1, name);
  ds.Open();
  if (!ds.IsEmpty())
    throw Error("A token named '" + std::string(name) + "' is in use; revoke it first.");
  ds.Insert();
  ds.SetText("TOKEN_NAME", name);
  ds.SetText("TOKEN_DIGEST", ApiTokenDigest(token));
  ds.SetDateTime(col::kCreated, DateTime::Now());
  ds.SetText(col::kCreatedBy, by);
  ds.Post();
  ds.Close();
  tx.Commit();
  return token;
}

std::vector<ApiToken> ListApiTokens(Connection& connection) {
  std::vector<ApiToken> out;
  Dataset ds(connection, ApiTokensTable(), "select * from API_TOKENS");
  ds.Open();
  // The IsEmpty test keeps First and Eof from being relied on when the query found no rows; the
  // same guard appears in FindApiToken.
  for (ds.First(); !ds.IsEmpty() && !ds.Eof(); ds.Next()) {
    out.push_back({ds.AsText("TOKEN_NAME"), ds.AsText(col::kCreated), ds.AsText(col::kCreatedBy),
                   ds.AsText("REVOKED"), ds.AsText("LAST_USED")});
  }
  return out;
}

bool RevokeApiToken(Connection& connection, std::string_view name) {
  Transaction tx(connection);
  Dataset ds(connection, ApiTokensTable(), kInUse);
  ds.BindText(1, name);
  ds.Open();
  // Returns without committing, so nothing changes for a name no unrevoked row holds.
  if (ds.IsEmpty()) return false;
  const auto now = DateTime::Now();
  // Every unrevoked row of the name is revoked, and all of them get the same timestamp.
  for (ds.First(); !ds.Eof(); ds.Next()) {
    ds.Edit();
    ds.SetDateTime("REVOKED", now);
    ds.Post();
  }
  ds.Close();
  tx.Commit();
  return true;
}

std::optional<std::string> FindApiToken(Connection& connection, std::string_view presented) {
  const std::string digest = ApiTokenDigest(presented);
  Dataset ds(connection, ApiTokensTable(), "select * from API_TOKENS where REVOKED is null");
  ds.Open();
  // Only the first matching row's name is kept; a later row with the same digest does not replace
  // it.
  std::optional<std::string> found;
  for (ds.First(); !ds.IsEmpty() && !ds.Eof(); ds.Next()) {
    // No early exit: the time taken does not tell which digest matched.
    if (SameSecret(ds.AsText("TOKEN_DIGEST"), digest) && !found) found = ds.AsText("TOKEN_NAME");
  }
  return found;
}

void NoteApiTokenUse(Connection& connection, std::string_view name) {
  // Touches only an unrevoked row of that name; for a revoked or unknown name no row is updated,
  // and this code raises nothing.
  connection.Execute("update API_TOKENS set LAST_USED=? where TOKEN_NAME=? and REVOKED is null",
                     {DateTime::Now().ToStorage(), std::string(name)});
}

}  // namespace ls::storage
