// Accounts and file ownership on Windows. Handing a database to another
// account is a matter of access control lists there (icacls), not of owners,
// so init-db --owner is refused with that advice; the server's own rights
// show in SQLite's message when it cannot open the file.
#include <windows.h>

#include "platform/accounts.h"
#include "platform/win32_util.h"
#include "base/error.h"

namespace ls::platform {

std::optional<Account> FindAccount(const std::string& name) {
  const std::wstring wname = win32::Wide(name);
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sidSize = sizeof sid;
  wchar_t domain[256];
  DWORD domainSize = 256;
  SID_NAME_USE use;
  if (!LookupAccountNameW(nullptr, wname.c_str(), sid, &sidSize, domain, &domainSize, &use))
    return std::nullopt;
  Account a;
  a.name = name;
  return a;
}

void ChangeOwner(const std::string& path, const Account& account) {
  throw Error("Cannot give \"" + path + "\" to " + account.name +
              " on Windows: grant the account access with icacls instead");
}

bool MayCreateFilesIn(const std::string&, const Account&) { return true; }

std::string DatabaseAccessProblem(const std::string&) { return {}; }

}  // namespace ls::platform
