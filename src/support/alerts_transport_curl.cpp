// Alert delivery over libcurl: HTTP(S) POSTs for webhooks and SMTP for mail.
// TLS is always verified (the system's CAs or the configured file); no
// redirect is followed; only the protocols asked for are allowed.
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/alerts_transport.h"

namespace ls::alerts::transport {
namespace {

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

struct Upload {
  const std::string* bytes;
  size_t offset = 0;
};

size_t ReadUpload(char* buffer, size_t size, size_t count, void* user) {
  auto* up = static_cast<Upload*>(user);
  const size_t n = std::min(size * count, up->bytes->size() - up->offset);
  std::memcpy(buffer, up->bytes->data() + up->offset, n);
  up->offset += n;
  return n;
}

bool Append(List& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

// The settings both kinds share: time-outs, TLS, no signals, no proxy for
// the loopback address, curl's error text.
void Common(CURL* c, const std::string& url, const std::string& caFile, int timeoutSeconds,
            char* errors) {
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeoutSeconds));
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(timeoutSeconds));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1,::1,localhost");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errors);
}

// Curl's longer text of the failure, else its short one. Neither holds the
// URL's credentials (curl names hosts, not the user or password).
std::string Reason(CURLcode code, const char* errors) {
  std::string reason = errors[0] != '\0' ? errors : curl_easy_strerror(code);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
  return reason;
}

// A wrong certificate or a refused login will not mend by trying again.
bool Lasting(CURLcode code) {
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_LOGIN_DENIED:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool Built() { return true; }

void GlobalInit() {
  static const bool done = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)done;
}

Attempt PostJson(const Webhook& hook, const std::string& body,
                 const std::vector<std::string>& headers, int timeoutSeconds) {
  Easy c(curl_easy_init());
  if (!c) return {false, true, "libcurl could not start a transfer"};
  char errors[CURL_ERROR_SIZE] = {};
  Common(c.get(), hook.url, hook.caFile, timeoutSeconds, errors);
  curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  List list;
  for (const std::string& h : headers)
    if (!Append(list, h)) return {false, true, "out of memory"};
  curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c.get(), CURLOPT_POST, 1L);
  curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, Discard);
  const CURLcode code = curl_easy_perform(c.get());
  if (code != CURLE_OK) return {false, !Lasting(code), Reason(code, errors)};
  long status = 0;
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status >= 200 && status < 300) return {true, false, {}};
  // The receiver is down or busy (5xx, 408, 429): later; any other answer
  // tells the alert is not wanted as it is.
  const bool later = status >= 500 || status == 408 || status == 429;
  return {false, later, "the receiver answered HTTP " + std::to_string(status)};
}

Attempt SendMail(const Mail& mail, const std::string& message, int timeoutSeconds) {
  Easy c(curl_easy_init());
  if (!c) return {false, true, "libcurl could not start a transfer"};
  char errors[CURL_ERROR_SIZE] = {};
  Common(c.get(), mail.url, mail.caFile, timeoutSeconds, errors);
  curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(c.get(), CURLOPT_USE_SSL,
                   static_cast<long>(mail.startTls ? CURLUSESSL_ALL : CURLUSESSL_NONE));
  if (!mail.user.empty()) {
    curl_easy_setopt(c.get(), CURLOPT_USERNAME, mail.user.c_str());
    curl_easy_setopt(c.get(), CURLOPT_PASSWORD, mail.password.c_str());
  }
  const std::string from = "<" + mail.from + ">";
  curl_easy_setopt(c.get(), CURLOPT_MAIL_FROM, from.c_str());
  List rcpt;
  for (const std::string& to : mail.to)
    if (!Append(rcpt, "<" + to + ">")) return {false, true, "out of memory"};
  curl_easy_setopt(c.get(), CURLOPT_MAIL_RCPT, rcpt.get());
  Upload up{&message};
  curl_easy_setopt(c.get(), CURLOPT_READFUNCTION, ReadUpload);
  curl_easy_setopt(c.get(), CURLOPT_READDATA, &up);
  curl_easy_setopt(c.get(), CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c.get(), CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  const CURLcode code = curl_easy_perform(c.get());
  if (code == CURLE_OK) return {true, false, {}};
  return {false, !Lasting(code), Reason(code, errors)};
}

}  // namespace ls::alerts::transport
