// StopService against a real child process that plays the service: it takes
// the stop control and reports statuses as a scenario says.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/service_control.h"
#include "service/service_ops.h"
#include "support/globals.h"
#include "base/text.h"
#include "temp_root.h"

namespace ls::service {
namespace {

using platform::ServiceState;
using platform::ServiceStatus;

// This is the wait hint sent with every status the child reports. The scenarios sleep for twice
// this between reports, so a waiting StopService sees each report in turn.
constexpr uint32_t kHint = 50;  // ms

// Each scenario is what the child does after it receives the stop signal.
enum class Scenario { Stops, CheckpointFalls, Uninstalled, EndsWithoutReport };

class StopServiceTest : public testing_support::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    // The recorded process must be this service's: the test executable, so
    // the service takes the name its file name gives.
    name_ = AsciiUpper(ServiceName());
    // Registering name_ with manual start is what makes the status queries and ServiceIsInstalled
    // below find the service.
    platform::CreateService({name_, "D", "/bin/true", "", platform::ServiceStartType::Manual});
  }
  // Any child a test left behind is killed and reaped here, so no process outlives the test. Tests
  // that already reaped their child set child_ to -1 so this step is skipped.
  void TearDown() override {
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    TempRootTest::TearDown();
  }

  // Report can be called from either process; it records the state and checkpoint under name_ with
  // kHint.
  void Report(ServiceState s, uint32_t checkpoint) {
    platform::ReportServiceStatus(name_, {s, checkpoint, kHint});
  }

  // Forks the service; returns once it reports running.
  void Start(Scenario scenario) {
    // The pipe lets the parent block until the child's Running report has been written, so
    // ServiceIsRunning cannot race the child's start.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    child_ = fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      // Stop signals are blocked before the child reports Running, so a stop sent as soon as the
      // parent resumes is held until WaitForStopSignal.
      platform::BlockStopSignals();
      Report(ServiceState::Running, 0);
      if (write(fds[1], "r", 1) != 1) _exit(2);
      platform::WaitForStopSignal();
      switch (scenario) {
        case Scenario::Stops:
          Report(ServiceState::StopPending, 1);
          platform::SleepMs(2 * kHint);
          Report(ServiceState::StopPending, 2);
          platform::SleepMs(2 * kHint);
          Report(ServiceState::Stopped, 0);
          _exit(0);
        // The checkpoint goes from 3 down to 1. StopService is expected to give up on the fall
        // rather than wait the 8 seconds until Stopped.
        case Scenario::CheckpointFalls:
          Report(ServiceState::StopPending, 3);
          platform::SleepMs(2 * kHint);
          Report(ServiceState::StopPending, 1);
          break;
        // Removing the unit file while the service is StopPending makes the next status query
        // fail.
        case Scenario::Uninstalled:
          Report(ServiceState::StopPending, 1);
          platform::SleepMs(2 * kHint);
          std::remove(platform::UnitFilePath(name_).c_str());
          break;
        // The child exits without ever reporting Stopped.
        case Scenario::EndsWithoutReport:
          _exit(0);
      }
      // A StopService that missed its cue would wait for this, and see stopped.
      platform::SleepMs(8000);
      Report(ServiceState::Stopped, 0);
      _exit(0);
    }
    // The parent closes the write end, so if the child dies before writing, read returns 0 and the
    // assertion fails instead of blocking.
    close(fds[1]);
    char c = 0;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    close(fds[0]);
  }

  std::string name_;
  pid_t child_ = -1;
};

TEST_F(StopServiceTest, WaitsThroughStopPendingUntilStopped) {
  Start(Scenario::Stops);
  EXPECT_TRUE(ServiceIsInstalled("", name_));
  EXPECT_TRUE(ServiceIsRunning("", name_));
  EXPECT_TRUE(StopService("", name_));
  EXPECT_FALSE(ServiceIsRunning("", name_));
  int status = 0;
  ASSERT_EQ(waitpid(child_, &status, 0), child_);
  child_ = -1;
  // Only the Stops branch reaches _exit(0) right after reporting Stopped; the 8-second fallback
  // would also exit 0 but much later.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(StopServiceTest, StopsWaitingWhenTheCheckpointFalls) {
  Start(Scenario::CheckpointFalls);
  // StopService returns false, and the status is left at the child's last report: StopPending with
  // checkpoint 1.
  EXPECT_FALSE(StopService("", name_));
  ServiceStatus s;
  ASSERT_TRUE(platform::QueryServiceStatus(name_, s));
  EXPECT_EQ(s.state, ServiceState::StopPending);
  EXPECT_EQ(s.checkpoint, 1u);
}

TEST_F(StopServiceTest, StopsWaitingWhenAQueryFails) {
  Start(Scenario::Uninstalled);
  EXPECT_FALSE(StopService("", name_));
  EXPECT_FALSE(ServiceIsInstalled("", name_));
}

TEST_F(StopServiceTest, AProcessGoneWithoutReportCountsAsStopped) {
  Start(Scenario::EndsWithoutReport);
  EXPECT_TRUE(StopService("", name_));
  ServiceStatus s;
  ASSERT_TRUE(platform::QueryServiceStatus(name_, s));
  EXPECT_EQ(s.state, ServiceState::Stopped);
}

TEST_F(StopServiceTest, OnlyTheLocalComputerAndInstalledServices) {
  Start(Scenario::Stops);
  EXPECT_FALSE(ServiceIsInstalled("OTHERPC", name_));
  EXPECT_FALSE(ServiceIsRunning("OTHERPC", name_));
  EXPECT_FALSE(StopService("OTHERPC", name_));
  EXPECT_FALSE(StopService("", "NOTINSTALLED32"));
  // Each refusal happened before any stop signal reached the child.
  EXPECT_TRUE(ServiceIsRunning("", name_));  // still running: nothing was sent
}

}  // namespace
}  // namespace ls::service
