// The licence endpoint's steps over storage. Decoding, the database work and
// encoding are separate steps: only the database work needs RequestLock, and
// the load benchmark measures each on its own.
#include "licensing/get_license.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "licensing/alert_events.h"
#include "licensing/codec.h"
#include "licensing/seats.h"
#include "platform/platform.h"
#include "storage/database.h"
#include "support/audit.h"
#include "base/error.h"
#include "support/throttled_event.h"
#include "support/globals.h"
#include "base/metrics.h"
#include "base/text.h"
#include "storage/records.h"

namespace ls {

namespace {

// COMPUTERS.COMPUTER_NAME holds 100 characters. The name is cut before the
// lookup too, or a longer name would never find the row it was stored in
// and would start a new row at every request.
constexpr size_t kComputerNameLength = 100;

// Most bytes of decoded request text we take. A client sends a computer name,
// a user name and a product name, a few hundred bytes; decoding a request
// never costs more than expanding this much.
constexpr size_t kRequestTextLimit = 64 * 1024;

using storage::DateTime;

// Puts `licence` (adsGetLicense, open on its first row) on the row this
// request takes and renews or takes its seat; false when every seat is taken
// (licence then stays on its first row). With no seat count among the rows
// the first row is taken, as it always was. The lookup brought each row's
// seat settings and this computer's seat of it.
bool TakeSeat(storage::Store& data, const LicenceRequest& request, storage::Dataset& licence,
              RecordDetails& found) {
  std::vector<SeatCandidate> candidates;
  std::vector<DateTime> leaseStarts;
  bool capped = false;
  for (licence.First(); !licence.Eof(); licence.Next()) {
    SeatCandidate c;
    c.licenseId = licence.AsInt(col::kLicenseId);
    DateTime leaseStart;
    if (!licence.IsNull("SEATS") && licence.AsInt("SEATS") > 0) {  // empty or 0: no limit
      capped = true;
      c.seats = licence.AsInt("SEATS");
      leaseStart = LeaseStart(LeaseDaysOf(licence));
      const auto last = licence.AsDateTime("SEAT_LAST_DATE");
      c.held = last && !(*last < leaseStart);
    }
    candidates.push_back(c);
    leaseStarts.push_back(leaseStart);
  }
  licence.First();
  if (!capped) return true;

  // The last count asked for: when the chosen licence's was one below its
  // seat count, this request takes its last free seat.
  std::optional<std::pair<size_t, int64_t>> lastCount;
  const auto chosen = ChooseSeat(candidates, [&](size_t i) {
    const int64_t n = data.CountSeatHolders(candidates[i].licenseId, leaseStarts[i].ToStorage());
    lastCount.emplace(i, n);
    return n;
  });
  if (!chosen) {
    found.denied = true;
    found.deniedLicence = candidates.front().licenseId;
    return false;
  }
  for (size_t i = 0; i < *chosen; ++i) licence.Next();
  const SeatCandidate& taken = candidates[*chosen];
  if (taken.seats <= 0) return true;
  found.seatTaken = true;
  if (!taken.held && lastCount && lastCount->first == *chosen &&
      lastCount->second + 1 >= taken.seats) {
    found.exhaustedLicence = taken.licenseId;
    found.exhaustedSeats = taken.seats;
  }
  const DateTime now = DateTime::Now();
  // A holder asking again under the same name: its time and user only.
  if (taken.held && licence.AsText("SEAT_HOLDER_NAME") == request.computer &&
      data.RenewSeat(taken.licenseId, request.computer, request.computerKey, request.osUser, now))
    return true;
  // One row per licence and computer: renewed under a new letter case, or
  // taken again after its lease ended, or new.
  storage::Dataset& holder = data.adsSeatHolder;
  holder.Close();
  holder.BindText(1, request.computer, request.computerKey);
  holder.Open();
  bool foundRow = false;
  for (holder.First(); !holder.IsEmpty() && !holder.Eof(); holder.Next()) {
    if (holder.AsInt(col::kLicenseId) == taken.licenseId) {
      foundRow = true;
      break;
    }
  }
  if (foundRow) {
    holder.Edit();
    if (!taken.held) holder.SetDateTime("FIRST_DATE", now);
    if (holder.AsText(col::kComputerName) != request.computer ||
        holder.IsNull(col::kComputerNameKey))
      holder.SetText(col::kComputerName, request.computer);
  } else {
    holder.Insert();
    holder.SetInt(col::kLicenseId, taken.licenseId);
    holder.SetText(col::kComputerName, request.computer);
    holder.SetDateTime("FIRST_DATE", now);
  }
  holder.SetText(col::kOsUser, request.osUser);
  holder.SetDateTime("LAST_DATE", now);
  holder.Post();
  holder.Close();
  return true;
}

void RecordDenial(storage::Store& data, const LicenceRequest& request, const RecordDetails& found) {
  storage::Dataset& denial = data.adsNewDenial;
  denial.Close();
  denial.Open();
  denial.Insert();
  denial.SetDateTime("DENIAL_DATE", DateTime::Now());
  denial.SetText(col::kComputerName, request.computer);
  denial.SetText(col::kOsUser, request.osUser);
  denial.SetText(col::kProductName, found.product);
  denial.SetInt(col::kLicenseId, found.deniedLicence);
  denial.SetText("REASON", kAllSeatsTaken);
  denial.Post();
  denial.Close();
}

}  // namespace

std::vector<std::string> SplitText(std::string_view text, char separator) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      fields.emplace_back(text.substr(start));
      return fields;
    }
    fields.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::optional<LicenceRequest> ReadLicenceRequest(const server::HttpRequest& request) {
  const std::string parameter = request.Param("PARAMETER");
  if (parameter.empty()) return std::nullopt;
  // A text that does not decode gives the empty text, one field.
  std::vector<std::string> fields = SplitText(CodecDecode(parameter, kRequestTextLimit), ';');
  if (fields.size() != 3) return std::nullopt;
  return MakeLicenceRequest(std::move(fields[0]), std::move(fields[1]), std::move(fields[2]));
}

LicenceRequest MakeLicenceRequest(std::string computer, std::string osUser, std::string product) {
  LicenceRequest r;
  r.computer = Utf8Truncate(computer, kComputerNameLength);
  r.osUser = std::move(osUser);
  r.product = std::move(product);
  r.computerKey = storage::NocaseKey(r.computer);
  r.productKey = storage::NocaseKey(r.product);
  return r;
}

void NoteRecordedRequest(const LicenceRequest& request, const RecordDetails& details,
                         bool handedOut, RequestEvents& events) {
  if (details.newComputer)
    audit::FirstRequest(request.computer, request.osUser, request.product, request.peerAddress);
  if (details.denied) {
    metrics::CountDenial(details.product);
    // One entry per licence and minute while the denials go on; the entry
    // after a quiet spell tells how many were held back.
    const std::string licence = std::to_string(details.deniedLicence);
    WriteThrottledEvent(events.denials, licence, platform::EventType::Warning,
                        "Every seat of licence " + licence + " (product " +
                            audit::Quote(details.product) + ") is taken: computer " +
                            audit::Quote(request.computer) +
                            " got no licence. Release seats on the licence's Seat holders page "
                            "or raise its seat count.");
  }
  if (events.alerts && details.denied)
    events.alerts->NoteDenial(details.deniedLicence, details.product);
  if (events.alerts && details.exhaustedLicence != 0)
    events.alerts->NoteSeatsExhausted(details.exhaustedLicence, details.product,
                                      details.exhaustedSeats);
  if (handedOut) {
    metrics::CountHandOut(details.product);
  } else {
    metrics::CountLicenceRequest(details.computerDisabled
                                     ? metrics::LicenceOutcome::ComputerDisabled
                                     : metrics::LicenceOutcome::NoLicence);
  }
}

std::optional<HandOut> RecordLicenceRequest(storage::Store& data, const LicenceRequest& request,
                                            RecordDetails* details) {
  RecordDetails ignored;
  RecordDetails& found = details ? *details : ignored;
  found = RecordDetails{};
  // One transaction: a failure at any step, or a crash, leaves none of this
  // request's writes behind, so a hand-out row never lacks its USERS count
  // and no licence leaves that was not recorded.
  storage::Transaction transaction(data.adc);

  storage::Dataset& computer = data.adsCOMPUTER;
  computer.Close();
  computer.BindText(1, request.computer, request.computerKey);
  computer.Open();
  if (computer.IsEmpty()) {
    if (request.mayAddComputer && !request.mayAddComputer()) return std::nullopt;
    found.newComputer = true;
    computer.Insert();
    computer.SetText(col::kComputerName, request.computer);
    computer.SetDateTime(col::kCreated, DateTime::Now());
    computer.SetText(col::kCreatedBy, LocalUserName());
  } else {
    computer.First();
    // Only 1 disables; 0, any other value and an empty column let it through.
    if (computer.AsInt(col::kComputerDisabled) == 1) {
      found.computerDisabled = true;
      return std::nullopt;
    }
    computer.Edit();
    // The row takes the letter case of the latest request. The same name is
    // not written again (nor its key and index entry), unless the row has no
    // key yet (another program wrote it).
    if (computer.AsText(col::kComputerName) != request.computer ||
        computer.IsNull(col::kComputerNameKey))
      computer.SetText(col::kComputerName, request.computer);
  }
  computer.SetDateTime(col::kChanged, DateTime::Now());
  computer.SetText(col::kChangedBy, LocalUserName());
  computer.SetDateTime(col::kLatestRequestDate, DateTime::Now());
  computer.SetInt(col::kNumberOfRequests, computer.AsInt(col::kNumberOfRequests) + 1);
  computer.Post();

  storage::Dataset& licence = data.adsGetLicense;
  licence.Close();
  const DateTime lookedUpAt = DateTime::Now();
  licence.BindDateTime(storage::kParam<col::kValidTo>, lookedUpAt);
  licence.BindText(storage::kParam<col::kProductName>, request.product, request.productKey);
  licence.BindText(storage::kParam<col::kComputerName>, request.computer, request.computerKey);
  licence.Open();
  if (licence.IsEmpty()) {
    // The request still counts for the computer.
    transaction.Commit();
    return std::nullopt;
  }
  licence.First();
  if (!TakeSeat(data, request, licence, found)) {
    // The request counts for the computer, and as a denial.
    found.product = licence.AsText(col::kProductName);
    RecordDenial(data, request, found);
    licence.Close();
    transaction.Commit();
    return std::nullopt;
  }
  found.product = licence.AsText(col::kProductName);
  HandOut handOut;
  std::string& reply = handOut.reply;
  reply = licence.AsText(col::kRegistrationName);
  reply += ';';
  reply += licence.AsText(col::kLicenseKey);
  reply += ';';
  reply += licence.AsText(col::kControl);

  const int64_t licenseId = licence.AsInt(col::kLicenseId);
  handOut.licenseId = licenseId;
  if (licenseId < std::numeric_limits<int32_t>::min() ||
      licenseId > std::numeric_limits<int32_t>::max()) {
    throw Error("'" + std::to_string(licenseId) + "' is not a valid integer value");
  }

  // The hand-out row is only inserted, never read back (adsNewHandOut selects
  // nothing; its statement stays prepared between requests).
  storage::Dataset& allocation = data.adsNewHandOut;
  allocation.Close();
  allocation.BindInt(1, licenseId);
  allocation.Open();
  allocation.Insert();
  storage::HandOutRow{data.NextId(1), licenseId, request.computer, request.osUser, DateTime::Now()}
      .Write(allocation);
  allocation.Post();
  allocation.Close();

  // USERS only counts hand-outs; its value never refuses a request.
  licence.Edit();
  licence.SetInt(col::kUsers, licence.AsInt(col::kUsers) + 1);
  licence.Post();
  licence.Close();

  transaction.Commit();
  return handOut;
}

// The reply stays empty for a failure as for a refusal, so the administrator
// learns of a full disk or a locked database only from the event log; one
// entry per distinct message a minute keeps a flood from filling the disk.
void LogLicenceFailure(const LicenceRequest* request, RequestEvents& events) {
  std::string message = "an unknown failure";
  try {
    throw;
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  std::string text = "Licence request failed: " + message;
  if (request)
    text += " (computer " + audit::Quote(request->computer) + ", product " +
            audit::Quote(request->product) + ")";
  WriteThrottledEvent(events.failures, message, platform::EventType::Error, text);
}

}  // namespace ls
