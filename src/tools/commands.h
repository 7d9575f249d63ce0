#pragma once
// lsctl's commands; each returns the process exit code. args excludes the
// command word itself.
#include <string>
#include <vector>

namespace ls::tools {

int CmdEncode(const std::vector<std::string>& args);
int CmdDecode(const std::vector<std::string>& args);
int CmdInitDb(const std::vector<std::string>& args);
int CmdRequest(const std::vector<std::string>& args);
int CmdBackup(const std::vector<std::string>& args);
int CmdRestore(const std::vector<std::string>& args);
int CmdResetPassword(const std::vector<std::string>& args);
int CmdMigrate(const std::vector<std::string>& args);
int CmdMakeCertificate(const std::vector<std::string>& args);
int CmdAlertTest(const std::vector<std::string>& args);
int CmdApiToken(const std::vector<std::string>& args);

}  // namespace ls::tools
