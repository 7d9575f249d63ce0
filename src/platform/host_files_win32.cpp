// Win32: host names and written files (lsctl make-certificate's key and
// certificate, init-db's password file).
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <optional>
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

// Windows has no mode bits: a private file gets an access list of its own,
// not inherited from its folder (protected), that lets in the local system
// account (services run as it), the administrators and the file's owner
// only; any other file keeps the folder's inherited list.
class PrivateFileSecurity {
 public:
  PrivateFileSecurity() {
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
            L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;OW)", SDDL_REVISION_1, &descriptor_, nullptr))
      throw Error("Cannot make the access list of a private file: " + win32::LastErrorText());
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  ~PrivateFileSecurity() { LocalFree(descriptor_); }
  PrivateFileSecurity(const PrivateFileSecurity&) = delete;
  PrivateFileSecurity& operator=(const PrivateFileSecurity&) = delete;
  SECURITY_ATTRIBUTES* Attributes() { return &attributes_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

void WriteFile(const std::string& path, std::string_view bytes, bool privateFile, bool replace) {
  const std::string target = replace ? path + ".new" : path;
  const std::wstring wtarget = Wide(target);
  if (replace) sys::Table().DeleteFileW(wtarget.c_str());  // what an interrupted run left
  std::optional<PrivateFileSecurity> security;
  if (privateFile) security.emplace();
  // CREATE_NEW: an existing file is never written through.
  HANDLE h = sys::Table().CreateFileW(wtarget.c_str(), GENERIC_WRITE, 0,
                                     security ? security->Attributes() : nullptr, CREATE_NEW,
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
