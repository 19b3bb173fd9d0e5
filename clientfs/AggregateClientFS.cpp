#include "clientfs/AggregateClientFS.h"

#include <errno.h>

#include <cstring>

#include "clientfs/RemoteClientFS.h"
#include "common/CloudLog.h"

Selection AggregateClientFS::Select(const char* path) {
  return router_->Select(path, kUriStrict, false);
}

int AggregateClientFS::remove(const char* path) {
  Selection s = Select(path);
  return s.fs->remove(s.rest);
}

bool AggregateClientFS::setXattr(const char* path, const char* name, const void* value,
                                 size_t size, int flags) {
  if (CloudLogIsEnabled(LOG_ACCESS)) CloudLogPrintf(LOG_ACCESS, "%s setxattr %s", path, name);
  Selection s = Select(path);
  return s.fs->setXattr(s.rest, name, value, size, flags);
}

bool AggregateClientFS::getXattr(const char* path, const char* name, void* buffer,
                                 size_t* size) {
  if (CloudLogIsEnabled(LOG_ACCESS)) CloudLogPrintf(LOG_ACCESS, "%s getxattr %s", path, name);
  Selection s = Select(path);
  return s.fs->getXattr(s.rest, name, buffer, size);
}

bool AggregateClientFS::listXattr(const char* path, std::vector<std::string>* names) {
  Selection s = Select(path);
  return s.fs->listXattr(s.rest, names);
}

bool AggregateClientFS::removeXattr(const char* path, const char* name) {
  Selection s = Select(path);
  return s.fs->removeXattr(s.rest, name);
}

int AggregateClientFS::mkdir(const char* path, mode_t mode) {
  Selection s = Select(path);
  return s.fs->mkdir(s.rest, mode);
}

int AggregateClientFS::rmdir(const char* path) {
  Selection s = Select(path);
  return s.fs->rmdir(s.rest);
}

int AggregateClientFS::rename(const char* from, const char* to, bool noReplace) {
  Selection a = Select(from), b = Select(to);
  if (a.fs != b.fs) {
    errno = EXDEV;
    return -1;
  }
  return a.fs->rename(a.rest, b.rest, noReplace);
}

std::unique_ptr<ClientFile> AggregateClientFS::open(const char* path, int flags, mode_t mode) {
  Selection s = Select(path);
  return s.fs->open(s.rest, flags, mode);
}

int AggregateClientFS::readDir(const char* path, DirEntryList* entries, uint8_t flag) {
  Selection s = Select(path);
  return s.fs->readDir(s.rest, entries, flag);
}

std::unique_ptr<ClientFile> AggregateClientFS::creat(const char* path, int flags, mode_t mode) {
  Selection s = Select(path);
  return s.fs->creat(s.rest, flags, mode);
}

std::unique_ptr<NFSFileAttrib> AggregateClientFS::statNew(const char* path) {
  Selection s = Select(path);
  return s.fs->statNew(s.rest);
}

int AggregateClientFS::stat(const char* path, struct stat* st, bool follow, bool* backEndFlag) {
  Selection s = Select(path);
  return s.fs->stat(s.rest, st, follow, backEndFlag);
}

bool AggregateClientFS::fileType(const char* path, bool fileFlag) {
  Selection s = Select(path);
  return s.fs->fileType(s.rest, fileFlag);
}

bool AggregateClientFS::setAttr(const char* path, const NFSSetAttrib& attrib) {
  Selection s = Select(path);
  return s.fs->setAttr(s.rest, attrib);
}

std::string AggregateClientFS::readlink(const char* path, bool* isHardLink) {
  Selection s = Select(path);
  if (s.rest != path && s.rest && *s.rest == '\0') {
    if (isHardLink) *isHardLink = false;
    errno = EINVAL;
    return {};
  }
  return s.fs->readlink(s.rest, isHardLink);
}

bool AggregateClientFS::link(const char* existing, const char* newPath) {
  Selection a = Select(existing), b = Select(newPath);
  if (a.fs != b.fs) {
    errno = EXDEV;
    return false;
  }
  return a.fs->link(a.rest, b.rest);
}

int AggregateClientFS::pathPairQuery(const char* path1, const char* path2, bool flag) {
  Selection a = Select(path1), b = Select(path2);
  if (a.fs != b.fs) {
    errno = EOPNOTSUPP;
    return 0;
  }
  return a.fs->pathPairQuery(a.rest, b.rest, flag);
}

int AggregateClientFS::copyFile(const std::string& from, const std::string& to, int64_t length) {
  Selection a = Select(from.c_str()), b = Select(to.c_str());
  if (a.fs != b.fs) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return a.fs->copyFile(from, to, length);
}

ClientFS* AggregateClientFS::sameFileSystem(const std::string& path1, const std::string& path2) {
  Selection a = Select(path1.c_str()), b = Select(path2.c_str());
  return a.fs == b.fs ? a.fs : nullptr;
}

std::string AggregateClientFS::StoredLinkText(const char* text, const char* linkPath) {
  Selection link = Select(linkPath);
  auto* home = dynamic_cast<RemoteClientFS*>(link.fs);
  if (!home || link.rest == linkPath) return text;
  Selection target = Select(text);
  if (target.fs == router_->GetLocalClientFS() || target.rest == text)
    return text[0] == '/' ? std::string("//") + text : std::string(text);
  auto* remote = dynamic_cast<RemoteClientFS*>(target.fs);
  if (!remote) return text;  // a back end without a URI form keeps the text as written
  std::string q = target.rest;
  if (remote != home) return "//" + remote->ToUriString(q.c_str());

  // Same back end: relative to the bucket when the link lives in it.
  size_t cut = q.find('/');
  std::string p = link.rest;
  if (cut != std::string::npos && home->BucketComponentCount(home->ToUriString(p.c_str()).c_str()) == 2)
    cut = q.find('/', cut + 1);
  std::string bucket = cut == std::string::npos ? q : q.substr(0, cut);
  if (p.compare(0, bucket.size(), bucket) != 0) return "//" + remote->ToUriString(q.c_str());
  if (cut == std::string::npos) return "/";
  size_t after = q.find_first_not_of('/', cut);
  return "/" + (after == std::string::npos ? std::string() : q.substr(after));
}

bool AggregateClientFS::symlink(const char* text, const char* linkPath) {
  Selection link = Select(linkPath);
  if (link.rest == linkPath) return link.fs->symlink(text, linkPath);
  std::string stored = StoredLinkText(text, linkPath);
  return link.fs->symlink(stored.c_str(), link.rest);
}

int AggregateClientFS::statfs(struct statfs* buffer, const char* path) {
  if (!path || !*path) {
    errno = EOPNOTSUPP;
    return -1;
  }
  Selection s = Select(path);
  return s.fs->statfs(buffer, s.rest);
}

bool AggregateClientFS::pathconf(const char* path, uint64_t* maxPathLength,
                                 uint64_t* maxNameLength) {
  Selection s = Select(path);
  return s.fs->pathconf(s.rest, maxPathLength, maxNameLength);
}

bool AggregateClientFS::truncate(const char* path, int64_t length) {
  Selection s = Select(path);
  return s.fs->truncate(s.rest, length);
}
