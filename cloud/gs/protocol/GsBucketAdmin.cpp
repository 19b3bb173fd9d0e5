// Bucket administration and project discovery: the bucket's IAM permission
// test, label updates, Cloud Resource Manager's project listing, and the
// endpoints under their overrides.
#include "cloud/gs/protocol/GsRequests.h"
#include "cloud/http/PercentEncode.h"
#include "common/EnvMap.h"

namespace tavo::gs {

namespace {
// Only the bucket is percent-encoded; tail is appended as given, so it has to arrive as valid path
// text with its own leading slash.
GsProtocolClient::Call BucketCall(const char* op, http::Method method, const std::string& bucket,
                                  const std::string& tail = "") {
  GsProtocolClient::Call c;
  c.op = op;
  c.method = method;
  c.path = "/storage/v1/b/" + http::PercentEncode(bucket) + tail;
  return c;
}

// A variable that is set but empty counts as unset. Trailing slashes are cut because the call
// paths begin with one: "host//" becomes "host".
std::string EndpointOr(const char* variable, const char* fallback) {
  const char* value = GetEnv(variable);
  std::string url = value != nullptr && *value != '\0' ? value : fallback;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}
}  // namespace

std::string StorageEndpoint() { return EndpointOr(kStorageEndpointEnv, kDefaultEndpoint); }
std::string ResourceManagerEndpoint() { return EndpointOr(kResourceManagerEndpointEnv, kResourceManagerEndpoint); }

// Success means the question was answered, not that access was granted: the result holds the
// permissions the reply lists, and a reply without the array gives an empty vector.
GsOutcome<std::vector<std::string>> GsProtocolClient::TestBucketIamPermissions(
    const std::string& bucket, const std::vector<std::string>& permissions, const CallOptions& o) {
  if (bucket.empty()) return LocalError(GsCode::InvalidArgument, "TestBucketIamPermissions: empty bucket name");
  Call c = BucketCall("TestBucketIamPermissions", http::Method::Get, bucket, "/iam/testPermissions");
  // The parameter is repeated under the same name, once per permission, in the order given.
  for (const std::string& p : permissions) c.query.emplace_back("permissions", p);
  auto r = Execute(c, o);
  if (!r) return r.error();
  auto doc = ParseJsonReply(c.op, r.value());
  if (!doc) return doc.error();
  std::vector<std::string> granted;
  auto it = doc.value().find("permissions");
  if (it != doc.value().end() && it->is_array())
    for (const auto& p : *it)
      if (p.is_string()) granted.push_back(p.get<std::string>());
  return granted;
}

GsOutcome<BucketMetadata> GsProtocolClient::PatchBucketLabels(const std::string& bucket, const LabelChanges& labels,
                                                              const CallOptions& o) {
  if (bucket.empty()) return LocalError(GsCode::InvalidArgument, "PatchBucketLabels: empty bucket name");
  Call c = BucketCall("PatchBucketLabels", http::Method::Patch, bucket);
  nlohmann::json changes = nlohmann::json::object();
  // A label without a value is sent as JSON null, which removes it from the bucket; a label that
  // is not named here stays as it is. So {a: "1", b: none} is sent as {"a": "1", "b": null}.
  for (const auto& [name, value] : labels) changes[name] = value ? nlohmann::json(*value) : nlohmann::json(nullptr);
  c.body = JsonBody({{"labels", changes}}, &c.headers);
  auto r = Execute(c, o);
  if (!r) return r.error();
  auto doc = ParseJsonReply(c.op, r.value());
  if (!doc) return doc.error();
  BucketMetadata b;
  // By now the service has accepted the patch, so this error speaks of the reply, not of labels
  // left unchanged.
  if (!ParseBucket(doc.value(), &b)) return LocalError(GsCode::Internal, "PatchBucketLabels: no bucket resource");
  return b;
}

// Fetches one page per call; the caller loops, handing nextPageToken back as pageToken until it
// comes back empty.
GsOutcome<ProjectsPage> GsProtocolClient::ListProjects(const std::string& pageToken, const CallOptions& o) {
  Call c;
  c.op = "ListProjects";
  c.path = "/v1/projects";
  if (!pageToken.empty()) c.query.emplace_back("pageToken", pageToken);
  auto r = Execute(c, o);
  if (!r) return r.error();
  auto doc = ParseJsonReply(c.op, r.value());
  if (!doc) return doc.error();
  ProjectsPage page;
  // A page without a projects array is a valid empty page, and entries lacking a string projectId
  // are skipped without an error.
  auto it = doc.value().find("projects");
  if (it != doc.value().end() && it->is_array())
    for (const auto& p : *it)
      if (p.is_object() && p.contains("projectId") && p["projectId"].is_string())
        page.projectIds.push_back(p["projectId"].get<std::string>());
  page.nextPageToken = doc.value().value("nextPageToken", "");
  return page;
}

}  // namespace tavo::gs
