#include "cloud/client/CaBundle.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "common/CloudLog.h"
#include "common/EnvMap.h"
#include "common/Folders.h"
#include "libc/RealFunctions.h"
#include "tools/singletons/CallOnce.h"

namespace {

struct BundlePaths {
  std::vector<std::string> candidates;
  std::string packaged;
};

const BundlePaths& ProcessBundlePaths() {
  static tavo::OnceFlag once;
  static BundlePaths* paths = nullptr;  // built once, kept for the process
  tavo::CallOnce(once, [] {
    std::string root = InstallBinaryPath();
    paths = new BundlePaths{{"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                             "/etc/ssl/ca-bundle.pem", "/etc/pki/tls/cacert.pem",
                             "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
                             "/etc/ssl/cert.pem", root + "etc/ssl/certs/certs.crt"},
                            root + "bin/internal/certs.crt"};
  });
  return *paths;
}

}  // namespace

namespace ca_bundle_detail {

std::string ChooseCaBundle(const std::vector<std::string>& candidates, const std::string& packaged,
                           const char* crtPath) {
  CloudLogPrintf(LOG_TRACE, "%s", "Attempting to find CaCerts.");
  if (crtPath && strcmp(crtPath, "default") != 0) return crtPath;
  if (!crtPath) {
    for (const std::string& candidate : candidates) {
      struct stat st;
      if (real_stat(candidate.c_str(), &st) == 0) {
        CloudLogPrintf(LOG_DEBUG, "Using Certs: %s", candidate.c_str());
        return candidate;
      }
    }
  }
  CloudLogPrintf(LOG_DEBUG, "Using packaged CaCerts from %s.", packaged.c_str());
  real_fprintf(stderr, "TAVO: failed to load cert '%s'; using '%s'\n",
               candidates.empty() ? "" : candidates.back().c_str(), packaged.c_str());
  return packaged;
}

}  // namespace ca_bundle_detail

std::string SetupCaBundle() {
  const char* crtPath = GetEnv("TAVO_CRT_PATH");
  // A bundle named by the setting needs no candidate list.
  if (crtPath && strcmp(crtPath, "default") != 0) return ca_bundle_detail::ChooseCaBundle({}, {}, crtPath);
  const BundlePaths& paths = ProcessBundlePaths();
  return ca_bundle_detail::ChooseCaBundle(paths.candidates, paths.packaged, crtPath);
}
