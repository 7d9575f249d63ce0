#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/event_throttle.h"
#include "server/http_types.h"

namespace ls {
namespace storage {
class Store;
}
namespace licensing {
class AlertEvents;
}

// The steps of "/getlicense.html" (LicenceEndpoint): decode, record the
// computer, hand out the licence.
std::vector<std::string> SplitText(std::string_view text, char separator);

// The three fields a client installation sends, decoded.
struct LicenceRequest {
  std::string computer;  // already cut to the 100 characters COMPUTERS keeps
  std::string osUser;
  std::string product;
  // storage::NocaseKey of computer and product, made before the lock is taken.
  std::string computerKey;
  std::string productKey;
  std::string peerAddress;  // the client's address, for the audit
  // Asked before a new COMPUTERS row is started; false refuses the request
  // (nothing written). Empty: always allowed.
  std::function<bool()> mayAddComputer{};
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

// What RecordLicenceRequest found on the way, for the metrics and the audit.
struct RecordDetails {
  bool computerDisabled = false;  // refused: the computer's row is disabled
  bool newComputer = false;       // the computer's row was created by this request
  std::string product;            // PRODUCT_NAME of the licence handed out (or denied)
  // Every current licence of the product has a seat count and no free seat:
  // a DENIALS row was written; deniedLicence is the first of them.
  bool denied = false;
  int64_t deniedLicence = 0;
  bool seatTaken = false;  // a seat was taken or renewed
  // This request took the last free seat of that licence (its seat count).
  int64_t exhaustedLicence = 0;
  int64_t exhaustedSeats = 0;
};

// Where the licence requests' events go, kept by whoever records the
// requests (the group commit): the event log's throttles (denials one entry
// per licence a minute, failures one per distinct message a minute) and the
// alerts' seat events (null: none).
struct RequestEvents {
  EventThrottle denials, failures;
  licensing::AlertEvents* alerts = nullptr;
};

// After the request's writes were committed (or found nothing to write):
// counts its outcome unless it handed out a licence (the caller counts
// Served or Failed once the reply is made), counts the hand-out by product,
// and writes the audit entry of a computer's first request.
void NoteRecordedRequest(const LicenceRequest& request, const RecordDetails& details,
                         bool handedOut, RequestEvents& events);

// The database part of one request, in one transaction that is committed
// before this returns: the computer's row, the current licence (the seats
// decide which, see licensing/seats.h), the hand-out row, the USERS count
// and the seat, or the denial when every seat is taken. Returns the licence and its reply text when a
// licence was handed out; nullopt for a disabled computer (nothing written)
// or no current licence (the computer's row committed). Throws on failure,
// with everything rolled back. Inside a transaction of the caller it is a
// savepoint of that transaction instead, committed with it. details, when
// given, tells which it was.
std::optional<HandOut> RecordLicenceRequest(storage::Store& data, const LicenceRequest& request,
                                            RecordDetails* details = nullptr);

// A failure (not a refusal) answers with the empty reply too, so it goes to
// the event log as an error, with the request's computer and product when
// known; at most one entry per distinct message a minute. Call it inside a
// catch block: the message is the exception's being handled.
void LogLicenceFailure(const LicenceRequest* request, RequestEvents& events);

}  // namespace ls
