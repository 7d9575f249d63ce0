#pragma once
// Process-wide counters for /metrics, in the Prometheus text format 0.0.4.
// Recording is a few relaxed atomic adds, so it can sit on the licence
// endpoint's path; only Render takes a lock (for the product names).
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ls::metrics {

// How a licence request ended.
enum class LicenceOutcome : size_t {
  Served,            // a licence went out
  NoLicence,         // no current licence of the product
  ComputerDisabled,  // the computer's row is disabled
  Undecodable,       // the parameter is missing or does not decode to three fields
  Failed,            // anything that raised (database, encoding)
};
inline constexpr size_t kLicenceOutcomes = 5;

enum class SignInOutcome : size_t { Succeeded, Failed };
inline constexpr size_t kSignInOutcomes = 2;

// A histogram of durations with fixed upper bounds in seconds; buckets are
// counted apart and summed up when rendered.
class Histogram {
 public:
  static constexpr std::array<double, 14> kBounds = {
      0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

  void Observe(std::chrono::nanoseconds duration);
  // "<name>_bucket{le=...} n" lines (cumulative, "+Inf" last), _sum, _count.
  void Render(std::string& out, std::string_view name) const;

 private:
  std::array<std::atomic<uint64_t>, kBounds.size() + 1> buckets_{};
  std::atomic<uint64_t> sumNanoseconds_{0};
};

void CountLicenceRequest(LicenceOutcome outcome);
// One hand-out of a product, named as its licence row names it. At most
// kMaxProducts names are kept; hand-outs of any further one count under
// the product label "(other)".
void CountHandOut(std::string_view product);
inline constexpr size_t kMaxProducts = 1000;
// A request refused because every seat of its product's licences was taken.
void CountDenial(std::string_view product);
// Seats of the current capped licences of a product, and how many are held.
struct SeatFigure {
  std::string product;
  uint64_t inUse = 0, seats = 0;
};
// Replaces the seat figures /metrics shows; several entries of a product add
// up, products past kMaxProducts count under "(other)".
void SetSeatFigures(const std::vector<SeatFigure>& figures);
void CountSignIn(SignInOutcome outcome);
void ObserveLicenceRequest(std::chrono::nanoseconds duration);
void ObservePage(std::chrono::nanoseconds duration);
void ObserveCommit(std::chrono::nanoseconds duration);
void ConnectionOpened();
void ConnectionClosed();
// A new connection closed at once: its address had as many busy connections
// as [http] max_connections_per_address allows.
void CountRefusedConnection();
// A page whose client had gone before it was built was dropped unbuilt, or
// its reading was broken off.
void CountAbandonedPage();
// Why a kept-alive connection was closed while it waited for its next
// request, or a connection while its request was still arriving.
enum class IdleClose : size_t {
  Descriptors,        // descriptors ran short
  AddressCap,         // a new connection of the same address took its place at the cap
  IncompleteRequest,  // descriptors ran short, nothing was idle: the slowest request went
};
inline constexpr size_t kIdleCloseReasons = 3;
void CountIdleClosed(IdleClose reason);
// An event-log entry the log could not take (a full disk); the event-log
// writer counts it.
void CountEventNotWritten();

// One alert delivered to a receiver or given up on (its retry time passed,
// the receiver refused it, or the queue dropped it), by the event's name and
// the receiver's short name ("webhook1", "mail"). Labels stay few: events
// are a fixed list and receivers come from the settings.
void CountAlert(bool sent, std::string_view event, std::string_view receiver);

// Measures from construction to destruction into one of the Observe* above.
class Timer {
 public:
  using Sink = void (*)(std::chrono::nanoseconds);
  explicit Timer(Sink sink) : sink_(sink), start_(std::chrono::steady_clock::now()) {}
  ~Timer() { sink_(std::chrono::steady_clock::now() - start_); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

 private:
  Sink sink_;
  std::chrono::steady_clock::time_point start_;
};

// The wall-clock time the process started, seconds since 1970: the start-up
// sets it once (RunStartup), before the server answers; 0 until then.
void SetProcessStartTime(double secondsSince1970);

// Every metric with its HELP and TYPE lines.
std::string Render();

// A label value escaped as the text format wants it (\\, \", \n).
std::string EscapeLabelValue(std::string_view value);

}  // namespace ls::metrics
