#include "credmgr/Listing.h"

#include <cstdio>

#include "credmgr/CredStore.h"
#include "credmgr/Platform.h"
#include "credmgr/Text.h"

namespace tavo::credmgr {

namespace {
// How a listing step's failure ends the command: a warning is printed and
// the command goes on; anything else ends it with status 2.
struct Verdict {
  Outcome outcome;
  bool end = false;
};
Verdict WarnOrReturnError(const Error& error) {
  if (!error) return {};
  if (error->find("Warning") != std::string::npos) {
    Println(*error);
    return {};
  }
  return {Fail(2, *error), true};
}

Error PrintCredfiles(const Codes& codes, const std::string& home) {
  Result<std::vector<std::string>> names = ReadImported(codes, home);
  if (!names.ok()) return names.error;
  if (names.value.empty()) return std::string("[Warning] No credential files have been imported yet");
  for (const std::string& name : names.value) Println(" [*] " + name);
  return {};
}

Error PrintPairings(const Codes& codes, const std::string& home) {
  Result<Pairings> pairings = ReadPairings(codes, home);
  if (!pairings.ok()) return pairings.error;
  if (pairings.value.list.empty()) return std::string("[Warning] No URIs of this type have been paired");
  for (const PairedURI& p : pairings.value.list)
    Printf(" [*] %-*s -> %s\n", static_cast<int>(pairings.value.widest), p.URI.c_str(), p.Cred.c_str());
  return {};
}

std::vector<std::string> SplitCodes(const std::string& text) {
  std::vector<std::string> codes;
  size_t at = 0;
  for (;;) {
    size_t comma = text.find(',', at);
    codes.push_back(Lower(text.substr(at, comma - at)));
    if (comma == std::string::npos) return codes;
    at = comma + 1;
  }
}

template <class T, class Member>
std::string JsonList(const std::vector<T>& items, Member member) {
  if (items.empty()) return "null";
  std::string out = "[";
  for (const T& item : items) out += (out.size() > 1 ? "," : "") + member(item);
  return out + "]";
}

Outcome PrintListJson(const std::string& home) {
  Result<std::vector<CredentialFile>> files = ReadImportedWithProvider(kAllProviders, home);
  if (!files.ok()) return Fail(1, *files.error);
  Result<Pairings> pairings = ReadPairings(kAllProviders, home);
  if (!pairings.ok()) return Fail(1, *pairings.error);
  const std::string credentials = JsonList(files.value, [](const CredentialFile& f) {
    return "{\"file_path\":" + JsonString(f.FilePath) + ",\"provider_type\":" + JsonString(f.Provider) + "}";
  });
  const std::string paired = JsonList(pairings.value.list, [](const PairedURI& p) {
    return "{\"URI\":" + JsonString(p.URI) + ",\"credential_file_name\":" + JsonString(p.Cred) +
           ",\"created_time\":" + JsonString(Rfc3339NanoLocal(p.Ctime)) + ",\"billing_type\":" +
           JsonString(p.Billing) + "}";
  });
  std::printf("{\"Credentials\":%s,\"Pairings\":%s}\n", credentials.c_str(), paired.c_str());
  return std::nullopt;
}

bool IsWordOf(const std::string& word, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (word == w) return true;
  return false;
}

void BillingRow(const std::string& a, const std::string& b, const std::string& c) {
  Printf("%-40s %-40s %-40s\n", a.c_str(), b.c_str(), c.c_str());
}

Error PrintBilling(const Codes& codes, const std::string& home) {
  BillingRow("Buckets", "Billing (Project ID)", "Credentials");
  BillingRow("-------", "--------------------", "-----------");
  bool shown = false;
  for (const std::string& code : codes) {
    if (code != "s3" && code != "gs") continue;  // Azure has no requester-pays containers
    const std::string folder = home + code + "/bucketstore/";
    bool ok = false;
    std::vector<std::string> entries = ListFolder(folder, &ok);
    if (!ok) return UnreadableStoreText();
    for (const std::string& entry : entries) {
      Result<PairingBilling> billing = CheckBilling(home, folder + entry);
      if (!billing.ok()) continue;
      std::string text = billing.value.billing;
      if (code == "s3") {
        if (text != "requester") continue;
        text = "enabled";
      }
      BillingRow(LocalURIToURI(entry), text, BaseName(billing.value.credPath));
      shown = true;
    }
  }
  if (!shown) BillingRow("-", "-", "-");
  return {};
}
}  // namespace

Outcome ListAction(const CommandContext& context, Options& options) {
  options.s->Stop();
  const std::vector<std::string>& args = context.args;
  if (args.size() > 2) return Fail(2, "[Error] Invalid arguments.\nRun 'tavo creds list -h' for details.");
  const Codes codes = args.size() == 2 ? SplitCodes(args[1]) : kAllProviders;
  if (!args.empty()) {
    const std::string word = Lower(args[0]);
    if (IsWordOf(word, {"cred", "creds", "credential", "credentials", "file", "files"}))
      return WarnOrReturnError(PrintCredfiles(codes, options.home)).outcome;
    if (IsWordOf(word, {"pair", "pairs", "paired", "pairing", "pairings"}))
      return WarnOrReturnError(PrintPairings(codes, options.home)).outcome;
    return Fail(2, "[Error] Invalid arguments. What type of entries would you like to list?\nRun 'tavo creds list "
                   "-h' for details.");
  }
  if (Global().json) return PrintListJson(options.home);
  Println("+-------------+\n| credentials |\n+-------------+");
  if (Verdict v = WarnOrReturnError(PrintCredfiles(codes, options.home)); v.end) return v.outcome;
  Println("\n+----------+\n| pairings |\n+----------+");
  return WarnOrReturnError(PrintPairings(codes, options.home)).outcome;
}

Outcome InfoAction(const CommandContext& context, Options& options) {
  options.s->Stop();
  if (context.args.size() != 1) return Fail(2, "[Error] Invalid arguments.\nRun 'tavo creds info -h' for details.");
  const std::string& uri = context.args[0];
  Result<Pairings> pairings = ReadPairings(kAllProviders, options.home);
  if (pairings.ok()) {
    for (const PairedURI& p : pairings.value.list) {
      if (p.URI != uri) continue;
      Println("URI             :   " + p.URI);
      Println("Credential file :   " + p.Cred);
      Println("Creation time   :   " + UtcTimeText(p.Ctime));
      Println("Billing         :   " + p.Billing);
      return std::nullopt;
    }
  }
  return Fail(5, "Remote URI " + uri + " has not been paired");
}

Outcome BillingAction(const CommandContext& context, Options& options) {
  options.s->Stop();
  if (!context.args.empty()) return Fail(2, "[Error] Invalid arguments.\nRun 'tavo creds billing -h' for details.");
  Println("\n+-------------------------+\n| Requester pays pairings |\n+-------------------------+");
  if (Error e = PrintBilling(kAllProviders, options.home)) Println(*e);
  return std::nullopt;
}

}  // namespace tavo::credmgr
