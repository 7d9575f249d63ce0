#pragma once
// The settings we add beyond the port file: Settings/lsserver.ini beside the
// executable (INI sections, one "key = value" a line, comments with ';' or
// '#'), read once on first use. LS_<SECTION>_<KEY> in the environment
// overrides a key (upper case, anything not a letter or digit becomes '_'),
// for tests and for service managers. Absent file or key: the caller's
// default, which keeps the behaviour of a server without the file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ls::settings {

// The file the settings come from: $LS_SETTINGS_FILE, else
// <executable folder>/Settings/lsserver.ini.
std::string FilePath();

// The raw text of a key (environment first, then the file); nullopt when
// neither has it. Throws ls::Error when the file exists but cannot be read or
// has a line that is neither a section, a key nor a comment.
std::optional<std::string> Get(std::string_view section, std::string_view key);

// Typed readers. A value that does not fit throws ls::Error naming the file,
// the key and what was expected ("... [http] max_connections: expected a
// whole number from 1 to 100000, got \"x\"").
std::string GetString(std::string_view section, std::string_view key,
                      std::string_view fallback);
std::int64_t GetInt(std::string_view section, std::string_view key, std::int64_t fallback,
                    std::int64_t min, std::int64_t max);
bool GetBool(std::string_view section, std::string_view key, bool fallback);

// Two settings that come from the environment only, never from the file,
// and are read each time they are asked for:
// $LS_ODBC_LIBRARY, the ODBC driver manager to load instead of the
// platform's; nullopt when it is not set or empty.
std::optional<std::string> OdbcLibrary();
// $LS_HTTP_TIMEOUT, the HTTP time-out in seconds; nullopt (the caller's
// default stands) when it is not set or not a whole number from 1 to 3600.
std::optional<int> HttpTimeoutSeconds();

// The snapshot: every key above, read once at start-up into a plain struct
// per section, with the documented defaults where a key is absent. The
// composition root reads it and hands each module the sections it uses, so
// a module's dependencies show in its signature and a test builds the
// struct instead of setting variables. Reading a section throws ls::Error
// (naming the file and the key) when a value does not fit, except where
// the section says otherwise.

struct Http {
  // max_connections_per_address: 0 to 1000000, 0 for no cap.
  int64_t maxConnectionsPerAddress = 64;
  // listen_address, trimmed; empty (or "*") for every address.
  std::string listenAddress;
  // $LS_HTTP_TIMEOUT (HttpTimeoutSeconds); nullopt keeps the server's own.
  std::optional<int> timeoutSeconds;
};

struct Https {
  int port = 0;  // 0: no HTTPS
  std::string certificate = "lsserver.crt";
  std::string key = "lsserver.key";
  std::string hostNames;  // as written; the server checks each name
  int64_t hstsMaxAge = 63072000;  // Mozilla's recommendation: two years
};

struct Metrics {
  std::string tokenFile = "Settings/metrics.token";
};

// [licence]: the group commit of licence requests.
struct Licence {
  int64_t groupWaitUs = 2000;
  int64_t groupSize = 512;
};

// [licensing]: what licence requests may do to the tables.
struct Licensing {
  int newComputersPerMinute = 600;  // 0: no limit
  int denialsKeepDays = 400;
};

struct Database {
  std::string postgres;  // a libpq connection string; empty: the SQLite file
};

struct Session {
  int64_t idleSeconds = 8 * 3600;
  bool concurrent = false;
  int maxSessions = 1000;
};

struct SignIn {
  int freeFailures = 5;
  int64_t maxDelaySeconds = 60;
  int deviceCookieDays = 90;
};

struct Console {
  int64_t pagingThreshold = 2000;  // 0: never paged
  // How far (offset plus limit) a page of a list sorted by a column without
  // an index may reach.
  int64_t unindexedSortRows = 10000;
};

// [ldap], every text trimmed. A value that does not fit does not stop the
// start-up: it turns directory sign-in off, so its message is kept here.
struct Ldap {
  std::string url, caFile, userDn, bindDn, bindPasswordFile, base, filter, adminGroup,
      viewerGroup, membership, groupBase;
  int64_t timeoutSeconds = 5;
  int64_t recheckSeconds = 300;
  std::string invalid;  // why the section could not be read; empty when it could
};

// [alerts], every text trimmed except the lists; the alerts module checks
// the URLs, files and addresses.
struct Alerts {
  std::string webhookUrl, webhookSecretFile, caFile, smtpUrl, smtpUser, smtpPasswordFile,
      mailFrom, mailTo, dailySummary, serverName;
  std::optional<bool> smtpStartTls;  // nullopt: the default for the host
  int expiryDays = 30;
  int repeatMinutes = 60;
  bool serviceEvents = false;
  int timeoutSeconds = 10;
  int64_t retrySeconds = 1800;
  int64_t queueSize = 1000;
};

struct Snapshot {
  Http http;
  Https https;
  Metrics metrics;
  Licence licence;
  Licensing licensing;
  Database database;
  Session session;
  SignIn signin;
  Console console;
  Ldap ldap;
  Alerts alerts;
};

// Each section alone (lsctl's commands read only what they use), and all.
Http ReadHttp();
Https ReadHttps();
Metrics ReadMetrics();
Licence ReadLicence();
Licensing ReadLicensing();
Database ReadDatabase();
Session ReadSession();
SignIn ReadSignIn();
Console ReadConsole();
Ldap ReadLdap();
Alerts ReadAlerts();
Snapshot Read();

// Forgets what was read, so the next Get reads file and environment again
// (tests; a server reads its settings once at start).
void Reload();

}  // namespace ls::settings
