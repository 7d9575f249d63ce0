// The systemd unit written for a service definition.
#include <gtest/gtest.h>

#include <string>

#include "platform/service_control.h"
#include "base/error.h"

namespace ls::platform {
namespace {

// One binary path and the ExecStart value it must become; name labels the test instance.
struct ExecCase {
  const char* name;
  const char* path;
  const char* execStart;
};

class ExecStartTest : public testing::TestWithParam<ExecCase> {};

TEST_P(ExecStartTest, QuotedWhenItHoldsABlankAndEscaped) {
  // No account and manual start, so the expected text has no User, ExecStartPre or [Install]
  // lines.
  ServiceDefinition def{"LSSERVER32", "Corvane - Licensing Server (32bit)", GetParam().path, "",
                        ServiceStartType::Manual};
  EXPECT_EQ(UnitFileText(def),
            std::string("[Unit]\nDescription=Corvane - Licensing Server (32bit)\n\n[Service]\n"
                        "Type=notify\nExecStart=") +
                GetParam().execStart + "\nLimitNOFILE=65536\nRestart=on-failure\nRestartSec=2\n");
}

// A blank makes the path quoted; '%' and '$' are doubled so systemd expands nothing; a double
// quote is backslash-escaped inside quotes; a lone backslash is doubled without quotes.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExecStartTest,
    testing::Values(ExecCase{"Plain", "/opt/ls/lsserver", "/opt/ls/lsserver"},
                    ExecCase{"Blank", "/opt/my ls/lsserver", "\"/opt/my ls/lsserver\""},
                    // Specifiers and variables are systemd's: escaped, not expanded.
                    ExecCase{"Percent", "/opt/100%/lsserver", "/opt/100%%/lsserver"},
                    ExecCase{"Dollar", "/opt/$HOME/lsserver", "/opt/$$HOME/lsserver"},
                    ExecCase{"Quote", "/opt/a\"b/lsserver", "\"/opt/a\\\"b/lsserver\""},
                    ExecCase{"Backslash", "/opt/a\\b/lsserver", "/opt/a\\\\b/lsserver"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UnitFile, LineBreaksCannotReachTheUnit) {
  ServiceDefinition def{"LSSERVER32", "Corvane - Licensing Server (32bit)",
                        "/opt/x\nExecStartPre=/bin/evil", "", ServiceStartType::Manual};
  // A line break in the path would add a line of its own to the unit, so UnitFileText throws; a
  // relative path throws too.
  EXPECT_THROW(UnitFileText(def), Error);
  def.binaryPath = "relative/lsserver";
  EXPECT_THROW(UnitFileText(def), Error);
}

TEST(UnitFile, AccountGetsItsRuntimeFilesAndAutomaticStartAnInstallSection) {
  // Set so the runtime files are expected directly under /run; removed at the end so later tests
  // do not see it.
  setenv("LS_SYSTEM_ROOT", "/", 1);
  // With an account, User= and two ExecStartPre lines appear; the '+' prefix runs them with full
  // privileges so install can create the pid and status files owned by that account; automatic
  // start adds the [Install] section.
  ServiceDefinition def{"LSSERVER32", "D", "/opt/lsserver", "nobody", ServiceStartType::Automatic};
  EXPECT_EQ(UnitFileText(def),
            "[Unit]\nDescription=D\n\n[Service]\nType=notify\nExecStart=/opt/lsserver\n"
            "LimitNOFILE=65536\nRestart=on-failure\nRestartSec=2\nUser=nobody\n"
            "ExecStartPre=+/usr/bin/install -m 0644 -o nobody /dev/null /run/LSSERVER32.pid\n"
            "ExecStartPre=+/usr/bin/install -m 0644 -o nobody /dev/null /run/LSSERVER32.status\n"
            "\n[Install]\nWantedBy=multi-user.target\n");
  unsetenv("LS_SYSTEM_ROOT");
}

}  // namespace
}  // namespace ls::platform
