// One libcurl transfer: how an easy handle is set up from a TransportConfig
// and an HttpRequest, and how its result becomes an HttpResponse. Shared by
// the blocking pool and the asynchronous multi transport so that both send
// byte-identical requests. A CurlTransfer lives on one thread at a time and
// must outlive the transfer of its handle.
#pragma once

#include <curl/curl.h>
#include <openssl/types.h>

#include <memory>

#include "cloud/http/HttpTransport.h"

namespace tavo::http {

class CurlTransfer {
 public:
  CurlTransfer(const TransportConfig& config, const HttpRequest& request);
  ~CurlTransfer();
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  // Resets the handle and applies config and request to it; calls the sink
  // factory. False (with the response's error set) when curl refuses an option.
  bool Prepare(CURL* easy);
  // Turns curl's result code into the response and releases the handle's
  // references to this transfer.
  HttpResponse Finish(CURLcode code);

 private:
  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static size_t OnWrite(char* data, size_t size, size_t count, void* self);
  static size_t OnRead(char* data, size_t size, size_t count, void* self);
  static int OnSeek(void* self, curl_off_t offset, int origin);
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static CURLcode OnSslContext(CURL* easy, void* sslCtx, void* self);
  bool StillWanted();

  const TransportConfig& config_;
  const HttpRequest& request_;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  curl_slist* resolve_ = nullptr;
  X509_STORE* caStore_ = nullptr;  // the process's store of config_.caFile, when one is shared
  std::unique_ptr<ResponseSink> sink_;
  bool sinkBegun_ = false;  // the sink was given the response's headers
  HttpResponse response_;
  uint64_t readOffset_ = 0;
  bool cancelled_ = false;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
};

// New handles, the library's global set-up run first where it has not
// been: it waits for the first handle, so a process whose answers all come
// from the metadata store never starts the library (nor loads it, in the
// engine). Null when the library refuses.
[[nodiscard]] CURL* NewEasyHandle();
[[nodiscard]] CURLM* NewMultiHandle();

// Has the handle open its connections in the private descriptor range,
// close-on-exec, as CurlTransfer's handles do: for handles the library
// sets up by itself.
void OpenSocketsPrivately(CURL* easy);

}  // namespace tavo::http
