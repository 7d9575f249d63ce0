// Load generator for /getlicense.html, and the two costs that bound it.
//
//   licence_load --url http://127.0.0.1:PORT --product P --scratch-db PATH
//                [--connections 50] [--duration 60] [--computers 5000]
//                [--bound-seconds 5] [--pid SERVER_PID]
//
// 1. Codec bound: the codec work of one request and its reply (decode the
//    parameter, encode the reply), on one thread per core.
// 2. Commit bound: the database writes of one request (the endpoint's own
//    statements, one durable transaction each) on the scratch database, a
//    copy of the server's on the same disk.
// 3. The load: keep-alive connections sending requests for many distinct
//    computers; every reply must be a licence that decodes to three fields.
//    Reports requests/s, p50 and p99, and the server's RSS over the run.
#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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
#include <functional>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "licensing/codec.h"
#include "licensing/get_license.h"
#include "storage/database.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string host = "127.0.0.1", port, product = "BenchProduct", scratchDb;
  int connections = 50, duration = 60, computers = 5000, boundSeconds = 5, pid = 0;
};

[[noreturn]] void Usage(const std::string& message) {
  std::cerr << "licence_load: " << message
            << "\nusage: licence_load --url http://127.0.0.1:PORT --scratch-db PATH [--product P]"
               " [--connections N] [--duration S] [--computers N] [--bound-seconds S]"
               " [--pid PID]\n";
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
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
    else if (a == "--bound-seconds") o.boundSeconds = std::stoi(v);
    else if (a == "--pid") o.pid = std::stoi(v);
    else Usage("unknown option " + a);
  }
  if (o.port.empty() || o.scratchDb.empty()) Usage("--url and --scratch-db are required");
  return o;
}

std::string ComputerName(int i) { return "BENCH-PC-" + std::to_string(i); }

long RssKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// --- bound 1: the codec work of one request and reply, on every core -------
double CodecBound(const std::vector<std::string>& parameters, const std::string& replyText,
                  int seconds) {
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::vector<std::thread> pool;
  const auto start = Clock::now();
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      long n = 0;
      size_t i = t;
      while (!stop.load(std::memory_order_relaxed)) {
        const std::string request = ls::CodecDecode(parameters[i % parameters.size()]);
        const std::string reply = ls::CodecEncode(replyText);
        if (request.empty() || reply.empty()) std::abort();
        ++n;
        i += threads;
      }
      done += n;
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& th : pool) th.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(done.load()) / elapsed;
}

// --- bound 2: durable commits of one request's writes ----------------------
double CommitBound(const Options& o, int seconds, std::string& replyText) {
  ls::storage::Store store;
  store.adc.Open(o.scratchDb);
  long n = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    ls::LicenceRequest r{ComputerName(static_cast<int>(n % o.computers)), "bench", o.product};
    const auto reply = ls::RecordLicenceRequest(store, r);
    if (!reply) {
      std::cerr << "licence_load: the scratch database hands out no licence of " << o.product
                << "\n";
      std::exit(1);
    }
    replyText = *reply;
    ++n;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(n) / elapsed;
}

// --- the load ----------------------------------------------------------------
struct LoadState {
  LoadState(const Options& o, const std::vector<std::string>& t) : options(o), targets(t) {}
  const Options& options;
  const std::vector<std::string>& targets;  // "/getlicense.html?PARAMETER=..."
  std::atomic<size_t> next{0};
  Clock::time_point measureFrom, measureTo;
  std::vector<std::vector<uint32_t>> latencies;  // microseconds, per connection
  std::set<std::string> goodBodies;              // bodies that decode to a licence
  std::mutex goodLock;
  long failures = 0, measured = 0;
  std::string firstFailure;
};

bool IsLicence(LoadState& s, const std::string& body) {
  {
    std::lock_guard lock(s.goodLock);
    if (s.goodBodies.count(body)) return true;
  }
  const std::string text = ls::CodecDecode(body);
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
    if (sent >= s.measureTo) break;
    http::request<http::empty_body> req{http::verb::get,
                                        s.targets[s.next++ % s.targets.size()], 11};
    req.set(http::field::host, s.options.host);
    http::response<http::string_body> res;
    co_await http::async_write(stream, req, asio::use_awaitable);
    co_await http::async_read(stream, buffer, res, asio::use_awaitable);
    const auto received = Clock::now();
    const bool good = res.result_int() == 200 && !res.body().empty() && IsLicence(s, res.body());
    if (sent >= s.measureFrom) {
      ++s.measured;
      latencies.push_back(static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(received - sent).count()));
      if (!good) {
        if (s.failures++ == 0) {
          s.firstFailure = "status " + std::to_string(res.result_int()) + ", body of " +
                           std::to_string(res.body().size()) + " bytes";
        }
      }
    }
    if (!res.keep_alive()) {
      s.failures++;
      s.firstFailure = "the server closed a keep-alive connection";
      break;
    }
  }
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);

  std::cout << "preparing " << o.computers << " distinct requests...\n" << std::flush;
  std::vector<std::string> parameters, targets;
  for (int i = 0; i < o.computers; ++i) {
    parameters.push_back(ls::CodecEncode(ComputerName(i) + ";bench;" + o.product));
    targets.push_back("/getlicense.html?PARAMETER=" + parameters.back());
  }

  std::string replyText;
  const double commitBound = CommitBound(o, o.boundSeconds, replyText);
  const double codecBound = CodecBound(parameters, replyText, o.boundSeconds);
  std::printf("codec bound:  %9.0f request+reply codec passes/s on %u threads\n", codecBound,
              std::max(1u, std::thread::hardware_concurrency()));
  std::printf("commit bound: %9.0f durable commits/s of one request's writes\n", commitBound);
  std::fflush(stdout);

  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  const auto endpoints = resolver.resolve(o.host, o.port);
  LoadState state(o, targets);
  state.latencies.resize(o.connections);
  const auto warmup = std::chrono::seconds(2);
  state.measureFrom = Clock::now() + warmup;
  state.measureTo = state.measureFrom + std::chrono::seconds(o.duration);
  for (auto& l : state.latencies) l.reserve(static_cast<size_t>(o.duration) * 2000 / o.connections);

  std::vector<std::pair<int, long>> rss;  // seconds into the measurement, KiB
  asio::steady_timer sampler(ioc);
  std::function<void(int)> sample = [&](int second) {
    if (o.pid) rss.emplace_back(second, RssKiB(o.pid));
    if (second >= o.duration) return;
    sampler.expires_at(state.measureFrom + std::chrono::seconds(second + 5));
    sampler.async_wait([&, second](beast::error_code ec) {
      if (!ec) sample(second + 5);
    });
  };
  sampler.expires_at(state.measureFrom);
  sampler.async_wait([&](beast::error_code ec) {
    if (!ec) sample(0);
  });

  std::atomic<int> broken{0};
  for (int i = 0; i < o.connections; ++i) {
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
  ioc.run();

  std::vector<uint32_t> all;
  for (const auto& l : state.latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))] / 1000.0;
  };
  const double rate = static_cast<double>(state.measured) / o.duration;
  const double lower = std::min(codecBound, commitBound);
  std::printf("load:         %9.0f requests/s over %d s at %d keep-alive connections, %d computers\n",
              rate, o.duration, o.connections, o.computers);
  std::printf("latency:      p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", pct(0.50), pct(0.99),
              all.empty() ? 0.0 : all.back() / 1000.0);
  std::printf("ratio:        %.2f of the lower bound (%.0f/s)\n", rate / lower, lower);
  if (!rss.empty()) {
    std::printf("server RSS:  ");
    for (const auto& [second, kib] : rss) std::printf(" %ds=%ldKiB", second, kib);
    std::printf("\n");
  }
  std::printf("replies:      %ld measured, %ld not a licence, %d connections broken%s%s\n",
              state.measured, state.failures, broken.load(),
              state.firstFailure.empty() ? "" : "; first: ", state.firstFailure.c_str());
  return state.failures == 0 && broken == 0 ? 0 : 1;
}
