// Placeholder until this command lands.
#include <iostream>

#include "tools/commands.h"

namespace ls::tools {
int CmdRequest(const std::vector<std::string>&) {
  std::cerr << "lsctl: this command is not available yet\n";
  return 2;
}
}  // namespace ls::tools
