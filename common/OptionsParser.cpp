// The option text parser: the reset/delta pre-step, the word loop and the
// reset and delta words. The tag handlers are in OptionsTagTable.cpp, the
// `off` forms in OptionsOff.cpp.
#include <fcntl.h>

#include "common/EnvMap.h"
#include "common/Folders.h"
#include "common/OptionSubOptions.h"
#include "common/OptionsParse.h"
#include "libc/RealFunctions.h"

namespace {

constexpr const char* kBannerFormat = "Lumavault v26.03.1+b23574167: options %s\"%s\"\n";

// How many reset texts are being applied inside one another on this thread.
// A reset file may name a reset file; one that names itself would recurse
// until the stack ran out, so the chain is cut at a fixed depth.
thread_local int t_resetDepth = 0;
constexpr int kMaxResetDepth = 8;

void ApplyResetText(GlobalOptions& rec, const std::string& text, bool apply) {
  ++t_resetDepth;
  (void)GlobalOptions::ApplyOptionsText(rec, text.c_str(), false, apply, "\n");
  --t_resetDepth;
}

// Reads up to 65535 bytes. nullopt when the file cannot be opened.
std::optional<std::string> ReadResetFile(const std::string& path) {
  const int fd = real_open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out(65535, '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = real_read(fd, out.data() + got, out.size() - got);
    if (n <= 0) break;
    got += size_t(n);
  }
  real_close(fd);
  out.resize(got);
  return out;
}

// Before the words: the banner, and the reset or delta mode the record carries.
void PreStep(OptionParse& p, const char* text) {
  GlobalOptions& rec = p.rec;
  const char* shown = text ? text : "";
  if (rec.debugFlags & 0x1) {
    p.verbose = true;
    real_fprintf(stderr, kBannerFormat,
                 rec.resetActive ? "+reset and " : rec.deltaActive ? "+delta and " : "", shown);
  }
  if (rec.resetActive) {
    const std::string file = rec.resetFile, kept = rec.resetText;
    rec = DefaultGlobalOptions();
    if (!file.empty() && !kept.empty()) {
      ApplyResetText(rec, kept, false);
      p.result = "+reset='" + file + "' " + shown;
    } else {
      p.result = std::string("+reset ") + shown;
    }
    if (p.gated()) GlobalOptions::PushAllOptionSettings(rec);
    rec.resetActive = 1;
    rec.resetFile = file;
    rec.resetText = kept;
  }
  if (rec.deltaActive) {
    rec.resetText = MergeOptionsText(rec.resetText, text, p.delimiters);
    p.result = rec.resetText;
  }
}

void HandleReset(OptionParse& p, const TagMatch& m) {
  GlobalOptions& rec = p.rec;
  std::string file = rec.resetFile, kept = rec.resetText;
  const uint8_t state = (m.form & kFormPlus) ? 1 : m.minus() ? 0 : rec.resetActive;
  if (m.hasValue()) {
    if (m.value.empty()) {
      file.clear();
      kept.clear();
    } else {
      file = m.value;
      if (file[0] != '/') file = GetConfigHomeDir(false) + file;
      std::optional<std::string> content = ReadResetFile(file);
      if (!content) kept.clear();
      else if (!content->empty()) kept = std::move(*content);
    }
  }
  if (!m.minus()) {
    rec = DefaultGlobalOptions();
    rec.deltaActive = 0;
  }
  if (!file.empty() && !kept.empty())
    ApplyResetText(rec, kept, p.apply);
  rec.resetFile = file;
  rec.resetText = kept;
  rec.resetActive = state;
  if (state == 1) {
    p.result = file.empty() ? "+reset " : "+reset='" + file + "' ";
    p.result += p.RestOfText();
  } else {
    p.result.clear();
  }
}

void HandleDelta(OptionParse& p, const TagMatch& m) {
  GlobalOptions& rec = p.rec;
  if (m.minus()) {
    rec.deltaActive = 0;
    p.result.clear();
    return;
  }
  rec.resetActive = 0;
  if (!rec.deltaActive) {
    rec.resetText = std::string(p.word) + " " + std::string(p.RestOfText());
    p.result.clear();
  }
  rec.deltaActive = 1;
}

void HandleWord(OptionParse& p) {
  if (HandleOffWord(p)) return;
  if (HandleResetOrDeltaWord(p)) return;
  if (HandleTaggedWord(p)) return;
  HandleRemainingWord(p);
}

}  // namespace

bool HandleResetOrDeltaWord(OptionParse& p) {
  for (const char* tag : {"reset", "delta"}) {
    TagMatch m = MatchOptionTag(p.word, p.rest, tag, TagKind::FlagOrValue, true, p.verbose);
    if (!m.matched()) continue;
    p.resumeAt += m.consumedAfterWord;
    if (!p.firstWord) return true;  // acts only as the first word
    if (tag[0] == 'r' && t_resetDepth >= kMaxResetDepth) {
      real_fprintf(stderr, "TAVO_OPTIONS: tag '%.*s' ignored: reset files nested too deeply\n",
                   int(p.word.size()), p.word.data());
      return true;
    }
    if (tag[0] == 'r') HandleReset(p, m);
    else HandleDelta(p, m);
    return true;
  }
  return false;
}

std::string GlobalOptions::ApplyOptionsText(GlobalOptions& rec, const char* text, bool verbose,
                                            bool apply, const char* delimiters) {
  OptionParse p(rec, verbose, apply, delimiters ? delimiters : " ");
  // Copied first: the pre-step may replace the record's texts, and a caller
  // may hand one of them in.
  const std::string copy(text ? text : "");
  PreStep(p, text ? copy.c_str() : nullptr);
  if (!text) return p.result;

  const std::string_view buf(copy);
  p.text = buf;
  size_t pos = 0;
  while (!p.stop) {
    pos = buf.find_first_not_of(p.delimiters, pos);
    if (pos == std::string_view::npos) break;
    size_t end = buf.find_first_of(p.delimiters, pos);
    if (end == std::string_view::npos) end = buf.size();
    p.word = buf.substr(pos, end - pos);
    p.rest = end < buf.size() ? buf.substr(end + 1) : std::string_view();
    // A quoted value that takes in later words moves this on past them.
    p.resumeAt = end < buf.size() ? end + 1 : end;
    HandleWord(p);
    p.firstWord = false;
    pos = p.resumeAt;
  }

  if (rec.staticPrograms && rec.traceStatic) rec.staticPrograms = 0;
  if (!p.offMet) rec.passThrough = 0;
  return p.result;
}

void GlobalOptions::ApplyDebugText(const char* text, GlobalOptions& rec, bool verbose) {
  int32_t flags = rec.debugFlags;
  const char* error = nullptr;
  if (!text) {
    (void)ApplySubOption(SubOptionTable::Debug, "-", '-', {}, false, flags, rec, &error);
  } else {
    ParseSubOptions(SubOptionTable::Debug, text, flags, rec, verbose, "debug",
                    kSubOptionDelimiters);
  }
  rec.debugFlags = flags;
}
