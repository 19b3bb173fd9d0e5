#include "interpose/context/readahead/ContextReadAhead.h"

#include <errno.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "clientfs/AggregateClientFS.h"
#include "clientfs/SelectClientFS.h"
#include "common/GlobalOptions.h"
#include "interpose/context/ContextHooks.h"
#include "libc/ProcessId.h"
#include "readers/ThreadPoolWrapper.h"

namespace {

constexpr int kResolveWalkFlags = 15;

}  // namespace

ContextReadAhead::ContextReadAhead(AggregateClientFS* aggregate, SelectClientFS* router,
                                   const GlobalOptions* options)
    : aggregate_(aggregate), router_(router), options_(options), registry_(this) {}

std::shared_ptr<ReadAheadObjLevelCache> ContextReadAhead::CallersCache() {
  auto source = GetContextHooks().lockPidSource;
  return CacheFor(static_cast<int32_t>(source ? source() : tavo::real::CurrentProcessId()));
}

ClientFS* ContextReadAhead::FileSystem() { return aggregate_; }

std::string_view ContextReadAhead::SchemeOf(const ClientFS* fs) {
  if (!fs) return {};
  for (const auto& [remote, name] : router_->ListEnabledSchemes())
    if (remote == fs) return name;
  return {};
}

bool ContextReadAhead::ResolveS3Path(const std::string& path, std::string& out) {
  ClientFS* fs = nullptr;
  int saved = errno;
  out = router_->Walk(path.c_str(), kResolveWalkFlags, options_->uriMode, options_->cloud != 0, &fs, nullptr);
  errno = saved;
  return !out.empty() && SchemeOf(fs) == "s3";
}

std::unique_ptr<ClientFile> ContextReadAhead::OpenAhead(const std::string& uri, uint64_t size, int flags,
                                                        uint64_t budget, PrefetchGrant& grant) {
  Selection s = router_->Select(uri.c_str(), kUriStrict, false);
  RemoteClientFS* s3 = nullptr;
  for (const auto& [remote, name] : router_->ListEnabledSchemes())
    if (remote == s.fs && name == "s3") s3 = remote;
  if (!s3) {
    errno = ENOTSUP;
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(slotMutex_);
  return s3->remoteOpenReadAhead(s.rest, size, flags, slot_, budget, grant);
}

void ContextReadAhead::RaisePoolThreads(int64_t n) {
  std::lock_guard<std::mutex> guard(slotMutex_);
  (void)RemoteClientFS::RaiseReadAheadPool(slot_, n);
}

int64_t ContextReadAhead::PoolMaxThreads() {
  std::lock_guard<std::mutex> guard(slotMutex_);
  return slot_.pool && slot_.pool->Pool() ? slot_.pool->Pool()->MaxThreads() : slot_.maxThreads;
}

bool ParseReadAheadControlName(const char* name, int32_t* id, std::string* control) {
  const size_t prefix = sizeof kReadAheadControlPrefix - 1;
  if (std::strncmp(name, kReadAheadControlPrefix, prefix) != 0) return false;
  const char* digits = name + prefix;
  const char* dot = *digits ? std::strchr(digits + 1, '.') : nullptr;
  if (!dot) return false;
  std::string number(digits, static_cast<size_t>(dot - digits));
  errno = 0;
  char* end = nullptr;
  long value = std::strtol(number.c_str(), &end, 10);
  if (number.empty() || *end != '\0' || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return false;
  *id = static_cast<int32_t>(value);
  *control = dot + 1;
  return true;
}
