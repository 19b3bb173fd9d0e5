// The read-ahead cache's inputs: directory listings merged into the five
// orderings, and the process's command line (or rsync's file list) taken
// as the file set.
#include <sys/stat.h>

#include <cstdio>
#include <unordered_map>
#include <vector>

#include "clientfs/ClientFS.h"
#include "common/CloudLog.h"
#include "common/EnvMap.h"
#include "interpose/context/readahead/ReadAheadBatch.h"
#include "interpose/context/readahead/ReadAheadObjLevelCache.h"
#include "libc/RealFunctions.h"

namespace {

constexpr char kFilesFrom[] = "--files-from=";
constexpr size_t kFilesFromLength = sizeof kFilesFrom - 1;

// Splices a working ordering's chain in right after the directory entry.
void SpliceAfter(RemoteObjMeta* dir, RemoteObjMetaList& working) {
  const int k = working.kind_;
  if (working.head_ && working.tail_) {
    working.tail_->next[k] = dir->next[k];
    dir->next[k] = working.head_;
  }
  working.Reset();
}

}  // namespace

void ReadAheadObjLevelCache::InsertToBatch(std::string dir, DirEntryList&& listing) {
  if (disabled_) return;
  if (dir.size() < 5 || dir.compare(0, 5, "s3://") != 0) return;
  if (dir.back() != '/') dir.push_back('/');
  std::lock_guard<std::mutex> guard(mutex_);
  MergePendingListing();
  pending_dir_ = std::move(dir);
  pending_listing_ = std::move(listing);
  pending_ = true;
}

void ReadAheadObjLevelCache::MergePendingListing() {
  if (!pending_) return;
  pending_ = false;
  ReadCommandLine();
  const DirEntryList listing = std::move(pending_listing_);
  pending_listing_.clear();
  MergeListing(pending_dir_, listing);
}

void ReadAheadObjLevelCache::MergeListing(const std::string& dir, const DirEntryList& listing) {
  if (no_populate_ || fileset_) return;
  const std::string key = dir.substr(0, dir.size() - 1);
  auto& lists = file_order_->lists_;
  RemoteObjMeta* dirEntry = uri_map_->Find(key);
  if (!dirEntry) {
    // A new tree: what the cache held belongs to another walk.
    ResetAll();
    auto made = std::make_unique<RemoteObjMeta>(key, 0, 0, source_->FileSystem(), 0);
    dirEntry = uri_map_->Insert(std::move(made));
    for (auto& list : lists) list->Append(dirEntry);
    dirEntry->expanded = true;
  } else if (dirEntry->expanded) {
    return;
  }

  // Each entry's map entry is found once: the orderings below thread the
  // same entries three more times, and a lookup by its full URI for each
  // was most of the time a listing of many entries took here.
  std::vector<const NFSEntry*> items;
  std::vector<RemoteObjMeta*> metas;
  items.reserve(listing.size());
  metas.reserve(listing.size());
  bool replaced = false;
  for (const auto& item : listing) {
    if (!item->attributes) continue;
    const std::string uri = dir + item->name;
    const bool isDir = IsListedDirectory(*item);
    RemoteObjMeta* known = uri_map_->Find(uri);
    if (!known) {
      known = uri_map_->Insert(std::make_unique<RemoteObjMeta>(uri, item->fileid, item->attributes->size, isDir, 0));
    } else if (!known->isDir && isDir) {
      UnlinkEverywhere(known);
      known = uri_map_->Replace(std::make_unique<RemoteObjMeta>(uri, item->fileid, item->attributes->size, isDir, 0));
      replaced = true;
    }
    items.push_back(item.get());
    metas.push_back(known);
  }
  // A replacement frees the entry an earlier item of the same name found.
  if (replaced)
    for (size_t i = 0; i < items.size(); ++i) metas[i] = uri_map_->Find(dir + items[i]->name);
  // A name listed twice (an object "n" beside objects under "n/") is one
  // entry: threaded twice it would link to itself, and a walk along the
  // ordering would never end. It keeps its first place, sorted as the item
  // whose kind the entry took.
  std::unordered_map<RemoteObjMeta*, size_t> placeOf;
  placeOf.reserve(items.size());
  size_t kept = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    auto [at, first] = placeOf.try_emplace(metas[i], kept);
    if (first) {
      items[kept] = items[i];
      metas[kept++] = metas[i];
    } else if (IsListedDirectory(*items[i]) == metas[i]->isDir) {
      items[at->second] = items[i];
    }
  }
  items.resize(kept);
  metas.resize(kept);
  std::unordered_map<const NFSEntry*, RemoteObjMeta*> metaOf;
  metaOf.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) metaOf.emplace(items[i], metas[i]);
  auto thread = [&](const std::vector<const NFSEntry*>& order, RemoteObjMetaList& working) {
    for (const NFSEntry* item : order) working.Append(metaOf.at(item));
    SpliceAfter(dirEntry, working);
  };
  std::vector<const NFSEntry*> byInode = items;
  SortByInode(byInode);
  InodeRemoteObjMetaList inode(uri_map_, true, nullptr);
  thread(byInode, inode);
  std::vector<const NFSEntry*> byName = items;
  SortByName(byName);
  LexRemoteObjMetaList lexical(uri_map_, true, nullptr);
  thread(byName, lexical);
  std::unique_ptr<RemoteObjMetaList> dirsFirst = CreateOrdering(nullptr, uri_map_, 4);
  thread(byName, *dirsFirst);
  dirEntry->expanded = true;
  for (RemoteObjMeta* e : metas) {
    lists[2]->Append(e);
    lists[3]->Append(e);
  }
}

void ReadAheadObjLevelCache::ReadCommandLine() {
  if (cmdline_read_) return;
  cmdline_read_ = true;
  const std::string program = source_->ProgramName();
  if (program == "passfs" || program == "passfs3") {
    const char* point = GetEnv("QK_MOUNTPOINT");
    const char* subdir = GetEnv("QK_MOUNTSUBDIR");
    if (point && subdir) {
      mount_point_ = point;
      mount_subdir_ = subdir;
      mount_mapping_ = true;
    }
  }
  FILE* f = real_fopen(source_->CommandLineFile(pid_).c_str(), "r");
  if (!f) return;
  std::vector<std::string> args;
  std::string current;
  for (int c; (c = real_fgetc(f)) != EOF;) {
    if (c == '\0') {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(static_cast<char>(c));
    }
  }
  if (!current.empty()) args.push_back(std::move(current));
  (void)real_fclose(f);
  if (args.empty()) return;

  const bool rsync = args[0].size() >= 5 && args[0].find("rsync") != std::string::npos;
  std::string listPath;
  int counted = 0;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string arg = args[i];
    if (rsync) {
      if (arg.size() >= kFilesFromLength && arg.compare(0, kFilesFromLength, kFilesFrom) == 0)
        listPath = arg.substr(kFilesFromLength);
      continue;
    }
    if (mount_mapping_) MapMountPath(arg, mount_point_, mount_subdir_);
    std::string cloud;
    if (!source_->ResolveS3Path(arg, cloud) || cloud.empty()) continue;
    ++counted;
    struct stat st {};
    if (source_->FileSystem()->stat(cloud.c_str(), &st, true, nullptr) == -1) {
      CloudLogPrintf(LOG_DEV, "Problem calling stat on: %s", cloud.c_str());
      continue;
    }
    (void)AddNamedPath(cloud, static_cast<uint64_t>(st.st_size), 2);
  }

  bool failed = false;
  if (!listPath.empty()) {
    std::string base = args.size() >= 2 ? args[args.size() - 2] : std::string();
    if (mount_mapping_ && IsBelowMountPoint(base, mount_point_)) MapMountPath(base, mount_point_, mount_subdir_);
    std::string cloud;
    std::vector<std::string> listed;
    if (!source_->ResolveS3Path(base, cloud)) {
      failed = true;
    } else {
      while (cloud.size() > 5 && cloud.back() == '/') cloud.pop_back();
      if (ReadRsyncFileList(listPath, listed) <= 0) {
        CloudLogPrintf(LOG_DEV, "Problem reading rsync entries from: %s", listPath.c_str());
        failed = true;
      }
    }
    for (size_t i = 0; !failed && i < listed.size(); ++i) {
      const std::string full = cloud + listed[i];
      struct stat st {};
      if (source_->FileSystem()->stat(full.c_str(), &st, true, nullptr) == -1) {
        CloudLogPrintf(LOG_DEV, "Problem calling stat on: %s", full.c_str());
        failed = true;
        break;
      }
      (void)AddNamedPath(full, static_cast<uint64_t>(st.st_size), 2);
    }
  }
  if (failed || (counted <= 2 && listPath.empty())) return;
  InstallFileSet(2);
}
