#pragma once
#include <cstdint>
#include <mutex>
#include <string>

#include "server/http_types.h"

namespace ls::server {

class TLSDM;

// The state of one request, created by the router and handed to every handler.
struct RequestContext {
  TLSDM& Module;
  const HttpRequest& Request;
  HttpResponse& Response;
  std::string Document{};
  std::string FilePath{};
  std::string UserName{};
  std::string Password{};
  std::string NewPassword{};
  std::string NewPasswordRepeat{};
  std::string PageText{};
  std::string TableHtml{};
  int32_t RecordId = 0;
  // RequestLock as the router holds it for this request; a handler that has
  // read all it needs may release it early (BuildOutsideLock). Null where no
  // router is behind the request.
  std::unique_lock<std::mutex>* Lock = nullptr;
};

using Handler = void (*)(RequestContext&);

}  // namespace ls::server
