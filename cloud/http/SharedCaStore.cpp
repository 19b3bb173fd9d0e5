#include "cloud/http/SharedCaStore.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <map>
#include <mutex>
#include <utility>

namespace tavo::http {

X509_STORE* SharedCaStore(const std::string& caFile, const std::string& caDir) {
  static std::mutex mutex;
  // Never freed: a connection may still verify against a store while the
  // process exits.
  static auto* stores = new std::map<std::pair<std::string, std::string>, X509_STORE*>();
  std::lock_guard<std::mutex> lock(mutex);
  const auto key = std::make_pair(caFile, caDir);
  if (auto found = stores->find(key); found != stores->end()) return found->second;
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  if (X509_STORE_load_file(store, caFile.c_str()) != 1) {
    X509_STORE_free(store);
    ERR_clear_error();  // libcurl reads the thread's error queue for its own messages
    return nullptr;
  }
  if (!caDir.empty() && X509_STORE_load_path(store, caDir.c_str()) != 1) ERR_clear_error();
  // The checks libcurl sets on the stores it builds.
  X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  stores->emplace(key, store);
  return store;
}

void InstallCaStore(void* sslCtx, X509_STORE* store) {
  X509_STORE_up_ref(store);
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslCtx), store);  // takes over the reference just made
}

}  // namespace tavo::http
