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
  return attributes != INVALID_FILE_ATTRIBUTES &&
         !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
}

bool CreateDirectories(const std::string& path) {
  if (path.empty()) return false;
  const std::filesystem::path folder(win32::Wide(path));
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  return std::filesystem::is_directory(folder, ec);
}

std::string ParentFolder(const std::string& path) {
  return win32::Utf8(std::filesystem::path(win32::Wide(path)).parent_path().wstring());
}

std::string LinkTarget(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path target =
      std::filesystem::read_symlink(std::filesystem::path(win32::Wide(path)), ec);
  return ec ? std::string() : win32::Utf8(target.wstring());
}

bool RemovePath(const std::string& path, std::string& failure) {
  std::error_code ec;
  if (std::filesystem::remove(std::filesystem::path(win32::Wide(path)), ec)) return true;
  failure = ec ? ec.message() : std::string("No such file or directory");
  return false;
}

}  // namespace ls::platform
