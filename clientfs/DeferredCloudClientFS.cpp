#include "clientfs/DeferredCloudClientFS.h"

DeferredCloudClientFS::DeferredCloudClientFS(std::unique_ptr<RemoteClientFS> fallback, Maker make)
    : fallback_(std::move(fallback)), make_(make) {}

// The real back end goes first: it may still hold files of the fallback's
// cloud name.
DeferredCloudClientFS::~DeferredCloudClientFS() {
  real_.reset();
  fallback_.reset();
}

// The choice is final: a make_ that returns null is not tried again, and the fallback then serves
// for the life of this object. Callers may keep the reference as long as this object lives,
// because neither real_ nor fallback_ is replaced after the choice.
RemoteClientFS& DeferredCloudClientFS::Target() {
  // This is the path of every call after the first: one acquire load and no once-guard.
  if (RemoteClientFS* active = Active()) return *active;
  // Threads that arrive together on first use meet here. One runs the body and the others return
  // once it has finished, so that active_ is set for all of them.
  tavo::CallOnce(made_, [this] {
    // A null make_ is allowed and counts as a failed make: real_ stays empty and the next line
    // picks the fallback.
    real_ = make_ ? make_() : nullptr;
    RemoteClientFS* chosen = real_ ? real_.get() : fallback_.get();
    // A null pointer is not handed on, so a back end that nobody gave an opaque value sees no
    // SetOpaque call at all.
    if (void* opaque = opaque_.load()) chosen->SetOpaque(opaque);
    // The router's attach may have come long before this moment and is not repeated, so it has to
    // be replayed here. Without this a back end made late would never be attached.
    if (attached_.load()) chosen->AttachToManager();
    // The store comes last and with release order. A thread that sees the pointer through Active()
    // skips the once-guard, so by then the back end must already have its opaque value and be
    // attached.
    active_.store(chosen, std::memory_order_release);
  });
  // Active() cannot be null here, since the body above stores either the real back end or the
  // fallback before the guard lets a caller through.
  return *Active();
}

// From here on each operation hands its arguments on unchanged and returns the back end's answer
// as it is, errors included. Any of them can be the first use, so even a remove or a stat may
// carry the whole cost of making the back end.
int DeferredCloudClientFS::remove(const char* path) { return Target().remove(path); }
bool DeferredCloudClientFS::setXattr(const char* path, const char* name, const void* value,
                                     size_t size, int flags) {
  return Target().setXattr(path, name, value, size, flags);
}
bool DeferredCloudClientFS::getXattr(const char* path, const char* name, void* buffer,
                                     size_t* size) {
  return Target().getXattr(path, name, buffer, size);
}
bool DeferredCloudClientFS::listXattr(const char* path, std::vector<std::string>* names) {
  return Target().listXattr(path, names);
}
bool DeferredCloudClientFS::removeXattr(const char* path, const char* name) {
  return Target().removeXattr(path, name);
}
int DeferredCloudClientFS::mkdir(const char* path, mode_t mode) {
  return Target().mkdir(path, mode);
}
int DeferredCloudClientFS::rmdir(const char* path) { return Target().rmdir(path); }
int DeferredCloudClientFS::rename(const char* from, const char* to, bool noReplace) {
  return Target().rename(from, to, noReplace);
}
// The file returned comes straight from the back end and is not wrapped, so later reads and writes
// on it do not pass through this class again.
std::unique_ptr<ClientFile> DeferredCloudClientFS::open(const char* path, int flags,
                                                        mode_t mode) {
  return Target().open(path, flags, mode);
}
int DeferredCloudClientFS::readDir(const char* path, DirEntryList* entries, uint8_t flag) {
  return Target().readDir(path, entries, flag);
}
std::unique_ptr<ClientFile> DeferredCloudClientFS::creat(const char* path, int flags,
                                                         mode_t mode) {
  return Target().creat(path, flags, mode);
}
std::unique_ptr<NFSFileAttrib> DeferredCloudClientFS::statNew(const char* path) {
  return Target().statNew(path);
}
int DeferredCloudClientFS::stat(const char* path, struct stat* st, bool follow,
                                bool* backEndFlag) {
  return Target().stat(path, st, follow, backEndFlag);
}
// The caller's uri and location go through along with the path. The override is needed so that a
// back end with its own version of this call gets them, instead of the base class deciding here.
int DeferredCloudClientFS::statLocated(const char* path, const std::string& uri, const CLOUDURI& location,
                                       struct stat* st, bool follow, bool* backEndFlag) {
  return Target().statLocated(path, uri, location, st, follow, backEndFlag);
}
bool DeferredCloudClientFS::fileType(const char* path, bool fileFlag) {
  return Target().fileType(path, fileFlag);
}
bool DeferredCloudClientFS::setAttr(const char* path, const NFSSetAttrib& attrib) {
  return Target().setAttr(path, attrib);
}
std::string DeferredCloudClientFS::readlink(const char* path, bool* isHardLink) {
  return Target().readlink(path, isHardLink);
}
bool DeferredCloudClientFS::link(const char* existing, const char* newPath) {
  return Target().link(existing, newPath);
}
int DeferredCloudClientFS::pathPairQuery(const char* path1, const char* path2, bool flag) {
  return Target().pathPairQuery(path1, path2, flag);
}
int DeferredCloudClientFS::copyFile(const std::string& from, const std::string& to,
                                    int64_t length) {
  return Target().copyFile(from, to, length);
}
// The pointer is the back end's own answer and is not translated, so a caller must not expect it
// to be the address of this object.
ClientFS* DeferredCloudClientFS::sameFileSystem(const std::string& path1,
                                                const std::string& path2) {
  return Target().sameFileSystem(path1, path2);
}
bool DeferredCloudClientFS::symlink(const char* text, const char* linkPath) {
  return Target().symlink(text, linkPath);
}
int DeferredCloudClientFS::statfs(struct statfs* buffer, const char* path) {
  return Target().statfs(buffer, path);
}
bool DeferredCloudClientFS::pathconf(const char* path, uint64_t* maxPathLength,
                                     uint64_t* maxNameLength) {
  return Target().pathconf(path, maxPathLength, maxNameLength);
}
bool DeferredCloudClientFS::truncate(const char* path, int64_t length) {
  return Target().truncate(path, length);
}
int DeferredCloudClientFS::pathLock(const std::string& path, bool lock) {
  return Target().pathLock(path, lock);
}

// Even a plain conversion of a path to text makes the back end. Only SchemeName and HelperName are
// answered from the fallback without doing so.
std::string DeferredCloudClientFS::ToUriString(const char* path) {
  return Target().ToUriString(path);
}
int DeferredCloudClientFS::GetFileSize(const char* path, uint64_t* size) {
  return Target().GetFileSize(path, size);
}
RemoteClientFS::VersionTag DeferredCloudClientFS::GetVersionTag(const char* path) {
  return Target().GetVersionTag(path);
}
// Asking for the map counts as first use too. Code that walks over all back ends and must not load
// them should check IsMade() before it asks for this or for the device number.
CommonCacheMetadataMap* DeferredCloudClientFS::MetadataMap() { return Target().MetadataMap(); }
uint64_t DeferredCloudClientFS::DeviceNumber() { return Target().DeviceNumber(); }
bool DeferredCloudClientFS::CloneObjectMetadata(const char* from, const char* to) {
  return Target().CloneObjectMetadata(from, to);
}
ObjectRemoteMetadataRef DeferredCloudClientFS::DownloadMetadata(const char* path) {
  return Target().DownloadMetadata(path);
}
int DeferredCloudClientFS::UploadMetadata(const char* path, const ObjectRemoteMetadata& metadata) {
  return Target().UploadMetadata(path, metadata);
}
CLOUDURI DeferredCloudClientFS::ParseUri(const char* path) { return Target().ParseUri(path); }
int DeferredCloudClientFS::move(const std::string& from, const std::string& to, int reserved,
                                bool updateCache, bool noReplace) {
  return Target().move(from, to, reserved, updateCache, noReplace);
}
std::string DeferredCloudClientFS::UriText(const CLOUDURI& uri) { return Target().UriText(uri); }
int DeferredCloudClientFS::BucketComponentCount(const char* path) {
  return Target().BucketComponentCount(path);
}
std::unique_ptr<ClientFile> DeferredCloudClientFS::remoteOpen(const char* path, int flags, mode_t mode,
                                                              int options) {
  return Target().remoteOpen(path, flags, mode, options);
}
std::unique_ptr<ClientFile> DeferredCloudClientFS::physicalOpen(const std::string& path, uint64_t size, int flags,
                                                                mode_t mode, int options) {
  return Target().physicalOpen(path, size, flags, mode, options);
}
// The slot and the grant are passed by reference to the back end, so whatever it changes in them
// is seen directly by the caller.
std::unique_ptr<ClientFile> DeferredCloudClientFS::remoteOpenReadAhead(const char* path, uint64_t size, int flags,
                                                                       ReadAheadPoolSlot& slot, uint64_t budget,
                                                                       PrefetchGrant& grant) {
  return Target().remoteOpenReadAhead(path, size, flags, slot, budget, grant);
}
int DeferredCloudClientFS::remoteRm(const char* path, int flags) {
  return Target().remoteRm(path, flags);
}

// The hooks the router calls on every back end reach only one that exists:
// a back end not made yet has no state to keep across fork or to shut down.
void DeferredCloudClientFS::OnForkPrepare() {
  // Target() would be wrong in these hooks: it would make a back end in the middle of a fork or
  // while the process shuts down. After a failed make Active() is the fallback, which then
  // receives the hooks like any back end.
  if (RemoteClientFS* active = Active()) active->OnForkPrepare();
}
void DeferredCloudClientFS::OnForkChild() {
  if (RemoteClientFS* active = Active()) active->OnForkChild();
}
void DeferredCloudClientFS::OnForkParent() {
  if (RemoteClientFS* active = Active()) active->OnForkParent();
}
void DeferredCloudClientFS::Shutdown(bool destroy) {
  if (RemoteClientFS* active = Active()) active->Shutdown(destroy);
}
// The router attaches once, at start-up; a back end made later is attached
// when it is made.
void DeferredCloudClientFS::AttachToManager() {
  // The flag is recorded even when a back end exists already. That does no harm, because only the
  // body in Target() reads it and that body runs once.
  attached_.store(true);
  if (RemoteClientFS* active = Active()) active->AttachToManager();
}
// Before the back end exists the value is held here and the previous one is returned. For example,
// SetOpaque(p) and then SetOpaque(q) returns p from the second call, and the first real operation
// hands q to the back end. After that opaque_ is no longer read, and the back end alone keeps the
// value.
void* DeferredCloudClientFS::SetOpaque(void* value) {
  if (RemoteClientFS* active = Active()) return active->SetOpaque(value);
  return opaque_.exchange(value);
}
// Reads from the same place that SetOpaque writes to, so a value set before the back end was made
// is still found afterwards, provided the back end kept it.
void* DeferredCloudClientFS::GetOpaque() {
  if (RemoteClientFS* active = Active()) return active->GetOpaque();
  return opaque_.load();
}

// The maintenance calls below, like this query, go through Target() and therefore make the back
// end when it is missing, unlike the fork and shut-down hooks.
bool DeferredCloudClientFS::PosixEnabledFor(const Credentials& credentials) {
  return Target().PosixEnabledFor(credentials);
}
bool DeferredCloudClientFS::UpdateAttributeSubdir(const std::set<std::string>& removals,
                                                  const std::vector<std::string>& creations, unsigned workers) {
  return Target().UpdateAttributeSubdir(removals, creations, workers);
}
bool DeferredCloudClientFS::AttributeConsolidationCleanupFromRecords(const std::string& directory,
                                                                     const consolidation::Listing& listing,
                                                                     const consolidation::Listing& hiddenListing,
                                                                     uint64_t period, uint64_t offset) {
  return Target().AttributeConsolidationCleanupFromRecords(directory, listing, hiddenListing, period, offset);
}
// The back end fills the caller's queue directly; nothing is collected or copied on the way.
int DeferredCloudClientFS::FillConsolidationListing(const std::string& location,
                                                    consolidation::ConsolidationListingQueue& queue) {
  return Target().FillConsolidationListing(location, queue);
}
bool DeferredCloudClientFS::SetConsolidationSet(const std::string& root, uint64_t period, uint64_t offset,
                                                const MaintenanceTick& tick) {
  return Target().SetConsolidationSet(root, period, offset, tick);
}
bool DeferredCloudClientFS::ConsolidateFromRoot(uint64_t period, uint64_t offset, const MaintenanceTick& tick) {
  return Target().ConsolidateFromRoot(period, offset, tick);
}
bool DeferredCloudClientFS::CanCopyBetween(const char* from, const char* to) {
  return Target().CanCopyBetween(from, to);
}
