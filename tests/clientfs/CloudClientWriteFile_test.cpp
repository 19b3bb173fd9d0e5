// A write whose upload cannot start fails with EIO, whatever errno held
// before: a stale EAGAIN from a lookup once reached a program as the
// write's own answer.
#include "clientfs/CloudClientWriteFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>

#include "upload/WriteCache.h"

namespace {

// A cloud that can make no upload handler.
class NoHandlerCloud : public WriteFileCloud {
 public:
  CLOUDURI Parse(const std::string& path) override {
    CLOUDURI uri;
    uri.scheme = "s3";
    uri.bucket = "bucket";
    uri.name = path;
    return uri;
  }
  std::shared_ptr<CloudUploadFileHandler> MakeHandler(const UploadStart&) override { return nullptr; }
  int CreateEmptyFile(const CLOUDURI&) override { return 0; }
  uint64_t MaxObjectSize() override { return 1ull << 40; }
  bool PosixEnabled(SpPathKeys&) override { return false; }
};

struct Case {
  const char* name;
  std::function<int64_t(CloudClientWriteFile&)> call;
};

TEST(CloudClientWriteFile, AnUploadThatCannotStartFailsWithEIO) {
  static const char kData[] = "bytes";
  const Case cases[] = {
      {"write", [](CloudClientWriteFile& f) { return f.write(kData, sizeof kData); }},
      {"pwrite", [](CloudClientWriteFile& f) { return f.pwrite(kData, sizeof kData, 4096); }},
      {"read of a non-empty file", [](CloudClientWriteFile& f) {
         char buffer[8];
         return f.pread(buffer, sizeof buffer, 0);
       }},
  };
  WriteCache cache(UpstreamSettings{});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloudClientWriteFile file("/bucket/key", 100, std::make_unique<NoHandlerCloud>(), O_RDWR, nullptr, 0, nullptr,
                              CloudClientWriteFile::kNoRegistrations, &cache);
    errno = EAGAIN;
    EXPECT_EQ(c.call(file), -1);
    EXPECT_EQ(errno, EIO);
  }
}

}  // namespace
