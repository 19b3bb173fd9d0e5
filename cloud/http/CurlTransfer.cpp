#include "cloud/http/CurlTransfer.h"

#include "cloud/http/Digest.h"
#include "cloud/http/SharedCaStore.h"
#include "common/PrivateRange.h"
#include "tools/singletons/PerProcess.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace tavo::http {

namespace {

// The certificate folder libcurl looks up beside a CA file when none is set
// (empty when it has none); easy: a handle with no CA option set.
std::string DefaultCaFolder(CURL* easy) {
  static const std::string folder = [easy] {
    char* path = nullptr;
    return curl_easy_getinfo(easy, CURLINFO_CAPATH, &path) == CURLE_OK && path ? std::string(path) : std::string();
  }();
  return folder;
}

// curl_global_init once per process, before the first handle.
void EnsureCurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    EnsureCryptoInit();  // first, so that curl's start of OpenSSL adds no exit handler
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

}  // namespace

CURL* NewEasyHandle() {
  EnsureCurlGlobalInit();
  return curl_easy_init();
}

CURLM* NewMultiHandle() {
  EnsureCurlGlobalInit();
  return curl_multi_init();
}

namespace {

std::string Trim(const char* begin, const char* end) {
  while (begin < end && std::isspace(static_cast<unsigned char>(*begin))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(end[-1]))) --end;
  return std::string(begin, end);
}

bool HasHeader(const HeaderList& headers, const char* name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return strcasecmp(h.first.c_str(), name) == 0; });
}

TransportError Classify(CURLcode code, bool cancelled) {
  switch (code) {
    case CURLE_OK: return TransportError::None;
    case CURLE_ABORTED_BY_CALLBACK: return TransportError::Cancelled;
    case CURLE_WRITE_ERROR: return cancelled ? TransportError::Cancelled : TransportError::Io;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return TransportError::Connect;
    case CURLE_OPERATION_TIMEDOUT: return TransportError::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM: return TransportError::Tls;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_READ_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY: return TransportError::Io;
    default: return cancelled ? TransportError::Cancelled : TransportError::Other;
  }
}

// The socket of the connection each easy handle opened last, while it is
// open: libcurl tells a transfer's socket only once the transfer is over.
// An easy handle keeps its own connection, so that is the one its
// transfers use.
struct SocketTable {
  std::mutex mutex;
  std::unordered_map<CURL*, curl_socket_t> sockets;  // guarded by mutex
};

SocketTable& Sockets() {
  static PerProcess<SocketTable> table;
  return table.Get();
}

// A connection's socket is opened in the private range: at a low number a
// program's dup2 onto that number would take it over, and the connection
// would then send requests into the program's file and finally close it.
curl_socket_t OpenPrivateSocket(void*, curlsocktype, struct curl_sockaddr* address) {
  const int fd = socket(address->family, address->socktype, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : MoveToPrivateRange(fd);
}

int OnSocketOpened(void* easy, curl_socket_t socket, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    SocketTable& table = Sockets();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.sockets[static_cast<CURL*>(easy)] = socket;
  }
  return CURL_SOCKOPT_OK;
}

int OnSocketClosed(void* easy, curl_socket_t socket) {
  {
    SocketTable& table = Sockets();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.sockets.find(static_cast<CURL*>(easy));
    if (it != table.sockets.end() && it->second == socket) table.sockets.erase(it);
  }
  return ClosePrivateFd(socket);
}

// Acknowledges at once what the connection has received. A server that
// writes a response's headers and its body apart, with Nagle's algorithm
// on (as gateways answer listings and small reads), holds the body back
// until the headers are acknowledged; a delayed acknowledgement then
// costs 40 ms a response.
void AcknowledgeNow(CURL* easy) {
  curl_socket_t socket = CURL_SOCKET_BAD;
  {
    SocketTable& table = Sockets();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.sockets.find(easy);
    if (it == table.sockets.end()) return;
    socket = it->second;
  }
  const int saved = errno;
  const int on = 1;
  (void)setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);  // fails harmlessly off TCP
  errno = saved;
}

}  // namespace

CurlTransfer::CurlTransfer(const TransportConfig& config, const HttpRequest& request)
    : config_(config), request_(request) {}

CurlTransfer::~CurlTransfer() {
  if (headers_) curl_slist_free_all(headers_);
  if (resolve_) curl_slist_free_all(resolve_);
}

bool CurlTransfer::StillWanted() {
  if (cancelled_) return false;
  if (request_.keepGoing && !request_.keepGoing()) cancelled_ = true;
  return !cancelled_;
}

bool CurlTransfer::Prepare(CURL* easy) {
  easy_ = easy;
  curl_easy_reset(easy);
  bool ok = true;
  CURLoption refused{};
  CURLcode refusal = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (!ok) return;
    refusal = curl_easy_setopt(easy, opt, value);
    ok = refusal == CURLE_OK;
    if (!ok) refused = opt;
  };
  set(CURLOPT_URL, request_.url.c_str());
  set(CURLOPT_PATH_AS_IS, 1L);  // keys may hold "." and ".." segments
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, errorBuffer_);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_OPENSOCKETFUNCTION, &OpenPrivateSocket);
  set(CURLOPT_SOCKOPTFUNCTION, &OnSocketOpened);
  set(CURLOPT_SOCKOPTDATA, static_cast<void*>(easy));
  set(CURLOPT_CLOSESOCKETFUNCTION, &OnSocketClosed);
  set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(easy));
  set(CURLOPT_BUFFERSIZE, config_.receiveBufferBytes);
  set(CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
  set(CURLOPT_HEADERFUNCTION, &CurlTransfer::OnHeader);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEFUNCTION, &CurlTransfer::OnWrite);
  set(CURLOPT_WRITEDATA, this);
  if (config_.connectTimeoutMs > 0) set(CURLOPT_CONNECTTIMEOUT_MS, config_.connectTimeoutMs);
  if (config_.requestTimeoutMs > 0) set(CURLOPT_TIMEOUT_MS, config_.requestTimeoutMs);
  const long stallTimeoutMs = request_.stallTimeoutMs > 0 ? request_.stallTimeoutMs : config_.stallTimeoutMs;
  if (stallTimeoutMs > 0) {
    // curl measures stalls in whole seconds: below one byte per second for
    // the period counts as stalled.
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, std::max(1L, (stallTimeoutMs + 999) / 1000));
  }
  if (!config_.userAgent.empty()) set(CURLOPT_USERAGENT, config_.userAgent.c_str());
  // A plain-http request makes no TLS connection: building the store for
  // it would put the parse of the whole bundle (about 30 ms here) on the
  // first request of every process that talks to an http endpoint.
  const bool overTls = strncasecmp(request_.url.c_str(), "https://", 8) == 0;
  if (overTls && !config_.caFile.empty()) {
    caStore_ = config_.verifyTls ? SharedCaStore(config_.caFile, DefaultCaFolder(easy)) : nullptr;
    if (caStore_) {
      // The shared store takes the place of the file and the folder, which
      // libcurl would otherwise read again for every new connection.
      set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
      set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    } else {
      set(CURLOPT_CAINFO, config_.caFile.c_str());
    }
  }
  if (caStore_ || config_.sslContextHook) {
    set(CURLOPT_SSL_CTX_FUNCTION, &CurlTransfer::OnSslContext);
    set(CURLOPT_SSL_CTX_DATA, this);
  }
  if (!config_.verifyTls) {
    set(CURLOPT_SSL_VERIFYPEER, 0L);
    set(CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!config_.proxy.host.empty()) {
    std::string proxy = config_.proxy.scheme + "://" + config_.proxy.host;
    if (config_.proxy.port > 0) proxy += ":" + std::to_string(config_.proxy.port);
    set(CURLOPT_PROXY, proxy.c_str());  // curl copies string options
    if (!config_.proxy.user.empty()) set(CURLOPT_PROXYUSERNAME, config_.proxy.user.c_str());
    if (!config_.proxy.password.empty()) set(CURLOPT_PROXYPASSWORD, config_.proxy.password.c_str());
  } else {
    set(CURLOPT_PROXY, "");  // ignore *_proxy variables: proxies come from the client set-up only
  }
  if (!config_.resolve.empty()) {
    for (const auto& r : config_.resolve) resolve_ = curl_slist_append(resolve_, r.c_str());
    set(CURLOPT_RESOLVE, resolve_);
  }
  if (request_.keepGoing) {
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &CurlTransfer::OnProgress);
    set(CURLOPT_XFERINFODATA, this);
  }

  const uint64_t bodySize = request_.body ? request_.body->Size() : 0;
  switch (request_.method) {
    case Method::Get: break;
    case Method::Head: set(CURLOPT_NOBODY, 1L); break;
    case Method::Delete: set(CURLOPT_CUSTOMREQUEST, "DELETE"); break;
    case Method::Put:
      set(CURLOPT_UPLOAD, 1L);
      set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(bodySize));
      break;
    case Method::Post:
    case Method::Patch:
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodySize));
      if (request_.method == Method::Patch) set(CURLOPT_CUSTOMREQUEST, "PATCH");
      break;
  }
  const bool sendsBody = request_.method == Method::Put || request_.method == Method::Post ||
                         request_.method == Method::Patch;
  if (sendsBody) {
    set(CURLOPT_READFUNCTION, &CurlTransfer::OnRead);
    set(CURLOPT_READDATA, this);
    set(CURLOPT_SEEKFUNCTION, &CurlTransfer::OnSeek);
    set(CURLOPT_SEEKDATA, this);
  }

  for (const auto& [name, value] : request_.headers) {
    std::string line = name + ": " + value;
    headers_ = curl_slist_append(headers_, line.c_str());
  }
  headers_ = curl_slist_append(headers_, "Expect:");  // no 100-continue round trip
  if ((request_.method == Method::Post || request_.method == Method::Patch) &&
      !HasHeader(request_.headers, "Content-Type"))
    headers_ = curl_slist_append(headers_, "Content-Type:");  // drop curl's form type
  set(CURLOPT_HTTPHEADER, headers_);

  if (!ok) {
    response_.error = TransportError::Other;
    response_.errorText = "curl refused transfer option " + std::to_string(static_cast<int>(refused)) + ": " +
                          curl_easy_strerror(refusal);
    return false;
  }
  if (request_.sink) sink_ = request_.sink();
  sinkBegun_ = false;
  return true;
}

HttpResponse CurlTransfer::Finish(CURLcode code) {
  long status = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  response_.status = status;
  response_.error = Classify(code, cancelled_);
  // A refusal that Prepare described keeps its text.
  if (code != CURLE_OK && (errorBuffer_[0] || response_.errorText.empty()))
    response_.errorText = errorBuffer_[0] ? errorBuffer_ : curl_easy_strerror(code);
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy_, CURLOPT_RESOLVE, nullptr);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, nullptr);
  sink_.reset();
  return std::move(response_);
}

size_t CurlTransfer::OnHeader(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<CurlTransfer*>(self);
  size_t len = size * count;
  const char* end = data + len;
  if (len >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
    t->response_.headers.clear();  // an interim (1xx) answer's headers are not the response's
    t->response_.headerLines.clear();
    return len;
  }
  const char* colon = static_cast<const char*>(std::memchr(data, ':', len));
  if (!colon) {
    if (Trim(data, end).empty()) AcknowledgeNow(t->easy_);  // the headers' end: a body may follow
    return len;
  }
  std::string name = Trim(data, colon);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string value = Trim(colon + 1, end);
  t->response_.headerLines.emplace_back(Trim(data, colon), value);
  t->response_.headers[name] = std::move(value);
  return len;
}

size_t CurlTransfer::OnWrite(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<CurlTransfer*>(self);
  size_t len = size * count;
  if (!t->StillWanted()) return 0;
  long status = 0;
  curl_easy_getinfo(t->easy_, CURLINFO_RESPONSE_CODE, &status);
  if (t->sink_ && status >= 200 && status < 300) {
    // The headers are all in before the body's first byte.
    if (!t->sinkBegun_) {
      t->sinkBegun_ = true;
      if (!t->sink_->Begin(t->response_.headers)) {
        t->cancelled_ = true;
        return 0;
      }
    }
    if (!t->sink_->Write(data, len)) {
      t->cancelled_ = true;
      return 0;
    }
    t->response_.sinkBytes += len;
  } else {
    t->response_.body.append(data, len);
  }
  return len;
}

size_t CurlTransfer::OnRead(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<CurlTransfer*>(self);
  if (!t->StillWanted()) return CURL_READFUNC_ABORT;
  if (!t->request_.body) return 0;
  size_t n = t->request_.body->ReadAt(t->readOffset_, data, size * count);
  t->readOffset_ += n;
  return n;
}

int CurlTransfer::OnSeek(void* self, curl_off_t offset, int origin) {
  auto* t = static_cast<CurlTransfer*>(self);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  t->readOffset_ = static_cast<uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

CURLcode CurlTransfer::OnSslContext(CURL*, void* sslCtx, void* self) {
  auto* transfer = static_cast<CurlTransfer*>(self);
  if (transfer->caStore_) InstallCaStore(sslCtx, transfer->caStore_);
  if (transfer->config_.sslContextHook) transfer->config_.sslContextHook(sslCtx);
  return CURLE_OK;
}

int CurlTransfer::OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<CurlTransfer*>(self)->StillWanted() ? 0 : 1;
}

void OpenSocketsPrivately(CURL* easy) { (void)curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &OpenPrivateSocket); }

}  // namespace tavo::http
