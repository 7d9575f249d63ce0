#pragma once
// Internal to support: one delivery attempt over the network (libcurl), or
// none on a build without it (alerts_transport_none.cpp).
#include <string>
#include <vector>

namespace ls::alerts::transport {

struct Attempt {
  bool delivered = false;
  bool retry = false;  // worth another try later (a receiver down or busy)
  std::string reason;  // why not, without credentials
};

struct Webhook {
  std::string url;
  std::string caFile;  // "" : the system's CAs
};

struct Mail {
  std::string url;  // smtp:// or smtps://
  bool startTls = true;  // smtp:// only: STARTTLS required
  std::string user, password;
  std::string caFile;
  std::string from;
  std::vector<std::string> to;
};

bool Built();
// Once, before any thread sends.
void GlobalInit();
Attempt PostJson(const Webhook& hook, const std::string& body,
                 const std::vector<std::string>& headers, int timeoutSeconds);
Attempt SendMail(const Mail& mail, const std::string& message, int timeoutSeconds);

}  // namespace ls::alerts::transport
