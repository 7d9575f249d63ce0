// The deadlines over real sockets: an idle connection is closed once its
// deadline passed, a connection that keeps asking is not, a reply the
// handler finishes later than the deadline still goes out, a reply that
// keeps moving is written whole however long it takes while one the client
// stops reading is closed, and the idle wait and the request after it each
// have a deadline of their own. And the stop: a reply being made when the
// server stops is still written, idle connections are closed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/http/http_server.h"

namespace ls::server {
namespace {

using Clock = std::chrono::steady_clock;
// Long enough that a loaded machine's scheduling never makes a client that
// keeps asking look idle.
constexpr auto kTimeout = std::chrono::milliseconds(1000);
// A reply far larger than what the socket buffers of both ends hold.
constexpr size_t kBig = 16 << 20;

// receiveBuffer: a small receive buffer, so that the server's writes wait
// for the client's reads (set before connect, so the window follows it).
int Connect(int port, int receiveBuffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (receiveBuffer != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Reads until the reply's end ("\r\n\r\n" and its body of `body` bytes), the
// peer's close or the wait; returns what was read.
std::string Read(int fd, std::chrono::milliseconds wait, size_t body, bool* closed = nullptr) {
  std::string got;
  const auto until = Clock::now() + wait;
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    got.append(buffer, static_cast<size_t>(n));
    const size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos && got.size() >= end + 4 + body) break;
  }
  return got;
}

void Send(int fd, const std::string& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

class DeadlineTest : public testing::Test {
 protected:
  void SetUp() override {
    HttpLimits limits;
    limits.timeout = kTimeout;
    server_ = std::make_unique<HttpServer>(
        [](const HttpRequest& request, HttpResponse& response) {
          if (request.document == "/big") return response.SetContentText(std::string(kBig, 'b'));
          if (request.document != "/slow") return response.SetContentText("fast");
          // Finished on another thread three deadlines later.
          response.deferred = [](ReplySink sink) {
            std::thread([sink] {
              std::this_thread::sleep_for(3 * kTimeout);
              HttpResponse late;
              late.SetContentText("late");
              sink(late);
            }).detach();
          };
        },
        limits);
    server_->Start(0, "127.0.0.1");
  }
  void TearDown() override { server_->Stop(); }
  std::unique_ptr<HttpServer> server_;
};

TEST_F(DeadlineTest, IdleConnectionClosedOnceItPassed) {
  const int fd = Connect(server_->Port());
  bool closed = false;
  EXPECT_EQ(Read(fd, 10 * kTimeout, 0, &closed), "");
  EXPECT_TRUE(closed) << "an idle connection outlived ten deadlines";
  ::close(fd);
}

TEST_F(DeadlineTest, ConnectionThatKeepsAskingStaysOpen) {
  const int fd = Connect(server_->Port());
  for (int i = 0; i < 6; ++i) {
    Send(fd, "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(Read(fd, 4 * kTimeout, 4).find("\r\n\r\nfast"), std::string::npos) << i;
    std::this_thread::sleep_for(kTimeout / 4);
  }
  ::close(fd);
}

TEST_F(DeadlineTest, ReplyFinishedAfterTheDeadlineStillGoesOut) {
  const int fd = Connect(server_->Port());
  Send(fd, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(Read(fd, 10 * kTimeout, 4).find("\r\n\r\nlate"), std::string::npos);
  // And the connection serves the next request.
  Send(fd, "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(Read(fd, 4 * kTimeout, 4).find("\r\n\r\nfast"), std::string::npos);
  ::close(fd);
}

// Reads a reply of the /big kind slowly: `chunk` bytes, then `pause`, until
// the whole reply, the peer's close or the wait. With stall, reading stops
// for that long once a first chunk arrived. Returns the bytes read.
size_t ReadSlowly(int fd, size_t chunk, std::chrono::milliseconds pause,
                  std::chrono::milliseconds wait, std::chrono::milliseconds stall, bool* closed) {
  size_t got = 0, total = 0;
  bool stalled = false;
  std::string head;
  std::vector<char> buffer(chunk);
  const auto until = Clock::now() + wait;
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) {
      *closed = true;
      break;
    }
    got += static_cast<size_t>(n);
    if (total == 0) {
      head.append(buffer.data(), std::min<size_t>(static_cast<size_t>(n), 512));
      if (const size_t end = head.find("\r\n\r\n"); end != std::string::npos)
        total = end + 4 + kBig;
    }
    if (total != 0 && got >= total) break;
    if (stall.count() > 0 && !stalled) {
      stalled = true;
      std::this_thread::sleep_for(stall);
    }
    std::this_thread::sleep_for(pause);
  }
  return got;
}

TEST_F(DeadlineTest, ReplyThatKeepsMovingIsWrittenWholeHoweverLongItTakes) {
  // 16 MiB at about 2.5 MB/s: several deadlines long, never a pause.
  const int fd = Connect(server_->Port(), 64 * 1024);
  Send(fd, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  bool closed = false;
  const size_t got = ReadSlowly(fd, 64 * 1024, std::chrono::milliseconds(25),
                                60 * kTimeout, std::chrono::milliseconds(0), &closed);
  EXPECT_FALSE(closed) << "the reply was cut after " << got << " bytes";
  EXPECT_GT(got, kBig);
  // And the connection serves the next request.
  Send(fd, "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  bool closedAfter = false;
  const std::string next = Read(fd, 4 * kTimeout, 4, &closedAfter);
  EXPECT_NE(next.find("\r\n\r\nfast"), std::string::npos)
      << (closedAfter ? "closed before the next request" : next.substr(0, 200));
  ::close(fd);
}

TEST_F(DeadlineTest, ReplyTheClientStopsReadingIsClosed) {
  const int fd = Connect(server_->Port(), 64 * 1024);
  Send(fd, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  bool closed = false;
  // Five deadlines without a read, then everything the buffers held.
  const size_t got = ReadSlowly(fd, 1 << 20, std::chrono::milliseconds(0), 60 * kTimeout,
                                5 * kTimeout, &closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(got, kBig) << "a reply nobody read was kept open";
  ::close(fd);
}

TEST_F(DeadlineTest, IdleWaitAndTheRequestAfterItHaveADeadlineEach) {
  const int fd = Connect(server_->Port());
  Send(fd, "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(Read(fd, 4 * kTimeout, 4).find("\r\n\r\nfast"), std::string::npos);
  // Idle for most of a deadline, then a request that takes most of another
  // to arrive: each within its own, both together beyond one.
  std::this_thread::sleep_for(kTimeout * 7 / 10);
  Send(fd, "GET /fast HTTP/1.1\r\n");
  std::this_thread::sleep_for(kTimeout * 7 / 10);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 0), 0) << "closed while the request was arriving";
  Send(fd, "Host: x\r\n\r\n");
  EXPECT_NE(Read(fd, 4 * kTimeout, 4).find("\r\n\r\nfast"), std::string::npos);
  ::close(fd);
}

TEST(StopTest, AReplyBeingMadeWhenTheServerStopsIsWrittenBeforeTheConnectionsClose) {
  // The reply comes from a worker that the server's stop lets finish (as
  // the licence endpoint's group commit, whose hand-out is stored by then).
  std::thread worker;
  std::atomic<bool> asked{false};
  HttpLimits limits;
  limits.timeout = kTimeout;
  HttpServer server(
      [&](const HttpRequest& request, HttpResponse& response) {
        if (request.document != "/commit") return response.SetContentText("fast");
        response.deferred = [&](ReplySink sink) {
          worker = std::thread([sink] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            HttpResponse done;
            done.SetContentText("committed");
            sink(done);
          });
          asked = true;
        };
      },
      limits);
  server.SetBeforeClose([&] {
    if (worker.joinable()) worker.join();
  });
  server.Start(0, "127.0.0.1");
  const int idle = Connect(server.Port());
  Send(idle, "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(Read(idle, 4 * kTimeout, 4).find("\r\n\r\nfast"), std::string::npos);
  const int busy = Connect(server.Port());
  Send(busy, "GET /commit HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 500 && !asked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(asked);
  server.Stop();
  EXPECT_NE(Read(busy, 4 * kTimeout, 9).find("\r\n\r\ncommitted"), std::string::npos)
      << "the reply of a request taken before the stop was dropped";
  bool closed = false;
  EXPECT_EQ(Read(idle, kTimeout, 0, &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_FALSE(server.Listening());
  ::close(idle);
  ::close(busy);
}

TEST(StopTest, AReplyTheStopLeftUntakenClosesItsConnectionWithoutAnyBytes) {
  // The licence endpoint's group commit, stopping, takes no more requests:
  // such a request's connection is closed, so that its client asks again,
  // rather than answered with an (empty) reply it would believe.
  std::mutex lock;
  ReplySink held;
  std::atomic<bool> asked{false};
  HttpLimits limits;
  limits.timeout = kTimeout;
  HttpServer server(
      [&](const HttpRequest&, HttpResponse& response) {
        response.deferred = [&](ReplySink sink) {
          const std::lock_guard<std::mutex> guard(lock);
          held = std::move(sink);
          asked = true;
        };
      },
      limits);
  server.SetBeforeClose([&] {
    ReplySink sink;
    {
      const std::lock_guard<std::mutex> guard(lock);
      sink = std::exchange(held, nullptr);  // the connection must not outlive the server
    }
    if (!sink) return;
    HttpResponse none;
    none.noReply = true;
    sink(std::move(none));
  });
  server.Start(0, "127.0.0.1");
  const int late = Connect(server.Port());
  Send(late, "GET /getlicense.html HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 500 && !asked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(asked);
  server.Stop();
  bool closed = false;
  EXPECT_EQ(Read(late, 4 * kTimeout, 0, &closed), "");
  EXPECT_TRUE(closed);
  ::close(late);
}

}  // namespace
}  // namespace ls::server
