#pragma once
// "/getlicense.html": a request is decoded on the connection's thread, its
// database work joins the group commit (which takes RequestLock), and the
// reply is deferred until the group's commit returned.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "licensing/group_commit.h"
#include "server/guards.h"
#include "server/routes.h"

namespace ls::server {
class Database;
}

namespace ls::licensing {

class AlertEvents;

class LicenceEndpoint {
 public:
  // Over the module's database and RequestLock (the group commit's); at
  // most newComputersPerMinute new computers per client address and minute.
  // events: where the seat and failure events go (null: nowhere).
  LicenceEndpoint(server::Database& database, std::mutex& requestLock, int newComputersPerMinute,
                  GroupCommit::Options options = {},
                  std::shared_ptr<AlertEvents> events = nullptr);
  LicenceEndpoint(const LicenceEndpoint&) = delete;
  LicenceEndpoint& operator=(const LicenceEndpoint&) = delete;

  // Answers one request; every refusal and failure gets the empty reply.
  void Serve(server::RequestContext& ctx);
  // Records what is queued, then takes no more requests (their connections
  // are closed without a reply). Call before the database closes.
  void Stop() { commits_.Stop(); }
  // Why the latest groups stored nothing (GroupCommit::Failure); call with
  // RequestLock held.
  std::string Failure() { return commits_.Failure(); }
  GroupCommit::Stats GetStats() const { return commits_.GetStats(); }
  // Drops the licence's cached reply; the console calls it, through the
  // composition root, when it saves or deletes the licence.
  void DropReply(int64_t licenseId) { commits_.DropReply(licenseId); }

 private:
  bool MayAddComputer(const std::string& peer);
  // The one reply of the endpoint: the encoded hand-out as the page, or the
  // empty reply for a refusal or any failure, making the page included.
  // The page is finished over the services of the request it answers.
  server::HttpResponse Reply(const server::RequestServices& services,
                             std::optional<std::string> encoded);

  const int newComputersPerMinute_;
  // New COMPUTERS rows per client address (a lock of its own).
  server::RateLimit newComputers_;
  GroupCommit commits_;
};

// Makes the licence endpoint over the module's database, RequestLock and
// guard settings and adds "/getlicense.html" with the endpoint's write
// check (for /health) and its stop to the table, which then keeps the
// endpoint; returns it for the composition root. events: the seat and
// failure events, which the endpoint notes and the licence checks (made
// here when alerts are configured) tell (null: made here).
std::shared_ptr<LicenceEndpoint> AddRoutes(server::RouteTable& routes,
                                           const server::RequestServices& module,
                                           const GroupCommit::Options& commits,
                                           std::shared_ptr<AlertEvents> events);

}  // namespace ls::licensing
