#include "clientfs/SelectClientFSImpl.h"

#include <cstring>
#include <mutex>

#include "clientfs/CloudBackEnds.h"
#include "clientfs/InodeNumber.h"
#include "clientfs/LocalClientFS.h"
#include "clientfs/PathText.h"
#include "cloud/client/CloudGlobalMutex.h"

namespace {

const char* SkipSlashesAndDots(const char* rest) {
  while (*rest == '/' || (*rest == '.' && rest[1] == '/')) ++rest;
  return rest;
}

SelectClientFSImpl::SchemeList FullSchemes() {
  SelectClientFSImpl::SchemeList list;
  for (auto make : {MakeS3ClientFS, MakeGSClientFS, MakeAZClientFS}) {
    std::unique_ptr<RemoteClientFS> fs = make();
    std::string_view name = fs->SchemeName();
    list.emplace_back(name, SchemeEntry{std::move(fs), true});
  }
  return list;
}

}  // namespace

SelectClientFSImpl::SelectClientFSImpl(SchemeList schemes, std::unique_ptr<ClientFS> local)
    : local_(std::move(local)) {
  for (auto& [name, entry] : schemes) schemes_.emplace(name, std::move(entry));
  names_.enabled = true;
  SetRoot("tavo", 0);
}

// Names, then the table with its back ends, then Twine, then local.
SelectClientFSImpl::~SelectClientFSImpl() {
  for (auto& name : names_.names) name.clear();
  schemes_.clear();
  twine_.reset();
  local_.reset();
}

std::optional<Selection> SelectClientFSImpl::MatchPath(const char* path, int level,
                                                       bool rootPaths) {
  if (!path || !*path) return std::nullopt;
  std::optional<SchemeForm> form = RecognizeUri(path, level, names_.cloudCwd);
  if (!form && rootPaths) form = RecognizeRootPath(path, names_);
  if (twine_ && twineOwns_ && twineOwns_(path)) return Selection{twine_.get(), path};
  if (!form || !names_.enabled) return std::nullopt;
  auto it = schemes_.find(form->scheme);
  if (it == schemes_.end() || !it->second.enabled) return std::nullopt;
  return Selection{it->second.fs.get(), SkipSlashesAndDots(form->rest)};
}

Selection SelectClientFSImpl::Select(const char* path, int level, bool rootPaths) {
  if (auto match = MatchPath(path, level, rootPaths)) return *match;
  return Selection{local_.get(), path};
}

BucketSelection SelectClientFSImpl::SelectWithBucket(const char* path, int level,
                                                     bool rootPaths) {
  BucketSelection out;
  out.fs = local_.get();
  out.bucketEnd = path;
  auto match = MatchPath(path, level, rootPaths);
  // The Twine folder holds local paths: it has no bucket.
  auto* remote = match && match->fs != twine_.get() ? dynamic_cast<RemoteClientFS*>(match->fs)
                                                    : nullptr;
  if (!remote) return out;
  const char* rest = match->rest;
  const char* end = std::strchr(rest, '/');
  if (!end) end = rest + std::strlen(rest);
  if (*end == '/' && remote->BucketComponentCount(rest) == 2 && std::strcmp(end, "/") != 0) {
    const char* next = std::strchr(end + 1, '/');
    end = next ? next : end + std::strlen(end);
  }
  out.fs = remote;
  out.remote = remote;
  out.rest = rest;
  out.bucketEnd = end;
  out.prefix = std::string(remote->SchemeName()) + "://" + std::string(rest, end);
  return out;
}

std::string SelectClientFSImpl::ResolveBucketRoot(const char* path, int level, bool rootPaths) {
  BucketSelection sel = SelectWithBucket(path ? path : "", level, rootPaths);
  std::string tail = sel.bucketEnd ? sel.bucketEnd : "";
  NormalizePath(tail, 0);
  return sel.prefix + (tail.empty() ? "/" : tail);
}

std::vector<std::pair<RemoteClientFS*, std::string_view>>
SelectClientFSImpl::ListEnabledSchemes() {
  std::vector<std::pair<RemoteClientFS*, std::string_view>> out;
  for (auto& [name, entry] : schemes_)
    if (entry.enabled) out.emplace_back(entry.fs.get(), name);
  return out;
}

void SelectClientFSImpl::ForkPrepare() {
  if (forkSteps_.lockCloudMutex)
    forkSteps_.lockCloudMutex();
  else
    GetCloudGlobalMutex().lock();
  for (auto it = schemes_.rbegin(); it != schemes_.rend(); ++it) it->second.fs->OnForkPrepare();
  if (forkSteps_.storePrepare) forkSteps_.storePrepare();
}

void SelectClientFSImpl::ForkChild() {
  if (forkSteps_.storeChild) forkSteps_.storeChild();
  if (forkSteps_.unlockCloudMutex)
    forkSteps_.unlockCloudMutex();
  else
    GetCloudGlobalMutex().unlock();
  for (auto& [name, entry] : schemes_) entry.fs->OnForkChild();
}

void SelectClientFSImpl::ForkParent() {
  if (forkSteps_.storeParent) forkSteps_.storeParent();
  for (auto& [name, entry] : schemes_) entry.fs->OnForkParent();
  if (forkSteps_.unlockCloudMutex)
    forkSteps_.unlockCloudMutex();
  else
    GetCloudGlobalMutex().unlock();
}

void SelectClientFSImpl::ShutdownAll(bool destroy) {
  for (auto& [name, entry] : schemes_) entry.fs->Shutdown(destroy);
}

void SelectClientFSImpl::AttachAll() {
  for (auto& [name, entry] : schemes_) entry.fs->AttachToManager();
}

void* SelectClientFSImpl::SetOpaqueOnAll(void* value) {
  void* last = nullptr;
  for (auto& [name, entry] : schemes_)
    if (void* previous = entry.fs->SetOpaque(value)) last = previous;
  return last;
}

void SelectClientFSImpl::SetSchemeEnabled(std::string_view scheme, bool enabled) {
  auto it = schemes_.find(scheme);
  if (it != schemes_.end()) it->second.enabled = enabled;
}

bool SelectClientFSImpl::ContainsScheme(std::string_view scheme) const {
  return schemes_.count(scheme) != 0;
}

void SelectClientFSImpl::AddSchemeIfAbsent(std::unique_ptr<RemoteClientFS> fs) {
  if (!fs) return;
  std::string_view name = fs->SchemeName();
  if (schemes_.count(name)) return;
  schemes_.emplace(name, SchemeEntry{std::move(fs), true});
}

void SelectClientFSImpl::SetTwine(std::unique_ptr<ClientFS> twine,
                                  std::function<bool(const char*)> ownsPath) {
  twine_ = std::move(twine);
  twineOwns_ = std::move(ownsPath);
}

SelectFullClientFSImpl::SelectFullClientFSImpl()
    : SelectClientFSImpl(FullSchemes(), std::make_unique<LocalClientFS>(nullptr)) {}

SelectLightClientFSImpl::SelectLightClientFSImpl()
    : SelectClientFSImpl(FullSchemes(), std::make_unique<LocalClientFS>(nullptr)) {}

SelectLocalOnlyClientFSImpl::SelectLocalOnlyClientFSImpl()
    : SelectClientFSImpl({}, std::make_unique<LocalClientFS>(nullptr)) {}

void SelectClientFSImpl::SetCloudWorkingDirectory(const std::string* cwd) {
  CloudCwdSource source;
  if (cwd) {
    source.read = [](const void* owner) { return *static_cast<const std::string*>(owner); };
    source.owner = cwd;
  }
  names_.cloudCwd = source;
}

uint64_t MakeInodeNumberFromCString(const void*, const std::string& directory, const char* name) {
  return MakeInodeNumber(directory, std::string(name ? name : ""));
}
