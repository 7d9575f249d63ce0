// A build without libcurl (Windows): alerts are left out; Configure says so.
#include "support/alerts_transport.h"

namespace ls::alerts::transport {

bool Built() { return false; }
void GlobalInit() {}

Attempt PostJson(const Webhook&, const std::string&, const std::vector<std::string>&, int) {
  return {false, false, "this build sends no alerts"};
}

Attempt SendMail(const Mail&, const std::string&, int) {
  return {false, false, "this build sends no alerts"};
}

}  // namespace ls::alerts::transport
