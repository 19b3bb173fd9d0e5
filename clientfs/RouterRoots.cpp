// The router's virtual-root and mapped-folder names, and the helpers that
// rewrite paths with them.
#include <cstring>

#include "clientfs/PathText.h"
#include "clientfs/SelectClientFSImpl.h"
#include "libc/PrivateAlloc.h"
#include "libc/RealFunctions.h"

namespace {

std::string Trimmed(std::string text) {
  size_t lead = text.find_first_not_of('/');
  if (lead == std::string::npos) return {};
  text.erase(0, lead);
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// realpath of the folder (the text itself when that fails), with a "/".
std::string ResolvedFolder(const std::string& folder) {
  std::string out = folder;
  if (char* resolved = real_realpath(folder.c_str(), nullptr)) {
    out = resolved;
    PrivateFree(resolved);
  }
  if (out.empty() || out.back() != '/') out += '/';
  return out;
}

// The "user.lv.local_path" attribute of path, or false when it has none.
// Kept out of SetRoot's frame, which also resolves the root's path.
[[gnu::noinline]] bool LocalPathAttribute(const std::string& path, std::string* text) {
  char local[4097];
  ssize_t n = real_lgetxattr(path.c_str(), "user.lv.local_path", local, sizeof local - 1);
  if (n <= 0) return false;
  text->assign(local, static_cast<size_t>(n));
  return true;
}

}  // namespace

std::string SelectClientFSImpl::SetRoot(const std::string& root, int32_t mode) {
  names_.mappingMode = mode;
  if (names_.enabled) names_.names[0] = Trimmed(root.empty() ? "tavo" : root);
  std::string resolved = Trimmed(ResolvePathPartially(names_.names[0]));
  if (resolved == names_.names[0]) resolved.clear();

  // A root that the local file system redirects (its "user.lv.local_path")
  // lives on another mount: remember both mount points. The attribute is
  // the root folder's own, also when the root resolves to itself.
  const std::string& folder = resolved.empty() ? names_.names[0] : resolved;
  std::string text;
  if (LocalPathAttribute("/" + folder, &text)) {
    bool slash = !folder.empty() && folder.back() == '/';
    if (!slash && !text.empty() && text.back() == '/') text.pop_back();
    if (text != folder) {
      names_.names[2] = MountPointOf("/" + names_.names[0]);
      names_.names[3] = MountPointOf("/" + names_.names[1]);
    }
  }
  names_.names[1] = resolved;
  PublishRootForms();
  return resolved;
}

void SelectClientFSImpl::SetCloudRootOverride(const std::string& local, const std::string&,
                                              const std::string& cloud, int32_t mode) {
  if (mode == 0) {
    names_.names[4].clear();
    PublishRootForms();
    return;
  }
  if (local.empty() || cloud.empty() || local == cloud) return;
  std::string folder = local;
  if (folder.back() != '/') folder += '/';
  names_.names[4] = folder;
  names_.names[5] = ResolvedFolder(local);
  names_.names[10] = cloud;
  names_.mappingMode = mode;
  PublishRootForms();
}

std::string SelectClientFSImpl::SetTwineFolders(const std::string& local,
                                                const std::string& second,
                                                const std::string& cloud) {
  if (local.empty()) {
    names_.names[4].clear();
    PublishRootForms();
    return names_.names[5];
  }
  names_.names[4] = local;
  names_.names[5] = ResolvedFolder(local);
  std::string secondResolved = second.empty() ? "" : ResolvedFolder(second);
  if (!second.empty() && second != local && secondResolved != names_.names[5]) {
    names_.names[8] = second;
    names_.names[9] = secondResolved;
    names_.names[6] = MountPointOf(local);
    names_.names[7] = MountPointOf(names_.names[5]);
  } else {
    for (int i : {6, 7, 8, 9}) names_.names[i].clear();
  }
  names_.names[10] = cloud;
  names_.mappingMode = 1;
  PublishRootForms();
  return names_.names[9].empty() ? names_.names[5] : names_.names[9];
}

void SelectClientFSImpl::PublishRootForms() {
  publishedForms_.push_back(std::make_unique<const RootFormTable>(names_));
  forms_.store(publishedForms_.back().get(), std::memory_order_release);
}

bool SelectClientFSImpl::MapFolderPath(std::string& path) const {
  if (names_.mappingMode == 0) return false;
  const RootFormTable& table = RootForms();
  auto match = table.MatchPrefix(path, kFormMapped);
  if (!match || !(match->flags & (kFormSecondFolder | kFormCloudFolder))) return false;
  std::string folder = table.FirstWithFlags((match->flags & 0xf0) | kFormFolder);
  if (folder.empty()) return false;
  path.replace(0, match->length, folder);
  return true;
}

void SelectClientFSImpl::MakeAbsolute(std::string& path, bool* changed) const {
  if (changed) *changed = false;
  size_t last = path.rfind('/');
  if (last == 0) return;
  if (last == std::string::npos) path.insert(0, "./");
  if (path[0] == '/' || (path.size() > 1 && path[1] == ':')) return;
  std::string base = WorkingDirectory(names_.cloudCwd);
  if (base.empty()) return;
  if (base.back() != '/') base += '/';
  if (path.compare(0, 2, "./") == 0)
    path.replace(0, 2, base);
  else
    path.insert(0, base);
  if (changed) *changed = true;
}
