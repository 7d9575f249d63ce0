/*
 * Reads the [alerts] settings into receivers: one per webhook URL and at most one mail receiver.
 * Each event is rendered once per receiver, with one random delivery id shared across them, and
 * pushed to that receiver's Channel, whose thread delivers it. A Channel stores new alerts in the
 * outbox set by UseOutbox; without one, or when the outbox fails, it holds them in a bounded
 * memory queue and retries with Backoff until retryFor runs out. Every outcome goes through the
 * Recorder to metrics, the audit log, a recent list and a 24-hour failure count. State is guarded
 * by one mutex, and Configure stops the senders before it replaces the config they read.
 */
#include "support/alerts.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/error.h"
#include "base/event_throttle.h"
#include "base/json.h"
#include "base/metrics.h"
#include "platform/platform.h"
#include "support/alerts_transport.h"
#include "support/audit.h"
#include "support/settings.h"
#include "support/throttled_event.h"

namespace ls::alerts {
namespace {

// Event id of alert settings this build cannot honour (the server still starts).
constexpr int kAlertsUnsupportedEvent = 30;
// How long a stop waits for the queues to empty, at most.
constexpr auto kStopGrace = std::chrono::seconds(5);

// Returns empty for all-blank text; otherwise cuts from the first to the last non-blank character,
// so "  ab \n" gives "ab".
std::string Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1));
}

// Only ASCII A-Z is changed; every other byte, UTF-8 included, stays as it is.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The items of a list setting, separated by commas or blanks.
std::vector<std::string> Items(std::string_view text) {
  // Runs of separators yield no empty items: "a,, b\tc" gives a, b and c.
  std::vector<std::string> items;
  std::string item;
  for (char c : text) {
    if (c == ',' || c == ' ' || c == '\t') {
      if (!item.empty()) items.push_back(std::move(item));
      item.clear();
    } else {
      item += c;
    }
  }
  // The last item has no separator after it, so it is added here.
  if (!item.empty()) items.push_back(std::move(item));
  return items;
}

// Never returns. ReadConfig uses it, so a bad key aborts the whole read with the file, section and
// key in the message.
[[noreturn]] void Bad(std::string_view key, std::string_view why) {
  throw Error(settings::FilePath() + " [alerts] " + std::string(key) + ": " + std::string(why));
}

// Local wall-clock time as text, stored with each outcome in the recent list.
std::string LocalNowText() {
  return platform::FormatTime("%Y-%m-%d %H:%M:%S",
                              platform::LocalTime(platform::WallClockSeconds()), nullptr);
}

// Two lowercase digits per byte, high nibble first, so the byte 0xa5 becomes "a5".
std::string Hex(const unsigned char* bytes, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// A header value on one line: control characters (a line break among them)
// become blanks, so no text of an event can add a header.
std::string HeaderValue(std::string_view text) {
  std::string out;
  // For example, "x\r\nBcc: y" becomes "x  Bcc: y".
  for (unsigned char c : text) out += (c < 0x20 || c == 0x7f) ? ' ' : static_cast<char>(c);
  return out;
}

// RFC 2047's encoded word for a header that holds more than ASCII.
std::string EncodedWord(std::string_view text) {
  // Pure ASCII text needs no encoding and is returned unchanged.
  if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; }))
    return std::string(text);
  static constexpr char table[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  // Each group of three bytes becomes four base64 characters, with '=' where the text ran out. For
  // example, the two bytes C3 A9 give n = 0xC3A900, then 'w', '6', 'k' and one '='.
  for (size_t i = 0; i < text.size(); i += 3) {
    uint32_t n = static_cast<unsigned char>(text[i]) << 16;
    if (i + 1 < text.size()) n |= static_cast<unsigned char>(text[i + 1]) << 8;
    if (i + 2 < text.size()) n |= static_cast<unsigned char>(text[i + 2]);
    b64 += table[(n >> 18) & 63];
    b64 += table[(n >> 12) & 63];
    b64 += i + 1 < text.size() ? table[(n >> 6) & 63] : '=';
    b64 += i + 2 < text.size() ? table[n & 63] : '=';
  }
  return "=?UTF-8?B?" + b64 + "?=";
}

// --- receivers --------------------------------------------------------------

struct Item {
  // The rendered alert, sent the same way on every attempt.
  Queued alert;
  std::chrono::steady_clock::time_point first;  // first attempt's deadline start
  std::chrono::steady_clock::time_point next;
  // The count of failed attempts, fed to Backoff; next is when the item is due again.
  int failed = 0;
};

struct Receiver {
  std::string name;   // "webhook1", "mail"
  std::string where;  // scheme://host:port
  bool mail = false;
  transport::Webhook hook;
  // One value read from webhook_secret_file, shared by every webhook receiver.
  std::string secret;  // webhook signing key; never logged
  transport::Mail box;
};

struct Config {
  // The defaults below are all overwritten by ReadConfig.
  std::vector<Receiver> receivers;
  Options options;
  int timeoutSeconds = 10;
  std::chrono::seconds retryFor{1800};
  size_t queueSize = 1000;
};

// One attempt of an event at a receiver.
std::string NewDeliveryId() {
  // Sixteen random bytes give a 32-character hex id. Emit and the public Render draw one per event
  // and give it to every receiver.
  std::array<unsigned char, 16> random{};
  platform::SecureRandom(random.data(), random.size());
  return Hex(random.data(), random.size());
}

// The bytes an alert goes out as at one receiver, made once, so that every
// attempt (of any server) sends the same and carries the same identifier.
Queued Render(const Receiver& r, const Event& event, const std::string& id,
              std::chrono::system_clock::time_point at, const Options& options) {
  Queued q;
  q.deliveryId = id;
  q.receiver = r.name;
  q.event = event.name;
  q.created = at;
  // Mail gets the Message-ID "<id>@<serverName>"; webhooks get a JSON body with the UTC time. Both
  // carry the delivery id.
  q.payload = r.mail ? MailMessage(event, r.box.from, r.box.to, options.serverName, at,
                                   id + "@" + options.serverName, id)
                     : JsonBody(event, IsoTime(at), options.serverName, id);
  return q;
}

// One attempt of an alert at a receiver.
transport::Attempt Deliver(const Receiver& r, const Queued& q, int timeoutSeconds) {
  if (r.mail) return transport::SendMail(r.box, q.payload, timeoutSeconds);
  std::vector<std::string> headers = {"Content-Type: application/json",
                                      "X-LS-Event: " + HeaderValue(q.event),
                                      "X-LS-Delivery: " + HeaderValue(q.deliveryId), "Expect:"};
  // The signature is an HMAC over the exact payload bytes, added only when a secret is configured.
  if (!r.secret.empty()) headers.push_back("X-LS-Signature: " + Signature(r.secret, q.payload));
  return transport::PostJson(r.hook, q.payload, headers, timeoutSeconds);
}

// An exception from the transport is turned into a failed Attempt carrying the exception's text,
// so the sender loops never see it thrown.
transport::Attempt TryDeliver(const Receiver& r, const Queued& q, int timeoutSeconds) {
  try {
    return Deliver(r, q, timeoutSeconds);
  } catch (const std::exception& e) {
    return {false, true, e.what()};
  }
}

// For example, ("timeout", 3) gives "timeout (gave up after 3 attempts)", and 1 attempt takes the
// singular.
std::string GaveUp(std::string reason, int attempts) {
  return reason + " (gave up after " + std::to_string(attempts) +
         (attempts == 1 ? " attempt)" : " attempts)");
}

class Recorder {
 public:
  // Each outcome goes to metrics and the audit log without the lock; only the in-memory lists take
  // the mutex.
  void Note(const std::string& event, const Receiver& r, bool sent, const std::string& reason) {
    metrics::CountAlert(sent, event, r.name);
    const std::string who = r.name + " (" + r.where + ")";
    if (sent) {
      audit::AlertSent(event, who);
    } else {
      audit::AlertFailed(event, who, reason);
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    // Newest first, and at most kRecentKept entries are kept; the oldest falls off the back.
    recent_.push_front({LocalNowText(), event, r.name, sent, reason});
    if (recent_.size() > kRecentKept) recent_.pop_back();
    if (!sent) {
      const auto now = std::chrono::steady_clock::now();
      failures_.push_back(now);
      // Failure times older than 24 hours are pruned only when a new failure is noted.
      while (!failures_.empty() && now - failures_.front() > std::chrono::hours(24))
        failures_.pop_front();
    }
  }
  std::vector<Outcome> Recent() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return {recent_.begin(), recent_.end()};
  }
  uint64_t FailuresOfLastDay() {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // The count filters again because pruning happens only in Note, so stale times may still sit
    // in the deque.
    return static_cast<uint64_t>(std::count_if(failures_.begin(), failures_.end(), [&](auto t) {
      return now - t <= std::chrono::hours(24);
    }));
  }

 private:
  std::mutex mutex_;
  std::deque<Outcome> recent_;
  std::deque<std::chrono::steady_clock::time_point> failures_;
};

Recorder& TheRecorder() {
  // A function-local static, shared by all channels and by SendNow.
  static Recorder recorder;
  return recorder;
}

// A receiver's queue and the thread that empties it, so a receiver that is
// down delays no other.
// How soon a sender looks at the outbox again: after a pass (alerts other
// servers queued, retries that came due), and after the database failed.
constexpr auto kOutboxPoll = std::chrono::seconds(1);
constexpr auto kOutboxAway = std::chrono::seconds(10);

std::shared_ptr<Outbox> CurrentOutbox();

// A receiver's sender thread, so a receiver that is down delays no other.
// What is emitted goes into the outbox when there is one (the database: it
// outlives this process and is shared with the other servers over it), and
// is taken from there one alert at a time; without one, or while the
// database cannot take it, it waits in memory, in a bounded queue.
class Channel {
 public:
  // The thread starts in the body, after every member is initialised. config_ refers to
  // State::config, which must outlive the channel.
  Channel(Receiver receiver, const Config& config)
      : receiver_(std::move(receiver)), config_(config) {
    thread_ = std::thread([this] { Run(); });
  }
  // Stops and joins. After an explicit Stop, the second call finds stopping_ already set and the
  // thread no longer joinable.
  ~Channel() { Stop(); }

  const Receiver& Of() const { return receiver_; }

  // After a stop, new alerts are ignored. The notify comes after the lock is released.
  void Push(Queued alert) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      fresh_.push_back(std::move(alert));
    }
    wake_.notify_one();
  }

  // woken_ makes Run leave its wait and poll the outbox now, even with nothing new in fresh_.
  void Wake() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      woken_ = true;
    }
    wake_.notify_one();
  }

  void Stop() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      // The grace deadline is set only on the first Stop, so a second call does not extend it.
      if (!stopping_) {
        stopping_ = true;
        stopBy_ = std::chrono::steady_clock::now() + kStopGrace;
      }
    }
    wake_.notify_all();
    // Waits for Run's last pass, which is bounded by stopBy_ plus one attempt's timeout.
    if (thread_.joinable()) thread_.join();
  }

 private:
  using Steady = std::chrono::steady_clock;

  void Drop(const Item& item) {
    // Counts drops over the channel's whole life for the warning text. The throttle is static and
    // shared by all channels, keyed by receiver name.
    ++dropped_;
    TheRecorder().Note(item.alert.event, receiver_, false, "dropped: the queue was full");
    static EventThrottle throttle;
    WriteThrottledEvent(throttle, receiver_.name, platform::EventType::Warning,
                        "The alert queue of " + receiver_.name + " (" + receiver_.where +
                            ") is full: its oldest alert was dropped (" +
                            std::to_string(dropped_) + " dropped since the start).");
  }

  // Into the memory queue; a full one drops its oldest.
  void Keep(Item item, bool front) {
    // With queueSize 2 and a queue of A, B, Keep(C, false) drops A and leaves B, C. A full queue
    // with front=true, a retried item, drops that item itself and leaves the others.
    if (queue_.size() >= config_.queueSize) {
      if (front) {
        Drop(item);
        return;
      }
      Drop(queue_.front());
      queue_.pop_front();
    }
    if (front) {
      queue_.push_front(std::move(item));
    } else {
      queue_.push_back(std::move(item));
    }
  }

  int Timeout(bool last) const {
    // On the last pass, an attempt takes at most kStopGrace: a configured 10 s becomes 5 s.
    return last ? std::min<int>(config_.timeoutSeconds, static_cast<int>(kStopGrace.count()))
                : config_.timeoutSeconds;
  }

  // Only the last pass has a deadline; normal passes run until nothing is due.
  bool OutOfTime(bool last) const { return last && Steady::now() >= stopBy_; }

  void Run() {
    // The first pass runs at once, to take up what an earlier run left in the outbox.
    auto nextPoll = Steady::now();  // at once: what an earlier run left
    for (;;) {
      std::vector<Queued> fresh;
      bool last = false;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
          // The wait ends on a stop, a wake, fresh alerts, or when the poll time or the head of
          // the memory queue comes due.
          if (stopping_ || woken_ || !fresh_.empty()) break;
          auto until = nextPoll;
          // The head's next time is the earliest memory deadline: a retried item goes back to the
          // front, and new items are due at once.
          if (!queue_.empty()) until = std::min(until, queue_.front().next);
          if (Steady::now() >= until) break;
          wake_.wait_until(lock, until);
        }
        woken_ = false;
        // stopping_ is captured under the lock. A Stop that arrives after this capture is seen on
        // the next pass, so that pass is the last.
        last = stopping_;
        // Takes all fresh alerts under the lock; the delivery work below runs without it, so Push
        // never waits for the network.
        fresh.swap(fresh_);
      }
      const std::shared_ptr<Outbox> outbox = CurrentOutbox();
      bool stored = false;
      // Alerts that failed to go into the outbox stay in memory and are delivered from there; they
      // are not offered to the outbox again.
      if (outbox && !fresh.empty()) {
        try {
          outbox->Add(fresh);
          stored = true;
        } catch (const std::exception&) {
          // The database cannot take them now: they wait here instead.
        }
      }
      if (!stored) {
        const auto now = Steady::now();
        // New items start with first and next at now and no failures, so they are due at once.
        for (Queued& q : fresh) Keep({std::move(q), now, now, 0}, false);
      }
      if (outbox) {
        // After a pass that worked, the outbox is polled again in 1 s; after a database failure,
        // in 10 s.
        nextPoll = Steady::now() + (FromOutbox(*outbox, last) ? kOutboxPoll : kOutboxAway);
      } else {
        // Without an outbox the poll is an hour away; memory deadlines, Push and Wake end the wait
        // sooner.
        nextPoll = Steady::now() + std::chrono::hours(1);
      }
      FromMemory(last);
      if (last) {
        // Out of time: what only memory held is counted as failed; the
        // outbox keeps its alerts for the next start.
        for (const Item& i : queue_)
          TheRecorder().Note(i.alert.event, receiver_, false, "the server stopped");
        queue_.clear();
        return;
      }
    }
  }

  // The due alerts of the outbox, one at a time; false when the database
  // failed.
  bool FromOutbox(Outbox& outbox, bool last) {
    // The lease for Take is 30 s longer than one attempt's timeout, so a 10 s timeout gives 40 s.
    const auto lease = std::chrono::seconds(config_.timeoutSeconds + 30);
    try {
      // Trim returns the events it removed beyond queueSize; each one is noted as dropped.
      for (const std::string& event : outbox.Trim(receiver_.name, config_.queueSize))
        TheRecorder().Note(event, receiver_, false, "dropped: the queue was full");
      while (!OutOfTime(last)) {
        std::optional<Queued> q = outbox.Take(receiver_.name, lease);
        if (!q) break;
        const transport::Attempt attempt = TryDeliver(receiver_, *q, Timeout(last));
        // The attempt count lives on the Queued itself and goes back with Retry or Finish.
        ++q->attempts;
        if (attempt.delivered) {
          outbox.Finish(*q, true, {});
          TheRecorder().Note(q->event, receiver_, true, {});
          continue;
        }
        const auto backoff = Backoff(q->attempts);
        const auto age = platform::WallClockNow() - q->created;
        // age comes from the wall-clock creation time. With retryFor 1800 s, an alert 1790 s old
        // after 5 attempts waits 16 s more; 1806 s is over the limit, so it gives up.
        if (attempt.retry && (last || age + backoff <= config_.retryFor)) {
          // On a stop, tried again after the next start, by whichever
          // server runs then.
          outbox.Retry(*q, last ? std::chrono::seconds(0) : backoff, attempt.reason);
          // On a stop, the alert is handed back with no delay and the loop ends, so the rest stay
          // in the outbox.
          if (last) break;
          continue;
        }
        // A failure marked not retryable keeps its reason as it is, without the "gave up" suffix.
        const std::string reason =
            attempt.retry ? GaveUp(attempt.reason, q->attempts) : attempt.reason;
        outbox.Finish(*q, false, reason);
        TheRecorder().Note(q->event, receiver_, false, reason);
      }
      return true;
    } catch (const std::exception&) {
      // Any database exception ends the pass and selects the slower kOutboxAway poll.
      return false;
    }
  }

  // On the last pass due times are ignored, and each item gets one attempt until the deadline.
  void FromMemory(bool last) {
    while (!queue_.empty() && !OutOfTime(last) &&
           (last || queue_.front().next <= Steady::now())) {
      Item item = std::move(queue_.front());
      queue_.pop_front();
      transport::Attempt attempt = TryDeliver(receiver_, item.alert, Timeout(last));
      if (attempt.delivered) {
        TheRecorder().Note(item.alert.event, receiver_, true, {});
        continue;
      }
      ++item.failed;
      const auto next = Steady::now() + Backoff(item.failed);
      // For example, with first at t0 and 3 failures, the back-off is 4 s; the item is kept only
      // if t_now + 4 s - t0 is within retryFor.
      if (attempt.retry && !last && next - item.first <= config_.retryFor) {
        item.next = next;
        Keep(std::move(item), true);
        break;  // the oldest waits for its back-off; the rest after it
      }
      // On the last pass the reason is left unchanged; Run then notes whatever remains as "the
      // server stopped".
      if (attempt.retry && !last) attempt.reason = GaveUp(attempt.reason, item.failed);
      TheRecorder().Note(item.alert.event, receiver_, false, attempt.reason);
    }
  }

  const Receiver receiver_;
  const Config& config_;
  std::mutex mutex_;
  std::condition_variable wake_;
  // Guarded by mutex_, like woken_, stopping_ and stopBy_; Push fills it and Run empties it.
  std::vector<Queued> fresh_;  // emitted, not yet stored or queued
  bool woken_ = false;
  std::deque<Item> queue_;     // the sender thread's only
  bool stopping_ = false;
  Steady::time_point stopBy_{};
  uint64_t dropped_ = 0;
  std::thread thread_;
};

// The mutex guards config, channels and outbox. Channels read config by reference, so it changes
// only while no channel runs.
struct State {
  std::mutex mutex;
  Config config;
  std::vector<std::unique_ptr<Channel>> channels;
  std::shared_ptr<Outbox> outbox;
};

State& TheState() {
  static State state;
  return state;
}

// Returns a copy of the pointer, taken under the lock, so the outbox stays alive through a whole
// pass.
std::shared_ptr<Outbox> CurrentOutbox() {
  State& s = TheState();
  const std::lock_guard<std::mutex> lock(s.mutex);
  return s.outbox;
}


std::string ResolveFile(const std::string& exeDir, std::string file) {
  // A leading '/' or a drive letter's ':' counts as absolute. Otherwise "ca.pem" with exeDir
  // "/opt/ls" becomes "/opt/ls/ca.pem".
  if (!file.empty() && file.front() != '/' && !(file.size() > 1 && file[1] == ':'))
    file = exeDir + "/" + file;
  return file;
}

// A secret file's content, trimmed; refused as the metrics token file is.
std::string ReadSecret(const std::string& key, const std::string& path) {
  std::optional<std::string> content;
  try {
    // A read error and a missing file both end in Bad, naming the key.
    content = platform::ReadPrivateFile(path);
  } catch (const std::exception& e) {
    Bad(key, e.what());
  }
  if (!content) Bad(key, "the file \"" + path + "\" does not exist");
  std::string secret = Trim(*content);
  if (secret.empty()) Bad(key, "the file \"" + path + "\" is empty");
  return secret;
}

Config ReadConfig(const settings::Alerts& a, const std::string& exeDir) {
  Config c;
  Options& o = c.options;
  o.expiryDays = a.expiryDays;
  o.repeatMinutes = a.repeatMinutes;
  o.serviceEvents = a.serviceEvents;
  if (const std::string& summary = a.dailySummary; !summary.empty()) {
    // Stored as minutes after midnight, so "07:30" becomes 450.
    o.dailySummaryMinute = ParseClockTime(summary);
    if (!o.dailySummaryMinute) Bad("daily_summary", "expected a time HH:MM, got \"" + summary + "\"");
  }
  o.serverName = a.serverName;
  // Falls back to the host name, then to a fixed name, so serverName is never empty.
  if (o.serverName.empty()) o.serverName = platform::HostName();
  if (o.serverName.empty()) o.serverName = "lsserver";
  c.timeoutSeconds = a.timeoutSeconds;
  c.retryFor = std::chrono::seconds(a.retrySeconds);
  c.queueSize = static_cast<size_t>(a.queueSize);

  std::string caFile = a.caFile;
  if (!caFile.empty()) {
    caFile = ResolveFile(exeDir, caFile);
    if (!platform::IsRegularFile(caFile)) Bad("ca_file", "no file \"" + caFile + "\"");
  }

  const auto hooks = Items(a.webhookUrl);
  std::string secret;
  if (const std::string& file = a.webhookSecretFile; !file.empty()) {
    // A secret file with no webhook is rejected rather than ignored.
    if (hooks.empty()) Bad("webhook_secret_file", "set, but no webhook_url");
    secret = ReadSecret("webhook_secret_file", ResolveFile(exeDir, file));
  }
  for (size_t i = 0; i < hooks.size(); ++i) {
    // Only http or https with a host is accepted; the error names the URL's position in the list,
    // not the URL.
    const auto url = ParseUrl(hooks[i]);
    if (!url || (url->scheme != "https" && url->scheme != "http") || url->host.empty())
      Bad("webhook_url", "expected http:// or https:// URLs, got one that is not (" +
                             std::to_string(i + 1) + ". of the list)");
    Receiver r;
    // Receivers are named by position in the list: webhook1, webhook2, and so on.
    r.name = "webhook" + std::to_string(i + 1);
    r.where = url->Shown();
    r.hook = {hooks[i], caFile};
    r.secret = secret;
    c.receivers.push_back(std::move(r));
  }

  if (const std::string& smtp = a.smtpUrl; !smtp.empty()) {
    const auto url = ParseUrl(smtp);
    if (!url || (url->scheme != "smtp" && url->scheme != "smtps") || url->host.empty())
      Bad("smtp_url", "expected an smtp:// or smtps:// URL");
    const bool loopback = IsLoopbackHost(url->host);
    Receiver r;
    r.name = "mail";
    r.where = url->Shown();
    r.mail = true;
    r.box.url = smtp;
    r.box.caFile = caFile;
    r.box.startTls = url->scheme == "smtp" && a.smtpStartTls.value_or(!loopback);
    if (url->scheme == "smtp" && !r.box.startTls && !loopback)
      Bad("smtp_starttls",
          "plain SMTP without TLS is only for a relay on 127.0.0.1 or ::1; use STARTTLS or "
          "smtps:// for " + r.where);
    r.box.user = a.smtpUser;
    if (const std::string& file = a.smtpPasswordFile; !file.empty())
      r.box.password = ReadSecret("smtp_password_file", ResolveFile(exeDir, file));
    // A password is only accepted together with a user.
    if (!r.box.password.empty() && r.box.user.empty())
      Bad("smtp_user", "a password file is set, but no user");
    r.box.from = a.mailFrom;
    if (r.box.from.empty()) Bad("mail_from", "needed with smtp_url");
    r.box.to = Items(a.mailTo);
    if (r.box.to.empty()) Bad("mail_to", "needed with smtp_url");
    for (const std::string& a : r.box.to)
      if (a.find('@') == std::string::npos || a.find_first_of("<>\r\n") != std::string::npos)
        Bad("mail_to", "\"" + a + "\" is no mail address");
    // The sender address may not hold spaces or angle brackets; the recipient check allows spaces.
    if (r.box.from.find('@') == std::string::npos ||
        r.box.from.find_first_of("<>\r\n ") != std::string::npos)
      Bad("mail_from", "\"" + r.box.from + "\" is no mail address");
    c.receivers.push_back(std::move(r));
  }
  return c;
}

}  // namespace

std::string_view SeverityName(Severity severity) {
  switch (severity) {
    case Severity::Info: return "info";
    case Severity::Warning: return "warning";
    case Severity::Critical: return "critical";
  }
  // Reached only for a value outside the three enumerators.
  return "warning";
}

bool Supported() { return transport::Built(); }

void Configure(const settings::Alerts& alerts, const std::string& exeDir) {
  // The config is read before anything stops, so a bad setting throws and leaves the running
  // senders and the old config as they were.
  Config config = ReadConfig(alerts, exeDir);
  if (!config.receivers.empty() && !transport::Built()) {
    platform::WriteEvent(platform::ExecutableFileName(), platform::EventType::Warning, 0,
                         kAlertsUnsupportedEvent,
                         "[alerts] of " + settings::FilePath() +
                             " names receivers, but this build sends no alerts (no libcurl); "
                             "the settings are ignored.");
    config.receivers.clear();
  }
  // Stopping first matters because channels hold a reference to s.config. Stop also drops the
  // outbox, so UseOutbox must be called again after Configure.
  Stop();
  State& s = TheState();
  const std::lock_guard<std::mutex> lock(s.mutex);
  s.config = std::move(config);
}

bool Configured() {
  State& s = TheState();
  const std::lock_guard<std::mutex> lock(s.mutex);
  return !s.config.receivers.empty();
}

const Options& CurrentOptions() {
  State& s = TheState();
  const std::lock_guard<std::mutex> lock(s.mutex);
  return s.config.options;  // changed only by Configure, before the senders start
}

void Start() {
  State& s = TheState();
  const std::lock_guard<std::mutex> lock(s.mutex);
  // Does nothing when already started or with no receivers; each channel copies its Receiver.
  if (!s.channels.empty() || s.config.receivers.empty()) return;
  transport::GlobalInit();
  for (const Receiver& r : s.config.receivers)
    s.channels.push_back(std::make_unique<Channel>(r, s.config));
}

void Stop() {
  std::vector<std::unique_ptr<Channel>> channels;
  {
    State& s = TheState();
    const std::lock_guard<std::mutex> lock(s.mutex);
    // Channels are taken out under the lock but stopped outside it: Run calls CurrentOutbox, which
    // takes the same mutex, and Stop waits for Run.
    channels = std::move(s.channels);
    s.channels.clear();
  }
  for (auto& c : channels) c->Stop();
  // The senders are gone; what set the outbox goes after them.
  State& s = TheState();
  const std::lock_guard<std::mutex> lock(s.mutex);
  s.outbox.reset();
}

void UseOutbox(std::shared_ptr<Outbox> outbox) {
  {
    State& s = TheState();
    const std::lock_guard<std::mutex> lock(s.mutex);
    // Wake runs afterwards so the senders poll the new outbox at once.
    s.outbox = std::move(outbox);
  }
  Wake();
}

void Wake() {
  State& s = TheState();
  const std::lock_guard<std::mutex> lock(s.mutex);
  for (auto& c : s.channels) c->Wake();
}

std::vector<Queued> Render(const Event& event) {
  State& s = TheState();
  const std::lock_guard<std::mutex> lock(s.mutex);
  const std::string id = NewDeliveryId();
  const auto at = platform::WallClockNow();
  std::vector<Queued> out;
  for (const Receiver& r : s.config.receivers)
    if (!event.mailOnly || r.mail) out.push_back(Render(r, event, id, at, s.config.options));
  return out;
}

void Emit(Event event) {
  State& s = TheState();
  const std::lock_guard<std::mutex> lock(s.mutex);
  // Without started channels the event is dropped.
  if (s.channels.empty()) return;
  const std::string id = NewDeliveryId();
  const auto at = platform::WallClockNow();
  for (auto& c : s.channels) {
    if (event.mailOnly && !c->Of().mail) continue;
    c->Push(Render(c->Of(), event, id, at, s.config.options));
  }
}

std::vector<Result> SendNow(const Event& event) {
  Config config;
  {
    State& s = TheState();
    const std::lock_guard<std::mutex> lock(s.mutex);
    // A copy of the config lets delivery run without the lock, and even when nothing was started.
    config = s.config;
  }
  transport::GlobalInit();
  const std::string id = NewDeliveryId();
  const auto at = platform::WallClockNow();
  std::vector<Result> results;
  for (const Receiver& r : config.receivers) {
    Result result{r.name, r.where, false, {}};
    // One attempt per receiver with no retry; its outcome is noted like any other.
    const auto attempt =
        TryDeliver(r, Render(r, event, id, at, config.options), config.timeoutSeconds);
    result.sent = attempt.delivered;
    result.reason = attempt.reason;
    TheRecorder().Note(event.name, r, result.sent, result.reason);
    results.push_back(std::move(result));
  }
  return results;
}

std::vector<Outcome> Recent() { return TheRecorder().Recent(); }

uint64_t FailuresOfLastDay() { return TheRecorder().FailuresOfLastDay(); }

// --- pure parts -------------------------------------------------------------

std::string JsonBody(const Event& event, std::string_view time, std::string_view server,
                     std::string_view deliveryId) {
  std::string out = "{";
  // A comma goes before every pair but the first, since out holds only "{" until then.
  const auto add = [&out](std::string_view name, std::string_view value, bool number) {
    if (out.size() > 1) out += ',';
    AppendJsonString(out, name);
    out += ':';
    if (number) {
      out += value;
    } else {
      AppendJsonString(out, value);
    }
  };
  add("event", event.name, false);
  add("severity", SeverityName(event.severity), false);
  add("time", time, false);
  add("server", server, false);
  add("text", event.text, false);
  if (!deliveryId.empty()) add("delivery", deliveryId, false);
  for (const Field& f : event.fields) {
    // A field goes out as a bare JSON number only if it holds nothing but digits and '-': "42"
    // goes out bare, "4.2" quoted.
    const bool number = f.number && !f.value.empty() &&
                        f.value.find_first_not_of("-0123456789") == std::string::npos;
    add(f.name, f.value, number);
  }
  out += '}';
  return out;
}

std::string Signature(std::string_view key, std::string_view body) {
  const auto mac = platform::HmacSha256(key, body);
  // "sha256=" followed by 64 hex digits of the HMAC-SHA-256.
  return "sha256=" + Hex(mac.data(), mac.size());
}

std::string IsoTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Always UTC, in whole seconds, such as "2024-03-05T07:08:09Z".
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<seconds>(t - day)};
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()), int(hms.hours().count()),
                int(hms.minutes().count()), int(hms.seconds().count()));
  return buffer;
}

std::string MailDate(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  static constexpr std::array<const char*, 7> weekdays = {"Sun", "Mon", "Tue", "Wed",
                                                          "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr",
                                                         "May", "Jun", "Jul", "Aug",
                                                         "Sep", "Oct", "Nov", "Dec"};
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<seconds>(t - day)};
  char buffer[48];
  // c_encoding counts Sunday as 0, matching the weekdays table. The zone is always +0000.
  std::snprintf(buffer, sizeof buffer, "%s, %02u %s %04d %02d:%02d:%02d +0000",
                weekdays[weekday{day}.c_encoding()], unsigned(ymd.day()),
                months[unsigned(ymd.month()) - 1], int(ymd.year()), int(hms.hours().count()),
                int(hms.minutes().count()), int(hms.seconds().count()));
  return buffer;
}

std::string MailMessage(const Event& event, std::string_view from,
                        const std::vector<std::string>& to, std::string_view server,
                        std::chrono::system_clock::time_point t, std::string_view messageId,
                        std::string_view deliveryId) {
  std::string toLine;
  for (const std::string& a : to) toLine += (toLine.empty() ? "" : ", ") + a;
  const std::string subject = "[" + std::string(server) + "] " +
                              std::string(SeverityName(event.severity)) + ": " + event.text;
  std::string m;
  m += "Date: " + MailDate(t) + "\r\n";
  m += "From: " + HeaderValue(from) + "\r\n";
  m += "To: " + HeaderValue(toLine) + "\r\n";
  // Control characters are removed first, then non-ASCII text goes into one encoded word.
  m += "Subject: " + EncodedWord(HeaderValue(subject)) + "\r\n";
  m += "Message-ID: <" + HeaderValue(messageId) + ">\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: text/plain; charset=UTF-8\r\n";
  m += "Content-Transfer-Encoding: 8bit\r\n";
  m += "X-LS-Event: " + HeaderValue(event.name) + "\r\n";
  if (!deliveryId.empty()) m += "X-LS-Delivery: " + HeaderValue(deliveryId) + "\r\n";
  m += "\r\n";
  // The body uses '\n' line ends here; the loop below turns them into CRLF.
  std::string body = event.text + "\n";
  if (!event.details.empty()) body += "\n" + event.details + "\n";
  body += "\nevent: " + event.name + "\nseverity: " + std::string(SeverityName(event.severity)) +
          "\ntime: " + IsoTime(t) + "\nserver: " + std::string(server) + "\n";
  if (!deliveryId.empty()) body += "delivery: " + HeaderValue(deliveryId) + "\n";
  for (const Field& f : event.fields) body += f.name + ": " + HeaderValue(f.value) + "\n";
  // Lines end in CRLF, as SMTP wants them (curl dot-stuffs the body).
  for (char c : body) {
    // Existing carriage returns are dropped, so an event's "\r\n" does not become "\r\r\n".
    if (c == '\r') continue;
    if (c == '\n') m += "\r\n";
    else m += c;
  }
  return m;
}

std::optional<int> ParseClockTime(std::string_view text) {
  // Exactly "HH:MM": "7:30" and "24:00" give nullopt, while "23:59" gives 1439.
  if (text.size() != 5 || text[2] != ':') return std::nullopt;
  for (size_t i : {0, 1, 3, 4})
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  const int h = (text[0] - '0') * 10 + (text[1] - '0');
  const int m = (text[3] - '0') * 10 + (text[4] - '0');
  if (h > 23 || m > 59) return std::nullopt;
  return h * 60 + m;
}

std::string Url::Shown() const {
  const bool v6 = host.find(':') != std::string::npos;
  std::string out = scheme + "://" + (v6 ? "[" + host + "]" : host);
  if (!port.empty()) out += ":" + port;
  return out;
}

std::optional<Url> ParseUrl(std::string_view text) {
  const size_t colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  Url url;
  url.scheme = Lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 3);
  // The path, query and fragment are cut; the last '@' ends any user info, which is dropped.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    url.host = std::string(rest.substr(1, close - 1));
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      url.port = std::string(rest.substr(1));
    }
  } else {
    const size_t c = rest.find(':');
    url.host = std::string(rest.substr(0, c));
    if (c != std::string_view::npos) url.port = std::string(rest.substr(c + 1));
  }
  url.host = Lower(url.host);
  if (url.port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return url;
}

// Only these literal addresses count as loopback; a name such as "localhost" does not.
bool IsLoopbackHost(std::string_view host) { return host == "127.0.0.1" || host == "::1"; }

std::chrono::seconds Backoff(int failedAttempts) {
  // Failures 1 through 6 wait 1, 2, 4, 8, 16 and 32 s; from the seventh failure on, 60 s.
  if (failedAttempts <= 1) return std::chrono::seconds(1);
  if (failedAttempts > 6) return std::chrono::seconds(60);
  return std::chrono::seconds(std::min(60, 1 << (failedAttempts - 1)));
}

}  // namespace ls::alerts
