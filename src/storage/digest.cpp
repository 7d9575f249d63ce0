/*
 * Turns bytes into their MD5 digest as hex text, and a UTF-8 password into the digest of its
 * Windows-1252 bytes.
 */
#include "storage/digest.h"

#include "platform/platform.h"
#include "base/text.h"

namespace ls::storage {

std::string Md5Hex(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(32);
  for (unsigned char b : platform::Md5(bytes)) {
    // High nibble first, so byte 0x3A becomes "3a".
    hex += kHex[b >> 4];
    hex += kHex[b & 0x0F];
  }
  return hex;
}

std::string PasswordHashOf(std::string_view utf8Password) {
  return Md5Hex(Utf8ToCp1252(utf8Password));
}

}  // namespace ls::storage
