#include "support/globals.h"

#include "platform/platform.h"
#include "base/text.h"

namespace ls {

const std::string& LocalUserName() {
  // Formed on first use; the name a buffer of 33 bytes could hold, else "Unknown".
  static const std::string name = [] {
    std::string n = platform::ProcessUserName();
    if (n.empty() || n.size() > 32) return std::string("Unknown");
    return n;
  }();
  return name;
}

const std::string& ServiceName() {
  static const std::string name = ServiceNameFromFileName(platform::ExecutableFileName());
  return name;
}

}  // namespace ls
