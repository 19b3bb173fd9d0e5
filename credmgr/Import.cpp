#include "credmgr/Import.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "credmgr/CredStore.h"
#include "credmgr/Platform.h"
#include "credmgr/Text.h"

namespace tavo::credmgr {

namespace {
constexpr int kMinWorkers = 1;
constexpr int kMaxWorkers = 1000;
const char kEndpointFailure[] = "Failed to find server at endpoint";

// Removes the private copy's folder, with the secrets in it, however the
// import ends.
class TempCopyFolder {
 public:
  ~TempCopyFolder() {
    if (!folder_.empty() && PathExists(folder_)) {
      if (Error e = RemoveTree(folder_))
        std::fprintf(stderr, "[Warning] Unable to remove temporary import folder '%s': %s\n", folder_.c_str(),
                     e->c_str());
      rmdir(DirName(folder_).c_str());  // the "tmpImport" folder itself, when nothing else is in it
    }
  }
  void Set(const std::string& folder) { folder_ = folder; }

 private:
  std::string folder_;
};

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

struct Checked {
  std::unique_ptr<Cloud> client;
  std::optional<Failure> failure;
};

Checked CheckInputCredFile(std::string& path, Options& options, TempCopyFolder& temp) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return {nullptr, Fail(2, "[Error] File " + Quote(path) + " does not exist.")};
  options.s->StartWithSuffix(" Examining credential file..");
  const std::string given = path;
  Result<std::string> folder = UseTempCopy(options.home, path);
  temp.Set(folder.value);
  Examined examined = folder.ok() ? ExamineCredfile(path) : Examined{nullptr, folder.error};
  options.s->Stop();
  // Name the user's file, not the private copy that is about to go.
  if (examined.error) examined.error = ReplaceAll(*examined.error, Quote(path), Quote(given));
  if (examined.error && StartsWith(*examined.error, kEndpointFailure))
    return {std::move(examined.client), Fail(2, "[Error] " + *examined.error)};
  if (examined.error) return {nullptr, Fail(2, "[Error] " + *examined.error)};
  return {std::move(examined.client), std::nullopt};
}

void PrintPairedBuckets(const std::vector<std::string>& names, Options& options, size_t buckets,
                        const std::vector<std::pair<std::string, std::string>>& billing) {
  if (names.empty()) {
    Print("Paired " + options.r("0/" + std::to_string(buckets)) + " buckets\n");
    return;
  }
  Print("Paired " + options.g(std::to_string(names.size()) + "/" + std::to_string(buckets) + " ") + "buckets: \n");
  for (const std::string& name : names) {
    std::string line = " [+] " + LocalURIToURI(name);
    for (const auto& [entry, label] : billing)
      if (entry == name) line += " (billing: " + label + ")";
    Println(line);
  }
}
}  // namespace

std::string BuildImportedBucketsJSON(const std::vector<std::string>& names, const std::vector<BucketInfo>& buckets) {
  std::map<std::string, const BucketInfo*> index;
  for (const BucketInfo& b : buckets) index[b.Name] = &b;
  std::string out = "[";
  for (const std::string& name : names) {
    if (Extension(name).empty()) continue;
    auto it = index.find(name.substr(0, name.rfind('.')));
    if (it == index.end()) continue;
    const BucketInfo& b = *it->second;
    if (out.size() > 1) out += ",";
    out += "{\"uri\":" + JsonString(LocalURIToURI(name));
    for (const auto& [member, value] : {std::pair<const char*, const std::string*>{"region", &b.Region},
                                        {"billing", &b.Billing},
                                        {"timestamp", &b.Timestamp},
                                        {"project", &b.Project}})
      if (!value->empty()) out += ",\"" + std::string(member) + "\":" + JsonString(*value);
    out += "}";
  }
  return out + "]";
}

Outcome ApplyLocalOptions(Options& options) {
  if (options.forceLocalOption) {
    Global().force = true;
    Println("[Warning] Option -i disabled (-f was set)");
    Global().interactive = false;
  }
  if (!options.billingLocalOption.empty()) {
    if (!Global().billing.empty()) return Fail(2, "[Error] Invalid arguments. Option '-b' was provided twice.");
    Global().billing = options.billingLocalOption;
  }
  return std::nullopt;
}

Outcome ImportAction(const CommandContext& context, Options& options) {
  options.s->Stop();
  if (Outcome failed = ApplyLocalOptions(options)) return failed;
  Result<std::string> config = GetTavoConfigDir();
  if (!config.ok()) return Fail(1, "[Error] " + *config.error);

  int workers = std::atoi(context.Value("concurrency", "100").c_str());
  if (workers < kMinWorkers) {
    Printf("[Warning] Invalid maximum concurrent checkers value (%d too small), using 1 checker\n", workers);
    workers = kMinWorkers;
  } else if (workers > kMaxWorkers) {
    Printf("[Warning] Invalid maximum concurrent checkers value (%d too big), using %d concurrent checkers\n",
           workers, kMaxWorkers);
    workers = kMaxWorkers;
  }
  if (context.args.size() != 1)
    return Fail(2, "[Error] Invalid arguments. Just one argument is required.\nRun 'tavo creds import -h' for details.");

  const std::string given = context.args[0];
  std::string path = given;
  TempCopyFolder temp;
  Checked checked = CheckInputCredFile(path, options, temp);
  const bool endpointFailed = checked.failure && StartsWith(checked.failure->message, std::string("[Error] ") + kEndpointFailure);
  if (checked.failure && !endpointFailed) return checked.failure;
  Cloud& client = *checked.client;

  options.s->StartWithSuffix(std::string(" Importing credential file into ") + kProductName + "'s credentials store...");
  Error stored = client.ImportCredFile(options.home, path, *options.s);
  options.s->Stop();
  if (stored) stored = ReplaceAll(*stored, Quote(path), Quote(given));
  if (stored && StartsWith(Lower(*stored), "cancel")) {
    Print(*stored);
    return std::nullopt;
  }
  if (stored) return Fail(4, "[Error] " + *stored);

  if (endpointFailed) {
    if (Global().json)
      std::printf("[]\n");
    else
      Println("[Warning] Bucket detection is unavailable for the specified endpoint. Please use the pair command to "
              "add buckets.");
    return std::nullopt;
  }

  options.s->StartWithSuffix(" Detecting available buckets/containers..");
  Error detection;
  std::vector<BucketInfo> buckets = client.AvailableBuckets(*options.s, workers, &detection);
  options.s->Stop();
  if (buckets.empty() && detection) return Fail(1, "[Error] " + *detection);

  if (!buckets.empty()) {
    const std::string n = std::to_string(buckets.size());
    Print("Detected buckets: " + options.g(n + "     \n"));
    options.s->StartWithSuffix("Attempting to pair " + n + " buckets/containers..");
    ImportedPairings paired = client.ImportBuckets(options.home, buckets, *options.s);
    options.s->Stop();
    if (Global().json)
      std::printf("%s\n", BuildImportedBucketsJSON(paired.names, buckets).c_str());
    else
      PrintPairedBuckets(paired.names, options, buckets.size(), paired.billing);
    if (paired.error) return Fail(1, "[Error] " + *paired.error);
  } else if (Global().json) {
    std::printf("[]\n");
  } else {
    Print("Paired " + options.r("0/0") + " buckets\n");
  }
  if (Error e = client.FinalizeImport(options.home)) return Fail(1, "[Error] " + *e);
  return std::nullopt;
}

}  // namespace tavo::credmgr
