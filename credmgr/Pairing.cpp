#include "credmgr/Pairing.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "credmgr/AzCloud.h"
#include "credmgr/CredStore.h"
#include "credmgr/GsCloud.h"
#include "credmgr/Import.h"
#include "credmgr/Platform.h"
#include "credmgr/S3Cloud.h"
#include "credmgr/Selection.h"
#include "credmgr/Text.h"

namespace tavo::credmgr {

namespace {
std::string& PublicS3Endpoint() {
  static std::string endpoint;
  return endpoint;
}

const char kBadCredfile[] =
    "[Error] Please provide a valid cloud provider credential file. Extensions currently supported: s3c, gsc and azc.";

// The outcome of a store step whose answer could not be read (end of
// input while a confirmation waited).
Outcome PairingFailed(const Error& error) {
  if (!error) return std::nullopt;
  return Fail(1, "[Error] " + *error);
}

// A client without credentials for the bucket's provider.
std::unique_ptr<Cloud> AnonymousClient(const std::string& code, const std::string& bucket) {
  if (code == "s3") return S3Cloud::NewAnonymous("us-east-2", PublicS3Endpoint());
  if (code == "gs") return GsCloud::NewAnonymous();
  std::string account, container;
  if (code == "az" && SplitAzName(bucket, &account, &container)) return AzCloud::NewAnonymous(account, "");
  return nullptr;
}

Outcome AddPublic(const std::string& home, const std::string& code, const std::string& bucket, const std::string& uri,
                  Spinner& spinner) {
  spinner.StartWithSuffix(" Verifying public access to " + uri);
  std::unique_ptr<Cloud> client = AnonymousClient(code, bucket);
  std::optional<BucketInfo> info = client ? client->AvailableBucket(bucket, spinner) : std::nullopt;
  if (!info) {
    spinner.Stop();
    return Fail(1, "[Error] Provided URI does not correspond to a public bucket/container ");
  }
  ImportedPairings paired = ImportBuckets(code, home, {*info}, code + "/credstore/_public_." + code + "c", spinner);
  spinner.Stop();
  return PairingFailed(paired.error);
}

struct CredfileChoice {
  std::string name;
  Outcome outcome;
  bool done = false;  // the pairing is made (public) or the command ends
};

CredfileChoice ProcessCredfile(Options& options, const std::string& code, const std::string& bucket,
                               const std::string& uri, const std::string& given) {
  if (StartsWith(given, "public")) return {"", AddPublic(options.home, code, bucket, uri, *options.s), true};
  if (StartsWith(given, "?")) {
    if (code == "az") {
      Error added = AddSas(options.home, bucket, given, uri);
      return {"", added ? Outcome(Fail(1, "[Error] " + *added)) : std::nullopt, true};
    }
    return {"", Fail(2, "[Error] Shared Access Signature is only available for Azure."), true};
  }
  Result<bool> valid = IsValid(code, options.home, given);
  if (!valid.value) return {"", Fail(2, *valid.error), true};
  return {given, std::nullopt, false};
}

// Whether the bucket can be used with the credential file at path.
std::optional<BucketInfo> IsBucketAvailable(const std::string& bucket, const std::string& path, Spinner& spinner) {
  Examined examined = ExamineCredfile(path);
  if (!examined.client || (examined.error && !StartsWith(*examined.error, "Failed to find server at endpoint")))
    return std::nullopt;
  examined.client->SetCredPath(path);
  return examined.client->AvailableBucket(bucket, spinner);
}

struct PosixSwitches {
  bool enable = false, unset = false, metadata = false, permissive = false;
};

std::optional<PosixSwitches> PosixWord(const std::string& word) {
  static const std::pair<const char*, PosixSwitches> kWords[] = {
      {"true", {true, false, false, false}},   {"false", {false, false, false, false}},
      {"unset", {false, true, false, false}},  {"metadata", {true, false, true, false}},
      {"permissive", {false, false, false, true}}, {"permissive-with-metadata", {false, false, true, true}},
  };
  for (const auto& [name, switches] : kWords)
    if (word == name) return switches;
  return std::nullopt;
}

std::string WithoutTrailingSlash(std::string text) {
  if (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}
}  // namespace

void SetPublicS3EndpointForTesting(const std::string& endpoint) { PublicS3Endpoint() = endpoint; }

Outcome PairAction(const CommandContext& context, Options& options) {
  if (Outcome failed = ApplyLocalOptions(options)) return failed;
  options.s->Stop();
  const std::vector<std::string>& args = context.args;
  if (args.empty() || args.size() > 2)
    return Fail(2, "[Error] Invalid arguments. Two arguments are required.\nRun 'tavo creds pair -h' for details.");
  const std::string& uri = args[0];
  Result<ProcessedUri> processed = ProcessURI(uri);
  if (!processed.ok()) return Fail(2, *processed.error);
  const std::string code = processed.value.provider, bucket = processed.value.bucket;
  if (code.empty()) return std::nullopt;

  std::string name;
  if (args.size() == 2) {
    CredfileChoice choice = ProcessCredfile(options, code, bucket, uri, args[1]);
    if (choice.done) return choice.outcome;
    name = choice.name;
  } else {
    Result<std::string> picked = SelectCredfile({code}, options.home);
    if (!picked.ok()) return Fail(2, *picked.error);
    name = picked.value;
  }

  const std::string credPath = code + "/credstore/" + name;
  const std::string file = options.home + credPath;
  Examined examined = ExamineCredfile(file);
  options.s->StartWithSuffix(" Verifying access to " + bucket + " using " + name);
  std::optional<BucketInfo> info;
  if (examined.client) {
    examined.client->SetCredPath(file);
    info = examined.client->AvailableBucket(bucket, *options.s);
  } else {
    info = IsBucketAvailable(bucket, file, *options.s);
  }
  if (!info) {
    options.s->Stop();
    return Fail(2, "[Error] Cannot access " + Quote(uri) + " using " + Quote(name) +
                       ".\nPlease check your remote permissions or use an alternative credential file.");
  }
  ImportedPairings paired = ImportBuckets(code, options.home, {*info}, credPath, *options.s);
  options.s->Stop();
  return PairingFailed(paired.error);
}

Outcome UnpairAction(const CommandContext& context, Options& options) {
  options.s->Stop();
  if (context.args.size() > 1)
    return Fail(2, "[Error] Invalid arguments. You can provide up to one argument.\nRun 'tavo creds unpair -h' for "
                   "details.");
  std::string code, entry;
  if (context.args.size() == 1) {
    Result<ProcessedUri> processed = ProcessURI(context.args[0]);
    if (!processed.ok()) return Fail(2, *processed.error);
    if (processed.value.provider.empty()) return std::nullopt;
    code = processed.value.provider;
    entry = processed.value.bucket + "." + code + "c";
  } else {
    Result<std::string> uri = SelectURI(kAllProviders, options.home);
    if (!uri.ok()) return Fail(2, *uri.error);
    Result<std::string> local = URIToLocalURI(uri.value);
    if (!local.ok()) return Fail(1, "[Error] Internal error. Failed to process " + Quote(uri.value) + ".");
    entry = local.value;
    code = entry.substr(entry.rfind('.') + 1, 2);
  }
  const std::string path = options.home + code + "/bucketstore/" + entry;
  if (!PathExists(path))
    return Fail(2, "[Error] Cannot find an entry for URI " + Quote(entry) + " in Lumavault's credentials store.");
  if (unlink(path.c_str()) != 0) return Fail(1, "[Error] " + std::string(std::strerror(errno)));
  return std::nullopt;
}

Outcome PurgeAction(const CommandContext& context, Options& options) {
  options.s->Stop();
  if (context.args.size() > 1)
    return Fail(2, "[Error] Invalid arguments. You can provide up to one argument.\nRun 'tavo creds purge -h' for "
                   "details.");
  std::string name;
  if (context.args.size() == 1) {
    name = context.args[0];
    if (StartsWith(name, "_public_.")) return Fail(2, kBadCredfile);
  } else {
    Result<std::string> picked = SelectCredfile(kAllProviders, options.home);
    if (!picked.ok()) return Fail(2, *picked.error);
    name = picked.value;
  }
  std::string code = Extension(BaseName(name));
  const size_t first = code.find_first_not_of(".c");
  code = first == std::string::npos ? "" : code.substr(first, code.find_last_not_of(".c") - first + 1);
  if (code != "s3" && code != "gs" && code != "az") return Fail(2, kBadCredfile);
  const std::string path = options.home + code + "/credstore/" + name;
  if (!PathExists(path))
    return Fail(2, "[Error] Cannot find an entry for credential file " + Quote(name) +
                       " in Lumavault's credentials store.");

  options.s->StartWithSuffix(" Detecting available buckets/containers..");
  Error unpaired = UnpairAll(code, options.home, name, *options.s, "");
  options.s->Stop();
  if (unpaired) return Fail(1, "[Error] " + *unpaired);
  options.s->StartWithSuffix(" Deleting credential file..");
  const bool removed = unlink(path.c_str()) == 0;
  const int err = errno;
  options.s->Stop();
  if (!removed) return Fail(1, "[Error] " + std::string(std::strerror(err)));
  Println(options.ru("Purged") + " " + name);
  return std::nullopt;
}

Outcome SetPosixAction(const CommandContext& context, Options& options) {
  options.s->Stop();
  const std::vector<std::string>& args = context.args;
  if (args.size() != 2)
    return Fail(2, "[Error] Invalid arguments. Two arguments expected.\nRun 'qkman setposix -h' for details.");
  std::optional<PosixSwitches> mode = PosixWord(args[1]);
  if (!mode) return Fail(2, "could not parse '" + args[1] + "' as either 'true' or 'false'");
  Result<ProcessedUri> processed = ProcessURI(args[0]);
  if (!processed.ok()) return Fail(2, *processed.error);
  const std::string code = processed.value.provider;

  Result<Pairings> pairings = ReadPairings({code}, options.home);
  if (!pairings.ok() || pairings.value.list.empty())
    return Fail(5, "Remote URI " + args[0] + " has not been paired");
  const std::string wanted = WithoutTrailingSlash(args[0]);
  std::string label;
  for (const PairedURI& p : pairings.value.list) {
    if (WithoutTrailingSlash(p.URI) == wanted) {
      label = p.Cred;
      break;
    }
  }
  if (label.empty()) return Fail(5, "URI " + wanted + " has not been paired with any credentials");

  const std::string path = options.home + code + "/credstore/" + label;
  Examined examined = ExamineCredfile(path);
  if (!examined.client || examined.error)
    return Fail(1, "failed reading credentials file '" + path + "': \n" + examined.error.value_or(""));
  const PosixSwitches& s = *mode;
  if (Error e = examined.client->SetPosixMode(processed.value.bucket, s.enable, s.unset, s.metadata, s.permissive))
    return Fail(1, "failed setting bucket metadata: \n" + *e);
  return std::nullopt;
}

}  // namespace tavo::credmgr
