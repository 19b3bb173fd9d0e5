// AbsentFileForms: names whose file form a listing of this process probed
// and found absent while it found the folder of the same name. The store
// leaves such a file form undecided (only a complete listing of the parent
// could say it is absent), so without this memo every lookup of the name
// as a file (an open, a path walk's component) would list the folder
// again. An entry holds until the time it was given, as long as a stored
// listing lives; another process still asks the bucket. Bounded: names
// past the limit drop the expired ones, or all of them. Thread-safe; a
// caller that finds the lock taken (a child forked while another thread
// held it among them) goes without the memo.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

class AbsentFileForms {
 public:
  // Whether the name's file form is known absent now.
  [[nodiscard]] bool Holds(const std::string& uri);
  // Records the file form as absent until the time `untilMs` (NowMs).
  void Note(const std::string& uri, uint64_t untilMs);

 private:
  static constexpr size_t kLimit = 1024;
  std::mutex mutex_;  // guards names_
  std::unordered_map<std::string, uint64_t> names_;
};
