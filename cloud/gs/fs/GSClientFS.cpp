/*
 * Binds the shared object file system to Google Cloud Storage by supplying the cache, client
 * manager, write file and object requests that the base classes call through virtual methods.
 * Requests go through GSOps, whose result codes become errno values or lists of failed names here.
 * The client arguments are downcast without a check, so they must be GSClient objects. The
 * metadata cache is built lazily and shared through one atomic pointer.
 */
#include "cloud/gs/fs/GSClientFS.h"

#include <errno.h>

#include "clientfs/CloudBackEnds.h"
#include "clientfs/GSWriteFile.h"
#include "clientfs/RemoteFile.h"
#include "cloud/client/ManagerInstance.h"
#include "cloud/gs/client/GSClient.h"
#include "cloud/gs/client/GSClientManager.h"
#include "cloud/gs/client/GSMetaRecord.h"
#include "cloud/gs/client/GSOps.h"
#include "cloud/objectfs/ObjectDeletedObjectsQueue.h"
#include "metacache/GSCachedMetadata.h"

// The caller's cache goes only to the base class; cache_ stays null, so the destructor never
// deletes a cache it was handed.
GSClientFS::GSClientFS(GSCachedMetadata* cache) : KeyByKeyClientFS(cache) { FileDiskCacheIdentity(); }

GSClientFS::~GSClientFS() {
  WithdrawDiskCacheIdentity();
  // Comes before the cache is deleted, so that queued work is dropped while the cache still
  // exists.
  DropQueueAndDetach();
  delete cache_.exchange(nullptr);
}

std::string GSClientFS::ReadVersionOf(const CloudList::TransportRecord& record) const {
  // A record of another type, or one with generation 0, falls back to its etag; generation 1712
  // gives "1712".
  const auto* listed = dynamic_cast<const GSMetaRecord*>(&record);
  return listed && listed->metadata.generation > 0 ? std::to_string(listed->metadata.generation) : record.etag;
}

CLOUDURI GSClientFS::ParseUri(const char* path) {
  std::string text = ToUriString(path);
  return ParseGenericUri(text, "gs");
}

CommonCacheMetadata& GSClientFS::ProcessCache() {
  GSCachedMetadata* current = cache_.load(std::memory_order_acquire);
  if (current) return *current;
  auto* made = new GSCachedMetadata("", 0);
  // Of two racing threads one installs its cache; for the other the failed exchange loads the
  // winner into current, which is returned after its own copy is deleted.
  if (cache_.compare_exchange_strong(current, made, std::memory_order_acq_rel)) return *made;
  delete made;
  return *current;
}

CloudClientManager& GSClientFS::ManagerInstance() { return GSClientManager::Inst(); }

void GSClientFS::SetManagerPosixModes(CloudClientManager& manager, PosixModeStore* store) {
  static_cast<GSClientManager&>(manager).metadataCache = store;
}

PosixModeStore* GSClientFS::ManagerPosixModes(CloudClientManager& manager) {
  return static_cast<GSClientManager&>(manager).metadataCache;
}

void GSClientFS::ForgetManagerAfterFork() { GSClientManager::ForgetAfterFork(); }

// The leading :: is needed because the member function ManagerInstance hides the template of that
// name.
void GSClientFS::ShutdownManager(bool destroy) { ::ManagerInstance<GSClientManager>::Shutdown(destroy); }

int GSClientFS::CreateEmptyObject(const std::shared_ptr<CloudClient>& client, const CLOUDURI& uri, bool) {
  // Cleared so that an errno left by earlier work is not reported as this failure's cause; EIO
  // fills in when none was set.
  errno = 0;
  if (GSOps::CreateEmptyFile(static_cast<const GSClient&>(*client), uri, true) == 0) return 0;
  if (errno == 0) errno = EIO;
  return -1;
}

int GSClientFS::ReadFileCloud() const { return RemoteFile::kGcs; }

std::unique_ptr<WriteFileCloud> GSClientFS::MakeWriteFileCloud(const std::shared_ptr<CloudClient>& client) {
  return std::make_unique<GSWriteFileCloud>(std::static_pointer_cast<GSClient>(client));
}

void GSClientFS::QueueDirectoryObjects(const std::shared_ptr<CloudClient>& client, const CLOUDURI& directory,
                                       const std::string& dirPath) {
  auto gs = std::static_pointer_cast<GSClient>(client);
  // The lambda holds its own client reference and a copy of the location, so it does not depend on
  // the caller's arguments when it runs.
  QueueCreation(
      [gs, directory] {
        errno = 0;
        if (GSOps::Mkdir(gs->GetStorageClient(), gs->GetRequestPayerOption(), directory, true) == 0) return 0;
        if (errno == 0) errno = EIO;
        return -1;
      },
      dirPath);
}

std::vector<std::string> GSClientFS::DeleteObjects(const std::shared_ptr<CloudClient>& client, const std::string&,
                                                   const std::vector<CLOUDURI>& objects, bool, bool directories,
                                                   const std::function<bool(const CLOUDURI&)>&) {
  auto gs = std::static_pointer_cast<GSClient>(client);
  std::vector<std::string> failed;
  for (const CLOUDURI& object : objects) {
    // Only a failed request keeps the object: one already gone is what a
    // delete wants.
    const int result = directories ? GSOps::RmDir(gs->GetStorageClient(), gs->GetRequestPayerOption(), object, 0)
                                   : GSOps::Rm(*gs, object, 0);
    // Positive codes such as kNotFound (14) count as done; only -1 puts the URI in the list.
    if (result < 0) failed.push_back(UriText(object));
  }
  return failed;
}

int GSClientFS::RemoveHiddenFolderObjects(const std::shared_ptr<CloudClient>& client, const CLOUDURI& directory, bool,
                                          bool* stop) {
  // The null key list selects everything in the hidden folder.
  return GSOps::RmStatsDirEntries(static_cast<const GSClient&>(*client), directory, nullptr, stop);
}

CLOUDURI GSClientFS::DirectoryObjectOf(const CloudClient&, const CLOUDURI& directory) { return directory; }

std::unique_ptr<RemoteClientFS> MakeGSClientFS() { return std::make_unique<GSClientFS>(); }
