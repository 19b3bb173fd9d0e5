// An object store in memory for the context's back-end tests: objects,
// directories and links with owner, group, mode, times and extended
// attributes that a test sets at will (no root needed to make "another
// user's" file), stat calls counted per path, and injected failures for
// stat and rename. Inner paths are "bucket/key"; buckets are directories
// the test creates. Files opened for writing store their contents on close.
// Not thread-safe.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>

#include "common/CloudUri.h"
#include "clientfs/MemoryClientFile.h"
#include "clientfs/RemoteClientFS.h"

// Answers file system calls from one map of nodes keyed by inner path, which tests also fill and
// inspect directly. Calls on a path normalise it with Key(), look the node up and report errors
// through Fail(), which sets errno. remoteOpen hands out a NodeFile with its own copy of the
// contents, which returns to the map at close. Injected errors are checked before nodes change, so
// a call refused that way leaves them as they were. Parents are not checked: a node can exist
// without one for its directory.
class MemoryCloudFS : public RemoteClientFS {
 public:
  struct Node {
    mode_t type = S_IFREG;
    mode_t mode = 0644;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string data;  // contents, or the text of a link
    struct timespec atime {};
    struct timespec mtime {};
    std::map<std::string, std::string> xattrs;
    ino_t ino = 0;  // 0: a number from the path; a cloud's changes with each version
  };

  explicit MemoryCloudFS(std::string scheme = "mem") : scheme_(std::move(scheme)) {}

  // Keys carry no trailing "/". The map's sorting matters: readDir finds children as one run of
  // neighbouring keys.
  std::map<std::string, Node> nodes;
  std::map<std::string, int> statCalls;   // inner path -> stat calls
  std::map<std::string, int> statErrors;  // inner path -> errno of its stat
  std::map<std::string, int> renameErrors;  // inner source path -> errno of its rename
  int rmdirError = 0;                     // e.g. EOPNOTSUPP: no directory objects
  int setAttrError = 0;                   // e.g. EOPNOTSUPP: no attributes kept
  int setAttrCalls = 0;
  int copyFileCalls = 0;  // server-side copies asked for
  NFSSetAttrib lastChange;

  // On an existing path this replaces type, mode, owner, group and contents, but keeps times,
  // attributes and ino. The reference stays valid until the node is erased, so a test can go on to
  // set those.
  Node& Add(const std::string& path, mode_t type, mode_t mode, uid_t uid = 0, gid_t gid = 0,
            std::string data = "") {
    Node& n = nodes[path];
    n.type = type;
    n.mode = mode;
    n.uid = uid;
    n.gid = gid;
    n.data = std::move(data);
    return n;
  }

  std::string_view SchemeName() const override { return scheme_; }
  std::string_view HelperName() const override { return ""; }
  CLOUDURI ParseUri(const char* path) override {
    return ParseGenericUri(ToUriString(path), scheme_);
  }

  int stat(const char* path, struct stat* st, bool follow, bool*) override {
    std::string key = Key(path);
    // Counted before the injected error, so failing calls count too.
    ++statCalls[key];
    if (auto e = statErrors.find(key); e != statErrors.end()) return Fail(e->second);
    Node* n = Find(key);
    // Only link text starting with "/" is followed, for one step, and from the bucket's root:
    // "b/link" holding "/d/f" leads to "b/d/f". Other links are reported as links even with follow
    // set.
    if (n && follow && n->type == S_IFLNK && !n->data.empty() && n->data[0] == '/') {
      n = Find(key.substr(0, key.find('/')) + n->data);
    }
    if (!n) return Fail(ENOENT);
    *st = {};
    st->st_dev = DeviceNumber();
    // Setting the low bit keeps a number made from the path from being 0, which stands for "none
    // given" in Node.
    st->st_ino = n->ino != 0 ? n->ino : std::hash<std::string>()(key) | 1;
    st->st_mode = n->type | n->mode;
    st->st_uid = n->uid;
    st->st_gid = n->gid;
    st->st_nlink = 1;
    st->st_size = off_t(n->data.size());
    st->st_blksize = 4096;
    st->st_atim = n->atime;
    st->st_mtim = n->mtime;
    return 0;
  }
  // With fileFlag anything but a directory counts as a file, links included; links are not
  // followed.
  bool fileType(const char* path, bool fileFlag) override {
    Node* n = Find(Key(path));
    return n && (fileFlag ? n->type != S_IFDIR : n->type == S_IFDIR);
  }
  std::string readlink(const char* path, bool* hard) override {
    if (hard) *hard = false;
    Node* n = Find(Key(path));
    if (!n) return errno = ENOENT, std::string();
    if (n->type != S_IFLNK) return errno = EINVAL, std::string();
    return n->data;
  }
  bool symlink(const char* text, const char* path) override {
    if (Find(Key(path))) return Fail(EEXIST) == 0;
    Add(Key(path), S_IFLNK, 0777, 0, 0, text);
    return true;
  }
  bool link(const char*, const char*) override { return Fail(EOPNOTSUPP) == 0; }
  int mkdir(const char* path, mode_t mode) override {
    if (Find(Key(path))) return Fail(EEXIST);
    Add(Key(path), S_IFDIR, mode & 07777);
    return 0;
  }
  int rmdir(const char* path) override {
    if (rmdirError) return Fail(rmdirError);
    return nodes.erase(Key(path)) ? 0 : Fail(ENOENT);
  }
  int remoteRm(const char* path, int) override {
    return nodes.erase(Key(path)) ? 0 : Fail(ENOENT);
  }
  int rename(const char* from, const char* to, bool noReplace) override {
    std::string f = Key(from), t = Key(to);
    if (auto e = renameErrors.find(f); e != renameErrors.end()) return Fail(e->second);
    auto it = nodes.find(f);
    if (it == nodes.end()) return Fail(ENOENT);
    if (noReplace && nodes.count(t)) return Fail(EEXIST);
    // Copied out and erased before it is stored, so renaming a path to itself keeps the node;
    // storing first would then lose it.
    Node moved = it->second;
    nodes.erase(it);
    nodes[t] = moved;
    return 0;
  }
  int copyFile(const std::string& from, const std::string& to, int64_t) override {
    ++copyFileCalls;
    // Either path may be whole or inner, as Inner() strips the scheme. The copy takes mode, owner,
    // times and attributes along with the contents.
    Node* n = Find(Key(Inner(from).c_str()));
    if (!n) return Fail(ENOENT);
    nodes[Key(Inner(to).c_str())] = *n;
    return 0;
  }
  bool setAttr(const char* path, const NFSSetAttrib& a) override {
    ++setAttrCalls;
    // Recorded even when setAttrError refuses the change, so a test can see what was asked for.
    lastChange = a;
    if (setAttrError) return Fail(setAttrError) == 0;
    Node* n = Find(Key(path));
    if (!n) return Fail(ENOENT) == 0;
    // -1 leaves a field alone. The mask drops file type bits: 0100600 is stored as 0600.
    // Nanoseconds count only when their seconds are given.
    if (a.mode != -1) n->mode = mode_t(a.mode) & 07777;
    if (a.uid != -1) n->uid = uid_t(a.uid);
    if (a.gid != -1) n->gid = gid_t(a.gid);
    if (a.atimeSeconds != -1) n->atime = {a.atimeSeconds, long(a.atimeNanoseconds)};
    if (a.mtimeSeconds != -1) n->mtime = {a.mtimeSeconds, long(a.mtimeNanoseconds)};
    return true;
  }
  bool setXattr(const char* path, const char* name, const void* value, size_t size,
                int) override {
    Node* n = Find(Key(path));
    if (!n) return Fail(ENOENT) == 0;
    n->xattrs[name] = std::string(static_cast<const char*>(value), size);
    return true;
  }
  bool getXattr(const char* path, const char* name, void* buffer, size_t* size) override {
    Node* n = Find(Key(path));
    if (!n) return Fail(ENOENT) == 0;
    auto it = n->xattrs.find(name);
    if (it == n->xattrs.end()) return Fail(ENODATA) == 0;
    // *size is the buffer's room on entry and the value's length on success. A null buffer just
    // asks for the length.
    if (buffer && *size < it->second.size()) return Fail(ERANGE) == 0;
    if (buffer) it->second.copy(static_cast<char*>(buffer), it->second.size());
    *size = it->second.size();
    return true;
  }
  bool listXattr(const char* path, std::vector<std::string>* names) override {
    Node* n = Find(Key(path));
    if (!n) return Fail(ENOENT) == 0;
    names->clear();
    for (const auto& [k, v] : n->xattrs) names->push_back(k);
    return true;
  }
  bool removeXattr(const char* path, const char* name) override {
    Node* n = Find(Key(path));
    if (!n) return Fail(ENOENT) == 0;
    return n->xattrs.erase(name) ? true : Fail(ENODATA) == 0;
  }

  std::unique_ptr<ClientFile> remoteOpen(const char* path, int flags, mode_t mode,
                                         int) override {
    std::string key = Key(path);
    Node* n = Find(key);
    if (!n && !(flags & O_CREAT)) return Fail(ENOENT), nullptr;
    if (n && n->type == S_IFDIR) return Fail(EISDIR), nullptr;
    // O_TRUNC empties only the opened file's copy; the node keeps its old contents until close.
    // O_CREAT with a read-only open creates no node, since only writers store.
    std::string data = n && !(flags & O_TRUNC) ? n->data : "";
    bool writes = (flags & O_ACCMODE) != O_RDONLY;
    // A new object appears only when its writer closes it, as in a cloud.
    return std::make_unique<NodeFile>(*this, key, data, flags, writes, mode);
  }
  std::unique_ptr<ClientFile> creat(const char*, int, mode_t) override { return nullptr; }
  // The direct children of a directory node, in name order.
  int readDir(const char* path, DirEntryList* entries, uint8_t) override {
    std::string key = Key(path);
    while (!key.empty() && key.back() == '/') key.pop_back();
    Node* n = Find(key);
    if (!n) return Fail(ENOENT);
    if (n->type != S_IFDIR) return Fail(ENOTDIR);
    const std::string prefix = key + "/";
    // Starts at the first key under the directory and stops at the first without the prefix. For
    // "b/d", "b/d/x" is listed, while "b/d/x/y" is passed over for its second "/".
    for (auto it = nodes.lower_bound(prefix); it != nodes.end() && it->first.rfind(prefix, 0) == 0; ++it) {
      std::string name = it->first.substr(prefix.size());
      if (name.find('/') != std::string::npos) continue;
      auto entry = std::make_unique<NFSEntry>();
      entry->name = name;
      // Cookies count from 1 and go on from entries already in the list, which is not cleared.
      entry->cookie = entries->size() + 1;
      entries->push_back(std::move(entry));
    }
    return 0;
  }
  int statfs(struct statfs*, const char*) override { return Fail(EOPNOTSUPP); }

 private:
  // Holds the store by reference, so the store must outlive its open files.
  class NodeFile : public MemoryClientFile {
   public:
    NodeFile(MemoryCloudFS& fs, std::string key, std::string data, int flags, bool writes,
             mode_t mode)
        : MemoryClientFile(key, std::move(data), flags), fs_(fs), key_(key), writes_(writes),
          mode_(mode) {}
    int close() override {
      if (writes_) {
        // Creates the node if the path has none, also when it was removed while the file was open.
        Node& n = fs_.nodes[key_];
        n.type = S_IFREG;
        // A node at the default 0644, as a new one is, takes the mode given at open. Any other is
        // kept: 0755 stays 0755 when opened with 0600.
        if (n.mode == 0644) n.mode = mode_ & 07777;
        n.data = contents();
      }
      return MemoryClientFile::close();
    }
    // The store holds the copy: the file shows it and stores nothing more.
    void copiedTo(int64_t) override {
      replaceContents(fs_.nodes[key_].data);
      // Without this, close would store the file's contents over the node again.
      writes_ = false;
    }

   private:
    MemoryCloudFS& fs_;
    std::string key_;
    bool writes_;
    mode_t mode_;
  };

  // Returns -1 for int methods to pass on; bool methods compare it with 0 to get false with errno
  // set.
  static int Fail(int e) {
    errno = e;
    return -1;
  }
  // A whole path ("mem://b/k") or an inner one ("b/k") without a trailing "/".
  std::string Inner(const std::string& path) {
    std::string prefix = scheme_ + "://";
    return path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : path;
  }
  // "b/d/" and "b/d" give the same key. A lone "/" stays, and null becomes the empty key.
  static std::string Key(const char* path) {
    std::string k = path ? path : "";
    while (k.size() > 1 && k.back() == '/') k.pop_back();
    return k;
  }
  Node* Find(const std::string& key) {
    auto it = nodes.find(key);
    return it == nodes.end() ? nullptr : &it->second;
  }

  std::string scheme_;
};
