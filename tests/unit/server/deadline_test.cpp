// The request deadline over real sockets: an idle connection is closed once
// it passed, a connection that keeps asking is not, and a reply the handler
// finishes later than the deadline still goes out.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "server/http/http_server.h"

namespace ls::server {
namespace {

using Clock = std::chrono::steady_clock;
// Long enough that a loaded machine's scheduling never makes a client that
// keeps asking look idle.
constexpr auto kTimeout = std::chrono::milliseconds(1000);

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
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

}  // namespace
}  // namespace ls::server
