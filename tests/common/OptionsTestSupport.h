// Shared helpers of the option tests: stderr capture, scratch records,
// environment variables set for one test, and recording fakes of the option
// hooks.
#pragma once

#include <gtest/gtest.h>
#include "tests/support/TestEnv.h"
#include <stdlib.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/GlobalOptions.h"
#include "common/OptionHooks.h"

namespace tavo::test {

inline std::string CaptureStderrOf(const std::function<void()>& fn) {
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

// A record that never calls the option callbacks.
inline GlobalOptions DetachedOptions() {
  GlobalOptions r;
  r.detached = 1;
  return r;
}

inline GlobalOptions Parsed(const char* text) {
  GlobalOptions r = DetachedOptions();
  (void)GlobalOptions::ApplyOptionsText(r, text, false, true, " ");
  return r;
}

// Sets (or with a null value removes) a variable and puts it back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) tavo::test::SetEnv(name, value, 1);
    else tavo::test::UnsetEnv(name);
  }
  ~ScopedEnv() {
    if (old_) tavo::test::SetEnv(name_.c_str(), old_->c_str(), 1);
    else tavo::test::UnsetEnv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Installs hooks that append one line per call to Calls(); restores an
// empty table when it goes out of scope.
class RecordingHooks {
 public:
  RecordingHooks() {
    Calls().clear();
    OptionHooks& h = GetOptionHooks();
    h = OptionHooks{};
    h.applyCloudRootOptions = [](GlobalOptions& r) { Add("cloudroot:" + r.cloudRoot); };
    h.enableTestFileSystems = [](bool on) { Add(std::string("testfs:") + (on ? "1" : "0")); };
    h.enableS3Schemes = [](bool on) { Add(std::string("s3:") + (on ? "1" : "0")); };
    h.enableGcsSchemes = [](bool on) { Add(std::string("gs:") + (on ? "1" : "0")); };
    h.enableAzureSchemes = [](bool on) { Add(std::string("az:") + (on ? "1" : "0")); };
    h.handleStatsCommand = [](const char* t) { Add(std::string("stats:") + t); };
    h.applyInheritedCwd = [](const char* t) { Add(t ? std::string("cwd:") + t : "cwd:<none>"); };
    h.mmapTerm = [](int mode) { Add("mmap_term:" + std::to_string(mode)); };
    h.installCrashReporter = [] { Add("crash"); };
    h.setExpiryBasePeriod = [](int64_t ms) { Add("expiry:" + std::to_string(ms)); };
    h.setCacheFolderList = [](const std::string& f) { Add("folders:" + f); };
    h.setCollectionLimits = [](int32_t s, int32_t k) {
      Add("limits:" + std::to_string(s) + "," + std::to_string(k));
    };
    h.setRetryFactor = [](float f) { Add("retry:" + std::to_string(f)); };
  }
  ~RecordingHooks() { GetOptionHooks() = OptionHooks{}; }

  static std::vector<std::string>& Calls() {
    static std::vector<std::string> calls;
    return calls;
  }
  static void Add(std::string s) { Calls().push_back(std::move(s)); }
  // The calls whose text begins with `prefix`.
  static std::vector<std::string> Only(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& c : Calls())
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
  }
};

}  // namespace tavo::test
