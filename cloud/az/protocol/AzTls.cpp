/*
 * Puts one shared set of CA certificates on each TLS context passed in. The mutex is held across
 * both building and installing, so connections that start together wait for a single build and
 * then use its result.
 */
#include "cloud/az/protocol/AzTls.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <mutex>

#include "cloud/http/SharedCaStore.h"
#include "common/CloudLog.h"

namespace tavo::az {

namespace {
std::mutex g_storeMutex;
X509_STORE* g_store = nullptr;  // guarded by g_storeMutex; built once, never freed

X509_STORE* BuildStore(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) {
    CloudLogPrintf(LOG_WARNING, "Azure: failed to open CA bundle '%s'\n", path.c_str());
    return nullptr;
  }
  X509_STORE* store = X509_STORE_new();
  int added = 0;
  // Reading stops at the first call that yields no certificate, normally at the end of the file.
  while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
    // The store takes its own reference, so ours is released right after.
    added += X509_STORE_add_cert(store, cert) == 1;
    X509_free(cert);
  }
  std::fclose(f);
  CloudLogPrintf(LOG_DEBUG, "Azure: certificate store of %d certificates from '%s'\n", added, path.c_str());
  return store;
}
}  // namespace

void InstallProcessCaStore(void* sslCtx, const std::string& caBundlePath) {
  auto* ctx = static_cast<SSL_CTX*>(sslCtx);
  SSL_CTX_set_options(ctx, SSL_OP_ALL);
  std::lock_guard lock(g_storeMutex);
  if (!g_store && !caBundlePath.empty()) g_store = BuildStore(caBundlePath);
  if (g_store) http::InstallCaStore(ctx, g_store);
}

}  // namespace tavo::az
