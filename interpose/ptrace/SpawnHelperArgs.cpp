#include "interpose/ptrace/SpawnHelperArgs.h"

#include <errno.h>
#include <stdlib.h>

#include "interpose/ptrace/DispatcherExec.h"

namespace {

// The command line's fixed fields before the program's own argv.
enum Field { kArgv0, kWriteFd, kKind, kFlags, kProgram, kOwnArgv };

// A whole decimal number within [0, limit].
bool ParseNumber(const char* text, unsigned long limit, unsigned long* out) {
  if (!text || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long value = strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || value > limit) return false;
  *out = value;
  return true;
}

}  // namespace

uint32_t SpawnHelperFlags(uint32_t andListen) {
  return (andListen & ~(kListenOnlyUnservable | kListenOnCaller)) | kListenOnCaller;
}

std::vector<char*> SpawnHelperArguments(std::deque<std::string>& texts, char* const* argv,
                                        int writeFd, uint32_t andListen, const char* program) {
  auto keep = [&texts](std::string text) {
    texts.push_back(std::move(text));
    return texts.back().data();
  };
  std::vector<char*> out;
  out.push_back(argv && argv[0] ? argv[0] : keep(program));
  out.push_back(keep(std::to_string(writeFd)));
  out.push_back(keep(std::to_string(kExecKindSysExecve)));
  out.push_back(keep(std::to_string(SpawnHelperFlags(andListen))));
  out.push_back(const_cast<char*>(program));
  for (char* const* a = argv; a && *a; ++a) out.push_back(*a);
  out.push_back(nullptr);
  return out;
}

bool ParseSpawnHelperArguments(int argc, char* const* argv, SpawnHelperRequest* request) {
  if (argc < kOwnArgv || !argv) return false;
  unsigned long fd = 0, kind = 0, flags = 0;
  if (!ParseNumber(argv[kWriteFd], 0x7fffffff, &fd) ||
      !ParseNumber(argv[kKind], 0xffffffff, &kind) ||
      !ParseNumber(argv[kFlags], 0xffffffff, &flags) || !argv[kProgram] || !*argv[kProgram]) {
    return false;
  }
  request->writeFd = static_cast<int>(fd);
  request->kind = static_cast<uint32_t>(kind);
  request->andListen = static_cast<uint32_t>(flags);
  request->program = argv[kProgram];
  request->argv = argv + kOwnArgv;
  return true;
}
