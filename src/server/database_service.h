#pragma once
// The server's database: the store the pages and the licence groups work
// on (the connection and its datasets), where it is, why it could not be
// reached, and the readers that pages built without RequestLock use.
//
// No lock of its own: everything here is used with RequestLock
// (TLSDM::RequestLock) held, except OpenReader, which touches none of it.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "storage/database.h"

namespace ls::server {

class Database {
 public:
  Database() = default;
  ~Database() { Close(); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // The datasets; raises the connection's failure when the database is not
  // connected, so every page that touches it ends in the error reply. Tries
  // to connect again first, so a database created after start-up is used.
  storage::Store& Data();
  // Where Data() connects to (the last attempt's location).
  storage::Location DataLocation() const { return location_; }
  // Connects to the configured database (the start-up's attempt); raises
  // its failure, which Data() then repeats until a connection succeeds.
  void Connect();
  // Where Connect goes: [database] of the settings (before the first Connect).
  void Configure(settings::Database database) { settings_ = std::move(database); }
  // Closes the connection (teardown, after everything that writes to it).
  void Close();
  // Empty when the database answers a trivial query, else what is wrong
  // ("missing" file, "cannot be opened", a database server "unreachable"),
  // or why a module's latest writes failed (writeFailure,
  // RouteTable::writeFailure: the licence endpoint's commits)
  // ("disk full", "locked", "cannot be written"). A connection whose file
  // was removed or replaced follows the path first, so a database created
  // again is picked up.
  std::string CheckDatabase(const std::function<std::string()>& writeFailure);

  // A store of its own on the database at location (DataLocation, read
  // under RequestLock), opened for reading only (Connection::OpenForReading):
  // a page built without RequestLock reads through it while the server's
  // connection and datasets go on untouched.
  static std::unique_ptr<storage::Store> OpenReader(const storage::Location& location);

 private:
  void adcBeforeConnect();

  // How often a connection opened alone on a full disk tries to open the
  // file shared again.
  static constexpr std::chrono::seconds kAloneRetry{10};

  std::unique_ptr<storage::Store> store_;
  std::string connectError_;
  std::chrono::steady_clock::time_point aloneTried_;
  bool aloneWarned_ = false;
  storage::Location location_;
  settings::Database settings_;
};

}  // namespace ls::server
