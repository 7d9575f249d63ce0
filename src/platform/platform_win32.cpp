// Win32 implementation of the platform layer. The LS_* environment settings
// of the POSIX build stay available for tests; without them the real Windows
// locations are used.
#include <windows.h>
#include <bcrypt.h>
#include <shlobj.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "platform/syscalls.h"
#include "platform/unwritten_events.h"
#include "platform/win32_util.h"
#include "base/error.h"

namespace ls::platform {
namespace {

using win32::Utf8;
using win32::Wide;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : std::string();
}

WORD EventLogType(EventType t) {
  switch (t) {
    case EventType::Success: return EVENTLOG_SUCCESS;
    case EventType::Error: return EVENTLOG_ERROR_TYPE;
    case EventType::Warning: return EVENTLOG_WARNING_TYPE;
    case EventType::Information: return EVENTLOG_INFORMATION_TYPE;
  }
  return EVENTLOG_INFORMATION_TYPE;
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

std::string Slashes(std::string p) {
  for (char& c : p)
    if (c == '\\') c = '/';
  return p;
}

}  // namespace

std::string SystemRoot() {
  std::string root = Env("LS_SYSTEM_ROOT");
  return root.empty() ? std::string("/") : root;
}

std::string ExecutablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return Utf8(std::wstring_view(buffer.data(), n));
    buffer.resize(buffer.size() * 2);
  }
}

std::string ExecutableDir() {
  std::string p = ExecutablePath();
  auto slash = p.find_last_of("\\/");
  return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
}

std::string ExecutableFileName() {
  std::string p = ExecutablePath();
  auto slash = p.find_last_of("\\/");
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

namespace {

// One event to the Application log; false with the reason when it was not taken.
bool ReportOne(std::string_view source, EventType type, int category, int eventId,
               std::string_view text, std::string& reason) {
  // The message table in lsserver.exe gives every event id the text "%1".
  const std::wstring wsource = Wide(source);
  const std::wstring wtext = Wide(text);
  HANDLE log = RegisterEventSourceW(nullptr, wsource.c_str());
  if (!log) {
    reason = win32::LastErrorText();
    return false;
  }
  const wchar_t* strings[1] = {wtext.c_str()};
  const bool reported = ReportEventW(log, EventLogType(type), static_cast<WORD>(category),
                                     static_cast<DWORD>(eventId), nullptr, 1, 0, strings, nullptr);
  if (!reported) reason = win32::LastErrorText();
  DeregisterEventSource(log);
  return reported;
}

std::string EventLine(const std::string& stamp, std::string_view source, EventType type,
                      int category, int eventId, std::string_view text) {
  std::string escaped;
  for (char c : text) {
    if (c == '\n') escaped += "\\n";
    else if (c == '\r') escaped += "\\r";
    else escaped += c;
  }
  return stamp + "\t" + std::string(source) + "\t" + TypeName(type) + "\t" +
         std::to_string(category) + "\t" + std::to_string(eventId) + "\t" + escaped + "\n";
}

// Tests (and Wine, whose event log keeps nothing) read the events from
// $LS_SYSTEM_ROOT/var/log/lsserver/Application.log, as on Linux.
bool AppendToFile(const std::string& root, const std::string& lines, std::string& reason) {
  const std::filesystem::path dir = std::filesystem::path(Wide(root)) / L"var/log/lsserver";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // FILE_APPEND_DATA alone: every write goes to the end, as "ab" does.
  HANDLE f = sys::Table().CreateFileW((dir / L"Application.log").c_str(), FILE_APPEND_DATA,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) {
    reason = "the file Application.log could not be opened";
    return false;
  }
  DWORD written = 0;
  const bool whole = sys::Table().WriteFile(f, lines.data(), static_cast<DWORD>(lines.size()),
                                            &written, nullptr) &&
                     written == lines.size();
  const bool closed = sys::Table().CloseHandle(f) != 0;
  if (!whole || !closed) reason = "the file Application.log could not be written";
  return whole && closed;
}

}  // namespace

void WriteEvent(std::string_view source, EventType type, int category, int eventId,
                std::string_view text) {
  static std::mutex lock;
  static detail::UnwrittenEvents unwritten;
  std::lock_guard<std::mutex> guard(lock);
  const std::string root = Env("LS_SYSTEM_ROOT");
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_s(&tm, &t);
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  // With LS_SYSTEM_ROOT set, the file is the log that is read, so it alone
  // decides whether an entry was written.
  const auto write = [&](EventType kind, int cat, int id, std::string_view entry,
                         std::string& reason) {
    const bool reported = ReportOne(source, kind, cat, id, entry, reason);
    if (root.empty()) return reported;
    return AppendToFile(root, EventLine(stamp, source, kind, cat, id, entry), reason);
  };
  // The notice of entries missing before this one comes first.
  if (unwritten.Pending()) {
    std::string ignored;
    if (write(EventType::Warning, 0, kUnwrittenEventsEvent, unwritten.NoticeText(), ignored))
      unwritten.Told();
  }
  std::string reason;
  if (!write(type, category, eventId, text, reason)) unwritten.Failed(stamp, reason);
}

std::string SpecialFolderPath(int csidl) {
  std::string p;
  if (csidl == kCommonDocuments) p = Env("LS_COMMON_DOCUMENTS");
  else if (csidl == kCommonAppData) p = Env("LS_COMMON_APPDATA");
  else return {};
  if (p.empty()) {
    wchar_t buffer[MAX_PATH] = {};
    if (!SHGetSpecialFolderPathW(nullptr, buffer, csidl, FALSE)) return {};
    p = Utf8(buffer);
  }
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  return p;
}

std::string ProcessUserName() {
  wchar_t buffer[257] = {};
  DWORD n = 257;
  if (!GetUserNameW(buffer, &n)) return {};
  return Utf8(buffer);
}

std::string ComputerName() {
  wchar_t buffer[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(buffer, &n)) return {};
  return Utf8(std::wstring_view(buffer, n)).substr(0, 15);
}

void SecureRandom(void* buffer, size_t size) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ULONG chunk = size > 0x10000000 ? 0x10000000 : static_cast<ULONG>(size);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      throw Error("The secure random source failed");
    p += chunk;
    size -= chunk;
  }
}

std::array<unsigned char, 16> Md5(std::string_view bytes) {
  std::array<unsigned char, 16> digest{};
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_MD5_ALGORITHM, nullptr, 0)) &&
            BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0));
  // BCryptHashData takes at most 4 GiB at a time.
  for (size_t done = 0; ok && done < bytes.size();) {
    const ULONG chunk =
        bytes.size() - done > 0x40000000 ? 0x40000000 : static_cast<ULONG>(bytes.size() - done);
    ok = BCRYPT_SUCCESS(BCryptHashData(
        hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data() + done)), chunk, 0));
    done += chunk;
  }
  ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash, digest.data(), 16, 0));
  if (hash) BCryptDestroyHash(hash);
  if (alg) BCryptCloseAlgorithmProvider(alg, 0);
  if (!ok) throw Error("Could not compute the MD5 digest");
  return digest;
}

std::array<unsigned char, 32> HmacSha256(std::string_view key, std::string_view bytes) {
  std::array<unsigned char, 32> mac{};
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  // Keys and texts here are short (a secret and a cookie's fields).
  bool ok = key.size() <= 0x10000 && bytes.size() <= 0x40000000 &&
            BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                       BCRYPT_ALG_HANDLE_HMAC_FLAG)) &&
            BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, nullptr, 0,
                                            reinterpret_cast<PUCHAR>(const_cast<char*>(key.data())),
                                            static_cast<ULONG>(key.size()), 0));
  ok = ok && BCRYPT_SUCCESS(BCryptHashData(
                 hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                 static_cast<ULONG>(bytes.size()), 0));
  ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash, mac.data(), 32, 0));
  if (hash) BCryptDestroyHash(hash);
  if (alg) BCryptCloseAlgorithmProvider(alg, 0);
  if (!ok) throw Error("Could not compute the HMAC-SHA-256");
  return mac;
}

std::array<unsigned char, 32> Sha256(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = bytes.size() <= 0x40000000 &&
            BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
            BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0));
  ok = ok && BCRYPT_SUCCESS(BCryptHashData(
                 hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                 static_cast<ULONG>(bytes.size()), 0));
  ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash, digest.data(), 32, 0));
  if (hash) BCryptDestroyHash(hash);
  if (alg) BCryptCloseAlgorithmProvider(alg, 0);
  if (!ok) throw Error("Could not compute the SHA-256 digest");
  return digest;
}

unsigned AnsiCodePage() { return GetACP(); }

namespace {
// The path of an open handle with every link resolved; "" when unknown.
std::string FinalPath(HANDLE h) {
  std::wstring buffer(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()), 0);
  if (n >= buffer.size()) {
    buffer.resize(n + 1);
    n = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()), 0);
  }
  if (n == 0 || n >= buffer.size()) return {};
  std::wstring p(buffer.data(), n);
  if (p.rfind(L"\\\\?\\UNC\\", 0) == 0) p = L"\\\\" + p.substr(8);
  else if (p.rfind(L"\\\\?\\", 0) == 0) p = p.substr(4);
  return Slashes(Utf8(p));
}
}  // namespace

std::string RealPath(const std::string& path) {
  HANDLE h = sys::Table().CreateFileW(Wide(path).c_str(), 0,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::string real = FinalPath(h);
  sys::Table().CloseHandle(h);
  return real;
}

namespace {
// Nanoseconds since 1970, as on POSIX (FILETIME counts 100 ns from 1601).
std::int64_t FileTimeValue(const FILETIME& t) {
  constexpr std::int64_t k1601To1970 = 116444736000000000;
  const auto units = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
  return (units - k1601To1970) * 100;
}
}  // namespace

namespace {
FileStamp StampOf(HANDLE h) {
  FileStamp stamp;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = sys::Table().GetFileInformationByHandle(h, &info) != 0;
  const DWORD type = GetFileType(h);
  if (!ok) return stamp;
  stamp.found = true;
  stamp.regular = type == FILE_TYPE_DISK && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                  !(info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE);
  stamp.device = info.dwVolumeSerialNumber;
  stamp.file = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  stamp.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  stamp.modified = FileTimeValue(info.ftLastWriteTime);
  stamp.changed = FileTimeValue(info.ftCreationTime);
  return stamp;
}

// Reads from the handle's position to its end into bytes.
bool ReadAll(HANDLE h, std::string& bytes, std::string& failure,
             size_t limit = static_cast<size_t>(-1)) {
  char buffer[65536];
  while (bytes.size() < limit) {
    const DWORD want = static_cast<DWORD>(std::min(sizeof buffer, limit - bytes.size()));
    DWORD n = 0;
    if (!sys::Table().ReadFile(h, buffer, want, &n, nullptr)) {
      failure = win32::LastErrorText();
      return false;
    }
    if (n == 0) return true;
    bytes.append(buffer, n);
  }
  return true;
}
}  // namespace

FileStamp StatFile(const std::string& path) {
  // Opened for its attributes only, links followed; folders need backup semantics.
  HANDLE h = sys::Table().CreateFileW(Wide(path).c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FileStamp();
  const FileStamp stamp = StampOf(h);
  sys::Table().CloseHandle(h);
  return stamp;
}

FileStamp StatOpenFile(std::intptr_t handle) {
  return StampOf(reinterpret_cast<HANDLE>(handle));
}

bool ReadCheckedFile(const std::string& path, const FileCheck& check, CheckedFile& file,
                     std::string& failure) {
  file = CheckedFile();
  HANDLE h = sys::Table().CreateFileW(Wide(path).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    failure = win32::LastErrorText();
    return false;
  }
  // Closed however the check ends, a throw included.
  const std::unique_ptr<void, void (*)(HANDLE)> closer(
      h, [](HANDLE open) { sys::Table().CloseHandle(open); });
  // Both from the open handle: the file it names is the one read.
  file.stamp = StampOf(h);
  file.realPath = FinalPath(h);
  bool ok = true;
  if (check(file.realPath, file.stamp)) {
    file.accepted = true;
    ok = ReadAll(h, file.bytes, failure);
  }
  return ok;
}

HeldFolder::HeldFolder(const std::string& path) : path_(path) {
  // Held with every sharing allowed: the folder can still be renamed or
  // replaced, and what is opened beneath it is checked by its final path.
  HANDLE h = sys::Table().CreateFileW(Wide(path).c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  realPath_ = FinalPath(h);
  if (realPath_.empty()) {
    sys::Table().CloseHandle(h);
    return;
  }
  handle_ = reinterpret_cast<std::intptr_t>(h);
}

HeldFolder::~HeldFolder() {
  if (handle_ != -1) sys::Table().CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool ReadFileBeneath(const HeldFolder& folder, const std::string& relative,
                     const FileCheck& check, CheckedFile& file, std::string& failure) {
  file = CheckedFile();
  if (!folder.IsOpen()) {
    failure = win32::ErrorText(ERROR_PATH_NOT_FOUND);
    return false;
  }
  // Windows has no open relative to a folder that stays beneath it: the
  // file is opened by path and its handle's final path (links, junctions
  // and a folder swapped on the way all resolved) must lie in the folder's,
  // before anything of it is read or checked.
  for (size_t from = 0; from <= relative.size();) {
    size_t end = relative.find_first_of("/\\", from);
    if (end == std::string::npos) end = relative.size();
    if (relative.compare(from, end - from, "..") == 0) return true;
    from = end + 1;
  }
  if (relative.find(':') != std::string::npos) return true;
  const std::string& inside = folder.RealPath();
  bool outside = false;
  const bool read = ReadCheckedFile(
      folder.Path() + "/" + relative,
      [&](const std::string& real, const FileStamp& stamp) {
        outside = real.size() <= inside.size() + 1 || real.compare(0, inside.size(), inside) != 0 ||
                  real[inside.size()] != '/';
        return !outside && check(real, stamp);
      },
      file, failure);
  // A file outside is not even named to the caller.
  if (outside) file = CheckedFile();
  return read;
}

std::int64_t FileStamp::Now() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  return FileTimeValue(now);
}

bool ReadFileStart(const std::string& path, size_t count, std::string& bytes,
                   std::string& failure) {
  bytes.clear();
  HANDLE h = sys::Table().CreateFileW(Wide(path).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    failure = win32::LastErrorText();
    return false;
  }
  const bool ok = ReadAll(h, bytes, failure, count);
  sys::Table().CloseHandle(h);
  return ok;
}

bool ReadFileBytes(const std::string& path, std::string& bytes, std::string& failure) {
  return ReadFileStart(path, static_cast<size_t>(-1), bytes, failure);
}

void* LoadSharedLibrary(const std::string& name, std::string& failure) {
  HMODULE lib = LoadLibraryW(Wide(name).c_str());
  if (!lib) failure = win32::LastErrorText();
  return reinterpret_cast<void*>(lib);
}

void* SharedLibrarySymbol(void* library, const char* name, std::string& failure) {
  FARPROC address = GetProcAddress(static_cast<HMODULE>(library), name);
  if (!address) failure = win32::LastErrorText();
  return reinterpret_cast<void*>(address);
}

void FreeSharedLibrary(void* library) {
  if (library) FreeLibrary(static_cast<HMODULE>(library));
}

const char* OdbcDriverManagerName() { return "ODBC32.DLL"; }

// Not shipped in the zip: PostgreSQL's Windows installer brings libpq.dll
// and the DLLs it needs; LoadLibrary finds them beside lsserver.exe or on PATH.
const char* PostgresClientLibraryName() { return "libpq.dll"; }
const char* PostgresClientLibraryHint() {
  return "put PostgreSQL's libpq.dll and its DLLs beside lsserver.exe or in a folder on PATH";
}

// Sockets are kernel handles on Windows, not bounded by a descriptor limit
// of the process.
void RaiseOpenFileLimit() {}
size_t OpenFileLimit() { return 0; }

// Who may read a file is its access control list on Windows, not owner and
// mode bits: the file is read as it is (an administrator restricts it with
// icacls).
std::optional<std::string> ReadPrivateFile(const std::string& path) {
  if (GetFileAttributesW(Wide(path).c_str()) == INVALID_FILE_ATTRIBUTES &&
      (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND))
    return std::nullopt;
  std::string bytes, failure;
  if (!ReadFileBytes(path, bytes, failure))
    throw Error("Cannot read \"" + path + "\": " + failure);
  return bytes;
}

void LowerThreadPriority() { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL); }

bool StandardInputIsTerminal() {
  // A console answers GetConsoleMode; a file or pipe does not.
  DWORD mode = 0;
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  return in != nullptr && in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &mode) != 0;
}

}  // namespace ls::platform
