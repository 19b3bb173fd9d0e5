// The one certificate store of every Azure TLS connection in the process:
// built at most once, from the PEM CA bundle of the first client whose
// connection needs it, then shared (by reference count) with every later
// connection of any client. Installed from the transport's SSL-context hook,
// which runs on transfer threads at once; building is serialised.
#pragma once

#include <string>

namespace tavo::az {

// Sets OpenSSL's SSL_OP_ALL workarounds on the SSL_CTX and installs the
// process store on it. While no store exists and caBundlePath is empty, or
// the file cannot be opened (a warning is logged), the context keeps the
// default store and the next connection tries again.
void InstallProcessCaStore(void* sslCtx, const std::string& caBundlePath);

}  // namespace tavo::az
