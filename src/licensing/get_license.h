#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/request_context.h"

namespace ls {
namespace storage {
class Store;
}

// "/getlicense.html": decode, record the computer, hand out the licence.
// Every refusal and failure leaves the response untouched (an empty reply).
// The caller holds RequestLock.
void HandleGetLicense(server::RequestContext& ctx);
// The same for a caller that does not hold RequestLock: the request is
// decoded here and its database work joins the module's group commit
// (GroupCommit), which takes the lock; the reply is deferred until the
// group's commit returned (HttpResponse::deferred). A request that is
// refused before any database work gets the empty reply at once.
void ServeGetLicense(server::RequestContext& ctx);
std::vector<std::string> SplitText(std::string_view text, char separator);

// The three fields a client installation sends, decoded.
struct LicenceRequest {
  std::string computer;  // already cut to the 100 characters COMPUTERS keeps
  std::string osUser;
  std::string product;
  // storage::NocaseKey of computer and product, made before the lock is taken.
  std::string computerKey;
  std::string productKey;
};

// A licence handed out: the licence and the reply text, not yet encoded.
struct HandOut {
  int64_t licenseId = 0;
  std::string reply;
};

// The three fields with their keys (tools and benchmarks).
LicenceRequest MakeLicenceRequest(std::string computer, std::string osUser, std::string product);

// The parameter "PARAMETER" decoded and split; nullopt when it is missing,
// empty, does not decode, or has other than three fields. Touches no table.
std::optional<LicenceRequest> ReadLicenceRequest(const server::HttpRequest& request);

// The database part of one request, in one transaction that is committed
// before this returns: the computer's row, the current licence, the hand-out
// row and the USERS count. Returns the licence and its reply text when a
// licence was handed out; nullopt for a disabled computer (nothing written)
// or no current licence (the computer's row committed). Throws on failure,
// with everything rolled back. Inside a transaction of the caller it is a
// savepoint of that transaction instead, committed with it.
std::optional<HandOut> RecordLicenceRequest(storage::Store& data, const LicenceRequest& request);

}  // namespace ls
