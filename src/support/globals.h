#pragma once
// Process-wide values formed once at start-up and only read afterwards.
#include <string>

namespace ls {

// The account the process runs under, at most 32 characters, else "Unknown".
const std::string& LocalUserName();

}  // namespace ls
