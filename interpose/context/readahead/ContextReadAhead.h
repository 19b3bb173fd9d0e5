// ContextReadAhead: the interposition context's side of the read-ahead
// object caches. It is their ReadAheadSource (the aggregate file system,
// the router's verdict on whether a path is an S3 object, the S3 back
// end's prefetching open on the shared pool) and holds their registry.
// Built at start-up and again in a fork child while "fileprefetch" is on;
// any thread. slotMutex_ guards the shared pool's slot, taken inside a
// cache's mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "clientfs/RemoteClientFS.h"
#include "interpose/context/readahead/ReadAheadCacheRegistry.h"

class AggregateClientFS;
class SelectClientFS;
struct GlobalOptions;

class ContextReadAhead : public ReadAheadSource {
 public:
  ContextReadAhead(AggregateClientFS* aggregate, SelectClientFS* router, const GlobalOptions* options);

  // The cache of the caller: the registered caller-id function's id, else
  // the process id.
  [[nodiscard]] std::shared_ptr<ReadAheadObjLevelCache> CallersCache();
  [[nodiscard]] std::shared_ptr<ReadAheadObjLevelCache> CacheFor(int32_t id) { return registry_.GetOrCreate(id); }
  [[nodiscard]] ReadAheadCacheRegistry& Registry() { return registry_; }
  [[nodiscard]] int64_t PoolMaxThreads();

  ClientFS* FileSystem() override;
  bool ResolveS3Path(const std::string& path, std::string& out) override;
  std::unique_ptr<ClientFile> OpenAhead(const std::string& uri, uint64_t size, int flags, uint64_t budget,
                                        PrefetchGrant& grant) override;
  void RaisePoolThreads(int64_t n) override;

 private:
  // The router entry that serves a back end: its scheme name, "" for none.
  [[nodiscard]] std::string_view SchemeOf(const ClientFS* fs);

  AggregateClientFS* aggregate_;
  SelectClientFS* router_;
  const GlobalOptions* options_;
  std::mutex slotMutex_;
  ReadAheadPoolSlot slot_;
  ReadAheadCacheRegistry registry_;
};

// "user.tavo.ml.<id>.<control>": the id and the control, or false (EINVAL
// for the caller) when the id is missing, no number or beyond 32 bits.
[[nodiscard]] bool ParseReadAheadControlName(const char* name, int32_t* id, std::string* control);
inline constexpr char kReadAheadControlPrefix[] = "user.tavo.ml.";
