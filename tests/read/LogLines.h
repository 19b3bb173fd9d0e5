// Captures the process's log in a private file for the duration of a test:
// every level from TRACE and the ACCESS lines. A log taken out of use is
// never freed: pool workers of the test may still be printing through it
// (a freed one crashed them), and the few bytes it holds are a test's.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "common/CloudLog.h"

class LogLines {
 public:
  LogLines() : path_("/tmp/tavo_read_log_" + std::to_string(getpid()) + ".log") {
    DetachCloudLog();
    CreateCloudLog();
    CloudLog::Instance()->ApplySettings("trace,access," + path_);
  }
  ~LogLines() {
    DetachCloudLog();
    unlink(path_.c_str());
  }

  std::string Text() const {
    fflush(CloudLog::Instance()->output());
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  int Count(const std::string& needle) const {
    std::string text = Text();
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  std::string path_;
};
