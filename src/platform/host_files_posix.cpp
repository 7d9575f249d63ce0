// POSIX: host names and written files (lsctl make-certificate's needs).
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/syscalls.h"
#include "base/error.h"

namespace ls::platform {
namespace {

std::string Reason() { return std::strerror(errno); }

// Writes all bytes to the descriptor and flushes them to disk.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = sys::Table().write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return sys::Table().fsync(fd) == 0;
}

}  // namespace

bool PathExists(const std::string& path) {
  struct stat st {};
  return sys::Table().lstat(path.c_str(), &st) == 0;
}

void WriteFile(const std::string& path, std::string_view bytes, bool privateFile, bool replace) {
  const mode_t mode = privateFile ? 0600 : 0644;
  const std::string target = replace ? path + ".new" : path;
  if (replace) sys::Table().unlink(target.c_str());  // what an interrupted run left
  // O_EXCL: an existing file (or a link planted there) is never written through.
  const int fd =
      sys::Table().open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    if (errno == EEXIST && !replace) throw Error("\"" + path + "\" already exists");
    throw Error("Cannot create \"" + target + "\": " + Reason());
  }
  // The umask may have taken bits away; a private file must not have more.
  bool ok = sys::Table().fchmod(fd, mode) == 0 && WriteAll(fd, bytes);
  std::string failure = ok ? std::string() : Reason();
  if (sys::Table().close(fd) != 0 && ok) {
    ok = false;
    failure = Reason();
  }
  if (ok && replace && sys::Table().rename(target.c_str(), path.c_str()) != 0) {
    ok = false;
    failure = Reason();
  }
  if (!ok) {
    sys::Table().unlink(target.c_str());
    throw Error("Cannot write \"" + path + "\": " + failure);
  }
}

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string FullyQualifiedHostName() {
  const std::string host = HostName();
  if (host.empty()) return {};
  addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return {};
  std::string name = found->ai_canonname ? found->ai_canonname : "";
  ::freeaddrinfo(found);
  if (name == host || name.find('.') == std::string::npos) return {};
  return name;
}

}  // namespace ls::platform
