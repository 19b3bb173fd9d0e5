// libcurl, loaded when the engine first calls it. The engine calls the
// library by its own names; the definitions below take those names and
// forward to libcurl.so.4, opened with dlopen on the first call, so that
// the engine does not record the library as needed. Its tree (LDAP, GnuTLS,
// Kerberos, SSH and the rest) was a third of a warm `ls -ld` of a cloud
// folder, which answers from the metadata store and sends no request.
//
// When the library cannot be loaded, one line says why; calls that make a
// handle return null, calls that return a code return the library's "failed
// to start" code, an error's text says the library is missing and the
// others do nothing, so every request fails as one with no handle would.
// The definitions below are the functions themselves, not the checking
// macros the header puts in front of them.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include <cstdarg>
#include <type_traits>

#include "common/CloudLog.h"
#include "common/LazyLibrary.h"

namespace {

constinit LazyLibrary g_curl{"libcurl.so.4", true};

// Calls the library's definition, or answers as a library that could not
// start would.
template <auto Declared, typename... Args>
auto Forward(const char* name, Args... args) {
  using Result = std::invoke_result_t<decltype(Declared), Args...>;
  const auto real = g_curl.Function<Declared>(name);
  if (real) return real(args...);
  if constexpr (std::is_void_v<Result>) {
    return;
  } else if constexpr (std::is_same_v<Result, CURLcode>) {
    return CURLE_FAILED_INIT;
  } else if constexpr (std::is_same_v<Result, CURLMcode>) {
    return CURLM_INTERNAL_ERROR;
  } else if constexpr (std::is_same_v<Result, const char*>) {
    return "libcurl cannot be loaded";  // an error's text is never null
  } else {
    return Result{};  // a null handle, list or message
  }
}

// The one argument after an option, read as the option's type says: the
// types are the ranges the header numbers its options in (long below
// 10000, then object and function pointers, then curl_off_t, then blobs).
// A setopt of either kind passes it on with the same type.
template <typename Setopt, typename Handle, typename Option>
auto ForwardOption(Setopt real, Handle handle, Option option, va_list args) {
  const long kind = static_cast<long>(option) / 10000 * 10000;
  if (kind == CURLOPTTYPE_LONG) return real(handle, option, va_arg(args, long));
  if (kind == CURLOPTTYPE_FUNCTIONPOINT) return real(handle, option, va_arg(args, void (*)()));
  if (kind == CURLOPTTYPE_OFF_T) return real(handle, option, va_arg(args, curl_off_t));
  return real(handle, option, va_arg(args, void*));
}

}  // namespace

#define TAVO_CURL_FORWARD(name, ...) Forward<&name>(#name __VA_OPT__(, ) __VA_ARGS__)

extern "C" {

CURLcode curl_global_init(long flags) { return TAVO_CURL_FORWARD(curl_global_init, flags); }

CURL* curl_easy_init() { return TAVO_CURL_FORWARD(curl_easy_init); }
CURLcode curl_easy_perform(CURL* easy) { return TAVO_CURL_FORWARD(curl_easy_perform, easy); }
void curl_easy_cleanup(CURL* easy) { TAVO_CURL_FORWARD(curl_easy_cleanup, easy); }
void curl_easy_reset(CURL* easy) { TAVO_CURL_FORWARD(curl_easy_reset, easy); }
const char* curl_easy_strerror(CURLcode code) { return TAVO_CURL_FORWARD(curl_easy_strerror, code); }

CURLcode curl_easy_setopt(CURL* easy, CURLoption option, ...) {
  const auto real = g_curl.Function<&curl_easy_setopt>("curl_easy_setopt");
  if (!real) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  const CURLcode code = ForwardOption(real, easy, option, args);
  va_end(args);
  return code;
}

// Every item of information is given a pointer to fill in.
CURLcode curl_easy_getinfo(CURL* easy, CURLINFO info, ...) {
  const auto real = g_curl.Function<&curl_easy_getinfo>("curl_easy_getinfo");
  if (!real) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  void* into = va_arg(args, void*);
  va_end(args);
  return real(easy, info, into);
}

CURLM* curl_multi_init() { return TAVO_CURL_FORWARD(curl_multi_init); }
CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  return TAVO_CURL_FORWARD(curl_multi_add_handle, multi, easy);
}
CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  return TAVO_CURL_FORWARD(curl_multi_remove_handle, multi, easy);
}
CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  return TAVO_CURL_FORWARD(curl_multi_perform, multi, running);
}
CURLMcode curl_multi_cleanup(CURLM* multi) { return TAVO_CURL_FORWARD(curl_multi_cleanup, multi); }
CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
  return TAVO_CURL_FORWARD(curl_multi_info_read, multi, queued);
}
const char* curl_multi_strerror(CURLMcode code) { return TAVO_CURL_FORWARD(curl_multi_strerror, code); }
CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra[], unsigned int count, int timeoutMs, int* ready) {
  return TAVO_CURL_FORWARD(curl_multi_poll, multi, extra, count, timeoutMs, ready);
}
CURLMcode curl_multi_wait(CURLM* multi, struct curl_waitfd extra[], unsigned int count, int timeoutMs, int* ready) {
  return TAVO_CURL_FORWARD(curl_multi_wait, multi, extra, count, timeoutMs, ready);
}
CURLMcode curl_multi_wakeup(CURLM* multi) { return TAVO_CURL_FORWARD(curl_multi_wakeup, multi); }

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  const auto real = g_curl.Function<&curl_multi_setopt>("curl_multi_setopt");
  if (!real) return CURLM_INTERNAL_ERROR;
  va_list args;
  va_start(args, option);
  const CURLMcode code = ForwardOption(real, multi, option, args);
  va_end(args);
  return code;
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return TAVO_CURL_FORWARD(curl_slist_append, list, text);
}
void curl_slist_free_all(curl_slist* list) { TAVO_CURL_FORWARD(curl_slist_free_all, list); }

}  // extern "C"
