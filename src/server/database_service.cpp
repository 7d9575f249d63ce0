#include "server/database_service.h"

#include "base/error.h"
#include "platform/accounts.h"
#include "platform/platform.h"

namespace ls::server {

void Database::adcBeforeConnect() {
  // The SQLite file, or the PostgreSQL database of [database] postgres.
  location_ = storage::LocationOf(settings_);
}

void Database::Connect() {
  if (!store_) store_ = std::make_unique<storage::Store>();
  adcBeforeConnect();
  try {
    store_->adc.Open(location_);
    connectError_.clear();
    if (store_->adc.AloneOnFile()) {
      aloneTried_ = std::chrono::steady_clock::now();
      if (!aloneWarned_) {
        platform::WriteEvent(
            platform::ExecutableFileName(), platform::EventType::Warning, 0, 0,
            "The disk of the database '" + location_.Describe() +
                "' is too full for its WAL index (the -shm file): the server opened the "
                "database for itself alone. Sign-in and the pages that read through the "
                "server's own connection work; the lists, lsctl backup and other programs "
                "cannot open the database until there is room on the disk again.");
        aloneWarned_ = true;
      }
    } else {
      aloneWarned_ = false;
    }
  } catch (const std::exception& e) {
    connectError_ = e.what();
    throw;
  }
}

void Database::Close() {
  if (store_) {
    store_->adc.Close();
    store_.reset();
  }
}

storage::Store& Database::Data() {
  if (store_ && store_->adc.IsOpen()) {
    // Another program may have removed or replaced the file (or its -wal)
    // since: work on the file at the path, never on one nobody sees.
    if (const auto change = store_->adc.CheckFile(); change != storage::Connection::FileChange::None)
      store_->adc.FollowPath(change);
  }
  if (store_ && store_->adc.IsOpen() && store_->adc.AloneOnFile() &&
      std::chrono::steady_clock::now() - aloneTried_ >= kAloneRetry) {
    // Perhaps there is room again: opened anew, the file is shared with
    // other programs and the readers once more (or opened alone again).
    // The whole store goes: a statement a dataset still held would keep
    // the old handle, and with it the file's lock.
    Close();
  }
  if (!store_ || !store_->adc.IsOpen()) {
    try {
      Connect();
    } catch (const std::exception&) {
      throw Error(connectError_.empty() ? std::string("The database is not connected.")
                                        : connectError_);
    }
  }
  return *store_;
}

std::string Database::CheckDatabase(const std::function<std::string()>& writeFailure) {
  try {
    Data().adc.Ping();
    // The database answers; the licence endpoint's latest commits may still
    // fail (a full disk).
    return writeFailure ? writeFailure() : std::string();
  } catch (const std::exception&) {
    // A database server that does not answer has no file to be missing.
    if (location_.backend == storage::Location::Backend::Postgres) return "unreachable";
    // "missing" only when nothing is there: a folder the account may not
    // open hides the file without it being gone.
    const std::string path = storage::DefaultDatabasePath();
    return platform::StatFile(path).found || !platform::DatabaseAccessProblem(path).empty()
               ? "cannot be opened"
               : "missing";
  }
}

std::unique_ptr<storage::Store> Database::OpenReader(const storage::Location& location) {
  auto reader = std::make_unique<storage::Store>();
  reader->adc.OpenForReading(location);
  return reader;
}

}  // namespace ls::server
