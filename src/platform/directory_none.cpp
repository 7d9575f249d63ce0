// The Windows build has no directory sign-in: only the console's own users
// sign in there.
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/directory.h"

namespace ls::platform {

bool DirectorySupported() { return false; }

// No server can be asked: nothing is decided about any credentials.
std::unique_ptr<DirectoryConnection> ConnectDirectory(const DirectoryOptions&) {
  throw DirectoryUnavailable("Directory sign-in ([ldap] in lsserver.ini) is not in this build");
}

}  // namespace ls::platform
