#include "tests/support/LogCapture.h"

#include <unistd.h>

#include <atomic>
#include <sstream>

#include "common/CloudLog.h"
#include "tests/support/TestEnv.h"

namespace tavo::test {

namespace {
std::atomic<int> captureCount{0};
}  // namespace

// The log lowers its settings text, so the file name is lower case. A log
// taken out of use is never freed: a worker thread of the test may still
// be printing through it.
LogCapture::LogCapture()
    : path_("/tmp/tavo-logcapture-" + std::to_string(getpid()) + "-" +
            std::to_string(captureCount++) + ".log") {
  SetEnv("TAVO_CLOUD_DEBUG", (path_ + ",trace").c_str());
  DetachCloudLog();
  CreateCloudLog();
}

LogCapture::~LogCapture() {
  UnsetEnv("TAVO_CLOUD_DEBUG");
  DetachCloudLog();
  unlink(path_.c_str());
}

std::string LogCapture::Text() const { return ReadFileText(path_); }

int LogCapture::Count(std::string_view text) const {
  std::istringstream lines(Text());
  int count = 0;
  for (std::string line; std::getline(lines, line);)
    if (line.find(text) != std::string::npos) ++count;
  return count;
}

}  // namespace tavo::test
