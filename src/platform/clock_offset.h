#pragma once
// Internal to platform: how far the wall clock is moved for a test.
#include <chrono>

namespace ls::platform::detail {

// $LS_TEST_CLOCK_OFFSET_FILE names a file holding a whole number of seconds
// the wall clock runs ahead (negative: behind); the file is read again on
// every call, so a test moves the server's clock by rewriting it. Without
// the variable (any real installation) zero, at the cost of one look at the
// environment, read once.
std::chrono::seconds ClockOffset();

}  // namespace ls::platform::detail
