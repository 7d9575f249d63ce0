// Placeholder until the server module lands.
#include <iostream>

#include "service/entry_point.h"

namespace ls::service {
int RunForeground() {
  std::cerr << "lsserver: the server module is not available yet\n";
  return 1;
}
}  // namespace ls::service
