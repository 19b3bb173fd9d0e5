// One certificate store per CA bundle, shared by every TLS connection of
// the process. Given a CA file, libcurl builds a fresh store from it for
// each new connection: with a system bundle of about 150 certificates that
// is tens of milliseconds of CPU, and connections opened side by side (a
// parallel upload's parts) contend on OpenSSL's locks while they parse, so
// an upload over HTTPS spent far more CPU on its bundle than on its bytes.
// Stores are built on first use, under a lock, and kept for the life of the
// process (and of a forked child, which may use them too). Any thread.
#pragma once

#include <openssl/types.h>

#include <string>

namespace tavo::http {

// The store of the bundle caFile, with the certificate folder caDir (may
// be empty) looked up as well, as libcurl looks up its default folder
// beside a CA file. Null when the file yields no certificate: the caller
// then lets libcurl load the file, which reports what is wrong with it.
[[nodiscard]] X509_STORE* SharedCaStore(const std::string& caFile, const std::string& caDir);

// Puts store on an OpenSSL SSL_CTX* in place of the one libcurl made; the
// context takes a reference of its own.
void InstallCaStore(void* sslCtx, X509_STORE* store);

}  // namespace tavo::http
