// The cloud-root override: a local directory whose "user.lv.local_path"
// attribute names a cloud location (or the virtual root) serves that
// location to every path below it.
#include <string>

#include "common/GlobalOptions.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/context/attributes/LocalPathAttribute.h"

bool AlternateFS::IsAtOrAboveCloudRoot(const std::string& path) {
  return path == "/" || IsCloudRootPath(path) || IsAboveCloudRoot(path);
}

std::string AlternateFS::CloudRootPath() const {
  const std::string& root = cloudRootLocal_.empty() ? settings_->cloudRoot : cloudRootLocal_;
  if (!root.empty() && root[0] == '/') return root;
  return "/" + root;
}

// The override folder P shows the virtual root R through `shown` (R or one
// of its ancestors): the part of R below `shown` appears under P.
void AlternateFS::MapOverrideOntoRoot(const std::string& folder, const std::string& shown) {
  std::string root = CloudRootPath();
  std::string below = shown.size() < root.size() ? root.substr(shown.size()) : std::string();
  while (!below.empty() && below[0] == '/') below.erase(0, 1);
  std::string local = folder;
  if (local.empty() || local.back() != '/') local += '/';
  selector_.SetCloudRootOverride(local + below, "", root, settings_->cloudRootOverMode);
}

bool AlternateFS::ApplyCloudRootOverride(const std::string& path) {
  const std::string value = ReadLocalPathAttribute(path);
  if (value.empty()) return false;
  const GlobalOptions& o = *settings_;
  int32_t mode = o.cloudRootOverMode;
  ClientFS* local = selector_.GetLocalClientFS();

  Selection selected = selector_.Select(value.c_str(), o.uriMode, o.cloud != 0);
  if (selected.fs && selected.fs != local) {
    selector_.SetCloudRootOverride(path, "", value, mode);
    return true;
  }
  if (IsAtOrAboveCloudRoot(value)) {
    MapOverrideOntoRoot(path, value);
    return true;
  }
  // A local path that reaches a cloud back end (through links or another
  // mapping), or the virtual root, once translated.
  ClientFS* fs = nullptr;
  std::string translated = SelectClientFSForOp(value.c_str(), kSelFollow, o.uriMode,
                                               o.cloud != 0, &fs);
  if (translated.empty()) return false;
  if (fs && fs != local) {
    selector_.SetCloudRootOverride(path, "", value, mode);
    return true;
  }
  if (IsAtOrAboveCloudRoot(translated)) {
    MapOverrideOntoRoot(path, translated);
    return true;
  }
  return false;
}
