// POSIX implementation of the platform layer.
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "support/error.h"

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

std::string SystemRoot() { return EnvOr("LS_SYSTEM_ROOT", "/"); }

std::string ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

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

void WriteEvent(std::string_view source, EventType type, int category, int eventId,
                std::string_view text) {
  static std::mutex lock;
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
  std::string line = std::string(stamp) + "\t" + std::string(source) + "\t" + TypeName(type) +
                     "\t" + std::to_string(category) + "\t" + std::to_string(eventId) + "\t" +
                     escaped + "\n";
  std::lock_guard<std::mutex> guard(lock);
  std::string dir = JoinRoot("var/log/lsserver");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (FILE* f = std::fopen((dir + "/Application.log").c_str(), "a")) {
    std::fputs(line.c_str(), f);
    std::fclose(f);
  }
  std::string ident(source);
  openlog(ident.c_str(), LOG_PID, LOG_DAEMON);
  int prio = type == EventType::Error ? LOG_ERR : type == EventType::Warning ? LOG_WARNING : LOG_INFO;
  syslog(prio, "%s", escaped.c_str());
  closelog();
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

}  // namespace ls::platform
