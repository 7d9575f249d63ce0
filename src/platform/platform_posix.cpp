// POSIX implementation of the platform layer.
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <syslog.h>
#ifdef __linux__
#include <linux/openat2.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "platform/syscalls.h"
#include "platform/unwritten_events.h"
#include "base/error.h"

namespace ls::platform {
namespace {

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : std::string(fallback);
}

std::string JoinRoot(const std::string& rel) {
  std::string root = SystemRoot();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root == "/" ? "/" + rel : root + "/" + rel;
}

const char* TypeName(EventType t) {
  switch (t) {
    case EventType::Success: return "Success";
    case EventType::Error: return "Error";
    case EventType::Warning: return "Warning";
    case EventType::Information: return "Information";
  }
  return "Information";
}

}  // namespace

std::optional<std::string> ReadPrivateFile(const std::string& path) {
  // Opened first and judged by the open descriptor, so the file that is
  // checked is the file that is read.
  const int fd = sys::Table().open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw Error("Cannot open \"" + path + "\": " + std::strerror(errno));
  }
  struct stat st {};
  std::string content;
  std::string problem;
  if (sys::Table().fstat(fd, &st) != 0) {
    problem = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    problem = "not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    problem = "owned by another account than the service's (uid " + std::to_string(st.st_uid) + ")";
  } else if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    problem = std::string("group or others have access (mode ") + mode + "); it must be 0600 or 0400";
  } else {
    char buffer[4096];
    for (;;) {
      const ssize_t n = sys::Table().read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) problem = std::strerror(errno);
      if (n <= 0) break;
      content.append(buffer, static_cast<size_t>(n));
    }
  }
  sys::Table().close(fd);
  if (!problem.empty()) throw Error("Refusing the secret file \"" + path + "\": " + problem);
  return content;
}

std::string SystemRoot() { return EnvOr("LS_SYSTEM_ROOT", "/"); }

std::string ExecutablePath() { return LinkTarget("/proc/self/exe"); }

std::string ExecutableDir() {
  std::string p = ExecutablePath();
  auto slash = p.rfind('/');
  return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
}

std::string ExecutableFileName() {
  std::string p = ExecutablePath();
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

namespace {

std::string EventLine(const std::string& stamp, std::string_view source, EventType type,
                      int category, int eventId, const std::string& escaped) {
  return stamp + "\t" + std::string(source) + "\t" + TypeName(type) + "\t" +
         std::to_string(category) + "\t" + std::to_string(eventId) + "\t" + escaped + "\n";
}

void Syslog(std::string_view source, EventType type, const std::string& escaped) {
  std::string ident(source);
  openlog(ident.c_str(), LOG_PID, LOG_DAEMON);
  int prio = type == EventType::Error ? LOG_ERR : type == EventType::Warning ? LOG_WARNING : LOG_INFO;
  syslog(prio, "%s", escaped.c_str());
  closelog();
}

// Appends text to the file; false with the reason when not all of it went
// in, and then no part of it stays: a line cut short by a full disk would
// run into the next entry.
bool AppendWhole(const std::string& path, const std::string& text, std::string& reason) {
  // Events can name users and addresses: owner and group only (0640), also
  // for a log that an earlier version created world-readable.
  const int fd = sys::Table().open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) {
    reason = std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (sys::Table().fstat(fd, &st) == 0 && (st.st_mode & 0007) != 0)
    sys::Table().fchmod(fd, st.st_mode & 0770);
  const off_t start = sys::Table().lseek(fd, 0, SEEK_END);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = sys::Table().write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      reason = n < 0 ? std::strerror(errno) : "nothing was written";
      break;
    }
    done += static_cast<size_t>(n);
  }
  const bool whole = done == text.size();
  if (!whole && done > 0 && start >= 0) {
    // Taken back only while the end is still ours (another process, lsctl
    // say, may have appended since).
    struct stat now {};
    if (sys::Table().fstat(fd, &now) == 0 && now.st_size == start + static_cast<off_t>(done))
      (void)sys::Table().ftruncate(fd, start);
  }
  sys::Table().close(fd);
  return whole;
}

}  // namespace

void WriteEvent(std::string_view source, EventType type, int category, int eventId,
                std::string_view text) {
  static std::mutex lock;
  static detail::UnwrittenEvents unwritten;
  std::string escaped;
  for (char c : text) {
    if (c == '\n') escaped += "\\n";
    else if (c == '\r') escaped += "\\r";
    else escaped += c;
  }
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string lines = EventLine(stamp, source, type, category, eventId, escaped);
  std::lock_guard<std::mutex> guard(lock);
  std::string dir = JoinRoot("var/log/lsserver");
  CreateDirectories(dir);
  // The notice of entries missing before this one goes in with it, in one write.
  std::string notice;
  if (unwritten.Pending()) {
    notice = unwritten.NoticeText();
    lines = EventLine(stamp, source, EventType::Warning, 0, kUnwrittenEventsEvent, notice) + lines;
  }
  std::string reason;
  if (AppendWhole(dir + "/Application.log", lines, reason)) {
    if (!notice.empty()) {
      Syslog(source, EventType::Warning, notice);
      unwritten.Told();
    }
  } else {
    unwritten.Failed(stamp, reason);
  }
  Syslog(source, type, escaped);
}

std::string SpecialFolderPath(int csidl) {
  std::string p;
  if (csidl == kCommonDocuments) p = EnvOr("LS_COMMON_DOCUMENTS", "/var/lib");
  else if (csidl == kCommonAppData) p = EnvOr("LS_COMMON_APPDATA", "/var/lib");
  else return {};
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string ProcessUserName() {
  struct passwd pw;
  struct passwd* result = nullptr;
  char buf[4096];
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &result) != 0 || !result) return {};
  return result->pw_name ? std::string(result->pw_name) : std::string();
}

std::string ComputerName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  std::string n(buf);
  return n.substr(0, 15);
}

void SecureRandom(void* buffer, size_t size) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(std::string("The secure random source failed: ") + std::strerror(errno));
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
}

std::array<unsigned char, 16> Md5(std::string_view bytes) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::array<unsigned char, 16> digest{};
  unsigned int length = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != digest.size()) {
    throw Error("Could not compute the MD5 digest");
  }
  return digest;
}

std::array<unsigned char, 32> HmacSha256(std::string_view key, std::string_view bytes) {
  std::array<unsigned char, 32> mac{};
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), mac.data(),
            &length) ||
      length != mac.size()) {
    throw Error("Could not compute the HMAC-SHA-256");
  }
  return mac;
}

std::array<unsigned char, 32> Sha256(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) ||
      length != digest.size()) {
    throw Error("Could not compute the SHA-256 digest");
  }
  return digest;
}

unsigned AnsiCodePage() { return 1252; }

std::string RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

namespace {
FileStamp StampOf(const struct stat& st) {
  FileStamp stamp;
  stamp.found = true;
  stamp.regular = S_ISREG(st.st_mode);
  stamp.device = static_cast<std::uint64_t>(st.st_dev);
  stamp.file = static_cast<std::uint64_t>(st.st_ino);
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  stamp.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp.changed = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return stamp;
}

// Reads from fd's position to its end into bytes.
bool ReadAll(int fd, std::string& bytes, std::string& failure,
             size_t limit = static_cast<size_t>(-1)) {
  char buffer[65536];
  while (bytes.size() < limit) {
    const size_t want = std::min(sizeof buffer, limit - bytes.size());
    const ssize_t n = sys::Table().read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = std::strerror(errno);  // a folder, an I/O error
      return false;
    }
    if (n == 0) return true;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return true;
}
}  // namespace

FileStamp StatFile(const std::string& path) {
  struct stat st {};
  if (sys::Table().stat(path.c_str(), &st) != 0) return FileStamp();
  return StampOf(st);
}

FileStamp StatOpenFile(std::intptr_t handle) {
  struct stat st {};
  if (sys::Table().fstat(static_cast<int>(handle), &st) != 0) return FileStamp();
  return StampOf(st);
}

bool ReadCheckedFile(const std::string& path, const FileCheck& check, CheckedFile& file,
                     std::string& failure) {
  file = CheckedFile();
  // Non-blocking: a FIFO put in the folder must not hold the thread.
  const int fd = sys::Table().open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
  if (fd < 0) {
    failure = std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (sys::Table().fstat(fd, &st) != 0) {
    failure = std::strerror(errno);
    sys::Table().close(fd);
    return false;
  }
  // Closed however the check ends, a throw included.
  const std::unique_ptr<const int, void (*)(const int*)> closer(&fd, [](const int* f) { sys::Table().close(*f); });
  file.stamp = StampOf(st);
  // The resolved path names the open file only if it reaches that very
  // file now: a path swapped since the open reaches another one.
  std::string real = RealPath(path);
  struct stat there {};
  if (!real.empty() && sys::Table().stat(real.c_str(), &there) == 0 && there.st_dev == st.st_dev &&
      there.st_ino == st.st_ino)
    file.realPath = std::move(real);
  bool ok = true;
  if (check(file.realPath, file.stamp)) {
    file.accepted = true;
    ok = ReadAll(fd, file.bytes, failure);
  }
  return ok;
}

namespace {
// The path the kernel gives an open descriptor: the open file's own name,
// whatever its former path reaches by now. "" without /proc.
std::string OpenFileName(int fd) {
  std::string name(256, '\0');
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  for (int tries = 0; tries < 8; ++tries) {
    const ssize_t n = sys::Table().readlink(link.c_str(), name.data(), name.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < name.size()) {
      name.resize(static_cast<size_t>(n));
      // A removed file's name carries " (deleted)": it names nothing.
      return name.front() == '/' && !name.ends_with(" (deleted)") ? name : std::string();
    }
    name.resize(name.size() * 2);
  }
  return {};
}

// The names of a relative path, in order; empty names and "." left out.
std::vector<std::string> Names(std::string_view path) {
  std::vector<std::string> names;
  size_t from = 0;
  while (from <= path.size()) {
    size_t end = path.find('/', from);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(from, end - from);
    if (!name.empty() && name != ".") names.emplace_back(name);
    from = end + 1;
  }
  return names;
}

// The kernel's limit of links on one path.
constexpr int kMaxLinks = 40;

// Opens relative beneath the folder root, one name at a time, each opened
// relative to the folder before it and never through a link: a link is
// read and its target walked in its place, from the folder that holds it,
// so the walk never leaves the folders it holds open. Where openat2 is
// missing; the same result as RESOLVE_BENEATH.
int OpenBeneathByNames(int root, const std::string& relative, int flags) {
  std::vector<int> held;  // the folders below root on the way, innermost last
  const auto release = [&held] {
    for (const int fd : held) sys::Table().close(fd);
    held.clear();
  };
  std::vector<std::string> todo = Names(relative);
  std::reverse(todo.begin(), todo.end());  // next name at the back
  int links = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.back());
    todo.pop_back();
    if (name == "..") {
      if (held.empty()) {  // above the folder
        release();
        errno = EXDEV;
        return -1;
      }
      sys::Table().close(held.back());
      held.pop_back();
      continue;
    }
    const int at = held.empty() ? root : held.back();
    const bool last = todo.empty();
    const int fd = sys::Table().openat(
        at, name.c_str(), (last ? flags : O_RDONLY | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) {
      const int openError = errno;
      std::string target(4096, '\0');
      const ssize_t n = sys::Table().readlinkat(at, name.c_str(), target.data(), target.size());
      if (n < 0) {  // no link: the open's own failure
        release();
        errno = openError;
        return -1;
      }
      target.resize(static_cast<size_t>(n));
      if (++links > kMaxLinks || target.empty() || target.front() == '/' ||
          static_cast<size_t>(n) >= 4096) {
        release();
        errno = links > kMaxLinks ? ELOOP : EXDEV;
        return -1;
      }
      auto names = Names(target);
      todo.insert(todo.end(), names.rbegin(), names.rend());
      continue;
    }
    if (last) {
      release();
      return fd;
    }
    held.push_back(fd);
  }
  // Nothing named but the folder itself: not a file of it.
  release();
  errno = EISDIR;
  return -1;
}

int OpenBeneath(int root, const std::string& relative, int flags) {
  const std::vector<std::string> names = Names(relative);
  if (names.empty()) {
    errno = EISDIR;
    return -1;
  }
  int fd = -1;
  // EAGAIN: a rename elsewhere raced a ".." of a link's target; bounded.
  for (int tries = 0; tries < 8; ++tries) {
    fd = sys::Table().openat2(root, relative.c_str(), flags | O_CLOEXEC,
                              RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
    if (fd >= 0 || errno != EAGAIN) break;
  }
  // No openat2 here (a kernel before 5.6, a sandbox that filters it).
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) return OpenBeneathByNames(root, relative, flags);
  return fd;
}
}  // namespace

HeldFolder::HeldFolder(const std::string& path) : path_(path) {
  const int fd = sys::Table().open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return;
  std::string real = OpenFileName(fd);
  if (real.empty()) real = ls::platform::RealPath(path);
  if (real.empty()) {
    sys::Table().close(fd);
    return;
  }
  handle_ = fd;
  realPath_ = std::move(real);
}

HeldFolder::~HeldFolder() {
  if (handle_ >= 0) sys::Table().close(static_cast<int>(handle_));
}

bool ReadFileBeneath(const HeldFolder& folder, const std::string& relative,
                     const FileCheck& check, CheckedFile& file, std::string& failure) {
  file = CheckedFile();
  if (!folder.IsOpen()) {
    failure = std::strerror(ENOENT);
    return false;
  }
  // Non-blocking: a FIFO put in the folder must not hold the thread.
  const int fd = OpenBeneath(static_cast<int>(folder.Handle()), relative,
                             O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // The way leads out of the folder (or loops): refused, not a failure.
    if (errno == EXDEV || errno == ELOOP) return true;
    failure = std::strerror(errno);
    return false;
  }
  const std::unique_ptr<const int, void (*)(const int*)> closer(&fd, [](const int* f) { sys::Table().close(*f); });
  struct stat st {};
  if (sys::Table().fstat(fd, &st) != 0) {
    failure = std::strerror(errno);
    return false;
  }
  file.stamp = StampOf(st);
  file.realPath = OpenFileName(fd);
  if (file.realPath.empty()) {
    // Without /proc: the folder's real path and the way taken, which the
    // open kept inside the folder.
    std::string way;
    for (const auto& name : Names(relative)) way += "/" + name;
    file.realPath = folder.RealPath() + way;
  }
  if (!check(file.realPath, file.stamp)) return true;
  file.accepted = true;
  return ReadAll(fd, file.bytes, failure);
}

std::int64_t FileStamp::Now() {
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool ReadFileBytes(const std::string& path, std::string& bytes, std::string& failure) {
  bytes.clear();
  const int fd = sys::Table().open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    failure = std::strerror(errno);
    return false;
  }
  const bool ok = ReadAll(fd, bytes, failure);
  sys::Table().close(fd);
  return ok;
}

bool ReadFileStart(const std::string& path, size_t count, std::string& bytes,
                   std::string& failure) {
  bytes.clear();
  const int fd = sys::Table().open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
  if (fd < 0) {
    failure = std::strerror(errno);
    return false;
  }
  const bool ok = ReadAll(fd, bytes, failure, count);
  sys::Table().close(fd);
  return ok;
}

void* LoadSharedLibrary(const std::string& name, std::string& failure) {
  void* lib = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* e = dlerror();
    failure = e ? e : ("cannot load " + name);
  }
  return lib;
}

void* SharedLibrarySymbol(void* library, const char* name, std::string& failure) {
  dlerror();
  void* address = dlsym(library, name);
  if (!address) {
    const char* e = dlerror();
    failure = e ? e : "undefined symbol";
  }
  return address;
}

void FreeSharedLibrary(void* library) {
  if (library) dlclose(library);
}

const char* OdbcDriverManagerName() { return "libodbc.so.2"; }

const char* PostgresClientLibraryName() { return "libpq.so.5"; }
const char* PostgresClientLibraryHint() { return "Debian: install libpq5"; }

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t target = limit.rlim_max;
  if (target == RLIM_INFINITY) {
    // The kernel takes no soft limit above fs.nr_open, unlimited or not.
    target = 1048576;
    if (FILE* f = std::fopen("/proc/sys/fs/nr_open", "r")) {
      unsigned long long n = 0;
      if (std::fscanf(f, "%llu", &n) == 1 && n > 0) target = static_cast<rlim_t>(n);
      std::fclose(f);
    }
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= target) return;
  limit.rlim_cur = target;
  setrlimit(RLIMIT_NOFILE, &limit);
}

size_t OpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<size_t>(limit.rlim_cur);
}

void LowerThreadPriority() {
  // Linux keeps a nice value per thread: PRIO_PROCESS with the thread's id.
  const auto tid = static_cast<id_t>(syscall(SYS_gettid));
  (void)setpriority(PRIO_PROCESS, tid, 10);
}

bool StandardInputIsTerminal() { return isatty(STDIN_FILENO) == 1; }

}  // namespace ls::platform
