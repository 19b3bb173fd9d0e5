// The inputs that fill the read-ahead orderings from outside a listing:
// an rsync --files-from list, and the pass-through server's mount mapping.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

// The directories of an rsync file list: for each directory path ("/" ...
// "/"), its file names and subdirectory names ("name/"), byte-ordered.
class RsyncListTree {
 public:
  void AddDir(const std::string& dir, const std::string& name);
  void AddFile(const std::string& dir, const std::string& name);
  // Every file under start, each directory's files before its
  // subdirectories, each level in byte order. False when a directory has
  // no node ("No node: %s found!").
  bool Walk(const std::string& start, std::vector<std::string>& out) const;

 private:
  struct Node {
    std::set<std::string> files;
    std::set<std::string> dirs;
  };
  std::map<std::string, Node> nodes_;
};

// Reads an rsync list file (newline-separated, or NUL-separated when its
// first 16384-byte block holds no newline) into out, in the tree's walk
// order, each entry as "/a/b". A leading "./" or "/" of an entry is
// dropped; an entry longer than 1023 bytes is skipped. The number of
// entries read, or -1.
int ReadRsyncFileList(const std::string& path, std::vector<std::string>& out);

// The pass-through server's mapping of its mount point onto its subfolder:
// a path equal to the mount point or below it ("/m", "/m/f", never "/mx").
bool IsBelowMountPoint(const std::string& path, const std::string& mountPoint);
// Rewrites such a path onto the subfolder; others stay as they are.
void MapMountPath(std::string& path, const std::string& mountPoint, const std::string& mountSubdir);
