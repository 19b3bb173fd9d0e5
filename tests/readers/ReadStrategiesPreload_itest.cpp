// Read plans under preload on the S3 test servers, through the fault
// proxy whose request log shows the Range headers: the MXF handler's
// header read of a D-10 file plans its first 2 MiB and tail and then
// fetches its index region; ffprobe sees the same file it sees locally; a
// preview of an .mp4 with its index at the end goes in 1 MiB ranges; and
// a program that reads 1 MiB and skips 3 MiB gets exact bytes from the
// default reader and the skip-aware one. Skipped without ffmpeg.
// TAVO_WHOLE_PROGRAM_TEST: the servers start once for all cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/readers/MxfFiles.h"
#include "tests/support/S3PreloadTest.h"
#include "tests/support/S3Servers.h"
#include "tests/support/S3TestEnvironment.h"

namespace tavo::test {
namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);

constexpr uint64_t kMiB = 1048576;

class ReadStrategiesPreload : public S3PreloadTest {
 protected:
  void SetUp() override {
    S3PreloadTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  }
  // The command under preload with the extra environment; its standard
  // output. Its standard error, where the trace log goes, is kept for Logs.
  std::string RunTraced(const std::string& environment, const std::string& command) {
    return RunUnderPreload("TAVO_CREDENTIALS='" + store_.StoreFolder() + "' XDG_CACHE_HOME='" + cacheHome_.path() +
                               "' TAVO_LOG=trace " + environment,
                           command + " 2>'" + (files_ / "log") + "'", "cachehome=" + cacheHome_.path() + "/");
  }
  std::string Logs() { return ReadFileText(files_ / "log"); }
  std::vector<std::string> Ranges(const std::string& key) {
    std::vector<std::string> out;
    for (auto& r : Requests())
      if (r["method"] == "GET" && r["headers"].contains("range") &&
          r["path"].get<std::string>().find("/" + key) != std::string::npos)
        out.push_back(r["headers"]["range"]);
    return out;
  }
  static bool Has(const std::vector<std::string>& ranges, const std::string& range) {
    return std::find(ranges.begin(), ranges.end(), range) != ranges.end();
  }
  std::string Uri(const std::string& key) { return "s3://" + bucket_ + "/" + key; }

  TempDir files_;
};

TEST_P(ReadStrategiesPreload, AnMxfHeaderReadPrefetchesTheFileAndItsIndex) {
  std::string vbr, cbr;
  ASSERT_TRUE(MakeMxfFiles(files_.path(), &vbr, &cbr));
  const std::string data = ReadFileText(cbr);
  const uint64_t size = data.size();
  ASSERT_GT(size, kMiB);
  Put("clip.mxf", data);
  proxy_->ClearRequestLog();
  // The pattern a media server uses: the header, then the footer's index.
  std::string program = "import os; f = os.open('" + Uri("clip.mxf") +
                        "', os.O_RDONLY); a = os.pread(f, 8192, 0); n = os.fstat(f).st_size; "
                        "b = os.pread(f, 131072, n - 140000); print(len(a), len(b))";
  EXPECT_EQ(RunTraced("TAVO_EXPERIMENTAL_MXF_HANDLER=1", "python3 -c \"" + program + "\""), "8192 131072\n");
  std::string logs = Logs();
  EXPECT_NE(logs.find("switching to mxf_prefetch reader strategy"), std::string::npos) << logs.substr(0, 4000);
  EXPECT_NE(logs.find("MXF: Header parsed successfully - footer_offset=" + std::to_string(data.rfind(
                          std::string("\x06\x0E\x2B\x34\x02\x05\x01\x01\x0D\x01\x02\x01\x01\x04\x04\x00", 16)))),
            std::string::npos);
  std::vector<std::string> ranges = Ranges("clip.mxf");
  // The first 2 MiB from 446464 first, clipped to the object; the tail
  // page; the index region after the 4608-byte header ffmpeg writes.
  const std::string last = std::to_string(size - 1);
  EXPECT_TRUE(Has(ranges, "bytes=446464-" + last)) << Requests().dump();
  EXPECT_TRUE(Has(ranges, "bytes=0-446463")) << Requests().dump();
  const uint64_t page = size / 4096 * 4096;
  EXPECT_TRUE(Has(ranges, "bytes=" + std::to_string(size % 4096 < 128 ? page - 4096 : page) + "-" + last));
  EXPECT_TRUE(Has(ranges, "bytes=4096-139263")) << Requests().dump();

  // ffprobe reads the object as it reads the local file.
  const std::string fields = " -v error -show_entries format=format_name,duration,size:stream=codec_name,width,height"
                             " -of compact ";
  std::string local = RunCommand("ffprobe" + fields + cbr);
  ASSERT_NE(local.find("mpeg2video"), std::string::npos) << local;
  EXPECT_EQ(RunTraced("TAVO_EXPERIMENTAL_MXF_HANDLER=1", "ffprobe" + fields + "file:" + Uri("clip.mxf")),
            local);
}

TEST_P(ReadStrategiesPreload, AVideoPreviewGoesInMiBRanges) {
  // About 30 MiB with the index written after the media (no fast start).
  const std::string path = files_ / "big.mp4";
  int status = -1;
  RunCommand("ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc=size=1920x1080:rate=25 -t 16 -c:v mjpeg "
             "-q:v 1 -threads 2 -f mp4 " + path,
             &status);
  ASSERT_EQ(status, 0);
  const std::string data = ReadFileText(path);
  const uint64_t size = data.size();
  ASSERT_GT(size, 8 * kMiB);
  ASSERT_EQ(data.find("moov"), data.rfind("moov"));
  ASSERT_GT(data.find("moov"), size / 2);
  Put("big.mp4", data);
  proxy_->ClearRequestLog();
  std::string probed = RunTraced("", "ffprobe -v error -show_entries stream=codec_name -of csv file:" +
                                         Uri("big.mp4"));
  EXPECT_EQ(probed, "stream,mjpeg\n");
  std::string logs = Logs();
  EXPECT_NE(logs.find("big.mp4 switching to video_preview reader strategy"), std::string::npos)
      << logs.substr(0, 4000);
  std::vector<std::string> ranges = Ranges("big.mp4");
  ASSERT_FALSE(ranges.empty());
  EXPECT_EQ(ranges.front(), "bytes=0-1048575") << Requests().dump();
  // The index at the end came as one range from the read on, cut at the end.
  bool tail = false;
  for (const std::string& range : ranges) {
    uint64_t first = std::stoull(range.substr(6));
    uint64_t end = std::stoull(range.substr(range.find('-') + 1));
    EXPECT_LE(end - first + 1, kMiB) << range;
    if (first >= size - 524288 && end == size - 1) tail = true;
  }
  EXPECT_TRUE(tail) << Requests().dump();
}

TEST_P(ReadStrategiesPreload, AReaderSkippingForwardGetsExactBytes) {
  const std::string data = Pattern(64 * kMiB + 4321, 11);
  Put("skipped", data);
  std::string expected;
  for (uint64_t at = 0; at < data.size(); at += 4 * kMiB) expected += data.substr(at, kMiB);
  std::string program = "import os, hashlib; f = open('" + Uri("skipped") +
                        "', 'rb', buffering=0); h = hashlib.sha256(); n = 0\n"
                        "while True:\n"
                        "    b = f.read(1048576)\n"
                        "    if not b: break\n"
                        "    h.update(b); n += len(b); f.seek(3145728, 1)\n"
                        "print(n, h.hexdigest())";
  const std::string script = files_ / "skip.py";
  WriteFileText(script, program);
  const std::string local = files_ / "expected";
  WriteFileText(local, expected);
  std::string sha = RunCommand("sha256sum < '" + local + "' | cut -c1-64");
  sha.erase(sha.find_last_not_of('\n') + 1);
  // The default reader (cluster first) and the one of a prefetching open
  // (skip-aware first).
  for (const char* type : {"", "TAVO_READER=7"}) {
    EXPECT_EQ(RunTraced(type, "python3 '" + script + "'"), std::to_string(expected.size()) + " " + sha + "\n")
        << type;
  }
}

TAVO_S3_SERVERS(ReadStrategiesPreload);

}  // namespace
}  // namespace tavo::test
