#include "support/globals.h"

#include "platform/platform.h"
#include "support/text.h"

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

std::string ServiceNameFromFileName(std::string_view fileName) {
  // One pass from the left, like a replace-all: text a removal joins up is not
  // searched again ("a.e.exexe" keeps the ".exe" formed by the join).
  std::string out;
  const std::string upper = AsciiUpper(fileName);
  size_t i = 0;
  while (i < fileName.size()) {
    if (upper.compare(i, 4, ".EXE") == 0) {
      i += 4;
    } else {
      out += fileName[i++];
    }
  }
  return out + "32";
}

const std::string& ServiceName() {
  static const std::string name = ServiceNameFromFileName(platform::ExecutableFileName());
  return name;
}

}  // namespace ls
