/*
 * Turns a service account key into cached bearer tokens. FromFile reads the text and FromJson
 * checks it, loads the RSA key and picks the transport, so an object exists for callers only once
 * it can sign. AuthorizationHeader is the entry point afterwards: under mu_ it returns the cached
 * token or has FetchToken post a JWT signed by MakeAssertion to the token endpoint. The key and
 * account fields do not change after FromJson; the token, its expiry and the fetch count do, and
 * are guarded by mu_.
 */
#include "cloud/gs/protocol/GsCredentials.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cloud/gs/protocol/GsTypes.h"
#include "cloud/http/Digest.h"
#include "common/CloudLog.h"

namespace tavo::gs {

namespace {
// Already percent-encoded, because FetchToken pastes it into the form body as it is.
constexpr const char* kGrant = "urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer";
constexpr auto kTokenLifetime = std::chrono::seconds(3600);
// A token is renewed this long before the service would refuse it.
constexpr auto kRenewMargin = std::chrono::seconds(300);

// JWT parts use the URL alphabet without padding: the bytes FB FF encode to "+/8=" and leave here
// as "-_8". The result needs no further escaping in a form body.
std::string Base64Url(std::string_view bytes) {
  std::string s = http::Base64Encode(bytes);
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

GsError Refused(const std::string& source, const std::string& why) {
  CloudLogPrintf(LOG_ERROR, "GCS credentials %s: %s\n", source.c_str(), why.c_str());
  return LocalError(GsCode::InvalidArgument, "GCS credentials " + source + ": " + why);
}

// A missing key and a value that is not a string both give an empty string, so callers test only
// for empty.
std::string Field(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The PEM text's RSA private key (PKCS#8 or PKCS#1), or null. The decoder
// is asked for RSA keys only: one asked for any key type gathers every
// decoder OpenSSL has, which was most of a client's set-up in a process
// that answers from the metadata store and never signs. Another key type
// is refused as it was, being no RSA key.
EVP_PKEY* ReadRsaKey(const std::string& pem) {
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* decoder =
      OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr);
  // The BIO reads pem's own memory without copying it, so pem must outlive the decoding.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!decoder || !bio || OSSL_DECODER_from_bio(decoder, bio) != 1) {
    EVP_PKEY_free(key);
    key = nullptr;
  }
  BIO_free(bio);
  OSSL_DECODER_CTX_free(decoder);
  return key;
}
}  // namespace

bool BearerTokenAllowed(const std::string& url) {
  if (url.rfind("https://", 0) == 0) return true;
  if (url.rfind("http://", 0) != 0) return false;
  const size_t pathStart = url.find('/', 7);
  std::string host = url.substr(7, pathStart == std::string::npos ? std::string::npos : pathStart - 7);
  if (!host.empty() && host[0] == '[') {
    // The brackets stay on, to match "[::1]" below. Without a closing bracket, npos + 1 wraps to
    // 0, the host becomes empty and the URL is refused.
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return host == "localhost" || host == "[::1]";
}

GsOutcome<std::shared_ptr<ServiceAccountCredentials>> ServiceAccountCredentials::FromFile(
    const std::string& path, std::shared_ptr<http::HttpTransport> transport, const std::string& scope) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Refused(path, "cannot be read");
  std::stringstream text;
  text << in.rdbuf();
  return FromJson(text.str(), path, std::move(transport), scope);
}

GsOutcome<std::shared_ptr<ServiceAccountCredentials>> ServiceAccountCredentials::FromJson(
    const std::string& text, const std::string& source, std::shared_ptr<http::HttpTransport> transport,
    const std::string& scope) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Refused(source, "not a JSON object");
  // The constructor is private, which rules out make_shared. From here on an early return drops c,
  // and its destructor frees whatever key was loaded.
  std::shared_ptr<ServiceAccountCredentials> c(new ServiceAccountCredentials);
  c->source_ = source;
  c->scope_ = scope;
  c->clientEmail_ = Field(doc, "client_email");
  c->privateKeyId_ = Field(doc, "private_key_id");
  c->tokenUri_ = Field(doc, "token_uri");
  if (c->tokenUri_.empty()) c->tokenUri_ = "https://oauth2.googleapis.com/token";
  const std::string pem = Field(doc, "private_key");
  if (c->clientEmail_.empty()) return Refused(source, "no client_email");
  if (pem.empty()) return Refused(source, "no private_key");
  // Checked before the key is loaded, so no object can come to hold a token endpoint this rule
  // refuses.
  if (!BearerTokenAllowed(c->tokenUri_))
    return Refused(source, "token_uri " + c->tokenUri_ + " is not https; tokens go over TLS only");
  c->key_ = ReadRsaKey(pem);
  ERR_clear_error();  // a refused key leaves its reasons queued on this thread
  if (!c->key_ || EVP_PKEY_base_id(static_cast<EVP_PKEY*>(c->key_)) != EVP_PKEY_RSA)
    return Refused(source, "private_key is not a readable RSA key");
  if (!transport) {
    http::TransportConfig cfg;
    cfg.maxConnections = 2;
    cfg.connectTimeoutMs = 10000;
    cfg.stallTimeoutMs = kStallTimeoutMs;
    transport = http::CreateCurlTransport(cfg);
  }
  c->transport_ = std::move(transport);
  return c;
}

// EVP_PKEY_free accepts null, which is what key_ holds when FromJson refused the file before or
// while reading the key.
ServiceAccountCredentials::~ServiceAccountCredentials() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

int ServiceAccountCredentials::tokenFetches() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fetches_;
}

// Needs no lock, as it reads only fields that stay fixed after FromJson. For a now of 1000 s since
// the epoch, iat is 1000 and exp is 4600.
GsOutcome<std::string> ServiceAccountCredentials::MakeAssertion(std::chrono::system_clock::time_point now) const {
  const long long iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  nlohmann::json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  if (!privateKeyId_.empty()) header["kid"] = privateKeyId_;
  nlohmann::json claims = {{"iss", clientEmail_}, {"scope", scope_}, {"aud", tokenUri_},
                           {"iat", iat}, {"exp", iat + kTokenLifetime.count()}};
  // The signature covers these exact bytes, so the same string must be sent; dumping the JSON
  // again is not a substitute.
  const std::string signingInput = Base64Url(header.dump()) + "." + Base64Url(claims.dump());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  std::string signature;
  // The first EVP_DigestSign has no output buffer and only reports in len the room a signature may
  // need.
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(key_)) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(signingInput.data()),
                           signingInput.size()) == 1;
  if (ok) {
    signature.resize(len);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &len,
                        reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size()) == 1;
    // The second call sets len to the bytes really written, so any excess room is cut before
    // encoding.
    signature.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) return Refused(source_, "signing with private_key failed");
  return signingInput + "." + Base64Url(signature);
}

// token_ and expiry_ are replaced only after a good reply; a failed renewal leaves the earlier
// pair in place.
GsOutcome<std::string> ServiceAccountCredentials::FetchToken() {
  auto assertion = MakeAssertion(std::chrono::system_clock::now());
  if (!assertion) return assertion.error();
  http::HttpRequest req;
  req.method = http::Method::Post;
  req.url = tokenUri_;
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  req.body =
      std::make_shared<http::StringBody>(std::string("grant_type=") + kGrant + "&assertion=" + assertion.value());
  http::HttpResponse resp;
  // One retry, for transport failures and transient statuses only, with the same assertion.
  // fetches_ counts each attempt, so one renewal may add two.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    resp = transport_->Perform(req);
    ++fetches_;
    bool transient = resp.error != http::TransportError::None || IsTransientHttpStatus(resp.status);
    if (!transient) break;
  }
  if (!resp.ok()) {
    GsError e = ErrorFromResponse(resp);
    // The token endpoint speaks OAuth ({"error", "error_description"}), not the storage API's error JSON.
    auto doc = nlohmann::json::parse(resp.body, nullptr, false);
    // With neither field present detail is a single space, which is why the message below appends
    // it only when longer than one character.
    std::string detail = doc.is_object() ? Field(doc, "error") + " " + Field(doc, "error_description") : "";
    // A 400 from the endpoint becomes Unauthenticated, while a 503 or a transport failure keeps
    // the code ErrorFromResponse chose.
    if (resp.error == http::TransportError::None && resp.status < 500) e.code = GsCode::Unauthenticated;
    e.message = "token endpoint " + tokenUri_ + " refused the service account of " + source_ + ": " +
                (resp.error == http::TransportError::None ? "HTTP " + std::to_string(resp.status) : e.message) +
                (detail.size() > 1 ? " " + detail : "");
    CloudLogPrintf(LOG_ERROR, "GCS credentials %s: %s\n", source_.c_str(), e.message.c_str());
    return e;
  }
  auto doc = nlohmann::json::parse(resp.body, nullptr, false);
  std::string token = doc.is_object() ? Field(doc, "access_token") : "";
  if (token.empty()) {
    CloudLogPrintf(LOG_ERROR, "GCS credentials %s: the token endpoint's reply holds no access_token\n",
                   source_.c_str());
    return LocalError(GsCode::Unauthenticated, "token endpoint " + tokenUri_ + " sent no access_token");
  }
  // Without a numeric expires_in the lifetime asked for in the assertion is assumed, 3600 s.
  long long lifetime = doc.contains("expires_in") && doc["expires_in"].is_number() ? doc["expires_in"].get<long long>()
                                                                                    : kTokenLifetime.count();
  token_ = std::move(token);
  // The steady clock keeps the expiry unaffected by changes to the wall clock; the assertion uses
  // the system clock because its times are read by the service.
  expiry_ = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime);
  CloudLogPrintf(LOG_TRACE, "GCS credentials %s: new access token for %s, valid %llds\n", source_.c_str(),
                 clientEmail_.c_str(), lifetime);
  return token_;
}

// The lock is held through the fetch, so threads arriving during a renewal wait and then find the
// new token. With a 3600 s lifetime and the 300 s margin, a token is reused for 3300 s.
GsOutcome<std::string> ServiceAccountCredentials::AuthorizationHeader(bool renew) {
  std::lock_guard<std::mutex> lock(mu_);
  if (renew || token_.empty() || std::chrono::steady_clock::now() + kRenewMargin >= expiry_) {
    auto t = FetchToken();
    if (!t) return t.error();
  }
  return "Bearer " + token_;
}

}  // namespace tavo::gs
