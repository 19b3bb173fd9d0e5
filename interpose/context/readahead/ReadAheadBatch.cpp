/*
 * Turns an rsync file list into paths in tree order, and maps paths from a mount point onto a
 * subfolder. ReadRsyncFileList cuts the file into entries block by block, AddEntry splits each
 * into directories and a file name for the tree, and a final Walk from "/" writes the result.
 * Since the output is filled only by that walk, a failed open or read leaves it untouched.
 */
#include "interpose/context/readahead/ReadAheadBatch.h"

#include <fcntl.h>
#include <unistd.h>

#include "common/CloudLog.h"
#include "libc/RealFunctions.h"

namespace {

constexpr size_t kListBlock = 16384;
constexpr size_t kEntryLimit = 1023;  // the longest entry a working buffer of 1024 bytes holds

// One list entry into the tree: every component but the last a directory.
void AddEntry(RsyncListTree& tree, std::string entry, int& count) {
  if (entry.compare(0, 2, "./") == 0) {
    entry.erase(0, 2);
  } else if (!entry.empty() && entry[0] == '/') {
    entry.erase(0, 1);
  }
  if (entry.empty()) return;
  if (entry.size() > kEntryLimit) {
    CloudLogPrintf(LOG_DEBUG, "rsync list entry of %zu bytes skipped: %.64s...", entry.size(), entry.c_str());
    return;
  }
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= entry.size()) {
    size_t slash = entry.find('/', at);
    if (slash == std::string::npos) slash = entry.size();
    if (slash > at) parts.push_back(entry.substr(at, slash - at));
    at = slash + 1;
  }
  if (parts.empty()) return;
  std::string dir = "/";
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    tree.AddDir(dir, parts[i]);
    dir += parts[i] + "/";
  }
  tree.AddFile(dir, parts.back());
  ++count;
}

}  // namespace

// The child gets a node at once, even while empty, because Walk fails on a directory without one.
void RsyncListTree::AddDir(const std::string& dir, const std::string& name) {
  nodes_[dir].dirs.insert(name + "/");
  (void)nodes_[dir + name + "/"];
}

void RsyncListTree::AddFile(const std::string& dir, const std::string& name) { nodes_[dir].files.insert(name); }

// Subdirectory names carry their slash, so start + dir is itself the key of the next node. On
// failure, paths already added stay in out.
bool RsyncListTree::Walk(const std::string& start, std::vector<std::string>& out) const {
  auto it = nodes_.find(start);
  if (it == nodes_.end()) {
    CloudLogPrintf(LOG_TRACE, "No node: %s found!", start.c_str());
    return false;
  }
  for (const std::string& file : it->second.files) out.push_back(start + file);
  for (const std::string& dir : it->second.dirs)
    if (!Walk(start + dir, out)) return false;
  return true;
}

int ReadRsyncFileList(const std::string& path, std::vector<std::string>& out) {
  int fd = real_open(path.c_str(), O_RDONLY);
  if (fd == -1) return -1;
  (void)real_posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  RsyncListTree tree;
  int count = 0;
  std::string carry;
  char separator = 0;
  bool first = true;
  char block[kListBlock];
  for (;;) {
    ssize_t n = real_read(fd, block, sizeof block);
    if (n < 0) {
      (void)real_close(fd);
      return -1;
    }
    if (n == 0) break;
    std::string_view text(block, static_cast<size_t>(n));
    if (first) {
      separator = text.find('\n') != std::string_view::npos ? '\n' : '\0';
      first = false;
    }
    size_t at = 0;
    for (size_t end; (end = text.find(separator, at)) != std::string_view::npos; at = end + 1) {
      // An entry may span blocks: "ab" left from one and "c" before the next separator join to
      // "abc".
      carry.append(text.substr(at, end - at));
      AddEntry(tree, std::move(carry), count);
      // A moved-from string has unspecified content, so it is cleared before reuse.
      carry.clear();
    }
    carry.append(text.substr(at));
  }
  (void)real_close(fd);
  // The last entry may lack a separator. After a final separator the carry is empty and gets
  // ignored.
  AddEntry(tree, std::move(carry), count);
  // An empty tree has no "/" node, so Walk would turn an empty list into -1.
  if (count == 0) return 0;
  out.reserve(out.size() + static_cast<size_t>(count));
  return tree.Walk("/", out) ? count : -1;
}

bool IsBelowMountPoint(const std::string& path, const std::string& mountPoint) {
  if (path.compare(0, mountPoint.size(), mountPoint) != 0) return false;
  // The prefix matched, so path is at least as long as mountPoint and the index is in range.
  return path.size() == mountPoint.size() || path[mountPoint.size()] == '/' ||
         (!mountPoint.empty() && mountPoint.back() == '/');
}

void MapMountPath(std::string& path, const std::string& mountPoint, const std::string& mountSubdir) {
  if (IsBelowMountPoint(path, mountPoint)) path = mountSubdir + path.substr(mountPoint.size());
}
