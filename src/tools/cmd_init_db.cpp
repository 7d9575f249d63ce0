// lsctl init-db: creates a new, empty database with one enabled administrator.
#include <iostream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "storage/database.h"
#include "storage/digest.h"
#include "support/error.h"
#include "support/globals.h"
#include "support/text.h"
#include "tools/commands.h"

namespace ls::tools {
namespace {

constexpr size_t kUserNameLength = 100;  // USERS.USER_NAME
constexpr size_t kGeneratedPasswordLength = 20;

int UsageError(const std::string& message) {
  std::cerr << "lsctl init-db: " << message << "\n"
            << "usage: lsctl init-db [--db PATH] [--user NAME] [--password PW]\n";
  return 2;
}

// 20 characters from 62 letters and digits: about 119 bits from the OS's
// secure random source (rejection sampling keeps every character equally likely).
std::string GeneratePassword() {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kSize = sizeof kAlphabet - 1;
  std::string password;
  while (password.size() < kGeneratedPasswordLength) {
    unsigned char bytes[32];
    platform::SecureRandom(bytes, sizeof bytes);
    for (unsigned char b : bytes) {
      if (b >= 256 / kSize * kSize) continue;
      password += kAlphabet[b % kSize];
      if (password.size() == kGeneratedPasswordLength) break;
    }
  }
  return password;
}

}  // namespace

int CmdInitDb(const std::vector<std::string>& args) {
  std::string path, user = "admin", password;
  bool havePath = false, havePassword = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i], value;
    bool inlineValue = false;
    if (const size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inlineValue = true;
    }
    if (name != "--db" && name != "--user" && name != "--password") {
      return UsageError("unknown option '" + args[i] + "'");
    }
    if (!inlineValue) {
      if (i + 1 >= args.size()) return UsageError("option " + name + " needs a value");
      value = args[++i];
    }
    if (name == "--db") {
      path = value;
      havePath = true;
    } else if (name == "--user") {
      user = value;
    } else {
      password = value;
      havePassword = true;
    }
  }
  if (havePath && path.empty()) return UsageError("the database path must not be empty");
  if (user.empty()) return UsageError("the user name must not be empty");
  if (!IsValidUtf8(user)) return UsageError("the user name is not valid UTF-8");
  if (Utf8Length(user) > kUserNameLength) {
    return UsageError("the user name is longer than " + std::to_string(kUserNameLength) +
                      " characters");
  }
  if (havePassword && password.empty()) {
    // Nobody can sign in with an empty password.
    return UsageError("the password must not be empty");
  }
  if (havePassword && !IsValidUtf8(password)) return UsageError("the password is not valid UTF-8");
  if (!havePath) path = storage::DefaultDatabasePath();
  const bool generated = !havePassword;
  if (generated) password = GeneratePassword();

  storage::Store store;
  store.adc.Create(path, [&] {
    storage::Dataset& u = store.adsUSER;
    u.Close();
    u.BindInt(1, -1);
    u.Open();
    u.Insert();
    u.SetInt("USER_ID", store.NextId(4));
    u.SetText("USER_NAME", user);
    u.SetText("USER_PASSWORD", storage::PasswordHashOf(password));
    u.SetInt("USER_DISABLED", 0);
    u.SetDateTime("CREATED", storage::DateTime::Now());
    u.SetText("CREATED_BY", LocalUserName());
    u.Post();
    u.Close();
  });
  store.adc.Close();

  std::cout << "Created the database '" << path << "'.\n";
  if (generated) {
    std::cout << "Administrator '" << user << "' password: " << password << "\n";
  } else {
    std::cout << "Administrator '" << user << "' created.\n";
  }
  return 0;
}

}  // namespace ls::tools
