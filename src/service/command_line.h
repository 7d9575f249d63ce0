#pragma once
// The command line: switches ("-" or "/" and the name, any letter case) and
// the service account carried by the third argument.
#include <string>
#include <string_view>

namespace ls::service {

// True when arg is "-NAME" or "/NAME" with NAME in any letter case; an
// argument with anything after the name is no switch.
bool IsSwitch(std::string_view arg, std::string_view name);
bool HasSwitch(int argc, char** argv, std::string_view name);

struct AccountArgument {
  std::string account;
  std::string password;
};

// The account: what follows the first "USER=", cut before the first
// "PASSWORD" after it; the password: what follows the first "PASSWORD=".
// Both searches ignore letter case; nothing is trimmed.
AccountArgument CutAccountArgument(std::string_view argument);

// The process-wide ServiceAccount and ServicePassword, cut from argv[3] (the
// third argument after the program path) on every start. The password's
// characters in argv are then overwritten, so that it does not stay readable
// in the process's command line for other users.
void SetServiceAccountFrom(int argc, char** argv);
const std::string& ServiceAccount();
const std::string& ServicePassword();

}  // namespace ls::service
