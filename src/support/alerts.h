#pragma once
// Alerts: what the administrator should hear of before the users call (a
// licence about to expire, seats all taken, a server that cannot serve),
// sent to the webhooks and the mailbox that [alerts] of lsserver.ini names.
//
// Emit never waits: it hands the event to each receiver's sender thread,
// which puts it into the outbox (UseOutbox: the database, shared by every
// server over it) and delivers what the outbox holds for its receiver, one
// alert at a time, taken by one sender of all servers, marked sent only once
// delivered, retrying with back-off for a bounded time, after a restart too.
// Without an outbox, or while the database cannot take it, the alert waits
// in memory. Every alert carries one delivery identifier, the same in every
// attempt ("delivery" in the body, the X-LS-Delivery header), so a receiver
// can drop what it already has. More queued than queue_size drops the
// oldest (counted as failed). Every delivery
// and every failure is counted in /metrics and written to the event log
// (audit category); neither ever holds a password, the webhook secret or a
// URL's credentials, path or query (a receiver is shown as its short name
// and scheme://host:port).
//
// Without a receiver configured nothing runs and Emit does nothing.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/settings.h"

namespace ls::alerts {

enum class Severity { Info, Warning, Critical };
std::string_view SeverityName(Severity severity);  // "info", "warning", "critical"

// One field of an event beside the common ones: a JSON string, or a JSON
// number when number is set (value then holds its digits).
struct Field {
  std::string name;
  std::string value;
  bool number = false;
};

struct Event {
  std::string name;  // stable: "licence.expiring", "seats.denied", ...
  Severity severity = Severity::Warning;
  std::string text;  // one line for people
  std::vector<Field> fields;
  // Mail only (the daily summary), with further lines after the text.
  bool mailOnly = false;
  std::string details;
};

// Takes [alerts] (and reads the secret files it names) and keeps it for
// Start, Emit and SendNow. Raises ls::Error naming the setting for what
// cannot work: a URL of another scheme, plain SMTP to a host other than the
// loopback address, a secret file that group or others may read, a mail
// receiver without mail_from or mail_to. exeDir: where relative file names
// start.
void Configure(const settings::Alerts& alerts, const std::string& exeDir);
// Whether any receiver is configured (after Configure).
bool Configured();
// Whether this build can send at all (libcurl); without, Configure leaves
// every receiver out and says so in the event log.
bool Supported();

// Starts the sender threads; Stop gives what is queued one last try within a
// few seconds and joins them. Both may be called again.
void Start();
void Stop();

// Queues the event for every receiver (mail only, for a mailOnly event).
void Emit(Event event);

// One alert for one receiver as it goes out: the webhook's JSON body or the
// whole mail message, made once, so every attempt sends the same bytes.
struct Queued {
  std::string deliveryId;  // the same for every receiver of one event
  std::string receiver;    // "webhook1", "mail"
  std::string event;
  std::string payload;
  std::chrono::system_clock::time_point created;
  int attempts = 0;
};
// The event made into what goes to each receiver (a new delivery
// identifier), for a caller that stores them itself (in its transaction).
std::vector<Queued> Render(const Event& event);

// Where queued alerts wait until they are delivered. Each call may raise
// when the store cannot be reached; the senders then try again later.
class Outbox {
 public:
  virtual ~Outbox() = default;
  virtual void Add(const std::vector<Queued>& alerts) = 0;
  // Gives up the oldest queued alerts of the receiver beyond keep; their events.
  virtual std::vector<std::string> Trim(const std::string& receiver, size_t keep) = 0;
  // The next due alert of the receiver, held for this sender for lease.
  virtual std::optional<Queued> Take(const std::string& receiver,
                                     std::chrono::seconds lease) = 0;
  // Delivered (sent), or given up with the reason.
  virtual void Finish(const Queued& alert, bool sent, const std::string& reason) = 0;
  // To be tried again after retryIn (alert.attempts counts the attempts).
  virtual void Retry(const Queued& alert, std::chrono::seconds retryIn,
                     const std::string& reason) = 0;
};
// The outbox the senders use from now on (null: memory only); Stop drops it.
void UseOutbox(std::shared_ptr<Outbox> outbox);
// Tells the senders that the outbox got alerts (stored by another path).
void Wake();

// One attempt at every receiver now, on the calling thread, for
// lsctl alert-test: each receiver's short name, where it goes and the result.
struct Result {
  std::string receiver;
  std::string where;
  bool sent = false;
  std::string reason;  // why it failed
};
std::vector<Result> SendNow(const Event& event);

// The latest deliveries and failures, newest first (at most kRecentKept),
// for the start page.
struct Outcome {
  std::string time;  // local "YYYY-MM-DD HH:MM:SS"
  std::string event;
  std::string receiver;
  bool sent = false;
  std::string reason;
};
inline constexpr size_t kRecentKept = 10;
std::vector<Outcome> Recent();
// Failures in the last 24 hours (the daily summary's count).
uint64_t FailuresOfLastDay();

// The settings the event sources need ([alerts], read by Configure).
struct Options {
  int expiryDays = 30;          // expiry_days
  int repeatMinutes = 60;       // repeat_minutes
  bool serviceEvents = false;   // service_events: service.started / stopping
  std::optional<int> dailySummaryMinute;  // daily_summary HH:MM as minutes after midnight
  std::string serverName;       // server_name, else the host's name
};
const Options& CurrentOptions();

// --- pure parts, tested on their own ---------------------------------------

// The JSON body of a webhook: event, severity, time, server, text, delivery
// (when given), then the event's fields.
std::string JsonBody(const Event& event, std::string_view time, std::string_view server,
                     std::string_view deliveryId = {});
// "sha256=" and the lower-case hex HMAC-SHA-256 of body under key.
std::string Signature(std::string_view key, std::string_view body);
// "2026-12-17T19:30:00Z" of a wall-clock time.
std::string IsoTime(std::chrono::system_clock::time_point t);
// The date as mail wants it: "Thu, 17 Dec 2026 19:30:00 +0000".
std::string MailDate(std::chrono::system_clock::time_point t);
// The plain-text message (CRLF line ends) of an event.
std::string MailMessage(const Event& event, std::string_view from,
                        const std::vector<std::string>& to, std::string_view server,
                        std::chrono::system_clock::time_point t, std::string_view messageId,
                        std::string_view deliveryId = {});
// "HH:MM" as minutes after midnight; nullopt when it is no such time.
std::optional<int> ParseClockTime(std::string_view text);

// What a URL is made of, as far as alerts need it.
struct Url {
  std::string scheme;  // lower case
  std::string host;    // without brackets for IPv6
  std::string port;    // "" when the URL names none
  // scheme://host[:port]: where it goes, without credentials, path or query.
  std::string Shown() const;
};
std::optional<Url> ParseUrl(std::string_view text);
bool IsLoopbackHost(std::string_view host);

// The back-off before attempt n+1 after n failed attempts: 1 s doubling,
// at most 60 s.
std::chrono::seconds Backoff(int failedAttempts);

}  // namespace ls::alerts
