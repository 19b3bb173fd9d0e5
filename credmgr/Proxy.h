// The HTTPS proxy of tavomgr's own requests. At start-up UnsetHTTPSEnv
// moves HTTPS_PROXY and https_proxy aside (into HTTPS_PROXY__qkman_tmp and
// https_proxy__qkman_tmp); FromEnvTLS finds them again, together with
// HTTP_PROXY and NO_PROXY, for one request URL. Changes and reads the
// process environment: call from the command's thread.
#pragma once

#include <string>

#include "cloud/http/HttpTransport.h"
#include "credmgr/Failure.h"

namespace tavo::credmgr {

void UnsetHTTPSEnv();
// The proxy for url (host empty: none), or the failure to read a proxy URL.
Result<http::ProxySettings> FromEnvTLS(const std::string& url);

}  // namespace tavo::credmgr
