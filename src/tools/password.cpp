/*
 * Produces random passwords from the platform's secure random source, and reads a password from
 * the first line of a stream, refusing an empty or non-UTF-8 one.
 */
#include "tools/password.h"

#include <istream>

#include "platform/platform.h"
#include "base/error.h"
#include "base/text.h"

namespace ls::tools {

std::string GeneratePassword() {
  constexpr size_t kLength = 20;
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // sizeof counts the terminating null, so kSize is 62.
  constexpr unsigned kSize = sizeof kAlphabet - 1;
  std::string password;
  while (password.size() < kLength) {
    unsigned char bytes[32];
    platform::SecureRandom(bytes, sizeof bytes);
    for (unsigned char b : bytes) {
      // Rejection sampling keeps every character equally likely.
      if (b >= 256 / kSize * kSize) continue;
      password += kAlphabet[b % kSize];
      if (password.size() == kLength) break;
    }
  }
  return password;
}

std::string ReadPasswordLine(std::istream& in) {
  std::string line;
  std::getline(in, line);
  // getline stops at '\n' and leaves the '\r' of a CRLF ending, which is dropped here.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // Nobody can sign in with an empty password.
  if (line.empty()) throw Error("no password on standard input (the first line is empty)");
  if (!IsValidUtf8(line)) throw Error("the password is not valid UTF-8");
  return line;
}

}  // namespace ls::tools
