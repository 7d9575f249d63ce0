#pragma once
// The only interface to the operating system. Every file it keeps lives under
// LS_SYSTEM_ROOT (default "/") so tests are hermetic. One implementation file
// per OS (platform_posix.cpp here).
#include <array>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <ctime>
#include <functional>
#include <optional>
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
// An entry the log cannot take (a full disk) is counted (/metrics), and the
// next entry that is written comes after a Warning of id
// kUnwrittenEventsEvent: "N entries could not be written between T1 and T2
// (reason)". The file only ever holds whole lines.
void WriteEvent(std::string_view source, EventType type, int category, int eventId,
                std::string_view text);
inline constexpr int kUnwrittenEventsEvent = 9;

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

// The MD5 digest of the bytes (OpenSSL here, BCrypt on Windows); throws on failure.
std::array<unsigned char, 16> Md5(std::string_view bytes);
// HMAC-SHA-256 (RFC 2104) of the bytes under key (OpenSSL here, BCrypt on
// Windows); throws on failure.
std::array<unsigned char, 32> HmacSha256(std::string_view key, std::string_view bytes);
// The SHA-256 digest of the bytes (OpenSSL here, BCrypt on Windows); throws on failure.
std::array<unsigned char, 32> Sha256(std::string_view bytes);

// The 8-bit code page text files and passwords are taken in: 1252 here (see
// "Text" in the design), the system's ANSI code page (GetACP) on Windows.
unsigned AnsiCodePage();

// --- files ----------------------------------------------------------------

// The absolute path with every link followed, "/" as separator on every OS;
// "" when the path does not exist.
std::string RealPath(const std::string& path);
// What tells one state of a file from another without reading it: which
// file the path reaches (links followed) and its size and times. Two equal
// stamps taken around a read mean the bytes read are the file's.
struct FileStamp {
  bool found = false;    // the path reaches something
  bool regular = false;  // a regular file
  std::uint64_t device = 0, file = 0;  // the file's identity on its volume
  std::uint64_t size = 0;
  std::int64_t modified = 0, changed = 0;  // nanoseconds since 1970
  // The current time on the same clock as modified.
  static std::int64_t Now();
  bool operator==(const FileStamp&) const = default;
};
FileStamp StatFile(const std::string& path);
// Reads the whole file into bytes; false with the system's text for the
// failure (a missing file, a folder, an I/O error) in failure.
bool ReadFileBytes(const std::string& path, std::string& bytes, std::string& failure);
// The first count bytes of the file (fewer when it is shorter), as
// ReadFileBytes reads them; a FIFO does not hold the thread.
bool ReadFileStart(const std::string& path, size_t count, std::string& bytes,
                   std::string& failure);
// A file opened once: what is checked of it and what is read are the one
// file, whatever its path reaches meanwhile (a folder swapped for a link
// between a check by path and a read by path would give another file).
struct CheckedFile {
  // The open file's path with every link resolved, as RealPath gives it;
  // "" when the system cannot name the open file (it was moved or removed).
  std::string realPath;
  FileStamp stamp;        // of the open file
  bool accepted = false;  // the check passed, and bytes were read
  std::string bytes;
};
using FileCheck = std::function<bool(const std::string& realPath, const FileStamp& stamp)>;
// Opens path for reading (links followed), tells its real path and stamp
// from the open file, and only when check accepts them reads its bytes from
// the same open file. False with the system's text in failure when it
// cannot be opened or read.
bool ReadCheckedFile(const std::string& path, const FileCheck& check, CheckedFile& file,
                     std::string& failure);
// A folder opened once and held open, so files are opened beneath it in
// one step: the open itself refuses to leave the folder, whatever the path
// reaches meanwhile (a folder on the way swapped for a link to elsewhere
// between a check and an open would otherwise give a file from outside).
class HeldFolder {
 public:
  // Opens the folder at path (links followed: the folder named at start-up
  // may itself be one); !IsOpen() when it cannot be opened.
  explicit HeldFolder(const std::string& path);
  ~HeldFolder();
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  bool IsOpen() const { return !realPath_.empty(); }
  // The folder's path with every link resolved, as RealPath gives it.
  const std::string& RealPath() const { return realPath_; }
  const std::string& Path() const { return path_; }
  std::intptr_t Handle() const { return handle_; }

 private:
  std::string path_, realPath_;
  std::intptr_t handle_ = -1;
};
// As ReadCheckedFile, for the file at relative ("/" between its names)
// inside folder: a name on the way that is a link is followed only while
// it stays inside the folder (a relative link, no ".." above the folder;
// links to absolute paths are refused), and the opening is one step
// relative to the held folder. A file the way would leave the folder for
// is not opened: true, with file.accepted false and check not called.
bool ReadFileBeneath(const HeldFolder& folder, const std::string& relative,
                     const FileCheck& check, CheckedFile& file, std::string& failure);

// The stamp of a file another library has open, from its handle (a
// descriptor here, a HANDLE on Windows, as an integer).
FileStamp StatOpenFile(std::intptr_t handle);

// The content of a secret file only the process's own account may read:
// nullopt when the file does not exist; raises ls::Error naming the file when
// another account owns it, group or others have any access to it, or it
// cannot be read.
std::optional<std::string> ReadPrivateFile(const std::string& path);

// Whether anything (a file, a folder, a dangling link) exists at path.
bool PathExists(const std::string& path);

// Writes bytes as the file at path, mode 0600 when privateFile (a secret:
// readable by the owner only), else 0644. Without replace an existing file
// is refused (raises ls::Error naming it) and never touched; with replace
// the bytes go to a new file beside it that is renamed over it, so a reader
// sees the old file or the new one, whole. Raises ls::Error with the
// system's reason on failure, and leaves no partial file.
void WriteFile(const std::string& path, std::string_view bytes, bool privateFile, bool replace);

// Whether path reaches a regular file (links followed).
bool IsRegularFile(const std::string& path);
// Makes the folder and every missing one on the way (mode 0777 less the
// umask); true when the folder is there afterwards. An existing folder is
// left as it is.
bool CreateDirectories(const std::string& path);
// The folder part of path as std::filesystem::path::parent_path gives it:
// "" for a bare name, the root itself for the root.
std::string ParentFolder(const std::string& path);
// The target of the symbolic link at path as it is written in the link; ""
// when path is no link or cannot be read.
std::string LinkTarget(const std::string& path);
// Removes the file, or the folder when it is empty; false (errno's text in
// failure) when nothing was removed, a missing path included.
bool RemovePath(const std::string& path, std::string& failure);

// --- host names -----------------------------------------------------------

// The host's name as the system has it (not cut), "" on failure.
std::string HostName();
// The host's fully qualified name from the resolver; "" when the resolver
// knows no other name than HostName.
std::string FullyQualifiedHostName();

// --- shared libraries -----------------------------------------------------

// Loads a shared library by name (dlopen here, LoadLibrary on Windows);
// nullptr with the system's text in failure.
void* LoadSharedLibrary(const std::string& name, std::string& failure);
// The address of an exported symbol; nullptr with the system's text in failure.
void* SharedLibrarySymbol(void* library, const char* name, std::string& failure);
void FreeSharedLibrary(void* library);
// The ODBC driver manager's file: "libodbc.so.2" here, "ODBC32.DLL" on Windows.
const char* OdbcDriverManagerName();
// PostgreSQL's client library, and how to get it: "libpq.so.5" and "Debian:
// install libpq5" here, "libpq.dll" and where Windows looks for it there.
const char* PostgresClientLibraryName();
const char* PostgresClientLibraryHint();

// --- process --------------------------------------------------------------

// Raises the soft limit of open descriptors to the hard one: every connection
// holds one, and service managers start services with a soft limit of 1,024
// (systemd) against a hard one far above. Never above the hard limit; a
// failure leaves the limit as it was, silently. Nothing to do on Windows.
void RaiseOpenFileLimit();
// The soft limit of open descriptors now; 0 where the system has none that
// connections count against (Windows) or it cannot be read.
size_t OpenFileLimit();

// --- environment ----------------------------------------------------------

// The value of the environment variable, nullopt when it is not set (an
// empty value is a value).
std::optional<std::string> Environment(const std::string& name);

// --- time -----------------------------------------------------------------

// The wall clock now: what the system takes for the current date and time
// (it may step when the clock is set).
std::chrono::system_clock::time_point WallClockNow();
// The same in whole seconds since 1970, as time() gives it.
std::time_t WallClockSeconds();

// The local broken-down time of t.
std::tm LocalTime(std::time_t t);

// The regional date and time formats (strftime's form) of the process's
// environment (LC_ALL, LC_TIME, LANG), read once. nullptr for the C/POSIX
// locale, an unknown one, and on Windows: callers then use the ISO forms.
struct TimeLocale {
  std::string date;
  std::string time;
};
const TimeLocale* RegionalTimeLocale();
// strftime in the locale's language (nullptr: the C locale's).
std::string FormatTime(const std::string& format, const std::tm& tm, const TimeLocale* locale);
// strptime in the locale; false unless the whole text matches.
bool ParseTime(const std::string& text, const std::string& format, const TimeLocale& locale,
               std::tm& tm);

// --- threads --------------------------------------------------------------

// Gives the calling thread a lower scheduling priority than the others of
// the process (nice 10 here, below normal on Windows), so that work which may
// take seconds (a big page) gives way to the short requests. Best effort.
void LowerThreadPriority();

// Whether standard input is a terminal (someone who can answer a question),
// not a file, a pipe or nothing.
bool StandardInputIsTerminal();

// --- text -----------------------------------------------------------------

// The linguistic comparison that ignores letter case in every script while
// accents still count ("ÉCOLE" = "école", "e" != "é"): ICU's root collation at
// secondary strength here, CompareStringEx with LINGUISTIC_IGNORECASE on
// Windows. Thread-safe once built.
class NocaseCollator {
 public:
  NocaseCollator();  // throws ls::Error when the OS cannot provide it
  ~NocaseCollator();
  NocaseCollator(const NocaseCollator&) = delete;
  NocaseCollator& operator=(const NocaseCollator&) = delete;
  // <0, 0 or >0 for two UTF-8 texts.
  int Compare(std::string_view a, std::string_view b) const;
  // Bytes that are equal for two texts exactly when Compare gives 0 (ICU's
  // sort key; LCMapStringEx with LCMAP_SORTKEY on Windows).
  std::string SortKey(std::string_view utf8) const;
  // Changes when the same texts may get other sort keys (a new ICU).
  std::string Version() const;

 private:
  void* impl_ = nullptr;
};

// --- the database's files (storage) ---------------------------------------

// What a path reaches, links followed: whether something is there and
// whether it is a folder; failure is the system's text when it cannot tell
// (a folder on the way the account may not open), else empty.
struct PathProbe {
  bool exists = false;
  bool folder = false;
  std::string failure;
};
PathProbe ProbePath(const std::string& path);
// The folder for scratch files: $TMPDIR, else /tmp (GetTempPath on Windows).
std::string TemporaryFolder();
// Makes the folder and the missing ones above it (CreateDirectories without
// the reason); false with the system's text in failure.
bool CreateFolders(const std::string& path, std::string& failure);
// Makes path a new, empty file (never an existing one: exclusive create)
// that only its owner may read and write (mode 0600; on Windows the
// folder's inherited access list decides). NotRestricted: it was made but
// could not be restricted, and was removed again. failure: the system's text.
enum class NewFile { Created, NotCreated, NotRestricted };
NewFile CreateNewPrivateFile(const std::string& path, std::string& failure);
// Removes what is at path (a file, or an empty folder); false when nothing
// was there or it could not be removed.
bool RemoveFile(const std::string& path);
// Renames from to to, replacing a file at to; false with the system's text.
bool RenameFile(const std::string& from, const std::string& to, std::string& failure);

}  // namespace ls::platform
