// Placeholder until the service host lands: only -RUN is understood.
#include <iostream>
#include <string>

#include "service/entry_point.h"
#include "support/text.h"

namespace ls::service {
int EntryPoint(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.size() > 1 && (a[0] == '-' || a[0] == '/') && AsciiIEquals(a.substr(1), "RUN"))
      return RunForeground();
  }
  std::cerr << "lsserver: only -RUN is available yet\n";
  return 0;
}
}  // namespace ls::service
