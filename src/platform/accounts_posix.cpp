// Accounts and ownership over getpwnam_r, lchown and access(2).
#include "platform/accounts.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "base/error.h"

namespace ls::platform {
namespace {

std::string OwnerName(uid_t uid) {
  struct passwd pw;
  struct passwd* result = nullptr;
  // Uses a fixed 16 KiB buffer. On any failure (no entry, buffer too small) the numeric uid is
  // shown instead.
  std::vector<char> buf(16384);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_name)
    return result->pw_name;
  return std::to_string(uid);
}

std::string Describe(const std::string& path, const struct stat& st) {
  char mode[8];
  // Shows only the permission bits (setuid, setgid, sticky and rwx) as four octal digits, e.g.
  // 0640; the file type bits are masked away.
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return "'" + path + "' (owner " + OwnerName(st.st_uid) + ", mode " + mode + ")";
}

// Takes the parent folder by the last slash: 'db.sqlite' gives '.', '/db' gives '/', and 'a/b/db'
// gives 'a/b'.
std::string Folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// access checks the process's real uid and gid, not its effective ones.
bool ReadWritable(const std::string& path) { return access(path.c_str(), R_OK | W_OK) == 0; }

}  // namespace

std::optional<Account> FindAccount(const std::string& name) {
  if (name.empty()) return std::nullopt;
  struct passwd pw;
  struct passwd* result = nullptr;
  std::vector<char> buf(16384);
  if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &result) != 0 || !result)
    return std::nullopt;
  return Account{result->pw_name, result->pw_uid, result->pw_gid};
}

void ChangeOwner(const std::string& path, const Account& account) {
  if (lchown(path.c_str(), account.uid, account.gid) != 0) {
    const int err = errno;
    // errno is copied first because building the message may change it.
    throw Error("Could not give '" + path + "' to the account '" + account.name +
                "': " + std::strerror(err) + (err == EPERM ? " (this needs root)" : ""));
  }
}

bool MayCreateFilesIn(const std::string& folder, const Account& account) {
  if (account.uid == 0) return true;
  struct stat st;
  if (stat(folder.c_str(), &st) != 0) return false;
  // Only the first matching class counts: an owner without the write bit is refused even when
  // group or others may write.
  if (st.st_uid == account.uid) return (st.st_mode & S_IWUSR) && (st.st_mode & S_IXUSR);
  if (st.st_gid == account.gid) return (st.st_mode & S_IWGRP) && (st.st_mode & S_IXGRP);
  return (st.st_mode & S_IWOTH) && (st.st_mode & S_IXOTH);
}

std::string DatabaseAccessProblem(const std::string& path) {
  std::string account = ProcessUserName();
  // Falls back to the numeric effective uid when no account name is known.
  if (account.empty()) account = std::to_string(geteuid());
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (errno != EACCES) return {};  // missing: the caller says so
    // A folder on the way the account may not open: the outermost one, since
    // every folder inside it is out of reach too.
    std::string blocked;
    // Walks every ancestor up to '/' or '.', overwriting blocked each time, so the outermost
    // unsearchable folder is kept. For /srv/a/db with /srv and /srv/a closed, the result is /srv.
    for (std::string folder = Folder(path);; folder = Folder(folder)) {
      if (access(folder.c_str(), X_OK) != 0 && errno == EACCES) blocked = folder;
      if (folder == "/" || folder == ".") break;
    }
    struct stat fst;
    // If no folder is found to blame, or it cannot be stat'ed, no explanation is given.
    if (blocked.empty() || stat(blocked.c_str(), &fst) != 0) return {};
    return "the account '" + account + "' may not open the folder " + Describe(blocked, fst);
  }
  if (!ReadWritable(path))
    return "the account '" + account + "' may not read and write the file " + Describe(path, st);
  const std::string folder = Folder(path);
  struct stat fst;
  // A folder that cannot be stat'ed gives no explanation.
  if (stat(folder.c_str(), &fst) != 0) return {};
  // Write and search rights on the folder let SQLite create the side files itself.
  if (access(folder.c_str(), W_OK | X_OK) == 0) return {};
  // Without the right to create files in the folder SQLite still works when
  // the server already made both side files and they are ours to use.
  if (ReadWritable(path + "-wal") && ReadWritable(path + "-shm")) return {};
  return "the account '" + account + "' may not create the database's -wal and -shm files in "
         "the folder " + Describe(folder, fst);
}

}  // namespace ls::platform
