// The `off` forms: unconditional, and conditional on the program's name.
#include <cerrno>
#include <cstring>

#include "common/OptionHooks.h"
#include "common/OptionsParse.h"
#include "libc/RealFunctions.h"

namespace {

// Switches interception off and goes on with the next word. `tag` is the
// text after "off=" (empty for the bare word).
void SwitchOff(OptionParse& p, std::string_view tag, bool message) {
  GlobalOptions& rec = p.rec;
  if (message && p.verbose && tag != "test" && tag != "zimrasuite" && tag != "debug")
    real_fprintf(stderr, "TAVO_OPTIONS: TURNING OFF with unrecognised tag %.*s\n", int(tag.size()),
                 tag.data());
  if (*GlobalOptionsBuilt()) {
    rec.offTag.clear();
    if (tag == "reset" || tag == "+reset" || tag == "delta") {
      rec = DefaultGlobalOptions();
      rec.resetActive = tag == "+reset";
      rec.deltaActive = tag == "delta";
    } else {
      rec.offTag = std::string(tag);
    }
  }
  if (rec.passThrough == 0 && p.gated()) OptionStatsCommand(rec, rec.offTag.c_str());
  rec.passThrough = 2;
  p.offMet = true;
}

// "?name" switches off when the program is that one, "!name" unless it is;
// a leading "@" keeps it quiet. The messages do not depend on verbose.
void ConditionalOff(OptionParse& p, std::string_view after, std::string_view cond, bool quiet) {
  const bool unless = cond[0] == '!';
  const std::string_view name = cond.substr(1);
  const char* program = program_invocation_short_name;
  const int al = int(after.size());
  if (!program || !*program) {
    if (!unless) {
      if (!quiet)
        real_fprintf(stderr, "TAVO_OPTIONS: Skipping OFF %.*s because program name is unset\n", al,
                     after.data());
      return;
    }
    if (!quiet)
      real_fprintf(stderr, "TAVO_OPTIONS: TURNING OFF %.*s because program name is unset\n", al,
                   after.data());
    SwitchOff(p, cond, false);
    return;
  }
  const std::string_view prog(program);
  if (name.size() > prog.size()) {
    if (!quiet)
      real_fprintf(stderr,
                   unless ? "TAVO_OPTIONS: TURNING OFF %.*s because program name is short %s\n"
                          : "TAVO_OPTIONS: Skipping OFF %.*s because program name is short %s\n",
                   al, after.data(), program);
    if (unless) p.StopSwitchedOff();
    return;
  }
  const bool is_program = prog.ends_with(name);
  const bool off = is_program != unless;
  if (!quiet)
    real_fprintf(stderr,
                 off ? "TAVO_OPTIONS: TURNING OFF %.*s because program name is %s\n"
                     : "TAVO_OPTIONS: Skipping OFF %.*s because program name is %s\n",
                 al, after.data(), program);
  if (off) p.StopSwitchedOff();
}

}  // namespace

bool HandleOffWord(OptionParse& p) {
  if (EqualsNoCase(p.word, "off")) {
    if (p.rec.passThrough == 0 && p.gated()) OptionStatsCommand(p.rec, "");
    p.rec.offTag.clear();
    p.rec.passThrough = 2;
    p.offMet = true;
    return true;
  }
  if (!StartsWithNoCase(p.word, "off=")) return false;
  const std::string_view after = p.word.substr(4);
  const bool quiet = !after.empty() && after[0] == '@';
  const std::string_view cond = quiet ? after.substr(1) : after;
  if (!cond.empty() && (cond[0] == '?' || cond[0] == '!'))
    ConditionalOff(p, after, cond, quiet);
  else
    SwitchOff(p, after, true);
  return true;
}
