// lsctl make-certificate in a build without HTTPS (LS_HTTPS=OFF).
#include <iostream>
#include <string>
#include <vector>

#include "tools/commands.h"

namespace ls::tools {

int CmdMakeCertificate(const std::vector<std::string>&) {
  std::cerr << "lsctl make-certificate: this build has no HTTPS (built without OpenSSL's libssl)\n";
  return 1;
}

}  // namespace ls::tools
