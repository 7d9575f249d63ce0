#pragma once
// Process-wide values formed once at start-up and only read afterwards.
#include <string>
#include <string_view>

namespace ls {

// The account the process runs under, at most 32 characters, else "Unknown".
const std::string& LocalUserName();

// The executable's file name with every ".exe" removed (any letter case)
// followed by "32": lsserver -> lsserver32, a.exe.exe -> a32. The service is
// registered, looked up and logged under its upper case.
const std::string& ServiceName();
// (base/text.h: ServiceNameFromFileName, the rule itself.)

}  // namespace ls
