// lsctl alert-test: one test alert to every receiver of [alerts], each one's
// result printed, so a new webhook or mailbox is tried before it is needed.
#include <iostream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/alerts.h"
#include "support/settings.h"
#include "tools/commands.h"

namespace ls::tools {
namespace {

constexpr const char* kUsage = "usage: lsctl alert-test\n";

}  // namespace

// Takes no arguments: any word other than -h or --help is refused with exit 2. Exit 1 covers a
// build without alert support, no configured receiver, or any receiver that failed.
int CmdAlertTest(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "-h" || a == "--help") {
      std::cout << kUsage
                << "  sends the event alert.test to every webhook and mailbox that [alerts] of\n"
                   "  "
                << settings::FilePath()
                << " names, one attempt each, and prints\n"
                   "  each one's result; exit code 1 when any failed.\n";
      return 0;
    }
    std::cerr << "lsctl alert-test: unknown argument '" << a << "'\n" << kUsage;
    return 2;
  }
  if (!alerts::Supported()) {
    std::cerr << "lsctl alert-test: this build sends no alerts (it has no libcurl)\n";
    return 1;
  }
  // Configure must come before Configured and SendNow; it takes the [alerts] settings and the
  // executable's folder.
  alerts::Configure(settings::ReadAlerts(), platform::ExecutableDir());
  if (!alerts::Configured()) {
    std::cerr << "lsctl alert-test: no receiver: set webhook_url or smtp_url in [alerts] of "
              << settings::FilePath() << "\n";
    return 1;
  }
  alerts::Event e;
  e.name = "alert.test";
  e.severity = alerts::Severity::Info;
  e.text = "A test alert from lsctl alert-test.";
  bool allSent = true;
  // Results are printed for every receiver even after a failure; allSent stays true only if each
  // one was sent, so a single failure gives exit 1.
  for (const alerts::Result& r : alerts::SendNow(e)) {
    std::cout << r.receiver << " (" << r.where << "): "
              << (r.sent ? "sent" : "failed: " + r.reason) << "\n";
    allSent = allSent && r.sent;
  }
  return allSent ? 0 : 1;
}

}  // namespace ls::tools
