// A routed stream as the interposition context holds it, for the tests of
// the stream back ends: a FakeHandleClientFile over an in-memory file, in a
// one-slot descriptor table that takes the stream wrapper when a back end
// installs one.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <locale.h>

#include <memory>
#include <string>

#include "clientfs/FakeHandles.h"
#include "clientfs/MemoryClientFile.h"
#include "interpose/context/streams/StreamWrapper.h"

class OneSlotTable : public HandleReplacer {
 public:
  void ReplaceHandle(const std::shared_ptr<HandleClientFile>& handle,
                     const std::shared_ptr<HandleClientFile>& replacement) override {
    if (slot == handle) {
      slot = replacement;
      ++replacements;
    }
  }
  std::shared_ptr<HandleClientFile> slot;
  int replacements = 0;
};

struct RoutedStream {
  explicit RoutedStream(std::string contents, int flags = O_RDWR)
      : file(new MemoryClientFile("/bucket/key", std::move(contents), flags)) {
    table.slot = std::make_shared<FakeHandleClientFile>(std::unique_ptr<ClientFile>(file), -1,
                                                        "/bucket/key", flags);
  }
  // What a descriptor lookup answers now: the wrapper once one is installed.
  [[nodiscard]] std::shared_ptr<HandleClientFile> handle() const { return table.slot; }
  [[nodiscard]] std::string Rest() {
    std::string out;
    char c;
    while (table.slot->read(&c, 1) == 1) out += c;
    return out;
  }

  MemoryClientFile* file;  // owned by the handle
  OneSlotTable table;
};

// Tests of multibyte conversions run in the UTF-8 locale.
class Utf8Locale : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr); }
  void TearDown() override { setlocale(LC_ALL, "C"); }
};
