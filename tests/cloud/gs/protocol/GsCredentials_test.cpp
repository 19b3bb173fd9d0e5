// Service-account credentials without a server: which key files are
// refused (and that the log names the file, never the key), the form of
// the signed JWT, token reuse and renewal after a 401, and that tokens and
// keys stay out of the log and off plain http to remote hosts.
#include "cloud/gs/protocol/GsCredentials.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <nlohmann/json.hpp>

#include "cloud/gs/protocol/GsProtocolClient.h"
#include "cloud/http/Digest.h"
#include "common/CloudLog.h"
#include "tests/support/TestEnv.h"

namespace tavo::gs {
namespace {

using test::TempDir;

// Answers requests from a function and keeps what it was sent.
struct ScriptedTransport : http::HttpTransport {
  std::function<http::HttpResponse(const http::HttpRequest&)> answer;
  std::vector<http::HttpRequest> seen;
  http::HttpResponse Perform(const http::HttpRequest& r) override {
    seen.push_back(r);
    return answer(r);
  }
};

http::HttpResponse Json(long status, const std::string& body) {
  http::HttpResponse r;
  r.status = status;
  r.body = body;
  return r;
}

std::string HeaderOf(const http::HttpRequest& r, const std::string& name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return "";
}

std::string Base64UrlDecode(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s.push_back('=');
  std::string out;
  EXPECT_TRUE(http::Base64Decode(s, &out));
  return out;
}

// The log goes to a file of our own while a test runs (the settings text is lowered: so is the path).
class LogToFile {
 public:
  LogToFile() : path_("/tmp/tavo-gs-credentials-" + std::to_string(getpid()) + ".log") {
    unlink(path_.c_str());
    test::SetEnv("TAVO_CLOUD_DEBUG", ("trace," + path_).c_str());
    DestroyCloudLog();
    CreateCloudLog();
  }
  ~LogToFile() {
    test::UnsetEnv("TAVO_CLOUD_DEBUG");
    DestroyCloudLog();
    unlink(path_.c_str());
  }
  std::string Text() const { return test::ReadFileText(path_); }

 private:
  std::string path_;
};

class GsCredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int status = 0;
    test::RunCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + (dir_ / "key.pem") +
                         " 2>/dev/null",
                     &status);
    ASSERT_EQ(status, 0);
    pem_ = test::ReadFileText(dir_ / "key.pem");
    ASSERT_FALSE(pem_.empty());
  }
  std::string KeyFile(const nlohmann::json& doc, const std::string& name = "sa.json") {
    test::WriteFileText(dir_ / name, doc.dump());
    return dir_ / name;
  }
  nlohmann::json Account() const {
    return {{"type", "service_account"}, {"client_email", "robot@example.iam.gserviceaccount.com"},
            {"private_key_id", "k1"}, {"private_key", pem_}, {"token_uri", "https://oauth2.example.com/token"}};
  }

  TempDir dir_;
  std::string pem_;
};

TEST_F(GsCredentialsTest, RefusedKeyFilesNameTheFileNeverTheKey) {
  nlohmann::json noKey = Account();
  noKey.erase("private_key");
  nlohmann::json badKey = Account();
  badKey["private_key"] = "-----BEGIN PRIVATE KEY-----\nTUlJQ0lqQU5CZ2txaGtpRzl3MEJBUUVG\n-----END PRIVATE KEY-----\n";
  nlohmann::json noEmail = Account();
  noEmail.erase("client_email");
  nlohmann::json plainTokenUri = Account();
  plainTokenUri["token_uri"] = "http://oauth2.example.com/token";
  struct Case {
    const char* what;
    std::string path;
  } cases[] = {{"malformed", dir_ / "malformed.json"},
               {"no private_key", KeyFile(noKey, "nokey.json")},
               {"unreadable private_key", KeyFile(badKey, "badkey.json")},
               {"no client_email", KeyFile(noEmail, "noemail.json")},
               {"plain http token_uri", KeyFile(plainTokenUri, "plain.json")},
               {"missing file", dir_ / "absent.json"}};
  test::WriteFileText(dir_ / "malformed.json", "{\"private_key\": \"" + pem_.substr(0, 200));
  for (const auto& c : cases) {
    LogToFile log;
    auto creds = ServiceAccountCredentials::FromFile(c.path);
    ASSERT_FALSE(creds.ok()) << c.what;
    EXPECT_EQ(creds.error().code, GsCode::InvalidArgument) << c.what;
    EXPECT_NE(creds.error().message.find(c.path), std::string::npos) << c.what;
    const std::string text = log.Text();
    EXPECT_NE(text.find(c.path), std::string::npos) << c.what;
    for (const std::string& secret : {pem_.substr(40, 40), std::string("TUlJQ0lqQU5CZ2txaGtpRzl3MEJBUUVG")}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << c.what;
      EXPECT_EQ(creds.error().message.find(secret), std::string::npos) << c.what;
    }
  }
}

// An RSA key reads in either PEM form; a key of another type is refused as
// no readable RSA key, whatever form it comes in.
TEST_F(GsCredentialsTest, RsaKeysReadInEitherPemFormAndOtherKeysAreRefused) {
  const struct {
    const char* what;
    const char* command;  // writes OUT
    bool accepted;
  } cases[] = {
      {"RSA, PKCS#8", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out OUT", true},
      {"RSA, PKCS#1", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 | openssl rsa -traditional -out OUT",
       true},
      {"EC", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out OUT", false},
      {"RSA-PSS", "openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048 -out OUT", false},
      {"Ed25519", "openssl genpkey -algorithm ED25519 -out OUT", false},
  };
  for (const auto& c : cases) {
    const std::string out = dir_ / "other.pem";
    std::string command = c.command;
    command.replace(command.find("OUT"), 3, out);
    int status = 0;
    test::RunCommand(command + " 2>/dev/null", &status);
    ASSERT_EQ(status, 0) << c.what;
    nlohmann::json doc = Account();
    doc["private_key"] = test::ReadFileText(out);
    auto creds = ServiceAccountCredentials::FromJson(doc.dump(), "key.json");
    EXPECT_EQ(creds.ok(), c.accepted) << c.what;
    if (creds.ok()) {
      EXPECT_TRUE(creds.value()->MakeAssertion(std::chrono::system_clock::now()).ok()) << c.what;
    } else {
      EXPECT_NE(creds.error().message.find("not a readable RSA key"), std::string::npos) << c.what;
    }
  }
}

TEST_F(GsCredentialsTest, TheAssertionIsAnRs256JwtForTheTokenUri) {
  auto creds = ServiceAccountCredentials::FromFile(KeyFile(Account()));
  ASSERT_TRUE(creds.ok()) << creds.error().Describe();
  auto now = std::chrono::system_clock::now();
  auto jwt = creds.value()->MakeAssertion(now);
  ASSERT_TRUE(jwt.ok());
  const std::string& t = jwt.value();
  size_t dot1 = t.find('.'), dot2 = t.rfind('.');
  ASSERT_NE(dot1, dot2);
  auto header = nlohmann::json::parse(Base64UrlDecode(t.substr(0, dot1)));
  auto claims = nlohmann::json::parse(Base64UrlDecode(t.substr(dot1 + 1, dot2 - dot1 - 1)));
  EXPECT_EQ(header["alg"], "RS256");
  EXPECT_EQ(header["kid"], "k1");
  EXPECT_EQ(claims["iss"], "robot@example.iam.gserviceaccount.com");
  EXPECT_EQ(claims["aud"], "https://oauth2.example.com/token");
  EXPECT_EQ(claims["scope"], "https://www.googleapis.com/auth/cloud-platform");
  EXPECT_EQ(claims["exp"].get<long long>() - claims["iat"].get<long long>(), 3600);
  EXPECT_NEAR(claims["iat"].get<long long>(),
              std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count(), 1);

  // The signature verifies with the key's public half.
  BIO* bio = BIO_new_mem_buf(pem_.data(), static_cast<int>(pem_.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(key, nullptr);
  const std::string signature = Base64UrlDecode(t.substr(dot2 + 1));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key), 1);
  EXPECT_EQ(EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(t.data()), dot2),
            1);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
}

TEST_F(GsCredentialsTest, OneTokenIsReusedAndRenewedOnceAfter401) {
  auto tokens = std::make_shared<ScriptedTransport>();
  int issued = 0;
  tokens->answer = [&](const http::HttpRequest&) {
    return Json(200, R"({"access_token":"tok-)" + std::to_string(++issued) + R"(","expires_in":3600})");
  };
  auto creds = ServiceAccountCredentials::FromFile(KeyFile(Account()), tokens);
  ASSERT_TRUE(creds.ok());
  auto storage = std::make_shared<ScriptedTransport>();
  std::deque<long> statuses = {200, 200, 401, 200};
  storage->answer = [&](const http::HttpRequest&) {
    long s = statuses.front();
    statuses.pop_front();
    return Json(s, s == 200 ? R"({"name":"bk"})" : R"({"error":{"code":401,"message":"Invalid Credentials"}})");
  };
  GsClientConfig cfg;
  cfg.credentials = creds.value();
  cfg.transportOverride = storage;
  GsProtocolClient client(cfg);
  ASSERT_TRUE(client.GetBucketMetadata("bk").ok());
  ASSERT_TRUE(client.GetBucketMetadata("bk").ok());
  EXPECT_EQ(creds.value()->tokenFetches(), 1);
  auto third = client.GetBucketMetadata("bk");
  ASSERT_TRUE(third.ok()) << third.error().Describe();
  EXPECT_EQ(creds.value()->tokenFetches(), 2);
  ASSERT_EQ(storage->seen.size(), 4u);
  EXPECT_EQ(HeaderOf(storage->seen[1], "Authorization"), "Bearer tok-1");
  EXPECT_EQ(HeaderOf(storage->seen[3], "Authorization"), "Bearer tok-2");
  // The exchange itself: the JWT-bearer grant, posted as a form.
  ASSERT_FALSE(tokens->seen.empty());
  const auto& body = static_cast<const http::StringBody&>(*tokens->seen[0].body).text();
  EXPECT_EQ(body.rfind("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=", 0), 0u);
}

TEST_F(GsCredentialsTest, TokensAndKeysStayOutOfTheLogAndOffPlainHttp) {
  auto tokens = std::make_shared<ScriptedTransport>();
  tokens->answer = [](const http::HttpRequest&) {
    return Json(200, R"({"access_token":"ya29.very-secret-token","expires_in":3600})");
  };
  auto creds = ServiceAccountCredentials::FromFile(KeyFile(Account()), tokens);
  ASSERT_TRUE(creds.ok());
  auto storage = std::make_shared<ScriptedTransport>();
  storage->answer = [](const http::HttpRequest&) { return Json(503, ""); };
  const std::string rawKey(32, 'K');
  {
    LogToFile log;
    GsClientConfig cfg;
    cfg.endpoint = "http://127.0.0.1:9";
    cfg.credentials = creds.value();
    cfg.transportOverride = storage;
    GsProtocolClient client(cfg);
    ReadObjectRequest r;
    r.bucket = "bk";
    r.name = "o";
    r.key = EncryptionKey::FromRawKey(rawKey);
    auto read = client.ReadObject(r);
    EXPECT_EQ(read.code(), GsCode::Unavailable);
    const std::string text = log.Text();
    EXPECT_NE(text.find("<redacted>"), std::string::npos);
    EXPECT_EQ(text.find("very-secret-token"), std::string::npos);
    EXPECT_EQ(text.find(r.key.keyBase64), std::string::npos);
    EXPECT_EQ(read.error().Describe().find("very-secret-token"), std::string::npos);
  }
  // A remote host over plain http gets neither a token nor a request.
  GsClientConfig remote;
  remote.endpoint = "http://storage.example.com";
  remote.credentials = creds.value();
  remote.transportOverride = storage;
  size_t before = storage->seen.size();
  EXPECT_EQ(GsProtocolClient(remote).GetBucketMetadata("bk").code(), GsCode::InvalidArgument);
  EXPECT_EQ(storage->seen.size(), before);
}

TEST_F(GsCredentialsTest, ARejectedKeyIsUnauthenticatedAndNamesTheFile) {
  auto tokens = std::make_shared<ScriptedTransport>();
  tokens->answer = [](const http::HttpRequest&) {
    return Json(400, R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})");
  };
  const std::string path = KeyFile(Account());
  auto creds = ServiceAccountCredentials::FromFile(path, tokens);
  ASSERT_TRUE(creds.ok());
  LogToFile log;
  auto header = creds.value()->AuthorizationHeader(false);
  ASSERT_FALSE(header.ok());
  EXPECT_EQ(header.error().code, GsCode::Unauthenticated);
  EXPECT_NE(header.error().message.find(path), std::string::npos);
  EXPECT_NE(header.error().message.find("Invalid JWT Signature."), std::string::npos);
  const std::string text = log.Text();
  EXPECT_NE(text.find(path), std::string::npos);
  const std::string& form = static_cast<const http::StringBody&>(*tokens->seen[0].body).text();
  const std::string assertion = form.substr(form.find("assertion=") + 10);
  EXPECT_EQ(text.find(assertion.substr(assertion.rfind('.') + 1, 40)), std::string::npos);
}

}  // namespace
}  // namespace tavo::gs
