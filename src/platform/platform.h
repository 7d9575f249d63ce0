#pragma once
// The only interface to the operating system. Every file it keeps lives under
// LS_SYSTEM_ROOT (default "/") so tests are hermetic. One implementation file
// per OS (platform_posix.cpp here).
#include <string>
#include <string_view>

namespace ls::platform {

enum class EventType { Success, Error, Warning, Information };

// The root of every system file we keep: $LS_SYSTEM_ROOT, else "/".
std::string SystemRoot();
// Full path of the running executable, and its folder (no trailing slash).
std::string ExecutablePath();
std::string ExecutableDir();
std::string ExecutableFileName();

// Appends one line to ROOT/var/log/lsserver/Application.log and to syslog:
// local time ISO 8601, source, type, category, event id, text ("\n" escaped).
void WriteEvent(std::string_view source, EventType type, int category, int eventId,
                std::string_view text);

// CSIDL numbers of the special folders we know.
constexpr int kCommonDocuments = 46;  // $LS_COMMON_DOCUMENTS, else /var/lib
constexpr int kCommonAppData = 35;    // $LS_COMMON_APPDATA, else /var/lib
// Empty text when the folder is unknown; never creates it.
std::string SpecialFolderPath(int csidl);

// The account name of the process (getpwuid of the effective uid), "" on failure.
std::string ProcessUserName();
// The host name cut to 15 bytes, "" on failure.
std::string ComputerName();

// Fills buffer with bytes from the OS's secure random source; throws on failure.
void SecureRandom(void* buffer, size_t size);

}  // namespace ls::platform
