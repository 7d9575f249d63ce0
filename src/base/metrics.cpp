/*
 * Keeps every process-wide metric in one Registry, built on first use, and renders the Registry as
 * Prometheus text. The Count, Observe and Connection functions each update one field with relaxed
 * atomics. The per-product maps grow under a write lock, while the seat figures and the alerts sit
 * behind plain mutexes. Render walks the fields in a fixed order, writing each metric's HELP and
 * TYPE lines through Header and its values through Sample, and holds each lock only while it reads
 * the field that lock guards.
 */
#include "base/metrics.h"

#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/version.h"

namespace ls::metrics {
namespace {

// Indexed by the enum values cast to size_t, so the order of these names must follow the order of
// the enum.
constexpr std::array<std::string_view, kLicenceOutcomes> kLicenceOutcomeNames = {
    "served", "no_licence", "computer_disabled", "undecodable", "failed"};
constexpr std::array<std::string_view, kSignInOutcomes> kSignInOutcomeNames = {"succeeded",
                                                                               "failed"};
constexpr std::array<std::string_view, kIdleCloseReasons> kIdleCloseNames = {
    "descriptors", "address_cap", "incomplete_request"};
constexpr std::string_view kOtherProduct = "(other)";

// Wall-clock start of the process in seconds since 1970, as the start-up
// gave it; base reads no clock of its own.
std::atomic<double>& StartTime() {
  // Stays 0 until SetProcessStartTime stores a value; Render reads whatever is there at each
  // scrape.
  static std::atomic<double> seconds{0};
  return seconds;
}

// A set of counters keyed by name: the shared mutex guards the map's shape, and each counter is
// its own atomic, so counting a name already present needs only the shared lock.
struct Products {
  std::shared_mutex mutex;
  // Sorted, so the output is stable; the counters never move once made.
  std::map<std::string, std::unique_ptr<std::atomic<uint64_t>>, std::less<>> counts;
};

struct Registry {
  std::array<std::atomic<uint64_t>, kLicenceOutcomes> licenceRequests{};
  std::array<std::atomic<uint64_t>, kSignInOutcomes> signIns{};
  // Signed, and raised and lowered by ConnectionOpened and ConnectionClosed, so it is rendered as
  // a gauge.
  std::atomic<int64_t> openConnections{0};
  std::atomic<uint64_t> refusedConnections{0};
  std::atomic<uint64_t> abandonedPages{0};
  std::array<std::atomic<uint64_t>, kIdleCloseReasons> idleClosed{};
  std::atomic<uint64_t> eventsNotWritten{0};
  Histogram licenceDuration, pageDuration, commitDuration;
  Products products;
  Products denials;
  // The latest seat figures by product (SetSeatFigures), replaced whole.
  std::mutex seatsMutex;
  // std::less<> lets lookups take a string_view without building a std::string.
  std::map<std::string, SeatFigure, std::less<>> seats;
  // Alerts by (event, receiver), sent and failed; a few a day, so one lock.
  std::mutex alertsMutex;
  // Index 0 counts sent alerts and index 1 failed ones, matching CountAlert and the order of names
  // in Render.
  std::map<std::pair<std::string, std::string>, std::array<uint64_t, 2>> alerts;
};

Registry& TheRegistry() {
  // Function-local statics are initialised once, even when threads race on the first call.
  static Registry registry;
  return registry;
}

// Relaxed order is enough because each counter is read on its own and orders no other memory.
void Add(std::atomic<uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

void AppendNumber(std::string& out, double value) {
  char buffer[512];  // the longest double in fixed notation fits
  // Fixed notation ("0.0005", not "5e-04"), shortest that reads back exactly.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  out.append(buffer, result.ptr);
}

void AppendNumber(std::string& out, uint64_t value) { out += std::to_string(value); }

void Header(std::string& out, std::string_view name, std::string_view type,
            std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// Labels arrive already formatted (name="value", comma-joined) and without braces; an empty set
// writes the bare name. Number selects the AppendNumber overload.
template <class Number>
void Sample(std::string& out, std::string_view name, std::string_view labels, Number value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  AppendNumber(out, value);
  out += '\n';
}

std::string Label(std::string_view name, std::string_view value) {
  return std::string(name) + "=\"" + EscapeLabelValue(value) + "\"";
}

uint64_t Load(const std::atomic<uint64_t>& counter) {
  return counter.load(std::memory_order_relaxed);
}

}  // namespace

void Histogram::Observe(std::chrono::nanoseconds duration) {
  const int64_t ns = duration.count() < 0 ? 0 : duration.count();
  const double seconds = static_cast<double>(ns) / 1e9;
  // A bound is inclusive: 0.003 s passes 0.0005, 0.001 and 0.0025 and lands at index 3 (bound
  // 0.005). Anything over 10 s lands at index 14, the +Inf slot.
  size_t bucket = 0;
  while (bucket < kBounds.size() && seconds > kBounds[bucket]) ++bucket;
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  // The sum is kept in whole nanoseconds and becomes seconds only in Render.
  sumNanoseconds_.fetch_add(static_cast<uint64_t>(ns), std::memory_order_relaxed);
}

void Histogram::Render(std::string& out, std::string_view name) const {
  // _count is the sum of the buckets read here, so a scrape that races an
  // Observe still shows "+Inf" equal to _count.
  uint64_t cumulative = 0;
  const std::string bucketName = std::string(name) + "_bucket";
  for (size_t i = 0; i < kBounds.size(); ++i) {
    // Each line carries the running total up to its bound, as cumulative buckets require: counts
    // 2, 0, 3 render as 2, 2, 5.
    cumulative += Load(buckets_[i]);
    std::string le;
    // Bounds print in fixed notation, e.g. le="0.0005" and le="10".
    AppendNumber(le, kBounds[i]);
    Sample(out, bucketName, Label("le", le), cumulative);
  }
  cumulative += Load(buckets_[kBounds.size()]);
  Sample(out, bucketName, "le=\"+Inf\"", cumulative);
  Sample(out, std::string(name) + "_sum", "",
         static_cast<double>(Load(sumNanoseconds_)) / 1e9);
  Sample(out, std::string(name) + "_count", "", cumulative);
}

void CountLicenceRequest(LicenceOutcome outcome) {
  Add(TheRegistry().licenceRequests[static_cast<size_t>(outcome)]);
}

namespace {

void CountProduct(Products& products, std::string_view product) {
  {
    // Fast path: a name already present is counted under the shared lock, alongside other threads
    // doing the same.
    std::shared_lock lock(products.mutex);
    if (auto it = products.counts.find(product); it != products.counts.end()) {
      Add(*it->second);
      return;
    }
  }
  std::unique_lock lock(products.mutex);
  // The name is looked up again under the exclusive lock, because another thread may have added it
  // between the two locks.
  auto it = products.counts.find(product);
  if (it == products.counts.end()) {
    // Once kMaxProducts names exist, every new name goes to "(other)", which itself becomes one
    // more entry, so the map holds at most kMaxProducts + 1 names.
    const std::string_view key = products.counts.size() < kMaxProducts ? product : kOtherProduct;
    it = products.counts.find(key);
    if (it == products.counts.end())
      it = products.counts.emplace(std::string(key), std::make_unique<std::atomic<uint64_t>>(0))
               .first;
  }
  Add(*it->second);
}

}  // namespace

// Hand-outs and denials keep separate Products, so each has its own cap.
void CountHandOut(std::string_view product) { CountProduct(TheRegistry().products, product); }
void CountDenial(std::string_view product) { CountProduct(TheRegistry().denials, product); }

void SetSeatFigures(const std::vector<SeatFigure>& figures) {
  std::map<std::string, SeatFigure, std::less<>> byProduct;
  for (const SeatFigure& f : figures) {
    // The cap counts names within this one call, and a product already in the map keeps its own
    // entry past it. With 1001 distinct products, the last one adds up under "(other)".
    const std::string key = byProduct.size() < kMaxProducts || byProduct.count(f.product)
                                ? f.product
                                : std::string(kOtherProduct);
    SeatFigure& sum = byProduct[key];
    sum.product = key;
    sum.inUse += f.inUse;
    sum.seats += f.seats;
  }
  Registry& r = TheRegistry();
  // The map is built without the lock and then moved in, so the lock is held only for the move.
  const std::lock_guard<std::mutex> lock(r.seatsMutex);
  r.seats = std::move(byProduct);
}

void CountAlert(bool sent, std::string_view event, std::string_view receiver) {
  Registry& r = TheRegistry();
  const std::lock_guard<std::mutex> lock(r.alertsMutex);
  // operator[] creates a zeroed pair of counts on the first alert of an (event, receiver) pair.
  ++r.alerts[{std::string(event), std::string(receiver)}][sent ? 0 : 1];
}

void CountSignIn(SignInOutcome outcome) {
  Add(TheRegistry().signIns[static_cast<size_t>(outcome)]);
}

// Each Observe function matches Timer's Sink type, so a Timer can be aimed at it.
void ObserveLicenceRequest(std::chrono::nanoseconds d) { TheRegistry().licenceDuration.Observe(d); }
void ObservePage(std::chrono::nanoseconds d) { TheRegistry().pageDuration.Observe(d); }
void ObserveCommit(std::chrono::nanoseconds d) { TheRegistry().commitDuration.Observe(d); }

void ConnectionOpened() { TheRegistry().openConnections.fetch_add(1, std::memory_order_relaxed); }
void ConnectionClosed() { TheRegistry().openConnections.fetch_sub(1, std::memory_order_relaxed); }
void CountRefusedConnection() { Add(TheRegistry().refusedConnections); }
void CountAbandonedPage() { Add(TheRegistry().abandonedPages); }
void CountIdleClosed(IdleClose reason) { Add(TheRegistry().idleClosed[static_cast<size_t>(reason)]); }
void CountEventNotWritten() { Add(TheRegistry().eventsNotWritten); }

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // Only backslash, quote and newline are escaped; every other byte, non-ASCII included, passes
    // unchanged.
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

void SetProcessStartTime(double secondsSince1970) {
  StartTime().store(secondsSince1970, std::memory_order_relaxed);
}

// The order of the blocks here is the order of the output, and each metric's lines follow its HELP
// and TYPE lines.
std::string Render() {
  Registry& r = TheRegistry();
  std::string out;
  out.reserve(8192);

  constexpr std::string_view requests = "lsserver_license_requests_total";
  Header(out, requests, "counter", "Licence requests to /getlicense.html by how they ended.");
  // Every outcome is written, zero or not, so each series exists from the first scrape.
  for (size_t i = 0; i < kLicenceOutcomes; ++i)
    Sample(out, requests, Label("outcome", kLicenceOutcomeNames[i]), Load(r.licenceRequests[i]));

  constexpr std::string_view handOuts = "lsserver_license_handouts_total";
  Header(out, handOuts, "counter", "Licences handed out, by the product of the licence row.");
  {
    // The shared lock keeps new names from being inserted while the map is iterated; counting
    // names already present goes on meanwhile.
    std::shared_lock lock(r.products.mutex);
    for (const auto& [product, count] : r.products.counts)
      Sample(out, handOuts, Label("product", product), Load(*count));
  }

  constexpr std::string_view seatsInUse = "lsserver_license_seats_in_use";
  constexpr std::string_view seats = "lsserver_license_seats";
  {
    // Both seat metrics are read under one lock, so the in-use and total figures come from the
    // same SetSeatFigures call.
    const std::lock_guard<std::mutex> lock(r.seatsMutex);
    Header(out, seatsInUse, "gauge",
           "Seats held now (a lease not yet ended) of the current licences with a seat count, by "
           "product.");
    for (const auto& [product, figure] : r.seats)
      Sample(out, seatsInUse, Label("product", product), figure.inUse);
    Header(out, seats, "gauge", "Seats of the current licences with a seat count, by product.");
    for (const auto& [product, figure] : r.seats)
      Sample(out, seats, Label("product", product), figure.seats);
  }

  constexpr std::string_view denials = "lsserver_license_denials_total";
  Header(out, denials, "counter",
         "Licence requests refused because every seat of the product's licences was taken, by "
         "product.");
  {
    std::shared_lock lock(r.denials.mutex);
    for (const auto& [product, count] : r.denials.counts)
      Sample(out, denials, Label("product", product), Load(*count));
  }

  constexpr std::string_view licenceDuration = "lsserver_license_request_duration_seconds";
  Header(out, licenceDuration, "histogram",
         "Time from a licence request's arrival to its reply, lock wait included.");
  r.licenceDuration.Render(out, licenceDuration);

  constexpr std::string_view pageDuration = "lsserver_page_request_duration_seconds";
  Header(out, pageDuration, "histogram",
         "Time to answer a request for an administration page or a static file.");
  r.pageDuration.Render(out, pageDuration);

  constexpr std::string_view commitDuration = "lsserver_database_commit_duration_seconds";
  Header(out, commitDuration, "histogram", "Time of each database transaction's commit.");
  r.commitDuration.Render(out, commitDuration);

  constexpr std::string_view connections = "lsserver_http_open_connections";
  Header(out, connections, "gauge", "HTTP connections open now.");
  out += connections;
  out += ' ';
  // Written by hand because the value is signed and neither AppendNumber overload takes int64_t
  // without ambiguity.
  out += std::to_string(r.openConnections.load(std::memory_order_relaxed));
  out += '\n';

  constexpr std::string_view refused = "lsserver_http_connections_refused_total";
  Header(out, refused, "counter",
         "Connections closed at once: their address had as many busy connections as "
         "max_connections_per_address allows.");
  Sample(out, refused, "", Load(r.refusedConnections));

  constexpr std::string_view abandoned = "lsserver_pages_abandoned_total";
  Header(out, abandoned, "counter",
         "Pages (lists, reports) whose client closed its connection before the reply: dropped "
         "unbuilt, or their database reading broken off.");
  Sample(out, abandoned, "", Load(r.abandonedPages));

  constexpr std::string_view idleClosed = "lsserver_http_idle_connections_closed_total";
  Header(out, idleClosed, "counter",
         "Kept-alive connections closed while waiting for a request (or, with none idle, "
         "connections whose request was still arriving), to make room, by reason.");
  for (size_t i = 0; i < kIdleCloseReasons; ++i)
    Sample(out, idleClosed, Label("reason", kIdleCloseNames[i]), Load(r.idleClosed[i]));

  constexpr std::string_view signIns = "lsserver_signins_total";
  Header(out, signIns, "counter", "Sign-in attempts at /login.html by outcome.");
  for (size_t i = 0; i < kSignInOutcomes; ++i)
    Sample(out, signIns, Label("outcome", kSignInOutcomeNames[i]), Load(r.signIns[i]));

  constexpr std::string_view notWritten = "lsserver_event_log_entries_not_written_total";
  Header(out, notWritten, "counter",
         "Event log entries that could not be written (a full or failing disk); the log tells "
         "how many were missing once it takes an entry again.");
  Sample(out, notWritten, "", Load(r.eventsNotWritten));

  {
    // Every (event, receiver) pair appears under both names, with 0 where nothing was sent or
    // nothing failed.
    const std::lock_guard<std::mutex> lock(r.alertsMutex);
    constexpr std::array<std::string_view, 2> names = {"lsserver_alerts_sent_total",
                                                       "lsserver_alerts_failed_total"};
    constexpr std::array<std::string_view, 2> helps = {
        "Alerts delivered, by event and receiver.",
        "Alerts given up on (refused, out of retry time, or dropped from a full queue), by "
        "event and receiver."};
    for (size_t i = 0; i < names.size(); ++i) {
      Header(out, names[i], "counter", helps[i]);
      for (const auto& [key, counts] : r.alerts)
        Sample(out, names[i], Label("event", key.first) + "," + Label("receiver", key.second),
               counts[i]);
    }
  }

  constexpr std::string_view startTime = "lsserver_process_start_time_seconds";
  Header(out, startTime, "gauge", "Start time of the process since the Unix epoch.");
  // Renders 0 when the start-up never set a time.
  Sample(out, startTime, "", StartTime().load(std::memory_order_relaxed));

  constexpr std::string_view buildInfo = "lsserver_build_info";
  Header(out, buildInfo, "gauge", "Always 1; the version of the running server is its label.");
  // uint64_t{1} selects the integer overload, so the value prints as 1.
  Sample(out, buildInfo, Label("version", kVersion), uint64_t{1});
  return out;
}

}  // namespace ls::metrics
