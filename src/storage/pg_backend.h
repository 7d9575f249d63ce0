#pragma once
// Internal to storage: the PostgreSQL database behind a Connection, over
// one PgSession.
#include <memory>
#include <string>

#include "storage/backend.h"

namespace ls::storage::detail {

// Connects and checks the five tables; forReading: a read-only session.
std::unique_ptr<Backend> OpenPgBackend(const std::string& conninfo, int lockTimeoutMs,
                                       bool forReading);
// Connects to a database that has none of the five tables yet.
std::unique_ptr<Backend> CreatePgBackend(const std::string& conninfo, int lockTimeoutMs);

}  // namespace ls::storage::detail
