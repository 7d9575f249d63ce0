#pragma once
// Passwords the tools generate or read.
#include <iosfwd>
#include <string>

namespace ls::tools {

// 20 characters from 62 letters and digits, about 119 bits from the OS's
// secure random source.
std::string GeneratePassword();

// The first line of in without its line break; throws ls::Error when it is
// empty or not UTF-8.
std::string ReadPasswordLine(std::istream& in);

}  // namespace ls::tools
