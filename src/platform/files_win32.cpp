// Win32: the small file operations the layers above need (is it a file,
// make a folder, remove a path).
#include <windows.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/platform.h"
#include "platform/syscalls.h"
#include "platform/win32_util.h"

namespace ls::platform {

bool IsRegularFile(const std::string& path) {
  const DWORD attributes = sys::Table().GetFileAttributesW(win32::Wide(path).c_str());
  // INVALID_FILE_ATTRIBUTES means the path could not be read; folders and devices are not regular
  // files.
  return attributes != INVALID_FILE_ATTRIBUTES &&
         !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
}

bool CreateDirectories(const std::string& path) {
  if (path.empty()) return false;
  const std::filesystem::path folder(win32::Wide(path));
  std::error_code ec;
  // The error code is not consulted; is_directory afterwards decides, so a folder that already
  // existed also gives true.
  std::filesystem::create_directories(folder, ec);
  return std::filesystem::is_directory(folder, ec);
}

std::string ParentFolder(const std::string& path) {
  // The path goes through UTF-16 and back, so non-ANSI names survive.
  return win32::Utf8(std::filesystem::path(win32::Wide(path)).parent_path().wstring());
}

std::string LinkTarget(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path target =
      std::filesystem::read_symlink(std::filesystem::path(win32::Wide(path)), ec);
  // Any error, a path that is no link included, gives "".
  return ec ? std::string() : win32::Utf8(target.wstring());
}

bool RemovePath(const std::string& path, std::string& failure) {
  std::error_code ec;
  // remove returns false without an error when nothing was there, so that case gets a fixed text
  // instead of ec's.
  if (std::filesystem::remove(std::filesystem::path(win32::Wide(path)), ec)) return true;
  failure = ec ? ec.message() : std::string("No such file or directory");
  return false;
}

PathProbe ProbePath(const std::string& path) {
  PathProbe probe;
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(win32::Wide(path), ec);
  probe.exists = std::filesystem::exists(status);
  probe.folder = std::filesystem::is_directory(status);
  // A missing path or a non-folder on the way means nothing is there; only other errors give a
  // failure.
  if (!probe.exists && ec && ec != std::errc::no_such_file_or_directory &&
      ec != std::errc::not_a_directory)
    probe.failure = ec.message();
  return probe;
}

bool CreateFolders(const std::string& path, std::string& failure) {
  std::error_code ec;
  std::filesystem::create_directories(win32::Wide(path), ec);
  if (ec) failure = ec.message();
  return !ec;
}

// Who may read the file is the folder's inherited access list on Windows
// (no mode bits): the new file is only made, exclusively.
NewFile CreateNewPrivateFile(const std::string& path, std::string& failure) {
  // CREATE_NEW fails on any existing file, and share mode 0 keeps other opens out while the handle
  // is held.
  HANDLE h = CreateFileW(win32::Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    failure = win32::LastErrorText();
    return NewFile::NotCreated;
  }
  // The file is only made here, so it is closed at once and stays empty.
  CloseHandle(h);
  return NewFile::Created;
}

bool RemoveFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::remove(win32::Wide(path), ec);
}

bool RenameFile(const std::string& from, const std::string& to, std::string& failure) {
  std::error_code ec;
  std::filesystem::rename(win32::Wide(from), win32::Wide(to), ec);
  if (ec) failure = ec.message();
  return !ec;
}

std::string TemporaryFolder() {
  wchar_t buffer[MAX_PATH + 1];
  // GetTempPathW returns the length without the terminating zero, or, when the buffer is too
  // small, the size needed; both that and 0 fall back to ".".
  const DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  if (n == 0 || n > MAX_PATH) return ".";
  std::wstring dir(buffer, n);
  while (!dir.empty() && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
  return win32::Utf8(dir);
}

}  // namespace ls::platform
