#pragma once
// The server module: paths, port, the HTTP listener, the database and the
// remembered sign-in. One instance while the service runs.
#include <memory>
#include <mutex>
#include <string>

#include "storage/database.h"

namespace ls::server {

class HttpServer;

class TLSDM {
 public:
  // Runs the start-up (DataModuleCreate). A failing step is written to the
  // event log and ends the start-up; the module still exists.
  TLSDM();
  // Teardown: stop listening, close connections, join workers, close the db.
  ~TLSDM();
  TLSDM(const TLSDM&) = delete;
  TLSDM& operator=(const TLSDM&) = delete;

  std::string MC_User;
  std::string MC_Token;
  std::string FHTMLDir;
  std::string FPortFile;
  std::string FTableStart;
  std::mutex RequestLock;

  int GetPort();
  // The datasets; raises the connection's failure when the database is not
  // connected, so every page that touches it ends in the error reply.
  storage::Store& Data();
  bool Listening() const;
  int BoundPort() const;

 private:
  void DataModuleCreate();
  void adcBeforeConnect();

  std::unique_ptr<storage::Store> store_;
  std::string connectError_;
  std::unique_ptr<HttpServer> IdHTTPServer;
};

// Reads a file's bytes whole; raises "Cannot open file \"%s\". %s".
std::string ReadWholeFile(const std::string& path);
// Replaces every "<CommonDocumentsDir>" by the common documents folder.
std::string ExpandPathMacros(std::string_view text);

}  // namespace ls::server
