// The words that no tag matcher accepts: the signed words (+tag or -tag,
// compared after the sign) and the not-recognised messages.
#include "common/OptionsParse.h"
#include "libc/RealFunctions.h"

namespace {

// The signed words that no matcher knows: +tag or -tag, compared after the sign.
bool HandleSignedWord(OptionParse& p) {
  GlobalOptions& r = p.rec;
  const bool plus = p.word[0] == '+';
  const std::string_view w = p.word.substr(1);
  if (EqualsNoCase(w, "clouddirtree")) {
    r.cloudDirTree = plus;
    p.GatedPush();
  } else if (EqualsNoCase(w, "cloud")) {
    r.cloud = plus;
    if (!p.uriExplicit) r.uriMode = plus ? 3 : 0;
  } else if (plus && StartsWithNoCase(w, "cloud=")) {
    r.cloud = 1;
    if (*GlobalOptionsBuilt()) r.SetCloudRoot(std::string(w.substr(6)).c_str());
    if (!p.uriExplicit) r.uriMode = 3;
  } else if (EqualsNoCase(w, "urlpathappfixtavocreds")) {
    if (!p.uriExplicit) r.uriMode = 2;
    r.uriCompat = plus;
    p.uriExplicit = true;
  } else if (EqualsNoCase(w, "uricompat")) {
    r.uriCompat = plus;
  } else if (EqualsNoCase(w, "forceuri")) {
    r.uriAppFix = !plus;
  } else if (EqualsNoCase(w, "fileprefetch")) {
    r.filePrefetch = plus;
  } else if (StartsWithNoCase(w, "urlpathappfixtavocreds=")) {
    if (!p.uriExplicit) r.uriMode = 2;
    r.uriAppFix = plus;
    r.uriCompat = 1;
    p.uriExplicit = true;
    r.uriCompatPrograms = std::string(w.substr(23));
  } else if (StartsWithNoCase(w, "closekeepcache")) {
    const std::string_view after = w.substr(14);
    if (after.empty()) r.closeKeepCache = 10;
    else if (after[0] == '=') r.closeKeepCache = int32_t(ParseDecimal(after.substr(1)).value_or(0));
  } else if (StartsWithNoCase(w, "mt")) {
    const std::string_view after = w.substr(2);
    if (after.empty()) {
      r.mtEnabled = plus;
      r.mtValue = 0;
    } else if (plus && after[0] == '=') {
      r.mtValue = int32_t(ParseDecimal(after.substr(1)).value_or(0));
      r.mtEnabled = 1;
    }
  } else {
    return false;
  }
  return true;
}

}  // namespace

void HandleRemainingWord(OptionParse& p) {
  const int wl = int(p.word.size());
  if (p.word[0] != '+' && p.word[0] != '-') {
    if (p.verbose)
      real_fprintf(stderr, "TAVO_OPTIONS: tag '%.*s' ignored: Token not recognised\n", wl,
                   p.word.data());
    return;
  }
  if (!HandleSignedWord(p) && p.verbose)
    real_fprintf(stderr, "TAVO_OPTIONS: tag '%.*s' ignored: Token not recognised after +/-\n", wl,
                 p.word.data());
}
