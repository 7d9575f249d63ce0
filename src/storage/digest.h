#pragma once
// The MD5 digest and the password digest stored in USERS.USER_PASSWORD.
#include <string>
#include <string_view>

namespace ls::storage {

// MD5 (RFC 1321) of the bytes as 32 lower-case hexadecimal digits.
std::string Md5Hex(std::string_view bytes);

// The digest of a password: MD5 of its Windows-1252 bytes (characters the
// code page lacks become '?'), as Md5Hex writes it.
std::string PasswordHashOf(std::string_view utf8Password);

}  // namespace ls::storage
