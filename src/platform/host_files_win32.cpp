// Win32: host names and written files. (Their one caller, lsctl
// make-certificate, belongs to HTTPS, which the Windows build leaves out;
// they are here so the platform interface is whole on both systems.)
#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/platform.h"
#include "platform/syscalls.h"
#include "platform/win32_util.h"
#include "base/error.h"

namespace ls::platform {
namespace {

using win32::Utf8;
using win32::Wide;

std::string ComputerName(COMPUTER_NAME_FORMAT format) {
  DWORD size = 0;
  GetComputerNameExW(format, nullptr, &size);
  if (size == 0) return {};
  std::wstring name(size, L'\0');
  if (!GetComputerNameExW(format, name.data(), &size)) return {};
  name.resize(size);
  return Utf8(name);
}

}  // namespace

bool PathExists(const std::string& path) {
  return sys::Table().GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Who may read the file is the folder's inherited access list on Windows
// (no mode bits): privateFile changes nothing here; an administrator keeps
// secrets in a folder only the service account and administrators can read.
void WriteFile(const std::string& path, std::string_view bytes, bool /*privateFile*/,
               bool replace) {
  const std::string target = replace ? path + ".new" : path;
  const std::wstring wtarget = Wide(target);
  if (replace) sys::Table().DeleteFileW(wtarget.c_str());  // what an interrupted run left
  // CREATE_NEW: an existing file is never written through.
  HANDLE h = sys::Table().CreateFileW(wtarget.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_EXISTS && !replace) throw Error("\"" + path + "\" already exists");
    throw Error("Cannot create \"" + target + "\": " + win32::ErrorText(code));
  }
  bool ok = true;
  while (ok && !bytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    ok = sys::Table().WriteFile(h, bytes.data(), chunk, &written, nullptr) && written > 0;
    if (ok) bytes.remove_prefix(written);
  }
  ok = ok && sys::Table().FlushFileBuffers(h);
  std::string failure = ok ? std::string() : win32::LastErrorText();
  sys::Table().CloseHandle(h);
  if (ok && replace &&
      !sys::Table().MoveFileExW(wtarget.c_str(), Wide(path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ok = false;
    failure = win32::LastErrorText();
  }
  if (!ok) {
    sys::Table().DeleteFileW(wtarget.c_str());
    throw Error("Cannot write \"" + path + "\": " + failure);
  }
}

std::string HostName() { return ComputerName(ComputerNameDnsHostname); }

std::string FullyQualifiedHostName() {
  const std::string host = HostName();
  const std::string name = ComputerName(ComputerNameDnsFullyQualified);
  if (host.empty() || name == host || name.find('.') == std::string::npos) return {};
  return name;
}

}  // namespace ls::platform
