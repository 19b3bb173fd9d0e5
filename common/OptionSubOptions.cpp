// Sub-option tables and their reader; the debugger hold.
#include "common/OptionSubOptions.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "common/GlobalOptions.h"
#include "common/OptionHooks.h"
#include "common/OptionReaders.h"
#include "libc/RealFunctions.h"

namespace {

enum class Action { Exact, Clear, SetClear, Hold, CrashReporter };

struct SubOption {
  const char* name;
  int32_t bits;
  Action action;
};

constexpr SubOption kDebugTable[] = {
    {"+", 0x1, Action::Exact},      {"-", 0x3, Action::Clear},
    {"log", 0x1, Action::SetClear}, {"holduid", 0x2, Action::Hold},
    {"stacktrace", 0x4, Action::CrashReporter},
};
constexpr SubOption kTraceStaticTable[] = {
    {"+", 0x30, Action::Exact},        {"-", 0xff, Action::Clear},
    {"report", 0x1, Action::SetClear}, {"intercept", 0x10, Action::SetClear},
    {"dlang", 0x20, Action::SetClear},
};

const SubOption* Find(SubOptionTable table, std::string_view name) {
  const SubOption* begin = table == SubOptionTable::Debug ? kDebugTable : kTraceStaticTable;
  const size_t count = table == SubOptionTable::Debug ? std::size(kDebugTable)
                                                      : std::size(kTraceStaticTable);
  for (size_t i = 0; i < count; ++i)
    if (name == begin[i].name) return &begin[i];  // sub-option names compare exactly
  return nullptr;
}

}  // namespace

bool ApplySubOption(SubOptionTable table, std::string_view name, char op, std::string_view arg,
                    bool hasArg, int32_t& flags, GlobalOptions& rec, const char** error) {
  const SubOption* entry = Find(table, name);
  if (!entry) {
    *error = nullptr;  // the caller words this one itself: it names the word
    return false;
  }
  if (hasArg && entry->action != Action::Hold) {
    *error = "Not expecting assignment for this sub-option";
    return false;
  }
  switch (entry->action) {
    case Action::Exact:
      if (op != '=') {
        *error = "Can only be the first sub-option";
        return false;
      }
      flags = entry->bits;
      return true;
    case Action::Clear:
      flags &= ~entry->bits;
      return true;
    default:
      break;
  }
  if (op == '-') {
    flags &= ~entry->bits;
    return true;
  }
  flags |= entry->bits;
  if (entry->action == Action::Hold) {
    const std::string seconds(arg);
    GlobalOptions::HoldForDebugger(rec, hasArg ? seconds.c_str() : nullptr);
  } else if (entry->action == Action::CrashReporter) {
    InstallCrashReporterOnce();
  }
  return true;
}

void ParseSubOptions(SubOptionTable table, const char* text, int32_t& flags, GlobalOptions& rec,
                     bool verbose, const char* optionName, const char* delimiters) {
  const char* error = nullptr;
  if (!text || !*text) {
    if (!ApplySubOption(table, "+", '=', {}, false, flags, rec, &error) && verbose)
      real_fprintf(stderr, "tavo Error: When Processing empty TAVO_OPTIONS argument +%s: %s\n",
                   optionName, error ? error : "");
    return;
  }
  const std::string_view t(text), delims(delimiters);
  auto is_delim = [&](size_t i) { return i < t.size() && delims.find(t[i]) != delims.npos; };
  auto word_end = [&](size_t i) {
    while (i < t.size() && !is_delim(i)) ++i;
    return i;
  };
  int applied = 0;
  char op = '+';
  size_t i = 0;
  while (true) {
    while (is_delim(i)) ++i;
    if (i >= t.size()) break;
    const size_t wend = word_end(i);
    const std::string_view word = t.substr(i, wend - i);
    std::string_view arg;
    bool has_arg = false;
    char ender = wend < t.size() ? t[wend] : '\0';
    i = wend;
    if (ender == '=') {
      const size_t aend = word_end(wend + 1);
      arg = t.substr(wend + 1, aend - wend - 1);
      has_arg = !arg.empty();
      i = aend;
      ender = aend < t.size() ? t[aend] : '\0';
      if (ender == '=' && has_arg) {
        if (verbose)
          real_fprintf(stderr,
                       "tavo Error: Two assignments in sequence %c%.*s=%.*s= cannot be parsed "
                       "when processing TAVO_OPTIONS argument +%s=%s - treated as comma.\n",
                       op, int(word.size()), word.data(), int(arg.size()), arg.data(), optionName,
                       text);
        ender = ',';
      }
    }
    if (ApplySubOption(table, word, op, arg, has_arg, flags, rec, &error)) {
      ++applied;
    } else if (verbose) {
      std::string message = error ? std::string(error)
                                  : "Sub-option name " + std::string(word) + " not recognised";
      real_fprintf(stderr,
                   "tavo Error: %s - when processing sequence %c%.*s in TAVO_OPTIONS argument "
                   "+%s=%s\n",
                   message.c_str(), op, int(word.size()), word.data(), optionName, text);
    }
    if (ender == '+' || ender == '-') op = ender;
    if (i < t.size()) ++i;  // past the character that ended the word or argument
  }
  if (applied == 0 && verbose)
    real_fprintf(stderr, "tavo Error: No proper arguments decoded in '%s' TAVO_OPTIONS argument +%s=%s\n",
                 text, optionName, text);
}

void InstallCrashReporterOnce() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  if (auto hook = GetOptionHooks().installCrashReporter) hook();
}

void GlobalOptions::HoldForDebugger(GlobalOptions& rec, const char* seconds) {
  int secs = 10;
  if (seconds && *seconds) secs = int(ParseDecimal(seconds).value_or(0));
  const bool primary = *GlobalOptionsBuilt() && &rec == &GetGlobalOptions().primary;
  const char* program = program_invocation_short_name;
  const int pid = int(getpid());
  real_fprintf(stderr, "Holding for debugger on program '%s'%s. PID %i 0x%x for %i seconds\n",
               program && *program ? program : "<unknown", primary ? "" : " <<before exec>>", pid,
               unsigned(pid), secs);
  struct timespec left = {secs > 0 ? secs : 0, 0};
  while (left.tv_sec > 0 && real_syscall(SYS_nanosleep, long(&left), long(&left)) == -1 &&
         errno == EINTR) {
  }
  static const char kResumed[] = "Normal progress resumes... you may see this twice!\n";
  real_fwrite(kResumed, 1, sizeof kResumed - 1, stderr);
}
