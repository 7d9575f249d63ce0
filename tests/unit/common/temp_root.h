/*
 * Gives each test deriving from it a fresh directory as LS_SYSTEM_ROOT, with NOTIFY_SOCKET
 * cleared, and removes both afterwards.
 */
#pragma once
// A fresh LS_SYSTEM_ROOT for one test, removed afterwards.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace ls::testing_support {

class TempRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ls-service-unit-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("LS_SYSTEM_ROOT", root_.c_str(), 1);
    unsetenv("NOTIFY_SOCKET");
  }
  void TearDown() override {
    unsetenv("LS_SYSTEM_ROOT");
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing during teardown.
    std::filesystem::remove_all(root_, ec);
  }
  std::string root_;
};

}  // namespace ls::testing_support
