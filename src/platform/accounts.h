#pragma once
// Accounts and file ownership: what an administrator's tools need to hand a
// database to the service's account, and what the server needs to say why
// it cannot open one.
#include <cstdint>
#include <optional>
#include <string>

namespace ls::platform {

struct Account {
  std::string name;
  uint32_t uid = 0;
  uint32_t gid = 0;  // the account's primary group
};

// The account of that name; nullopt when there is none.
std::optional<Account> FindAccount(const std::string& name);

// Gives the file or folder (not a link's target) to the account and its
// primary group; throws ls::Error with the system's reason.
void ChangeOwner(const std::string& path, const Account& account);

// Whether the account may create files in the folder, by its owner, group
// and mode bits (supplementary groups are not looked at); root always may.
bool MayCreateFilesIn(const std::string& folder, const Account& account);

// Empty when this process may read and write the database file and SQLite
// may create its -wal and -shm files beside it; otherwise why not, naming the
// account, the file or folder (also a folder on the way that the account may
// not open), its owner and its mode.
std::string DatabaseAccessProblem(const std::string& path);

}  // namespace ls::platform
