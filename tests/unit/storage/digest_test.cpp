// The MD5 digest and the password digest.
#include <gtest/gtest.h>

#include "storage/digest.h"

namespace ls::storage {
namespace {

// The third input is built with an explicit length of 2, so its leading NUL byte is hashed instead
// of ending the string.
TEST(Digest, Md5KnownVectors) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Md5Hex(std::string("\0\xff", 2)), "d07d34efac6328007ad67c7e0a985e00");
}

// PasswordHashOf converts UTF-8 text to single-byte Windows-1252 before hashing, and ASCII passes
// through unchanged. A character with no single-byte form becomes "?", so two different such
// characters give the same hash.
TEST(Digest, PasswordHashUsesWindows1252Bytes) {
  EXPECT_EQ(PasswordHashOf("secret"), Md5Hex("secret"));
  EXPECT_EQ(PasswordHashOf("caf\xC3\xA9"), Md5Hex("caf\xE9"));       // é
  EXPECT_EQ(PasswordHashOf("\xE2\x82\xAC"), Md5Hex("\x80"));         // €
  EXPECT_EQ(PasswordHashOf("\xE4\xB8\xAD"), PasswordHashOf("\xE6\x96\x87"));  // both "?"
  EXPECT_EQ(PasswordHashOf("\xE4\xB8\xAD"), Md5Hex("?"));
}

}  // namespace
}  // namespace ls::storage
