// The command line of tavomgr: the options record, the global flags, the
// table of commands with their flags, the start-up hook and the entry
// RunTavomgr, which tests call in process. Output goes to stdout and
// stderr; the switches of Console.h are set here. One thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "credmgr/Console.h"
#include "credmgr/Failure.h"

namespace tavo::credmgr {

inline const char* const kProductName = "Lumavault";
inline const char* const kProductVersion = "26.03.1";
const char* BuildHash();  // nine hexadecimal digits of the source revision

struct Options {
  std::string home;  // the credentials folder, ending in "/"
  bool forceLocalOption = false;
  std::string billingLocalOption;
  long long maxChunkSizeDetect = 0;
  long long minChunkSizeSearchIterations = 0;
  std::unique_ptr<Spinner> s;
  Colour r, ru, g;
};

// The positional arguments and flags of one command.
struct CommandContext {
  std::vector<std::string> args;
  std::map<std::string, std::string> values;  // flag values by long name ("concurrency")
  std::string Value(const std::string& name, const std::string& fallback) const {
    auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
  }
};

// Runs one command line (argv[0] is the program name) and gives the exit
// status; the failure's line, if any, is already printed.
int RunTavomgr(int argc, const char* const* argv);

}  // namespace tavo::credmgr
