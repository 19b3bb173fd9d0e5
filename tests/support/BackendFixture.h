// A private interposition context with two in-memory object stores, "mem"
// and "mem2" (each with a bucket "b" owned by root, mode 0755), for the
// back-end tests. Settings are a private copy the test may change before
// it asks for the context.
#pragma once

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "common/GlobalOptions.h"
#include "interpose/context/AlternateFS.h"
#include "tests/support/MemoryCloudFS.h"

class BackendTest : public ::testing::Test {
 protected:
  AlternateFS& Context() {
    if (!context_) {
      AlternateFS::Config config;
      config.settings = &settings_;
      context_ = std::make_unique<AlternateFS>(config);
      auto mem = std::make_unique<MemoryCloudFS>("mem");
      auto mem2 = std::make_unique<MemoryCloudFS>("mem2");
      mem_ = mem.get();
      mem2_ = mem2.get();
      mem_->Add("b", S_IFDIR, 0755);
      mem2_->Add("b", S_IFDIR, 0755);
      context_->Selector().AddSchemeIfAbsent(std::move(mem));
      context_->Selector().AddSchemeIfAbsent(std::move(mem2));
    }
    return *context_;
  }
  MemoryCloudFS& Mem() { return (void)Context(), *mem_; }
  MemoryCloudFS& Mem2() { return (void)Context(), *mem2_; }

  // Runs `body` in a forked child as uid and gid 65534 (supplementary
  // groups: 65534 and `extraGroup` when not 0); the child's exit status is
  // the number of failed expectations, reported here.
  void AsNobody(const std::function<void()>& body, gid_t extraGroup = 0) {
    ASSERT_EQ(geteuid(), 0u) << "needs root to switch users";
    (void)Context();
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      gid_t groups[2] = {65534, extraGroup};
      if (setgroups(extraGroup ? 2 : 1, groups) != 0 || setresgid(65534, 65534, 65534) != 0 ||
          setresuid(65534, 65534, 65534) != 0) {
        _exit(100);
      }
      body();
      _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "expectations failed in the child (100: no switch)";
  }

  GlobalOptions settings_;
  std::unique_ptr<AlternateFS> context_;
  MemoryCloudFS* mem_ = nullptr;
  MemoryCloudFS* mem2_ = nullptr;
};
