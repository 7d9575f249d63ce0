// POSIX: the small file operations the layers above need (is it a file,
// make a folder, remove a path), through the system call table.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "platform/syscalls.h"

namespace ls::platform {

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a regular file counts as one; any stat failure, such as a
  // missing path or a folder the account may not search, gives false.
  return sys::Table().stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool CreateFolders(const std::string& path, std::string& failure) {
  // An empty path fails with ENOENT's text and never reaches mkdir.
  if (path.empty()) {
    failure = std::strerror(ENOENT);
    return false;
  }
  struct stat st {};
  if (sys::Table().stat(path.c_str(), &st) == 0) {
    // An existing folder is accepted without any mkdir; an existing non-folder fails with ENOTDIR.
    if (S_ISDIR(st.st_mode)) return true;
    failure = std::strerror(ENOTDIR);
    return false;
  }
  // Each folder on the way, the outermost first; one another process made
  // meanwhile counts as made.
  for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    // Each cut ends before the next '/': "a/b/c" gives "a", "a/b", then "a/b/c" once find returns
    // npos; starting the search at 1 keeps "/" itself out of an absolute path.
    const std::string folder = path.substr(0, at);
    // A cut that ends in '/', as "a//b" or a trailing slash gives, names the folder already made
    // one step before and is skipped.
    if (!folder.empty() && folder.back() != '/' &&
        sys::Table().mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
      failure = std::strerror(errno);
      return false;
    }
    // The npos pass has just handled the whole path, so the loop ends here.
    if (at == std::string::npos) break;
  }
  // An EEXIST from something that is not a folder passes the loop, so the path is checked once
  // more here.
  if (sys::Table().stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  failure = std::strerror(ENOTDIR);
  return false;
}

bool CreateDirectories(const std::string& path) {
  std::string ignored;
  return CreateFolders(path, ignored);
}

std::string ParentFolder(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

std::string LinkTarget(const std::string& path) {
  // readlink writes no terminating zero and returns the length it wrote, so the string is resized
  // to that length instead.
  std::string target(256, '\0');
  for (int tries = 0; tries < 16; ++tries) {
    const ssize_t n = sys::Table().readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return {};
    // A result that fills the buffer may have been cut; sizes double from 256, and after 16 tries
    // (the last at 8 MiB) the link is given up with "".
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);  // it may have been cut: again with more room
  }
  return {};
}

bool RemovePath(const std::string& path, std::string& failure) {
  if (sys::Table().unlink(path.c_str()) == 0) return true;
  // A folder makes unlink fail with EISDIR on some systems and EPERM on others; either way rmdir
  // is tried, and its errno is the one reported.
  if (errno == EISDIR || errno == EPERM) {
    if (sys::Table().rmdir(path.c_str()) == 0) return true;
  }
  failure = std::strerror(errno);
  return false;
}

PathProbe ProbePath(const std::string& path) {
  PathProbe probe;
  struct stat st {};
  if (sys::Table().stat(path.c_str(), &st) == 0) {
    probe.exists = true;
    probe.folder = S_ISDIR(st.st_mode);
  } else if (errno != ENOENT && errno != ENOTDIR) {
    probe.failure = std::strerror(errno);
  }
  return probe;
}

NewFile CreateNewPrivateFile(const std::string& path, std::string& failure) {
  // O_EXCL refuses any existing path, a link included, so only a file made by this call is ever
  // restricted.
  const int fd = sys::Table().open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    failure = std::strerror(errno);
    return NewFile::NotCreated;
  }
  // The umask may have taken bits from 0600; the owner needs both.
  const bool restricted = sys::Table().fchmod(fd, 0600) == 0;
  if (!restricted) failure = std::strerror(errno);
  sys::Table().close(fd);
  if (restricted) return NewFile::Created;
  // The file could not be limited to its owner, so it is removed again; failure keeps fchmod's
  // text.
  sys::Table().unlink(path.c_str());
  return NewFile::NotRestricted;
}

bool RemoveFile(const std::string& path) {
  std::string ignored;
  return RemovePath(path, ignored);
}

bool RenameFile(const std::string& from, const std::string& to, std::string& failure) {
  if (sys::Table().rename(from.c_str(), to.c_str()) == 0) return true;
  failure = std::strerror(errno);
  return false;
}

std::string TemporaryFolder() {
  const auto dir = Environment("TMPDIR");
  // A TMPDIR that is set but empty counts as unset.
  return dir && !dir->empty() ? *dir : std::string("/tmp");
}

}  // namespace ls::platform
