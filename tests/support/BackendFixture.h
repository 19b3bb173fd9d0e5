// A private interposition context with two in-memory object stores, "mem"
// and "mem2" (each with a bucket "b" owned by root, mode 0755), for the
// back-end tests. Settings are a private copy the test may change before
// it asks for the context.
#pragma once

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <thread>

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

  // Runs `body` on a thread of its own as uid and gid 65534 (supplementary
  // groups: 65534 and `extraGroup` when not 0). The kernel keeps credentials
  // per thread and the raw system calls change only the caller's, so the
  // rest of the process stays root. A thread rather than a forked child:
  // the context's threads may hold the sanitizer allocator's lock at a fork.
  void AsNobody(const std::function<void()>& body, gid_t extraGroup = 0) {
    ASSERT_EQ(geteuid(), 0u) << "needs root to switch users";
    (void)Context();
    bool switched = false;
    std::thread nobody([&] {
      gid_t groups[2] = {65534, extraGroup};
      switched = syscall(SYS_setgroups, extraGroup ? 2 : 1, groups) == 0 &&
                 syscall(SYS_setresgid, 65534, 65534, 65534) == 0 &&
                 syscall(SYS_setresuid, 65534, 65534, 65534) == 0;
      if (switched) body();
    });
    nobody.join();
    EXPECT_TRUE(switched) << "could not switch the thread to uid 65534";
  }

  GlobalOptions settings_;
  std::unique_ptr<AlternateFS> context_;
  MemoryCloudFS* mem_ = nullptr;
  MemoryCloudFS* mem2_ = nullptr;
};
