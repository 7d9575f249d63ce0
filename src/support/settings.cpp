/*
 * Reads INI-style settings into a map on first demand and serves typed values from it, with a
 * matching environment variable taking precedence over each key. Get is the single way in: it
 * checks LS_<SECTION>_<KEY>, then, under the store's mutex, loads the file if it is not yet loaded
 * and looks up the lower-cased "section\nkey". GetString, GetInt and GetBool add fallbacks, range
 * checks and errors that name the file and the key. The Read* functions start from each struct's
 * defaults and fill it from those readers. Reload empties the store so the next Get reads the file
 * again.
 */
#include "support/settings.h"

#include <cctype>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "base/error.h"
#include "base/int_conv.h"

namespace ls::settings {
namespace {

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Each byte that is not an ASCII letter or digit becomes '_' and the rest are upper-cased: section
// "http" and key "listen_address" give LS_HTTP_LISTEN_ADDRESS, and "a-b" and "a_b" map to the same
// name.
std::string EnvName(std::string_view section, std::string_view key) {
  std::string name = "LS_";
  auto add = [&name](std::string_view part) {
    for (char c : part)
      name += std::isalnum(static_cast<unsigned char>(c))
                  ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                  : '_';
  };
  add(section);
  name += '_';
  add(key);
  return name;
}

// The lines of the text, each without its "\n" (a "\r" before it goes with
// the blanks that are trimmed); a last line without a break counts too.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // A text ending in a line break gives no empty last line: "a\nb\n" and "a\nb" both yield "a" and
  // "b".
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

struct Store {
  std::mutex mutex;
  bool loaded = false;
  std::map<std::string, std::string> values;  // "section\nkey" in lower case
};

Store& TheStore() {
  static Store store;
  return store;
}

void Load(Store& store) {
  // Cleared first, so values left by a load that threw part-way are dropped. After a throw, loaded
  // stays false, so each later Get loads again and throws again.
  store.values.clear();
  const std::string path = FilePath();
  std::string bytes, failure;
  // Any failure the platform read reports, not only a missing file, leaves the store loaded and
  // empty.
  if (!platform::ReadFileBytes(path, bytes, failure)) {
    store.loaded = true;  // no file: every key takes its default
    return;
  }
  // Keys before the first [section] go under the empty section, stored as "\nkey".
  std::string section;
  int number = 0;
  for (const std::string& line : Lines(bytes)) {
    ++number;
    std::string text = Trim(line);
    if (text.empty() || text[0] == ';' || text[0] == '#') continue;
    if (text.front() == '[') {
      if (text.back() != ']')
        throw Error(path + " line " + std::to_string(number) + ": a section must end with ']'");
      // "[ Http ]" selects section "http". Names are lower-cased so lookups ignore case; values
      // keep theirs.
      section = Lower(Trim(std::string_view(text).substr(1, text.size() - 2)));
      continue;
    }
    const size_t eq = text.find('=');
    // A line with no '=', or one starting with '=', stops the load; "key =" is accepted with an
    // empty value.
    if (eq == std::string::npos || eq == 0)
      throw Error(path + " line " + std::to_string(number) +
                  ": expected \"key = value\", a [section] or a comment");
    // A repeated key in the same section keeps its last value.
    store.values[section + '\n' + Lower(Trim(std::string_view(text).substr(0, eq)))] =
        Trim(std::string_view(text).substr(eq + 1));
  }
  store.loaded = true;
}

[[noreturn]] void Bad(std::string_view section, std::string_view key, std::string_view expected,
                      std::string_view got) {
  throw Error(FilePath() + " [" + std::string(section) + "] " + std::string(key) +
              ": expected " + std::string(expected) + ", got \"" + std::string(got) + "\"");
}

}  // namespace

std::string FilePath() {
  // An empty LS_SETTINGS_FILE counts as unset.
  if (auto file = platform::Environment("LS_SETTINGS_FILE"); file && !file->empty()) return *file;
  return platform::ExecutableDir() + "/Settings/lsserver.ini";
}

std::optional<std::string> Get(std::string_view section, std::string_view key) {
  // The environment wins even when the variable is set but empty. That empty text then reaches the
  // typed readers, where GetInt and GetBool both reject it.
  if (auto env = platform::Environment(EnvName(section, key))) return env;
  Store& store = TheStore();
  // The mutex is held across Load, so concurrent first calls read the file once.
  std::lock_guard lock(store.mutex);
  if (!store.loaded) Load(store);
  auto it = store.values.find(Lower(section) + '\n' + Lower(key));
  if (it == store.values.end()) return std::nullopt;
  return it->second;
}

std::string GetString(std::string_view section, std::string_view key, std::string_view fallback) {
  auto value = Get(section, key);
  return value ? *value : std::string(fallback);
}

std::int64_t GetInt(std::string_view section, std::string_view key, std::int64_t fallback,
                    std::int64_t min, std::int64_t max) {
  auto value = Get(section, key);
  if (!value) return fallback;
  std::int64_t parsed = 0;
  std::istringstream in(*value);
  const std::string expected =
      "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
  // The value has to parse whole: "12abc", "0x10" and "5 " leave text unread and fail the eof
  // check, and an overflowing number sets failbit, so each is reported with its range. Leading
  // blanks pass, because >> skips them.
  if (value->empty() || !(in >> parsed) || !in.eof() || parsed < min || parsed > max)
    Bad(section, key, expected, *value);
  return parsed;
}

bool GetBool(std::string_view section, std::string_view key, bool fallback) {
  auto value = Get(section, key);
  if (!value) return fallback;
  const std::string v = Lower(*value);
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  Bad(section, key, "true or false", *value);
}

std::optional<std::string> OdbcLibrary() {
  auto name = platform::Environment("LS_ODBC_LIBRARY");
  // Set but empty counts as unset, so LibraryName falls back to the platform's name.
  if (name && name->empty()) return std::nullopt;
  return name;
}

std::optional<int> HttpTimeoutSeconds() {
  const auto text = platform::Environment("LS_HTTP_TIMEOUT");
  if (!text) return std::nullopt;
  const auto seconds = TryStrToInt(*text);
  // Unlike GetInt, an unusable value here is passed over rather than thrown.
  if (!seconds || *seconds < 1 || *seconds > 3600) return std::nullopt;
  return static_cast<int>(*seconds);
}

namespace {

int Int(std::string_view section, std::string_view key, int fallback, int min, int max) {
  // Every bound passed to Int fits an int, so the cast keeps the checked value.
  return static_cast<int>(GetInt(section, key, fallback, min, max));
}

std::string Text(std::string_view section, std::string_view key, std::string_view fallback = {}) {
  // Trims after the fallback is applied, so environment values, which Load never trims, lose their
  // blanks too; fields read with GetString keep theirs.
  return Trim(GetString(section, key, fallback));
}

}  // namespace

Http ReadHttp() {
  Http s;
  s.maxConnectionsPerAddress =
      GetInt("http", "max_connections_per_address", s.maxConnectionsPerAddress, 0, 1000000);
  s.listenAddress = Text("http", "listen_address");
  s.timeoutSeconds = HttpTimeoutSeconds();
  return s;
}

Https ReadHttps() {
  Https s;
  s.port = Int("https", "port", s.port, 0, 65535);
  s.certificate = GetString("https", "certificate", s.certificate);
  s.key = GetString("https", "key", s.key);
  s.hostNames = GetString("https", "host_names", s.hostNames);
  s.hstsMaxAge = GetInt("https", "hsts_max_age", s.hstsMaxAge, 0, 630720000);
  return s;
}

Metrics ReadMetrics() {
  Metrics s;
  s.tokenFile = GetString("metrics", "token_file", s.tokenFile);
  return s;
}

Licence ReadLicence() {
  Licence s;
  s.groupWaitUs = GetInt("licence", "group_wait_us", s.groupWaitUs, 0, 100000);
  s.groupSize = GetInt("licence", "group_size", s.groupSize, 1, 100000);
  return s;
}

Licensing ReadLicensing() {
  Licensing s;
  s.newComputersPerMinute =
      Int("licensing", "new_computers_per_minute", s.newComputersPerMinute, 0, 1000000);
  s.denialsKeepDays = Int("licensing", "denials_keep_days", s.denialsKeepDays, 1, 36500);
  return s;
}

Database ReadDatabase() {
  Database s;
  s.postgres = GetString("database", "postgres", s.postgres);
  return s;
}

Session ReadSession() {
  Session s;
  s.idleSeconds = GetInt("session", "idle_seconds", s.idleSeconds, 1, 7 * 24 * 3600);
  s.concurrent = GetBool("session", "concurrent", s.concurrent);
  s.maxSessions = Int("session", "max_sessions", s.maxSessions, 1, 100000);
  return s;
}

SignIn ReadSignIn() {
  SignIn s;
  s.freeFailures = Int("signin", "free_failures", s.freeFailures, 1, 1000);
  s.maxDelaySeconds = GetInt("signin", "max_delay_seconds", s.maxDelaySeconds, 1, 3600);
  s.deviceCookieDays = Int("signin", "device_cookie_days", s.deviceCookieDays, 0, 3650);
  return s;
}

Console ReadConsole() {
  Console s;
  s.pagingThreshold = GetInt("console", "paging_threshold", s.pagingThreshold, 0, 1000000000);
  s.unindexedSortRows =
      GetInt("console", "unindexed_sort_rows", s.unindexedSortRows, 100, 100000000);
  return s;
}

Ldap ReadLdap() {
  Ldap s;
  // Any error is caught, whether from a value or from a malformed file that Load rejects. Keys
  // read before it keep their values, later ones keep their defaults, and the message goes to
  // invalid.
  try {
    s.url = Text("ldap", "url");
    s.caFile = Text("ldap", "ca_file");
    s.userDn = Text("ldap", "user_dn");
    s.bindDn = Text("ldap", "bind_dn");
    s.bindPasswordFile = Text("ldap", "bind_password_file");
    s.base = Text("ldap", "base");
    s.filter = Text("ldap", "filter");
    s.adminGroup = Text("ldap", "admin_group");
    s.viewerGroup = Text("ldap", "viewer_group");
    s.membership = Text("ldap", "membership");
    s.groupBase = Text("ldap", "group_base");
    s.timeoutSeconds = GetInt("ldap", "timeout", s.timeoutSeconds, 1, 120);
    s.recheckSeconds = GetInt("ldap", "recheck", s.recheckSeconds, 0, 86400);
  } catch (const std::exception& e) {
    s.invalid = e.what();
  }
  return s;
}

Alerts ReadAlerts() {
  constexpr std::string_view k = "alerts";
  Alerts s;
  s.expiryDays = Int(k, "expiry_days", s.expiryDays, 1, 3650);
  s.repeatMinutes = Int(k, "repeat_minutes", s.repeatMinutes, 1, 7 * 24 * 60);
  s.serviceEvents = GetBool(k, "service_events", s.serviceEvents);
  s.dailySummary = Text(k, "daily_summary");
  s.serverName = Text(k, "server_name");
  s.timeoutSeconds = Int(k, "timeout_seconds", s.timeoutSeconds, 1, 300);
  s.retrySeconds = GetInt(k, "retry_seconds", s.retrySeconds, 0, 7 * 86400);
  s.queueSize = GetInt(k, "queue_size", s.queueSize, 1, 100000);
  s.caFile = Text(k, "ca_file");
  s.webhookUrl = GetString(k, "webhook_url", "");
  s.webhookSecretFile = Text(k, "webhook_secret_file");
  s.smtpUrl = Text(k, "smtp_url");
  // Its default depends on the mail server's host, which the module knows.
  if (Get(k, "smtp_starttls")) s.smtpStartTls = GetBool(k, "smtp_starttls", true);
  s.smtpUser = Text(k, "smtp_user");
  s.smtpPasswordFile = Text(k, "smtp_password_file");
  s.mailFrom = Text(k, "mail_from");
  s.mailTo = GetString(k, "mail_to", "");
  return s;
}

// Sections are read in this order, and the first value that does not fit throws and leaves the
// later sections unread; ReadLdap turns its errors into its invalid field instead.
Snapshot Read() {
  Snapshot s;
  s.http = ReadHttp();
  s.https = ReadHttps();
  s.metrics = ReadMetrics();
  s.licence = ReadLicence();
  s.licensing = ReadLicensing();
  s.database = ReadDatabase();
  s.session = ReadSession();
  s.signin = ReadSignIn();
  s.console = ReadConsole();
  s.ldap = ReadLdap();
  s.alerts = ReadAlerts();
  return s;
}

void Reload() {
  Store& store = TheStore();
  std::lock_guard lock(store.mutex);
  // Snapshots already taken keep their values; only later Get calls read the file again.
  store.loaded = false;
  store.values.clear();
}

}  // namespace ls::settings
