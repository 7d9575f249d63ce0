/*
 * Reads switches and the service account from argv. The account is cut once into a function-local
 * static; ServiceAccount and ServicePassword return references into that static, so they only
 * carry values after SetServiceAccountFrom has run. Case is ignored by upper-casing copies of both
 * strings.
 */
#include "service/command_line.h"

#include <cstring>

#include "base/text.h"

namespace ls::service {
namespace {

// Built on first use; the references handed out stay valid, and each later assignment replaces
// what they show.
AccountArgument& Values() {
  static AccountArgument values;
  return values;
}

size_t FindNoCase(std::string_view text, std::string_view what, size_t from = 0) {
  const std::string upper = AsciiUpper(text);
  const std::string key = AsciiUpper(what);
  return upper.find(key, from);
}

}  // namespace

bool IsSwitch(std::string_view arg, std::string_view name) {
  // A lone "-" or "/" is too short to be a switch; "-run" and "/Run" both match "RUN".
  return arg.size() >= 2 && (arg[0] == '-' || arg[0] == '/') && AsciiIEquals(arg.substr(1), name);
}

bool HasSwitch(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] && IsSwitch(argv[i], name)) return true;
  return false;
}

AccountArgument CutAccountArgument(std::string_view argument) {
  AccountArgument out;
  constexpr std::string_view kUser = "USER=";
  constexpr std::string_view kPasswordWord = "PASSWORD";
  constexpr std::string_view kPassword = "PASSWORD=";
  // "USER=ann PASSWORD=pw" gives account "ann " (trailing blank kept) and password "pw".
  size_t u = FindNoCase(argument, kUser);
  if (u != std::string_view::npos) {
    std::string_view rest = argument.substr(u + kUser.size());
    size_t p = FindNoCase(rest, kPasswordWord);
    out.account = std::string(p == std::string_view::npos ? rest : rest.substr(0, p));
  }
  size_t p = FindNoCase(argument, kPassword);
  if (p != std::string_view::npos) out.password = std::string(argument.substr(p + kPassword.size()));
  return out;
}

void SetServiceAccountFrom(int argc, char** argv) {
  // With no fourth argv entry, both values are cleared.
  if (argc <= 3 || argv[3] == nullptr) {
    Values() = {};
    return;
  }
  Values() = CutAccountArgument(argv[3]);
  // The search is repeated on argv[3] itself because CutAccountArgument worked on copies.
  size_t p = FindNoCase(argv[3], "PASSWORD=");
  if (p != std::string_view::npos) {
    char* secret = argv[3] + p + std::strlen("PASSWORD=");
    // The password keeps its length but every character becomes "*".
    std::memset(secret, '*', std::strlen(secret));
  }
}

const std::string& ServiceAccount() { return Values().account; }
const std::string& ServicePassword() { return Values().password; }

}  // namespace ls::service
