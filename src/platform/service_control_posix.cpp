// The service manager over systemd: unit file, pid and status files, sd_notify.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/platform.h"
#include "platform/registry.h"
#include "platform/service_control.h"
#include "platform/syscalls.h"
#include "base/error.h"
#include "base/text.h"

namespace ls::platform {
namespace {

// The system's texts for the failures the service manager reports.
constexpr const char* kInvalidAccount =
    "The account name is invalid or does not exist, or the password is invalid for the "
    "account name specified.";
constexpr const char* kInvalidName =
    "The filename, directory name, or volume label syntax is incorrect.";
constexpr const char* kServiceExists = "The specified service already exists.";
// LimitNOFILE= of the unit: room for tens of thousands of connections, while
// the memory they would take still fits a small host.
constexpr int kServiceOpenFileLimit = 65536;
constexpr const char* kNoSuchService =
    "The specified service does not exist as an installed service.";

std::string UnderRoot(const std::string& rel) {
  std::string root = SystemRoot();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return (root == "/" ? std::string() : root) + "/" + rel;
}

bool HasControlCharacter(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

// Unit names systemd loads: letters, digits and ":_.-" (no "@": that would
// make a template); also safe as a file name under run/.
bool UsableUnitName(std::string_view name) {
  if (name.empty() || name.size() > 200) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == ':' || c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return name != "." && name != "..";
}

// One word of an Exec line: specifiers and variables escaped, quoted when it
// holds a blank or a quote character.
std::string ExecWord(std::string_view word) {
  if (HasControlCharacter(word)) throw Error(kInvalidName);
  bool quote = false;
  std::string out;
  for (char c : word) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; quote = true; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      case ' ':
      case '\'': out += c; quote = true; break;
      default: out += c;
    }
  }
  return quote ? "\"" + out + "\"" : out;
}

std::string UnitValue(std::string_view text) {
  if (HasControlCharacter(text)) throw Error(kInvalidName);
  std::string out;
  for (char c : text) {
    if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

bool AccountExists(const std::string& account) {
  if (account.empty() || HasControlCharacter(account)) return false;
  for (char c : account)
    if (c == ' ' || c == '\t') return false;
  struct passwd pw;
  struct passwd* result = nullptr;
  char buf[4096];
  return getpwnam_r(account.c_str(), &pw, buf, sizeof buf, &result) == 0 && result != nullptr;
}

// Writes a whole small file in place under an exclusive lock; readers take the
// shared lock, so they never see half a status. In place, because a service
// running under its own account may own the file but not the folder.
bool WriteLocked(const std::string& path, const std::string& text) {
  int fd = sys::Table().open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  bool ok = false;
  if (sys::Table().flock(fd, LOCK_EX) == 0 && sys::Table().ftruncate(fd, 0) == 0) {
    ok = true;
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = sys::Table().write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      done += static_cast<size_t>(n);
    }
  }
  sys::Table().close(fd);
  return ok;
}

// The file's text; nullopt when it is missing; throws nothing. `readable`
// tells a missing file from one that cannot be read.
std::optional<std::string> ReadLocked(const std::string& path, bool& readable) {
  readable = true;
  int fd = sys::Table().open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
  if (fd < 0) {
    readable = errno == ENOENT;
    return std::nullopt;
  }
  std::string text;
  if (sys::Table().flock(fd, LOCK_SH) == 0) {
    char buf[512];
    ssize_t n;
    while ((n = sys::Table().read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) text.append(buf, static_cast<size_t>(n));
  }
  sys::Table().close(fd);
  return text;
}

const char* StateWord(ServiceState s) {
  switch (s) {
    case ServiceState::Stopped: return "stopped";
    case ServiceState::StartPending: return "start_pending";
    case ServiceState::StopPending: return "stop_pending";
    case ServiceState::Running: return "running";
  }
  return "stopped";
}

const char* StateText(ServiceState s) {
  switch (s) {
    case ServiceState::Stopped: return "Stopped";
    case ServiceState::StartPending: return "Start pending";
    case ServiceState::StopPending: return "Stop pending";
    case ServiceState::Running: return "Running";
  }
  return "Stopped";
}

std::optional<uint32_t> ParseU32(std::string_view s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<uint32_t>(n);
}

// The recorded pid when a live process of this service has it. The pid file
// may be stale (a crash, then pid reuse) or written by the service's own
// account: only a process whose executable gives this service name counts.
std::optional<pid_t> LiveServicePid(std::string_view name) {
  bool readable;
  auto text = ReadLocked(PidFilePath(name), readable);
  if (!text) return std::nullopt;
  std::string t = *text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
  auto n = ParseU32(t);
  if (!n || *n == 0 || *n > 0x7FFFFFFF) return std::nullopt;
  const auto pid = static_cast<pid_t>(*n);
  std::string exe = LinkTarget("/proc/" + std::to_string(pid) + "/exe");
  if (exe.empty()) return std::nullopt;
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.size() > kDeleted.size() && exe.ends_with(kDeleted))
    exe.resize(exe.size() - kDeleted.size());
  std::string file = exe.substr(exe.rfind('/') + 1);
  if (!AsciiIEquals(ServiceNameFromFileName(file), name)) return std::nullopt;
  return pid;
}

}  // namespace

std::string UnitFilePath(std::string_view name) {
  return UnderRoot("etc/systemd/system/" + std::string(name) + ".service");
}
// run/NAME.ext, or run/NAME/NAME.ext while the folder run/NAME exists: the
// packaged unit has systemd make that folder (RuntimeDirectory=) for the
// service's own account, which may not create files in run/ itself. The
// service and -STOP look at the same place; systemd removes the folder when
// the service has stopped.
static std::string RunFilePath(std::string_view name, const char* ext) {
  const std::string folder = UnderRoot("run/" + std::string(name));
  struct stat st;
  if (sys::Table().stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return folder + "/" + std::string(name) + ext;
  return UnderRoot("run/" + std::string(name) + ext);
}

std::string PidFilePath(std::string_view name) { return RunFilePath(name, ".pid"); }
std::string StatusFilePath(std::string_view name) { return RunFilePath(name, ".status"); }
std::string ServiceRegistryKey(std::string_view name) {
  return "\\SYSTEM\\CurrentControlSet\\Services\\" + std::string(name);
}

std::string UnitFileText(const ServiceDefinition& def) {
  if (def.binaryPath.empty() || def.binaryPath.front() != '/') throw Error(kInvalidName);
  std::string t;
  t += "[Unit]\n";
  t += "Description=" + UnitValue(def.displayName) + "\n";
  t += "\n[Service]\n";
  t += "Type=notify\n";
  t += "ExecStart=" + ExecWord(def.binaryPath) + "\n";
  // Each connection holds a descriptor; systemd's default soft limit of
  // 1,024 would cap the server at about a thousand of them.
  t += "LimitNOFILE=" + std::to_string(kServiceOpenFileLimit) + "\n";
  // A process that ends by a failure is started again, as the packaged unit does.
  t += "Restart=on-failure\nRestartSec=2\n";
  if (!def.account.empty()) {
    t += "User=" + UnitValue(def.account) + "\n";
    // The service writes its pid and status files under run/, which only root
    // may create files in: hand the account its two files before each start.
    for (const std::string& path : {PidFilePath(def.name), StatusFilePath(def.name)})
      t += "ExecStartPre=+/usr/bin/install -m 0644 -o " + ExecWord(def.account) +
           " /dev/null " + ExecWord(path) + "\n";
  }
  if (def.startType == ServiceStartType::Automatic)
    t += "\n[Install]\nWantedBy=multi-user.target\n";
  return t;
}

namespace {

bool IsFile(const std::string& path) { return IsRegularFile(path); }

// The unit a Debian package ships for the service, in the folders systemd
// reads packaged units from; empty when there is none.
std::string PackagedUnitPath(std::string_view name) {
  for (const char* folder : {"lib/systemd/system/", "usr/lib/systemd/system/"}) {
    std::string path = UnderRoot(folder + std::string(name) + ".service");
    if (IsFile(path)) return path;
  }
  return {};
}

}  // namespace

// A packaged unit counts as installed, so that -INSTALL on a system with the
// package does nothing instead of writing a unit under etc/ that would take
// precedence over the package's own.
bool ServiceExists(std::string_view name) {
  if (!UsableUnitName(name)) return false;
  return IsFile(UnitFilePath(name)) || !PackagedUnitPath(name).empty();
}

void CreateService(const ServiceDefinition& def, std::string_view /*password*/) {
  if (!UsableUnitName(def.name)) throw Error(kInvalidName);
  if (!def.account.empty() && !AccountExists(def.account)) throw Error(kInvalidAccount);
  const std::string text = UnitFileText(def);
  const std::string path = UnitFilePath(def.name);
  CreateDirectories(path.substr(0, path.rfind('/')));
  // O_EXCL: an existing service is never overwritten.
  int fd = sys::Table().open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    int err = errno;
    if (err == EEXIST) throw Error(kServiceExists);
    throw Error(std::strerror(err));
  }
  size_t done = 0;
  int err = 0;
  while (done < text.size()) {
    ssize_t n = sys::Table().write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (sys::Table().close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    sys::Table().unlink(path.c_str());
    throw Error(std::strerror(err));
  }
  RegistryCreateKey(ServiceRegistryKey(def.name));
}

void DeleteService(std::string_view name) {
  if (!ServiceExists(name)) throw Error(kNoSuchService);
  if (!IsFile(UnitFilePath(name)))
    throw Error("The service belongs to the installed package (" + PackagedUnitPath(name) +
                "); remove the package instead: apt remove lsserver");
  if (sys::Table().unlink(UnitFilePath(name).c_str()) != 0) throw Error(std::strerror(errno));
  RegistryDeleteKey(ServiceRegistryKey(name));
}

bool QueryServiceStatus(std::string_view name, ServiceStatus& status) {
  if (!ServiceExists(name)) return false;
  bool readable;
  auto text = ReadLocked(StatusFilePath(name), readable);
  if (!readable) return false;
  if (!text) {  // installed, never started
    status = ServiceStatus{};
    return true;
  }
  std::istringstream in(*text);
  std::string line;
  ServiceStatus read;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "state") {
      for (auto s : {ServiceState::Stopped, ServiceState::StartPending, ServiceState::StopPending,
                     ServiceState::Running})
        if (value == StateWord(s)) read.state = s;
    } else if (key == "checkpoint") {
      if (auto n = ParseU32(value)) read.checkpoint = *n;
    } else if (key == "wait_hint") {
      if (auto n = ParseU32(value)) read.waitHintMs = *n;
    }
  }
  // A process that ended without reporting (killed, crashed) has stopped.
  if (read.state != ServiceState::Stopped && !LiveServicePid(name)) {
    read.state = ServiceState::Stopped;
    read.checkpoint = 0;
  }
  status = read;
  return true;
}

bool SendStopControl(std::string_view name) {
  if (!ServiceExists(name)) return false;
  auto pid = LiveServicePid(name);
  return pid && kill(*pid, SIGTERM) == 0;
}

bool UnderServiceManager() {
  const char* s = std::getenv("NOTIFY_SOCKET");
  return s != nullptr && *s != '\0';
}

void ReportServiceStatus(std::string_view name, const ServiceStatus& status) {
  CreateDirectories(UnderRoot("run"));
  if (status.state == ServiceState::Stopped) {
    WriteLocked(StatusFilePath(name), std::string("state=stopped\ncheckpoint=") +
                                          std::to_string(status.checkpoint) + "\nwait_hint=" +
                                          std::to_string(status.waitHintMs) + "\n");
    sys::Table().unlink(PidFilePath(name).c_str());
  } else {
    WriteLocked(PidFilePath(name), std::to_string(getpid()) + "\n");
    WriteLocked(StatusFilePath(name), std::string("state=") + StateWord(status.state) +
                                          "\ncheckpoint=" + std::to_string(status.checkpoint) +
                                          "\nwait_hint=" + std::to_string(status.waitHintMs) +
                                          "\n");
  }
  std::string msg;
  if (status.state == ServiceState::Running) msg += "READY=1\n";
  if (status.state == ServiceState::StopPending) msg += "STOPPING=1\n";
  if (status.state == ServiceState::StartPending || status.state == ServiceState::StopPending)
    msg += "EXTEND_TIMEOUT_USEC=" + std::to_string(uint64_t{status.waitHintMs} * 1000) + "\n";
  msg += std::string("STATUS=") + StateText(status.state);
  sd_notify(0, msg.c_str());
}

bool RunAsService(std::string_view, const std::function<void()>& body, std::string& failure) {
  if (!UnderServiceManager()) {
    failure = "The service process could not connect to the service controller.";
    return false;
  }
  body();
  return true;
}

void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForStopSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

void IgnoreBrokenPipe() { signal(SIGPIPE, SIG_IGN); }

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace ls::platform
