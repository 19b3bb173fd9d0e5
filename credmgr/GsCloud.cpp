/*
 * Finds the Google Cloud projects and buckets a service account can use, and sets the POSIX labels
 * on a bucket. New and NewAnonymous build the object around one storage client; DetectProjects
 * then extends the project list that bucket scanning and the billing prompt read, so it belongs
 * before them. A bucket is accepted through MinPermissions, which tests two object permissions and
 * turns to AddBillingProject when the bucket makes the requester pay. AvailableBuckets runs these
 * checks on several workers, so prompts take turns on one mutex and the results are collected
 * under another. ImportCredFile must precede ImportBuckets, which passes on the stored path.
 */
#include "credmgr/GsCloud.h"

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>

#include "credmgr/CredStore.h"
#include "credmgr/Platform.h"
#include "credmgr/Proxy.h"
#include "credmgr/Selection.h"
#include "credmgr/Text.h"

namespace tavo::credmgr {

namespace {
const char kObjectsGet[] = "storage.objects.get";
const char kObjectsList[] = "storage.objects.list";
// MinPermissions looks for this text inside the failure message, so it has to match the service's
// wording exactly.
const char kRequesterPays[] = "Error 400: Bucket is a requester pays bucket but no user project provided";
const char kMinimumPermissions[] =
    " Minimum permissions missing. Please add a role that includes \"storage.objects.get\" and "
    "\"storage.objects.list\" permissions.";
// Both the last menu entry and the value the choice is compared with, so the two cannot drift
// apart.
const char kDoNotPair[] = "Do not pair";
constexpr auto kLabelUpdateLimit = std::chrono::seconds(10);
// Enough connections for the largest worker count.
constexpr unsigned kMaxConnections = 1000;

// Workers meeting requester-pays buckets at once ask one at a time.
std::mutex& BillingPromptMutex() {
  // A local static is created on first use, and the language makes that initialization
  // thread-safe.
  static std::mutex mu;
  return mu;
}

// Null credentials give an anonymous client. A null result means the proxy settings could not be
// read; the reason is already printed, so callers just pass the null on.
std::shared_ptr<gs::GsProtocolClient> MakeClient(const std::string& endpoint,
                                                 std::shared_ptr<gs::GsCredentials> credentials) {
  gs::GsClientConfig config;
  config.endpoint = endpoint;
  config.credentials = std::move(credentials);
  config.transport.maxConnections = kMaxConnections;
  config.transport.connectTimeoutMs = 10000;
  Result<http::ProxySettings> proxy = FromEnvTLS(endpoint);
  if (!proxy.ok()) {
    std::fprintf(stderr, "failed creating google client: %s\n", proxy.error->c_str());
    return nullptr;
  }
  config.transport.proxy = proxy.value;
  return std::make_shared<gs::GsProtocolClient>(std::move(config));
}

// Drops the fraction of a second: 1700000000999 becomes "1700000000".
std::string SecondsText(int64_t ms) { return std::to_string(ms / 1000); }

void RestartInInteractiveMode(Spinner& spinner) {
  if (Global().interactive) spinner.Start();
}
}  // namespace

// An unreadable file, invalid JSON and a missing or non-string project_id all give an empty
// string, which New answers with a null pointer.
std::string GetPID(const std::string& keyFile) {
  Result<std::string> text = ReadWholeFile(keyFile);
  if (!text.ok()) return {};
  // With exceptions turned off, a syntax error comes back as a discarded value, hence the test on
  // the next line.
  nlohmann::json doc = nlohmann::json::parse(text.value, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return {};
  auto it = doc.find("project_id");
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::unique_ptr<GsCloud> GsCloud::New(const std::string& project, const std::string& keyFile) {
  if (project.empty()) return nullptr;
  auto credentials = gs::ServiceAccountCredentials::FromFile(keyFile);
  if (!credentials) return nullptr;
  std::shared_ptr<gs::GsProtocolClient> client = MakeClient(gs::StorageEndpoint(), credentials.value());
  if (!client) return nullptr;
  return std::unique_ptr<GsCloud>(new GsCloud(project, keyFile, std::move(client)));
}

std::unique_ptr<GsCloud> GsCloud::NewAnonymous() {
  std::shared_ptr<gs::GsProtocolClient> client = MakeClient(gs::StorageEndpoint(), nullptr);
  if (!client) return nullptr;
  return std::unique_ptr<GsCloud>(new GsCloud("", "public", std::move(client)));
}

// Uses a second client, because projects are listed at another endpoint and with a narrower scope;
// client_ is left alone. The method changes pids_ without a lock, so it must not overlap with a
// bucket scan. Projects from earlier pages stay in the list when a later page fails.
Error GsCloud::DetectProjects() {
  // Listing projects needs no more than read access.
  auto credentials =
      gs::ServiceAccountCredentials::FromFile(key_, nullptr, gs::kCloudPlatformReadOnlyScope);
  if (!credentials) return credentials.error().FailureText();
  std::shared_ptr<gs::GsProtocolClient> manager = MakeClient(gs::ResourceManagerEndpoint(), credentials.value());
  if (!manager) return std::string("failed to initialize the resource manager client");
  std::string token;
  // The first request carries an empty token, and an empty next token marks the last page, so the
  // body has to run before the test.
  do {
    auto page = manager->ListProjects(token);
    if (!page) return page.error().FailureText();
    for (const std::string& id : page.value().projectIds)
      if (id != pid_) pids_.push_back(id);
    token = page.value().nextPageToken;
  } while (!token.empty());
  return {};
}

Error GsCloud::ImportCredFile(const std::string& home, const std::string& path, Spinner& spinner) {
  Result<std::string> stored = StoreFile("gs", home, path, spinner, "");
  // Kept for ImportBuckets, which hands this path on with the buckets.
  credPath_ = stored.value;
  return stored.error;
}

ImportedPairings GsCloud::ImportBuckets(const std::string& home, const std::vector<BucketInfo>& buckets,
                                        Spinner& spinner) {
  // The qualifier selects the free function; without it the name would find this member.
  return credmgr::ImportBuckets("gs", home, buckets, credPath_, spinner);
}

// The service returns the subset of the asked permissions that the caller holds, so a successful
// result may hold one or none. MinPermissions does the counting.
Result<std::vector<std::string>> GsCloud::TestPermissions(const std::string& bucket, const std::string& billing) {
  gs::CallOptions options;
  options.userProject = billing;
  auto granted = client_->TestBucketIamPermissions(bucket, {kObjectsGet, kObjectsList}, options);
  if (!granted) return {{}, granted.error().FailureText()};
  return {granted.value(), {}};
}

GsCloud::Billing GsCloud::AddBillingProject(const std::string& bucket, Spinner& spinner) {
  const std::string preset = Global().billing;
  // With no preset project and nobody to ask, the empty result has neither grants nor an error,
  // which MinPermissions takes as a skipped bucket.
  if (preset.empty() && !Global().interactive) return {};
  // Held through the prompt and the permission test, so one worker finishes its dialogue before
  // the next begins. Workers with a preset project wait their turn here too.
  std::lock_guard<std::mutex> turn(BillingPromptMutex());
  if (preset.empty()) spinner.Stop();
  std::vector<std::string> choices = pids_;
  choices.push_back(kDoNotPair);
  const std::string label = "Bucket gs://" + bucket +
                            " is a \"requester pays\" bucket. Please select one of the following project IDs to "
                            "charge for accessing the bucket.";
  Billing last;
  // Goes round again only after a 403 on a project picked from the list, so the user can pick
  // another. A preset project gets one try, since repeating it would ask the same question.
  for (;;) {
    std::string project = preset;
    if (preset.empty()) {
      Result<std::string> chosen = SelectionList(label, choices);
      if (!chosen.ok() || chosen.value == kDoNotPair) {
        if (!Global().json) std::printf("[Warning] Skipped pairing of bucket \"gs://%s\"\n", bucket.c_str());
        RestartInInteractiveMode(spinner);
        // For "Do not pair" the error is empty, so the bucket is skipped silently further up; a
        // failed selection carries its error along.
        return {chosen.value, {}, chosen.error};
      }
      project = chosen.value;
    }
    Result<std::vector<std::string>> granted = TestPermissions(bucket, project);
    if (granted.ok()) {
      RestartInInteractiveMode(spinner);
      return {project, granted.value, {}};
    }
    last = {project, {}, granted.error};
    if (granted.error->find("Error 403: Forbidden") == std::string::npos) break;
    std::fprintf(stderr,
                 "[Error] Cannot set a billing project \"%s\". Please enable the \"serviceusage.services.use\" "
                 "permission for the given service account in \"%s\".\n",
                 project.c_str(), project.c_str());
    if (!preset.empty()) break;
  }
  if (!Global().json) std::printf("[Warning] Skipping pairing bucket \"gs://%s\"\n", bucket.c_str());
  RestartInInteractiveMode(spinner);
  return last;
}

// Three outcomes: a bucket, no bucket with an error that says why, or no bucket and no error when
// pairing was skipped. Callers have to tell the last two apart to report correctly.
Result<std::optional<BucketInfo>> GsCloud::MinPermissions(const std::string& bucket, Spinner& spinner) {
  Result<std::vector<std::string>> granted = TestPermissions(bucket, "");
  std::string billing;
  std::vector<std::string> permissions = granted.value;
  if (!granted.ok()) {
    if (granted.error->find(kRequesterPays) == std::string::npos) return {std::nullopt, granted.error};
    Billing chosen = AddBillingProject(bucket, spinner);
    if (chosen.granted.empty() && !chosen.error) return {std::nullopt, {}};
    billing = chosen.project;
    permissions = chosen.granted;
  }
  // Two permissions were asked for, so a shorter list means at least one is missing.
  if (permissions.size() < 2) return {std::nullopt, std::string(kMinimumPermissions)};
  return {BucketInfo{bucket, "", "", "", billing}, {}};
}

// An empty text stands for a creation time that could not be read; the bucket remains usable
// without it.
std::string GsCloud::CreationTime(const std::string& bucket, const std::string& billing) {
  gs::CallOptions options;
  options.userProject = billing;  // a requester-pays bucket answers only a paying request
  auto metadata = client_->GetBucketMetadata(bucket, options);
  if (!metadata) return {};
  return SecondsText(metadata.value().timeCreatedMs);
}

std::optional<BucketInfo> GsCloud::AvailableBucket(const std::string& bucket, Spinner& spinner) {
  Result<std::optional<BucketInfo>> checked = MinPermissions(bucket, spinner);
  if (!checked.value) return std::nullopt;
  // Comes after MinPermissions, because the billing project it found is needed to read the
  // metadata of a requester-pays bucket.
  checked.value->Timestamp = CreationTime(bucket, checked.value->Billing);
  return checked.value;
}

std::vector<BucketInfo> GsCloud::AvailableBuckets(Spinner& spinner, int workers, Error*) {
  struct Entry {
    std::string name, created, project;
  };
  // Every bucket of every project, with the listing failures printed.
  std::vector<Entry> entries;
  for (const std::string& project : pids_) {
    std::string token;
    do {
      auto page = client_->ListBuckets(project, token);
      if (!page) {
        const std::string text = page.error().FailureText();
        if (text.find("does not have storage.buckets.list access") != std::string::npos)
          std::fprintf(stderr,
                       "[Error] Cannot scan remote buckets of project with ID \"%s\" due to insufficient permissions. "
                       "Please enable \"storage.buckets.list\" permission and try again.\n",
                       project.c_str());
        else
          std::fprintf(stderr, "[Error] Cannot scan remote buckets of project with ID \"%s\". %s\n", project.c_str(),
                       text.c_str());
        // Leaves the page loop of this project only: its buckets from earlier pages are kept and
        // the next project is still scanned.
        break;
      }
      for (const gs::BucketMetadata& b : page.value().items)
        entries.push_back({b.name, SecondsText(b.timeCreatedMs), project});
      token = page.value().nextPageToken;
    } while (!token.empty());
  }
  const int n = static_cast<int>(entries.size());
  if (Global().progress && !Global().json)
    for (int i = 0; i < n; ++i) PrintProgressLine(i + 1, n, entries[i].name);

  std::mutex mu;  // guards result
  std::vector<BucketInfo> result;
  // The workers only read entries, so that needs no lock. The callback refers to local variables,
  // so RunOnWorkers must not return before the last call has ended. Buckets are added as their
  // checks finish, so the result need not follow the listing order.
  RunOnWorkers(n, workers, [&](int index) {
    const Entry& entry = entries[index];
    Result<std::optional<BucketInfo>> checked = MinPermissions(entry.name, spinner);
    if (checked.value) {
      checked.value->Timestamp = entry.created;
      checked.value->Project = entry.project;
      // Taken after the requests are done, so a slow bucket or an open prompt does not hold up the
      // other workers.
      std::lock_guard<std::mutex> lock(mu);
      result.push_back(*checked.value);
    } else if (checked.error) {
      std::fprintf(stderr, "[Error] Cannot pair bucket gs://\"%s\". %s\n", entry.name.c_str(), checked.error->c_str());
    }
  });
  return result;
}

Error GsCloud::SetPosixMode(const std::string& bucket, bool enable, bool unset, bool metadata, bool permissive) {
  const std::string value = PosixModeValue(enable, permissive);
  // A text sets a label and an empty optional removes it. Both labels travel in one patch: with
  // unset false and metadata false, the mode label is set and the metadata label is removed by the
  // same request.
  gs::LabelChanges changes;
  if (unset)
    changes[kPosixMark] = std::nullopt;
  else
    changes[kPosixMark] = value;
  if (metadata) {
    changes[kPosixMetadataMark] = "true";
    std::printf("Added label %s with value %s to bucket %s\n", Quote(kPosixMetadataMark).c_str(),
                Quote("true").c_str(), bucket.c_str());
  } else {
    changes[kPosixMetadataMark] = std::nullopt;
    std::printf("Removed label %s from bucket %s\n", Quote(kPosixMetadataMark).c_str(), bucket.c_str());
  }
  gs::CallOptions options;
  // A fixed end time on the steady clock, so changes to the system time do not move it. The
  // callback copies it and answers false once ten seconds have passed.
  const auto deadline = std::chrono::steady_clock::now() + kLabelUpdateLimit;
  options.keepGoing = [deadline] { return std::chrono::steady_clock::now() < deadline; };
  auto updated = client_->PatchBucketLabels(bucket, changes, options);
  if (!updated) return "Bucket(" + Quote(bucket) + ").Update: " + updated.error().FailureText();
  if (unset)
    std::printf("Removed label %s from bucket %s\n", Quote(kPosixMark).c_str(), bucket.c_str());
  else
    std::printf("Added label %s with value %s to bucket %s\n", Quote(kPosixMark).c_str(), Quote(value).c_str(),
                bucket.c_str());
  return {};
}

}  // namespace tavo::credmgr
