/*
 * Sends the uploads of a test through a logging proxy and reads the outcome back from two sides.
 * Upload drives a handler through the private WriteCache, whose traffic goes by gsClient_ and the
 * proxy; InsertedNames and Count then search the proxy's log. Below lists the bucket with client_,
 * which the base fixture built from the server's own settings.
 */
#include "tests/support/GsUploadTest.h"

#include "cloud/gs/protocol/GsComposite.h"
#include "common/EnvMap.h"

namespace tavo::test {

namespace {

// One proxy for the program, in front of the program's one server.
FaultProxy* ProxyInFrontOf(int port, std::string* why) {
  static FaultProxy* proxy = nullptr;
  static int upstream = 0;
  // Tests on the same port share one proxy. A failed start is not remembered, so the next call
  // tries again.
  if (proxy && upstream == port) return proxy;
  auto made = new FaultProxy;  // lives as long as the program's server
  if (!made->Start(port, why)) {
    delete made;
    return nullptr;
  }
  proxy = made;
  upstream = port;
  return proxy;
}

std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must be there: "a%2Fb" gives "a/b", while a cut-off "%4" at the end is copied as
    // it stands. A "+" stays a plus.
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The value of name=... in a query string, decoded.
std::string QueryValue(const std::string& query, const std::string& name) {
  // The added "&" lets the first parameter match and stops a match inside a longer name. It also
  // shifts positions by one, so at is where the name starts in query itself: in
  // "uploadType=media&name=x" it is 17, and begin is 22.
  size_t at = ("&" + query).find("&" + name + "=");
  if (at == std::string::npos) return "";
  size_t begin = at + name.size() + 1;
  size_t end = query.find('&', begin);
  return PercentDecode(query.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
}

}  // namespace

void GsUploadTest::SetUp() {
  GsClientTest::SetUp();
  if (IsSkipped() || HasFatalFailure()) return;
  std::string why;
  proxy_ = ProxyInFrontOf(server_->port(), &why);
  ASSERT_NE(proxy_, nullptr) << why;
  // The proxy outlives the test, so faults and log lines of the one before are dropped here.
  proxy_->Clear();
  proxy_->ClearRequestLog();
  // Replaces the server's address set by the base, before the bucket client is made.
  SetEnv(gs::kStorageEndpointEnv, proxy_->endpoint().c_str());
  SetEnv("TAVO_UPLOAD_CHUNK_MB", "1");
  SetDefaultRetryHooksForTesting(&recorded_);
  gsClient_ = MakeClient();
  UpstreamSettings settings;
  settings.cacheBytes = 512 * kMiB;
  settings.threads = 16;
  cache_ = std::make_unique<WriteCache>(settings);
}

void GsUploadTest::TearDown() {
  cache_.reset();
  gsClient_.reset();
  UnsetEnv("TAVO_UPLOAD_CHUNK_MB");
  // TearDown also runs after a SetUp that stopped early, when proxy_ may still be null.
  if (proxy_) proxy_->Clear();
  GsClientTest::TearDown();
}

CLOUDURI GsUploadTest::At(const std::string& prefix, const std::string& name) const {
  CLOUDURI uri;
  uri.scheme = "gs";
  uri.bucket = bucket_;
  uri.prefix = prefix;
  uri.name = name;
  return uri;
}

GSUploadFileHandler::Params GsUploadTest::ParamsFor(const CLOUDURI& uri) const {
  GSUploadFileHandler::Params params;
  params.client = gsClient_;
  params.uri = uri;
  params.waitInClose = true;  // close reports the outcome
  params.cacheBytes = cache_->Pool().CacheBytes();
  return params;
}

int GsUploadTest::Upload(std::shared_ptr<CloudUploadFileHandler> handler, const std::string& data, uint64_t piece) {
  int id = cache_->Register(handler, handler->Uri());
  EXPECT_GE(id, 0);
  // 2.5 MiB in 1 MiB pieces makes writes at 0, 1 and 2 MiB, the last of half a MiB. Empty data is
  // only registered and closed. piece must be above 0, or at would not advance.
  for (uint64_t at = 0; at < data.size(); at += piece) {
    uint64_t n = std::min<uint64_t>(piece, data.size() - at);
    if (cache_->Write(id, data.data() + at, at, n, at, nullptr, nullptr) != static_cast<int64_t>(n)) break;
  }
  return cache_->Close(id);
}

void GsUploadTest::WaitForUploads() {
  // Polls for up to 30 seconds (3000 times 10 ms); entries still left then fail the test.
  for (int i = 0; i < 3000 && cache_->EntryCount() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(cache_->EntryCount(), 0u);
}

nlohmann::json GsUploadTest::Requests() { return nlohmann::json::parse(proxy_->RequestLog()); }

std::vector<std::string> GsUploadTest::InsertedNames() {
  std::vector<std::string> names;
  for (const auto& r : Requests()) {
    const std::string query = r["query"].get<std::string>();
    if (r["method"] == "POST" && QueryValue(query, "uploadType") == "media") names.push_back(QueryValue(query, "name"));
  }
  return names;
}

// The query is compared as sent, without decoding, so an object a/b has to be looked for in its
// encoded form. An empty queryPart matches every query.
int GsUploadTest::Count(const std::string& method, const std::string& queryPart) {
  int n = 0;
  for (const auto& r : Requests())
    n += r["method"] == method && r["query"].get<std::string>().find(queryPart) != std::string::npos;
  return n;
}

std::vector<std::string> GsUploadTest::Below(const std::string& prefix) {
  gs::ListObjectsRequest request;
  request.bucket = bucket_;
  request.prefix = prefix;
  gs::ObjectListReader reader(*client_, request);
  std::vector<std::string> names;
  gs::ListEntry entry;
  while (reader.Next(&entry)) names.push_back(entry.kind == gs::ListEntry::Error ? "(listing failed)" : entry.name());
  return names;
}

}  // namespace tavo::test
