// The tags of the option text, tried in table order; the first matcher that
// accepts a word handles it. Words that no tag accepts go on to
// OptionsSignedWords.cpp.
#include <cmath>
#include <cstdlib>

#include "common/CloudLog.h"
#include "common/OptionHooks.h"
#include "common/OptionSubOptions.h"
#include "common/OptionsParse.h"
#include "libc/RealFunctions.h"

namespace {

using K = TagKind;
const GlobalOptions& Defaults() { return DefaultGlobalOptions(); }

struct TagRow;
using TagHandler = void (*)(OptionParse&, const TagMatch&, const TagRow&);

struct TagRow {
  const char* name;
  TagKind kind;
  bool quotes;  // the value may be quoted
  TagHandler handle;
  int32_t GlobalOptions::*intField = nullptr;
  std::string GlobalOptions::*textField = nullptr;
  uint8_t GlobalOptions::*byteField = nullptr;
};

void PrintWordError(const OptionParse& p, const char* format) {
  if (p.verbose) real_fprintf(stderr, format, int(p.word.size()), p.word.data());
}

// ---- writes and logs ----

void Write(OptionParse& p, const TagMatch& m, const TagRow&) {
  GlobalOptions& r = p.rec;
  r.writeEnabled = m.on();
  if (!m.hasValue()) return;
  char* end = nullptr;
  const long long n = strtoll(m.value.c_str(), &end, 10);
  if (end == m.value.c_str()) {
    r.writeText = m.value;  // not a number at all: a write setting given as text
  } else if (n > 0 && n <= INT32_MAX && *end == '\0') {
    r.writeValue = int32_t(n);
  } else if (p.verbose) {
    real_fprintf(stderr, "Could not cleanly decode a positive number for +write from =%s\n",
                 m.value.c_str());
  }
}

void LogFile(OptionParse& p, const TagMatch& m, const TagRow&) {
  p.rec.logToFile = m.on();
  if (m.hasValue()) p.rec.logFileName = m.value;
}

// loglevel and skip32bit: the low four bits of the value's first character.
void LowBits(OptionParse& p, const TagMatch& m, const TagRow& row) {
  GlobalOptions& r = p.rec;
  const int v = m.hasValue() ? (m.value.empty() ? 0 : m.value[0] & 0xF) : m.on();
  if (row.intField) r.*row.intField = v;
  else r.*row.byteField = uint8_t(v);
}

void TextOrEmpty(OptionParse& p, const TagMatch& m, const TagRow& row) {
  p.rec.*row.textField = m.hasValue() ? m.value : std::string();
}

void ServerMessages(OptionParse& p, const TagMatch& m, const TagRow&) {
  p.rec.serverMessageMask =
      m.minus() || !m.hasValue() ? 0 : uint32_t(strtoul(m.value.c_str(), nullptr, 16));
}

// ---- extended attributes ----

void XattrMode(OptionParse& p, const TagMatch& m, const TagRow& row) {
  GlobalOptions& r = p.rec;
  r.xattrMaster = r.xattrDir = r.xattrFile = 0;
  r.*row.byteField = m.on();
  if (m.hasValue()) r.xattrName = m.value;
}

void XattrFail(OptionParse& p, const TagMatch& m, const TagRow&) {
  p.rec.xattrFail = m.minus() ? "." : m.hasValue() ? m.value : Defaults().xattrFail;
}

void ByteOn(OptionParse& p, const TagMatch& m, const TagRow& row) { p.rec.*row.byteField = m.on(); }

void ByteOnPush(OptionParse& p, const TagMatch& m, const TagRow& row) {
  p.rec.*row.byteField = m.on();
  p.GatedPush();
}

// ---- debug and static programs ----

void Debug(OptionParse& p, const TagMatch& m, const TagRow&) {
  GlobalOptions& r = p.rec;
  int32_t flags = r.debugFlags;
  const char* error = nullptr;
  if (m.hasValue())
    ParseSubOptions(SubOptionTable::Debug, m.value.c_str(), flags, r, p.verbose, "debug",
                    kSubOptionDelimiters);
  else if (m.minus())
    (void)ApplySubOption(SubOptionTable::Debug, "-", '-', {}, false, flags, r, &error);
  else
    (void)ApplySubOption(SubOptionTable::Debug, "+", '=', {}, false, flags, r, &error);
  r.debugFlags = flags;
}

void TraceStatic(OptionParse& p, const TagMatch& m, const TagRow&) {
  GlobalOptions& r = p.rec;
  if (m.minus()) {
    r.traceStatic = 0;
  } else if (m.hasValue() && !m.value.empty()) {
    int32_t flags = r.traceStatic;
    ParseSubOptions(SubOptionTable::TraceStatic, m.value.c_str(), flags, r, p.verbose,
                    "tracestatic", kSubOptionDelimiters);
    r.traceStatic = flags;
  } else {
    r.traceStatic |= 0x30;
  }
}

void TextIfGiven(OptionParse& p, const TagMatch& m, const TagRow& row) {
  p.rec.*row.textField = m.on() && m.hasValue() ? m.value : std::string();
}

void Copy(OptionParse& p, const TagMatch& m, const TagRow&) {
  GlobalOptions& r = p.rec;
  const GlobalOptions& d = Defaults();
  if (r.copyEnabled && r.copyAllPrograms && r.copyPrograms.empty()) {
    r.copyEnabled = d.copyEnabled;
    r.copyAllPrograms = d.copyAllPrograms;
    r.copyPrograms = d.copyPrograms;
  }
  r.copyEnabled = m.on();
  if (!m.hasValue()) return;
  if (!m.value.empty() && m.value[0] == '+') {
    r.copyPrograms += ':';
    r.copyPrograms += m.value.substr(1);
  } else if (m.value.empty() || m.value == "*") {
    r.copyPrograms.clear();
    r.copyAllPrograms = 1;
  } else {
    r.copyPrograms = m.value;
  }
}

void AllFormats(OptionParse& p, const TagMatch& m, const TagRow&) {
  if (m.hasValue()) p.rec.allFormats = Defaults().allFormats;
}

void Hardlink(OptionParse& p, const TagMatch& m, const TagRow& row) {
  if (!m.hasValue()) {
    p.rec.hardlinkMode = 7;
  } else if (auto v = LookupKeyword(m.value, kHardlinkKeywords, row.name, p.verbose)) {
    p.rec.hardlinkMode = uint8_t(*v);
  }
}

// ---- notifications ----

void TextIfNonEmpty(OptionParse& p, const TagMatch& m, const TagRow& row) {
  if (m.hasValue() && !m.value.empty()) p.rec.*row.textField = m.value;
}

void NotificationUrl(OptionParse& p, const TagMatch& m, const TagRow&) {
  if (m.hasValue() && !m.value.empty()) {
    std::string url = m.value;
    while (!url.empty() && url.back() == '/') url.pop_back();
    p.rec.notificationUrl = url;
  }
  CloudLogPrintf(LOG_DEBUG, "Using notification endpoint: '%s'", p.rec.notificationUrl.c_str());
}

template <int64_t Low>
void BoundedInt(OptionParse& p, const TagMatch& m, const TagRow& row) {
  std::optional<int64_t> v = ParseDecimal(m.value);
  if (v && *v >= Low && *v <= INT32_MAX) p.rec.*row.intField = int32_t(*v);
}

// ---- settings pushed to the layers below ----

void ExclWrite(OptionParse& p, const TagMatch& m, const TagRow&) {
  std::vector<std::string> parts = SplitColonList(m.value);
  p.rec.exclWrite = std::set<std::string>(parts.begin(), parts.end());
  if (p.gated()) OptionSetRuntimeMap(p.rec, p.rec.exclWrite);
}

void DirTimeout(OptionParse& p, const TagMatch& m, const TagRow&) {
  if (EqualsNoCase(m.value, "default")) {
    p.rec.cloudDirTimeout = Defaults().cloudDirTimeout;
  } else {
    std::optional<int64_t> v = ParseDecimal(m.value);
    if (!v || *v == 0) return;
    p.rec.cloudDirTimeout = int32_t(*v);
  }
  p.GatedPush();
}

// uid, gid (decimal, any sign) and filemode, dirmode (nonzero octal).
template <int Base>
void IdOrMode(OptionParse& p, const TagMatch& m, const TagRow& row) {
  std::optional<int64_t> v = ParseDecimal(m.value, Base);
  if (!v || (Base == 8 && *v == 0)) return;
  p.rec.*row.intField = int32_t(*v);
  p.GatedPush();
}

void RetryMultiplier(OptionParse& p, const TagMatch& m, const TagRow&) {
  char* end = nullptr;
  const float f = strtof(m.value.c_str(), &end);
  if (end == m.value.c_str() || std::isnan(f)) return;
  p.rec.retryMultiplier = f < 0.0f ? 0.0f : f > 10000.0f ? 10000.0f : f;
  p.GatedPush();
}

void AttrCache(OptionParse& p, const TagMatch& m, const TagRow&) {
  std::optional<int64_t> v = ParseDecimal(m.value);
  if (!v) return;
  const int64_t secs = *v < 1 ? 0 : *v > 600 ? 600 : *v;
  p.rec.attrCacheMs = int32_t(secs * 1000);
}

// ---- Twine ----

void Hfs(OptionParse& p, const TagMatch& m, const TagRow&) {
  const size_t colon = m.value.find(':');
  const std::string local = m.value.substr(0, colon);
  const std::string cloud = colon == std::string::npos ? std::string() : m.value.substr(colon + 1);
  (void)GlobalOptions::SetTwineFolders(p.rec, local, cloud);
}

void TwineMinSize(OptionParse& p, const TagMatch& m, const TagRow&) {
  const int64_t v = ParseSizeValue(p.word, m.value, p.verbose);
  if (v < 0) return;
  p.rec.twineMinSize = v;
  p.rec.AddTwineMaskBits(0x4);
}

// Prints the reader's complaint about a scaled number; true when it is usable.
bool ScaledNumberUsable(const OptionParse& p, const ScaledNumber& n, const char* suffixMessage) {
  if (!n.hasDigits) PrintWordError(p, "ERROR: Could not extract a number from %.*s\n");
  else if (!n.suffixKnown) PrintWordError(p, suffixMessage);
  return n.hasDigits && n.suffixKnown;
}

void AsyncCloseSize(OptionParse& p, const TagMatch& m, const TagRow&) {
  const ScaledNumber n = ParseAsyncCloseSize(m.value);
  // An unknown suffix still stores the number, scaled as MiB.
  (void)ScaledNumberUsable(p, n,
                           "ERROR: Could not extract a file size scaling factor (KMGT) after the "
                           "number from %.*s\n");
  p.rec.asyncCloseSize = n.hasDigits ? n.value : 0;
  p.Push();
}

void TwineMinAge(OptionParse& p, const TagMatch& m, const TagRow&) {
  const ScaledNumber n = ParseTimeValue(m.value);
  if (!ScaledNumberUsable(p, n,
                          "ERROR: Could not extract a time scaling factor (SMHD) after the number "
                          "from %.*s\n"))
    return;
  p.rec.twineMinAge = n.value;
  p.rec.AddTwineMaskBits(0x8);
}

void TwineExclExt(OptionParse& p, const TagMatch& m, const TagRow&) {
  p.rec.twineExclExt = m.value;
  p.rec.AddTwineMaskBits(0x10);
}

// ---- back ends ----

template <bool (*Callback)(GlobalOptions&, bool)>
void SchemeSwitch(OptionParse& p, const TagMatch& m, const TagRow&) {
  if (p.gated()) Callback(p.rec, m.on());
}

void DebugTest(OptionParse& p, const TagMatch& m, const TagRow&) {
  if (!p.apply) return;
  p.rec.testFileSystems = p.rec.detached ? 0 : OptionEnableTestFS(p.rec, m.on());
}

// ---- store folders and limits ----

void FolderText(OptionParse& p, const TagMatch& m, const TagRow& row) {
  p.rec.*row.textField = m.minus() ? std::string() : m.hasValue() ? m.value : Defaults().*row.textField;
  p.Push();
}

void CleanLimit(OptionParse& p, const TagMatch& m, const TagRow& row) {
  if (m.minus()) {
    p.rec.*row.intField = 0;
  } else if (!m.hasValue()) {
    p.rec.*row.intField = Defaults().*row.intField;
  } else if (std::optional<int64_t> v = ParseDecimal(m.value)) {
    p.rec.*row.intField = int32_t(*v);
  }
  p.Push();
}

// ---- cloud root and URI handling ----

void CloudRoot(OptionParse& p, const TagMatch& m, const TagRow&) {
  if (!*GlobalOptionsBuilt()) return;
  if (m.minus()) p.rec.SetCloudRoot("");
  else if (m.hasValue()) p.rec.SetCloudRoot(m.value.c_str());
  else if (p.rec.cloudRoot.empty()) p.rec.SetCloudRoot(nullptr);
}

void CloudRootOver(OptionParse& p, const TagMatch& m, const TagRow& row) {
  GlobalOptions& r = p.rec;
  if (m.hasValue() && !m.value.empty() && m.value[0] == '/') {
    r.cloudRootOverPath = m.value;
    if (r.cloudRootOverMode == 0) r.cloudRootOverMode = 5;
  } else if (m.hasValue()) {
    std::optional<int> v = LookupKeyword(m.value, kCloudRootOverKeywords, row.name, p.verbose);
    if (v) r.cloudRootOverMode = *v;
    if (r.cloudRootOverMode == 0 && !v) r.cloudRootOverPath.clear();
  } else {
    r.cloudRootOverMode = m.minus() ? 0 : 2;
    r.cloudRootOverPath.clear();
  }
  if (!r.detached) GlobalOptions::ApplyCloudRootOptions(r);
}

void CloudRootOverUnload(OptionParse& p, const TagMatch& m, const TagRow&) {
  std::string& list = p.rec.cloudRootOverUnload;
  if (!m.hasValue()) {
    if (m.minus()) list.clear();
    else if (list.empty()) list = Defaults().cloudRootOverUnload;
    return;
  }
  const std::string& v = m.value;
  const char op = v.empty() ? '\0' : v[0];
  if (op == '!' || op == '-' || op == '&') {
    if (op != '&' && list.empty()) return;
    const std::vector<std::string> names = SplitColonList(std::string_view(v).substr(1));
    std::vector<std::string> kept;
    for (const std::string& entry : SplitColonList(list)) {
      bool matches = false;
      for (const std::string& name : names) matches = matches || PathMatchesEntry(entry, name);
      if (matches == (op == '&')) kept.push_back(entry);
    }
    list = JoinColonList(kept);
  } else if (op == '+' || op == '|') {
    if (!list.empty()) list += ':';
    list += v.substr(1);
  } else {
    list = v;
  }
}

void UrlPath(OptionParse& p, const TagMatch& m, const TagRow& row) {
  GlobalOptions& r = p.rec;
  if (m.minus()) {
    r.uriMode = 0;
    if (EqualsNoCase(row.name, "urlpath")) r.uriAppFix = 0;
  } else if (m.hasValue()) {
    if (auto v = LookupKeyword(m.value, kUriModeKeywords, row.name, p.verbose)) r.uriMode = uint8_t(*v);
  } else {
    r.uriMode = 3;
  }
  p.uriExplicit = true;
}

// total_space_override and free_space_override keep free space below capacity.
void TotalSpace(OptionParse& p, const TagMatch& m, const TagRow& row) {
  const int64_t v = ParseSizeValue(p.word, m.value, p.verbose);
  if (v == 0 && p.verbose) real_fprintf(stderr, "ERROR: cannot set %s to 0\n", row.name);
  if (v <= 0) return;
  p.rec.totalSpaceOverride = v;
  if (v < p.rec.freeSpaceOverride) p.rec.freeSpaceOverride = v / 2;
}

void FreeSpace(OptionParse& p, const TagMatch& m, const TagRow&) {
  const int64_t v = ParseSizeValue(p.word, m.value, p.verbose);
  if (v <= 0) return;
  p.rec.freeSpaceOverride = v;
  if (p.rec.totalSpaceOverride < v) p.rec.totalSpaceOverride = v > INT64_MAX / 2 ? INT64_MAX : v * 2;
}

using G = GlobalOptions;
const TagRow kTagRows[] = {
    {"wr", K::SignedValue, true, Write},
    {"write", K::SignedValue, true, Write},
    {"logfile", K::FlagOrValue, true, LogFile},
    {"loglevel", K::FlagOrValue, true, LowBits, &G::logLevel},
    {"skip32bit", K::SignedValue, true, LowBits, nullptr, nullptr, &G::skip32Bit},
    {"wrexclude", K::FlagOrValue, true, TextOrEmpty, nullptr, &G::wrExclude},
    {"wrinclude", K::FlagOrValue, true, TextOrEmpty, nullptr, &G::wrInclude},
    {"showservermessages", K::FlagOrValue, true, ServerMessages},
    {"xattrdir", K::FlagOrValue, true, XattrMode, nullptr, nullptr, &G::xattrDir},
    {"xattrfile", K::FlagOrValue, true, XattrMode, nullptr, nullptr, &G::xattrFile},
    {"xattrmaster", K::FlagOrValue, true, XattrMode, nullptr, nullptr, &G::xattrMaster},
    {"xattrfail", K::FlagOrValue, false, XattrFail},
    {"xattrlist", K::FlagOnly, false, ByteOn, nullptr, nullptr, &G::xattrList},
    {"xattrforcesidefile", K::FlagOnly, false, ByteOn, nullptr, nullptr, &G::xattrForceSideFile},
    {"debug", K::FlagOrValue, false, Debug},
    {"static", K::FlagOrValue, false, ByteOn, nullptr, nullptr, &G::staticPrograms},
    {"tracestatic", K::FlagOrValue, false, TraceStatic},
    {"staticpath", K::FlagOrValue, true, TextIfGiven, nullptr, &G::staticPath},
    {"staticskip", K::FlagOrValue, true, TextIfGiven, nullptr, &G::staticSkip},
    {"cp", K::SignedValue, true, Copy},
    {"copy", K::SignedValue, true, Copy},
    {"all-formats", K::FlagOrValue, true, AllFormats},
    {"hardlink", K::FlagOrValue, false, Hardlink},
    {"notification_config", K::FlagOrValue, false, TextIfNonEmpty, nullptr, &G::notificationConfig},
    {"notification_enable", K::FlagOrValue, true, ByteOn, nullptr, nullptr, &G::notificationEnable},
    {"notification_auto_reg", K::FlagOrValue, true, ByteOn, nullptr, nullptr,
     &G::notificationAutoReg},
    {"thumbnails", K::FlagOnly, false, ByteOn, nullptr, nullptr, &G::thumbnails},
    {"notification_url", K::FlagOrValue, false, NotificationUrl},
    {"notification_batch_interval", K::ValueOnly, false, BoundedInt<1>,
     &G::notificationBatchInterval},
    {"notification_batch_threshold", K::ValueOnly, false, BoundedInt<1>,
     &G::notificationBatchThreshold},
    {"notification_burst_interval", K::ValueOnly, false, BoundedInt<1>,
     &G::notificationBurstInterval},
    {"notification_coarse_delay_ticks", K::ValueOnly, false, BoundedInt<0>,
     &G::notificationCoarseDelayTicks},
    {"notification_create_protection_secs", K::ValueOnly, false, BoundedInt<1>,
     &G::notificationCreateProtectionSecs},
    {"exclwrite", K::ValueOnly, false, ExclWrite},
    {"clouddirtimeout", K::ValueOnly, false, DirTimeout},
    {"uid", K::ValueOnly, false, IdOrMode<10>, &G::uid},
    {"gid", K::ValueOnly, false, IdOrMode<10>, &G::gid},
    {"filemode", K::ValueOnly, false, IdOrMode<8>, &G::fileMode},
    {"dirmode", K::ValueOnly, false, IdOrMode<8>, &G::dirMode},
    {"symlinks", K::FlagOnly, false, ByteOnPush, nullptr, nullptr, &G::symlinks},
    {"retry-multiplier", K::ValueOnly, false, RetryMultiplier},
    {"attrcache", K::ValueOnly, false, AttrCache},
    {"hfs", K::ValueOnly, true, Hfs},
    {"twine_min_size", K::ValueOnly, false, TwineMinSize},
    {"async-close-size", K::ValueOnly, false, AsyncCloseSize},
    {"twine_min_age", K::ValueOnly, false, TwineMinAge},
    {"twine_excl_ext", K::ValueOnly, false, TwineExclExt},
    {"http", K::FlagOnly, false, SchemeSwitch<OptionIdentity>},
    {"s3", K::FlagOnly, false, SchemeSwitch<OptionEnableS3>},
    {"az", K::FlagOnly, false, SchemeSwitch<OptionEnableAZ>},
    {"gs", K::FlagOnly, false, SchemeSwitch<OptionEnableGS>},
    {"debugtest", K::FlagOnly, false, DebugTest},
    {"cachehome", K::FlagOrValue, true, FolderText, nullptr, &G::cacheHome},
    {"lockpath", K::FlagOrValue, true, FolderText, nullptr, &G::lockPath},
    {"cachecleansearch", K::FlagOrValue, false, CleanLimit, &G::cacheCleanSearch},
    {"cachecleandelete", K::FlagOrValue, false, CleanLimit, &G::cacheCleanDelete},
    {"cloudroot", K::SignedValue, false, CloudRoot},
    {"cloudrootover", K::FlagOrValue, true, CloudRootOver},
    {"cloudrootoverunload", K::FlagOrValue, true, CloudRootOverUnload},
    {"urlpath", K::SignedValue, true, UrlPath},
    {"urlfile", K::SignedValue, true, UrlPath},
    {"urifile", K::SignedValue, true, UrlPath},
    {"pipes", K::FlagOnly, false, ByteOn, nullptr, nullptr, &G::pipes},
    {"total_space_override", K::ValueOnly, false, TotalSpace},
    {"free_space_override", K::ValueOnly, false, FreeSpace},
};

}  // namespace

bool HandleTaggedWord(OptionParse& p) {
  for (const TagRow& row : kTagRows) {
    const TagMatch m = MatchOptionTag(p.word, p.rest, row.name, row.kind, row.quotes, p.verbose);
    if (!m.matched()) continue;
    p.resumeAt += m.consumedAfterWord;
    row.handle(p, m, row);
    return true;
  }
  for (std::string_view prefix : {"uricompat=", "+uricompat="}) {
    if (StartsWithNoCase(p.word, prefix)) {
      p.rec.uriCompatPrograms = std::string(p.word.substr(prefix.size()));
      p.rec.uriCompat = 1;
      return true;
    }
  }
  return false;
}
