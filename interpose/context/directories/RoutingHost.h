// RoutingHost: what the directory-stream, working-directory and fts code
// asks of the interposition context, as one narrow interface, so that
// these pieces can run over the path router and the test back ends on
// their own. The context implements it over its router, its aggregate file
// system and its path classification; tests implement it over a router of
// their own. Every method may be called from any thread; none of them
// holds a lock of the caller's.
#pragma once

#include <cstdint>
#include <string>

#include "clientfs/ClientFS.h"
#include "clientfs/SelectClientFS.h"

// The settings these pieces read, copied out of the options record.
struct RoutingSettings {
  bool cloud = true;                // virtual-root paths are on
  int uriMode = kUriPwd;            // URI match level
  std::string cloudRoot = "tavo";   // virtual root, without slashes
  std::string cloudRootLocal;       // the root as the local file system names it, or ""
  int32_t cloudRootOverMode = 0;
  bool filePrefetch = true;
};

class RoutingHost {
 public:
  virtual ~RoutingHost() = default;

  [[nodiscard]] virtual RoutingSettings Settings() = 0;
  [[nodiscard]] virtual SelectClientFS& Router() = 0;
  // The file system through which whole router-form paths reach every
  // back end.
  [[nodiscard]] virtual ClientFS& Aggregate() = 0;
  // The path in the router's form ("" when it cannot be translated) and
  // the back end that serves it; mode 0 leaves a final link alone, 1
  // follows it.
  [[nodiscard]] virtual std::string SelectForOp(const char* path, int mode, int uriMode,
                                                bool cloud, ClientFS** fs) = 0;
  // The virtual root itself (one trailing "/" allowed) / a directory that
  // holds it ("/" among them).
  [[nodiscard]] virtual bool IsCloudRootPath(const std::string& path) = 0;
  [[nodiscard]] virtual bool IsAboveCloudRoot(const std::string& path) = 0;
  // The kernel's working directory (through the real getcwd); false when
  // it cannot be read.
  [[nodiscard]] virtual bool RealGetcwd(std::string* out) = 0;
  // Whether path translation marks the path cloud or rewritten (only a
  // cloud-root override or a Twine folder makes it do so).
  [[nodiscard]] virtual bool TranslatesAsCloud(const std::string& path) { return false; }
};
