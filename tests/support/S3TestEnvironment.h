// The GoogleTest global environment of the S3 integration tests: starts
// moto and the RADOS gateway once per test program (in parallel), a fault
// proxy in front of each, and stops them all at the end. Tests reach them
// by server name ("moto", "rgw"). A test program registers it with
// ::testing::AddGlobalTestEnvironment(new S3TestEnvironment).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "tests/support/S3Servers.h"

namespace tavo::test {

class S3TestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

  // Null when the server is not running; Why() then says what went wrong.
  static S3Server* Server(const std::string& name);
  static FaultProxy* Proxy(const std::string& name);
  static std::string Why(const std::string& name);
};

}  // namespace tavo::test
