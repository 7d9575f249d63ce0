// Load generator for /getlicense.html, and the two costs that bound it.
//
//   licence_load --url http://127.0.0.1:PORT --scratch-db PATH [--product P]
//                [--connections 50] [--duration 60] [--computers 5000]
//                [--bound-seconds 1] [--pid SERVER_PID] [--bounds-only]
//                [--login-seconds 5]
//
// Codec bound: the codec work of one request and its reply (decode the
// parameter, encode the reply), on one thread per core.
// Commit bound: the database writes of one request (the endpoint's own
// statements, one durable transaction each) on the scratch database, one
// like the server's on the same disk.
// The load: keep-alive connections sending requests for many distinct
// computers; every reply must be a licence that decodes to three fields.
// The run is cut into 10-second windows, each preceded by a slice of each
// bound (--bound-seconds long); it reports requests/s, p50 and p99, both
// bounds, the ratio to the lower bound and the server's RSS after each window.
#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "licensing/codec.h"
#include "licensing/get_license.h"
#include "storage/database.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Every option left out keeps its default here. Host and port come only from --url, and scratchDb
// has no default, so Parse insists on it.
struct Options {
  std::string host = "127.0.0.1", port, product = "BenchProduct", scratchDb;
  int connections = 50, duration = 60, computers = 5000, pid = 0, loginSeconds = 5;
  double boundSeconds = 1;
  bool boundsOnly = false;
};

// Prints the message and the usage text to stderr, then ends the process with status 2, so callers
// in Parse need no path after it.
[[noreturn]] void Usage(const std::string& message) {
  std::cerr << "licence_load: " << message
            << "\nusage: licence_load --url http://127.0.0.1:PORT --scratch-db PATH [--product P]"
               " [--connections N] [--duration S] [--computers N] [--bound-seconds S]"
               " [--pid PID] [--bounds-only]\n";
  std::exit(2);
}

// Every option except --bounds-only consumes the next argument as its value. Numeric values go
// through std::stoi or std::stod, which throw on text that is not a number.
Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--bounds-only") {
      o.boundsOnly = true;
      continue;
    }
    if (i + 1 >= argc) Usage(a + " needs a value");
    const std::string v = argv[++i];
    if (a == "--url") {
      const std::string prefix = "http://";
      if (v.rfind(prefix, 0) != 0 || v.find(':', prefix.size()) == std::string::npos)
        Usage("--url must be http://HOST:PORT");
      const auto colon = v.find(':', prefix.size());
      o.host = v.substr(prefix.size(), colon - prefix.size());
      o.port = v.substr(colon + 1);
      if (!o.port.empty() && o.port.back() == '/') o.port.pop_back();
    } else if (a == "--product") o.product = v;
    else if (a == "--scratch-db") o.scratchDb = v;
    else if (a == "--connections") o.connections = std::stoi(v);
    else if (a == "--duration") o.duration = std::stoi(v);
    else if (a == "--computers") o.computers = std::stoi(v);
    else if (a == "--bound-seconds") o.boundSeconds = std::stod(v);
    else if (a == "--pid") o.pid = std::stoi(v);
    else if (a == "--login-seconds") o.loginSeconds = std::stoi(v);
    else Usage("unknown option " + a);
  }
  // The port may be missing only with --bounds-only, because that mode never contacts the server.
  // The scratch database is needed in both modes, for the commit bound.
  if (o.scratchDb.empty() || (o.port.empty() && !o.boundsOnly)) {
    Usage("--url and --scratch-db are required");
  }
  if (o.connections < 1 || o.duration < 1 || o.computers < 1 || o.boundSeconds <= 0 ||
      o.loginSeconds < 0) {
    Usage("counts and times must be positive");
  }
  return o;
}

// The same index always gives the same name, so the load's targets and the commit slices cycle
// through one set of computers.
std::string ComputerName(int i) { return "BENCH-PC-" + std::to_string(i); }

// Reads the VmRSS line of /proc/PID/status, such as "VmRSS:   51200 kB". std::stol skips the
// blanks after the six-character prefix and stops at " kB". Returns -1 when the file or the line
// is absent, for example after the process has exited.
long RssKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// What a bound slice counted, summed over the slices of a run.
struct Tally {
  // count and seconds add up over every slice given the same Tally, so Rate is the rate across all
  // windows, not only the last one.
  long count = 0;
  double seconds = 0;
  std::vector<double> each;  // milliseconds per operation (commit slices only)
  double Rate() const { return seconds > 0 ? static_cast<double>(count) / seconds : 0; }
};

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// User plus system CPU seconds of a process so far.
double CpuSeconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself contain blanks or parentheses, so fields are read
  // after the last ')'. Skipping two characters passes the ") " before the state field.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  // Skipping fields 3 to 13 makes the next two reads land on utime and stime, fields 14 and 15.
  // Both are in clock ticks, converted with _SC_CLK_TCK.
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// --- bound 1: the codec work of one request and reply, on every core -------
void CodecSlice(const std::vector<std::string>& parameters, const std::string& replyText,
                double seconds, Tally& tally) {
  // hardware_concurrency may report 0, hence the floor of one thread.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::atomic<long> done{0};
  std::vector<std::thread> pool;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(seconds));
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      long n = 0;
      // Thread t starts at parameter t and strides by the thread count, so the threads take
      // different requests in turn, wrapping modulo the number of parameters. The deadline is
      // checked only between passes, so each thread may finish one pass after the end.
      for (size_t i = t; Clock::now() < end; i += threads) {
        const std::string request = ls::CodecDecode(parameters[i % parameters.size()]);
        const std::string reply = ls::CodecEncode(replyText);
        if (request.empty() || reply.empty()) std::abort();
        ++n;
      }
      done += n;
    });
  }
  for (auto& th : pool) th.join();
  tally.count += done.load();
  // Time is taken after the join, so it includes each thread's last pass past the deadline, the
  // same passes the count includes.
  tally.seconds += Since(start);
}

// --- bound 2: durable commits of one request's writes ----------------------
void CommitSlice(ls::storage::Store& store, const Options& o, double seconds, long& next,
                 std::string& replyText, Tally& tally) {
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    // next carries over from slice to slice, so successive slices keep cycling through computer
    // names rather than restarting. With 5000 computers the 5001st commit reuses BENCH-PC-0.
    const ls::LicenceRequest r =
        ls::MakeLicenceRequest(ComputerName(static_cast<int>(next++ % o.computers)), "bench",
                               o.product);
    const auto before = Clock::now();
    const auto reply = ls::RecordLicenceRequest(store, r);
    // Each commit is timed on its own, in milliseconds, for the percentiles printed with the
    // commit bound.
    tally.each.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
    if (!reply) {
      std::cerr << "licence_load: the scratch database hands out no licence of " << o.product
                << "\n";
      std::exit(1);
    }
    // The latest reply text is kept for CodecSlice, which encodes it as the reply of each pass.
    replyText = reply->reply;
    ++tally.count;
  }
  tally.seconds += Since(start);
}

// Takes the vector by value, so sorting leaves the caller's data untouched. The index is p times
// the size, clamped. With 100 values, p 0.5 picks index 50 and p 0.99 index 99. For p 1.0 the
// index of 100 is clamped to 99, the maximum. An empty vector gives a zero value.
template <class T>
T Percentile(std::vector<T> v, double p) {
  if (v.empty()) return T{};
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// --- the load ----------------------------------------------------------------
struct LoadState {
  // options and targets are held by reference, so both must outlive the LoadState. main keeps them
  // for the whole run.
  LoadState(const Options& o, const std::vector<std::string>& t) : options(o), targets(t) {}
  const Options& options;
  const std::vector<std::string>& targets;  // "/getlicense.html?PARAMETER=..."
  // Shared by all connections, so consecutive requests walk the targets round-robin across
  // connections.
  std::atomic<size_t> next{0};
  bool expectLicence = true;  // false: any non-empty 200 reply will do
  Clock::time_point measureFrom, measureTo;
  // One vector per connection, indexed by the connection's number, so the caller must size it to
  // the connection count before spawning.
  std::vector<std::vector<uint32_t>> latencies;  // microseconds, per connection
  std::set<std::string> goodBodies;              // bodies that decode to a licence
  std::mutex goodLock;
  // All coroutines run on the one thread that calls ioc.run, and only they change these counters
  // and firstFailure while the load runs.
  long failures = 0, measured = 0;
  std::string firstFailure;
};

// A body already found to be a licence is remembered, so repeated bodies skip the decode. The lock
// is released during the decode and taken again to record the result.
bool IsLicence(LoadState& s, const std::string& body) {
  {
    std::lock_guard lock(s.goodLock);
    if (s.goodBodies.count(body)) return true;
  }
  const std::string text = ls::CodecDecode(body);
  // A licence must split into at least three ';'-separated fields. Anything with fewer, including
  // an empty decode, counts as not a licence.
  if (ls::SplitText(text, ';').size() < 3) return false;
  std::lock_guard lock(s.goodLock);
  s.goodBodies.insert(body);
  return true;
}

asio::awaitable<void> Connection(LoadState& s, tcp::resolver::results_type endpoints, int index) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  co_await stream.async_connect(endpoints, asio::use_awaitable);
  beast::flat_buffer buffer;
  auto& latencies = s.latencies[index];
  for (;;) {
    const auto sent = Clock::now();
    // Requests are sent until measureTo. Those sent before measureFrom warm up the connection and
    // the server and are neither timed nor counted as failures.
    if (sent >= s.measureTo) break;
    http::request<http::empty_body> req{http::verb::get,
                                        s.targets[s.next++ % s.targets.size()], 11};
    req.set(http::field::host, s.options.host);
    http::response<http::string_body> res;
    co_await http::async_write(stream, req, asio::use_awaitable);
    // A connect, write or read error throws out of the coroutine. It reaches the completion
    // handler given to co_spawn, which counts the connection as broken.
    co_await http::async_read(stream, buffer, res, asio::use_awaitable);
    const auto received = Clock::now();
    const bool good = res.result_int() == 200 && !res.body().empty() &&
                      (!s.expectLicence || IsLicence(s, res.body()));
    if (sent >= s.measureFrom) {
      ++s.measured;
      // A uint32_t of microseconds holds up to about 71 minutes.
      latencies.push_back(static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(received - sent).count()));
      if (!good) {
        // Only the first bad reply is described; later ones only raise the count.
        if (s.failures++ == 0) {
          s.firstFailure = "status " + std::to_string(res.result_int()) + ", body of " +
                           std::to_string(res.body().size()) + " bytes";
        }
      }
    }
    // A reply that does not keep the connection open ends this connection. It counts as a failure
    // even outside the measured part of the window.
    if (!res.keep_alive()) {
      s.failures++;
      s.firstFailure = "the server closed a keep-alive connection";
      break;
    }
  }
  beast::error_code ec;
  // The shutdown error is ignored because the peer may already have closed the socket.
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());

  std::cout << "preparing " << o.computers << " distinct requests...\n" << std::flush;
  // All parameters are encoded before any timing, so the load and the codec slices reuse ready
  // strings.
  std::vector<std::string> parameters, targets;
  for (int i = 0; i < o.computers; ++i) {
    parameters.push_back(ls::CodecEncode(ComputerName(i) + ";bench;" + o.product));
    targets.push_back("/getlicense.html?PARAMETER=" + parameters.back());
  }

  ls::storage::Store store;
  store.adc.Open(o.scratchDb);
  long nextCommit = 0;
  std::string replyText;
  Tally codec, commit, warm;
  // The warm slice goes into its own Tally, which keeps these first commits out of the commit
  // bound. It also leaves a real reply text for the codec slices.
  CommitSlice(store, o, 0.2, nextCommit, replyText, warm);  // also gives the reply text

  auto printBounds = [&] {
    std::printf("codec bound:  %9.0f request+reply codec passes/s on %u threads\n", codec.Rate(),
                cores);
    std::printf("commit bound: %9.0f durable commits/s of one request's writes"
                " (each p50 %.2f ms, p99 %.2f ms, max %.2f ms)\n",
                commit.Rate(), Percentile(commit.each, 0.5), Percentile(commit.each, 0.99),
                Percentile(commit.each, 1.0));
  };
  // With --bounds-only, each bound runs for five slice lengths in one go and the server is never
  // contacted.
  if (o.boundsOnly) {
    CodecSlice(parameters, replyText, 5 * o.boundSeconds, codec);
    CommitSlice(store, o, 5 * o.boundSeconds, nextCommit, replyText, commit);
    printBounds();
    return 0;
  }

  tcp::resolver::results_type endpoints;
  {
    // Names are resolved once, on a throwaway context. Every window's connections reuse the same
    // endpoints.
    asio::io_context resolving;
    tcp::resolver resolver(resolving);
    endpoints = resolver.resolve(o.host, o.port);
  }
  LoadState state(o, targets);
  state.latencies.resize(o.connections);
  std::vector<std::pair<double, long>> rss;  // seconds of load so far, KiB
  // The first RSS sample, at zero seconds of load, is taken before any request.
  if (o.pid) rss.emplace_back(0, RssKiB(o.pid));

  // The disk's sync rate and the cores' share drift with whatever else runs
  // on the machine. So the run is cut into windows, each preceded by short
  // slices of both bounds, and every rate is summed over all windows: the
  // bounds see the same machine as the load.
  constexpr int kWindowSeconds = 10;
  std::atomic<int> broken{0};
  double loadSeconds = 0, serverCpu = 0, selfCpu = 0;
  for (int done = 0; done < o.duration;) {
    // Windows last ten seconds except the last, which takes the remainder: a 25-second run gives
    // windows of 10, 10 and 5 seconds.
    const int window = std::min(kWindowSeconds, o.duration - done);
    // The totals from before this window's slices let the window line print rates for this window
    // alone.
    const long codecBefore = codec.count, commitBefore = commit.count, measuredBefore = state.measured;
    const double codecTime = codec.seconds, commitTime = commit.seconds;
    CodecSlice(parameters, replyText, o.boundSeconds, codec);
    CommitSlice(store, o, o.boundSeconds, nextCommit, replyText, commit);

    // Each window gets a fresh io_context and fresh connections. run returns once every connection
    // has passed measureTo and the timer has fired.
    asio::io_context ioc;
    // Connections open and warm up first; the first window warms the server too.
    state.measureFrom = Clock::now() + (done == 0 ? std::chrono::milliseconds(2000)
                                                  : std::chrono::milliseconds(300));
    state.measureTo = state.measureFrom + std::chrono::seconds(window);
    for (int i = 0; i < o.connections; ++i) {
      // The handler records the exception text only if no failure has been described yet.
      asio::co_spawn(ioc, Connection(state, endpoints, i), [&](std::exception_ptr e) {
        if (!e) return;
        ++broken;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          if (state.firstFailure.empty()) state.firstFailure = ex.what();
        }
      });
    }
    // CPU is counted from the start of the measured part of the window on.
    asio::steady_timer mark(ioc, state.measureFrom);
    double cpuFrom = 0, selfFrom = 0;
    // The timer fires at measureFrom, so CPU spent connecting and warming up is left out of the
    // sums.
    mark.async_wait([&](beast::error_code) {
      cpuFrom = o.pid ? CpuSeconds(o.pid) : 0;
      selfFrom = CpuSeconds(getpid());
    });
    ioc.run();
    if (o.pid) serverCpu += CpuSeconds(o.pid) - cpuFrom;
    selfCpu += CpuSeconds(getpid()) - selfFrom;
    done += window;
    loadSeconds += window;
    if (o.pid) rss.emplace_back(loadSeconds, RssKiB(o.pid));
    std::printf("window %3d s: load %6.0f/s, codec bound %6.0f/s, commit bound %6.0f/s\n", done,
                static_cast<double>(state.measured - measuredBefore) / window,
                static_cast<double>(codec.count - codecBefore) / (codec.seconds - codecTime),
                static_cast<double>(commit.count - commitBefore) / (commit.seconds - commitTime));
    std::fflush(stdout);
  }

  std::vector<uint32_t> all;
  for (const auto& l : state.latencies) all.insert(all.end(), l.begin(), l.end());
  const double rate = static_cast<double>(state.measured) / loadSeconds;
  // The load is compared against the lower of the two bounds.
  const double lower = std::min(codec.Rate(), commit.Rate());
  printBounds();
  std::printf("load:         %9.0f requests/s over %.0f s at %d keep-alive connections, %d computers\n",
              rate, loadSeconds, o.connections, o.computers);
  std::printf("latency:      p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", Percentile(all, 0.5) / 1000.0,
              Percentile(all, 0.99) / 1000.0, Percentile(all, 1.0) / 1000.0);
  std::printf("ratio:        %.2f of the lower bound (%.0f/s); %.2f times the"
              " one-commit-per-request rate\n",
              rate / lower, lower, rate / commit.Rate());
  if (state.measured > 0) {
    // The core share divides server CPU by load seconds and by cores. 40 s of CPU over 60 s on 8
    // cores prints 8%.
    std::printf("CPU:          server %.2f ms per request (%.0f%% of %u cores), load generator %.2f ms\n",
                1000 * serverCpu / static_cast<double>(state.measured),
                100 * serverCpu / loadSeconds / cores, cores,
                1000 * selfCpu / static_cast<double>(state.measured));
  }
  if (!rss.empty()) {
    std::printf("server RSS:  ");
    for (const auto& [second, kib] : rss) std::printf(" %.0fs=%ldKiB", second, kib);
    std::printf("\n");
  }
  // The sign-in page (a plain file) at the same connections: the server's CPU
  // per request of the lightest page, the yardstick for the endpoint's.
  double loginCpuPerRequest = 0;
  // The sign-in phase needs --pid because its figure is the server's CPU per request.
  if (o.pid && o.loginSeconds > 0) {
    const std::vector<std::string> loginTargets{"/login.html"};
    LoadState login(o, loginTargets);
    // The sign-in page is not a licence, so any non-empty 200 reply counts as good.
    login.expectLicence = false;
    login.latencies.resize(o.connections);
    asio::io_context ioc;
    login.measureFrom = Clock::now() + std::chrono::milliseconds(500);
    login.measureTo = login.measureFrom + std::chrono::seconds(o.loginSeconds);
    for (int i = 0; i < o.connections; ++i) {
      asio::co_spawn(ioc, Connection(login, endpoints, i), [&](std::exception_ptr e) {
        // Broken sign-in connections add to the same broken count that decides the exit status.
        if (e) ++broken;
      });
    }
    asio::steady_timer mark(ioc, login.measureFrom);
    double cpuFrom = 0;
    mark.async_wait([&](beast::error_code) { cpuFrom = CpuSeconds(o.pid); });
    ioc.run();
    const double cpu = CpuSeconds(o.pid) - cpuFrom;
    // With no measured requests, the per-request figure stays zero and the CPU ratio line is
    // skipped.
    if (login.measured > 0) loginCpuPerRequest = cpu / static_cast<double>(login.measured);
    std::printf("sign-in page: %9.0f requests/s, server %.3f ms CPU per request%s\n",
                static_cast<double>(login.measured) / o.loginSeconds, 1000 * loginCpuPerRequest,
                login.failures ? " (with failures)" : "");
  }
  if (state.measured > 0 && o.pid) {
    const double perRequest = serverCpu / static_cast<double>(state.measured);
    // The CPU bound is cores divided by server CPU per request. 8 cores at 0.4 ms per request give
    // 20,000 requests/s.
    std::printf("CPU bound:    %9.0f requests/s (%u cores / %.3f ms server CPU per request);"
                " load at %.2f of it\n",
                cores / perRequest, cores, 1000 * perRequest, rate / (cores / perRequest));
    if (loginCpuPerRequest > 0) {
      std::printf("CPU ratio:    %.2f times the sign-in page's CPU per request\n",
                  perRequest / loginCpuPerRequest);
    }
  }
  std::printf("replies:      %ld measured, %ld not a licence, %d connections broken%s%s\n",
              state.measured, state.failures, broken.load(),
              state.firstFailure.empty() ? "" : "; first: ", state.firstFailure.c_str());
  // Exits with 1 on any bad licence reply in the main load or any broken connection, including
  // those of the sign-in phase. Sign-in reply failures only add a note.
  return state.failures == 0 && broken == 0 ? 0 : 1;
}
