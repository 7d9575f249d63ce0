#pragma once
// What the console keeps between requests: the start page's figures and
// the page as last sent, the signed-in account's last check and the lists'
// totals. Made once by the composition root and reached by the handlers
// that use it.
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "admin/list_data.h"
#include "server/file_cache.h"
#include "server/request_context.h"
#include "server/role.h"

namespace ls::admin {

class ConsoleState {
 public:
  // Drops the licence endpoint's cached reply of a licence the console saved
  // or deleted; set by the composition root (null: no endpoint).
  std::function<void(int64_t licenseId)> DropLicenceReply;

  // The start page's figures as last read, with the state of the database
  // they were read from (RefreshStartFigures). Guarded by RequestLock.
  struct StartFigures {
    std::optional<server::DatabaseState> state;
    std::time_t second = 0;
    uint64_t serial = 0;  // counts the reads
    std::vector<std::pair<std::string_view, std::string>> markers;
  };
  StartFigures StartPageFigures;

  // Whether the signed-in account was enabled when last looked up, its
  // role then, and in which state of the database (LocalAccountRole).
  // Guarded by RequestLock.
  struct AccountCheck {
    std::optional<server::DatabaseState> state;
    std::string user, digest;
    bool enabled = false;
    server::Role role = server::Role::Administrator;
  };
  AccountCheck SignedInAccount;

  // The lists' totals as last counted; shared with the pages built outside
  // RequestLock, which may outlast the request.
  std::shared_ptr<ListTotals> Totals = std::make_shared<ListTotals>();

  // The start page as last sent, encoded, and what it was made from: the
  // template's bytes, the figures' read, the user and the time zone's name.
  // It has a lock of its own: the page is sent without RequestLock.
  struct RenderedPage {
    server::FileCache::Bytes from;
    uint64_t figures = 0;
    std::string user, zone;
    server::FileCache::Bytes page;
    server::Role role = server::Role::Administrator;
  };
  // The page kept for exactly what made it; null when it was made from
  // something else.
  server::FileCache::Bytes StartPageFor(const RenderedPage& made) const {
    const std::lock_guard<std::mutex> guard(renderedLock_);
    const auto& last = rendered_;
    if (last.page && last.from == made.from && last.figures == made.figures &&
        last.user == made.user && last.zone == made.zone && last.role == made.role)
      return last.page;
    return nullptr;
  }
  void KeepStartPage(RenderedPage page) {
    const std::lock_guard<std::mutex> guard(renderedLock_);
    rendered_ = std::move(page);
  }

 private:
  mutable std::mutex renderedLock_;
  RenderedPage rendered_;
};

}  // namespace ls::admin
