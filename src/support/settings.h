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

// Forgets what was read, so the next Get reads file and environment again
// (tests; a server reads its settings once at start).
void Reload();

}  // namespace ls::settings
