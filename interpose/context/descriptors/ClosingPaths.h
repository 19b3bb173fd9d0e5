// ClosingPaths: makes an open of a path wait while a close of the same path
// runs. A close brackets itself with SetInClosing and SetCloseCompleted; an
// open calls WaitForClose. `mutex_` guards the map; a path's closing mutex
// is held by the closing thread from SetInClosing to SetCloseCompleted.
// WaitForClose never blocks while holding `mutex_`. Any thread.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class ClosingPaths {
 public:
  void SetInClosing(const std::string& path);
  void SetCloseCompleted(const std::string& path);
  void WaitForClose(const std::string& path);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<std::mutex>> entries_;
};
