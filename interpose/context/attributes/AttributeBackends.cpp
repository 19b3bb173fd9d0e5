// Extended-attribute back ends: the file systems store the attributes; the
// context adds the virtual root's "user.lv.setenv." names, which set and
// revert option variables of the running process, the "user.tavo." lookup
// suffix rule, the hiding of internal names in listings, and the attr_list
// buffer layout.
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/EnvMap.h"
#include "common/GlobalOptions.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/context/attributes/AttributeStore.h"

namespace {

constexpr std::string_view kInternalPrefix = "user.tavo.";
constexpr std::string_view kSetEnvPrefix = "user.lv.setenv.";
constexpr const char* kInternalTimestamps = "user.tavo.internals.timestamps";
constexpr size_t kListLimit = 65536;

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool IsDebugEnvName(std::string_view name) {
  return name == "TAVO_DEBUG" || name == "PWD" || name == "QK_TLS_DEBUG";
}

// The selection of the attribute back ends; mode 0, 1 and 2 are the
// selection modes of the same numbers. "" with ENOENT when nothing resolves.
std::string SelectAttributePath(AlternateFS& ctx, const char* path, int mode, ClientFS** fs) {
  const GlobalOptions& o = ctx.Settings();
  std::string resolved = ctx.SelectClientFSForOp(path, mode, o.uriMode, o.cloud != 0, fs);
  if (resolved.empty()) errno = ENOENT;
  return resolved;
}

// The variable a virtual-root attribute name sets ("user.lv.setenv." +
// name); false with EOPNOTSUPP for any other name, which the root has not.
bool SetEnvVariable(const char* name, std::string* variable) {
  std::string_view n = name ? name : "";
  if (!StartsWith(n, kSetEnvPrefix)) {
    errno = EOPNOTSUPP;
    return false;
  }
  *variable = std::string(n.substr(kSetEnvPrefix.size()));
  return true;
}

// xattrforcesidefile: the attributes of file-system paths are refused.
bool SideFileForced(const GlobalOptions& o) {
  if (!o.xattrForceSideFile) return false;
  errno = EOPNOTSUPP;
  return true;
}

// A scheme's folder at the virtual root ("/tavo/s3", "s3://"): like the
// root itself it is no object and has no attributes, which is "no data",
// not "no such file" (ls -l asks every entry of the root for its ACL).
bool IsSchemeFolder(const std::string& resolved) {
  size_t sep = resolved.find("://");
  return sep != std::string::npos && sep > 0 && sep + 3 == resolved.size();
}

}  // namespace

// Internal names are the business of the cloud file systems alone.
static void FilterInternalNames(std::vector<std::string>& names, ClientFS* fs, ClientFS* local) {
  if (!fs || fs == local) return;
  std::erase(names, std::string(kInternalTimestamps));
}

ssize_t AlternateFS::GetXattr(const char* path, const char* name, void* buffer, size_t size,
                              int mode) {
  ClientFS* fs = nullptr;
  std::string resolved = SelectAttributePath(*this, path, mode, &fs);
  if (IsCloudRootPath(resolved) || IsSchemeFolder(resolved)) {
    errno = ENODATA;
    return -1;
  }
  if (resolved.empty()) return -1;
  std::string lookup = name ? name : "";
  // "user.tavo.x:y" is looked up as "user.tavo.x".
  if (StartsWith(lookup, kInternalPrefix) && lookup.size() >= 2 &&
      lookup[lookup.size() - 2] == ':') {
    lookup.resize(lookup.size() - 2);
  }
  if (settings_->xattrForceSideFile) {
    // The store finds no attribute file for the path it is given.
    AttributeStore store(*settings_, ActiveClientFS());
    size_t length = size;
    errno = store.GetValue("", lookup, buffer, &length);
    return -1;
  }
  size_t length = size;
  if (!aggregate_.getXattr(resolved.c_str(), lookup.c_str(), size ? buffer : nullptr, &length)) {
    return -1;
  }
  return ssize_t(length);
}

ssize_t AlternateFS::ListXattr(const char* path, char* buffer, size_t size, int mode) {
  ClientFS* fs = nullptr;
  std::string resolved = SelectAttributePath(*this, path, mode, &fs);
  if (resolved.empty()) return -1;
  if (IsCloudRootPath(resolved) || IsSchemeFolder(resolved)) {
    errno = ENODATA;
    return -1;
  }
  if (settings_->xattrForceSideFile) {
    AttributeStore store(*settings_, ActiveClientFS());
    std::vector<std::string> none;
    errno = store.ListNames("", &none);
    return -1;
  }
  std::vector<std::string> names;
  if (!aggregate_.listXattr(resolved.c_str(), &names)) return -1;
  FilterInternalNames(names, fs, selector_.GetLocalClientFS());
  size_t total = 0;
  for (const auto& n : names) total += n.size() + 1;
  if (total <= size && buffer) {
    char* out = buffer;
    for (const auto& n : names) {
      std::memcpy(out, n.c_str(), n.size() + 1);
      out += n.size() + 1;
    }
    return ssize_t(total);
  }
  if (total > kListLimit) {
    errno = E2BIG;
    return -1;
  }
  if (size != 0) {
    errno = ERANGE;
    return -1;
  }
  return ssize_t(total);
}

int AlternateFS::AttrList(const char* path, char* buffer, int size, int mode, bool userOnly,
                          uint32_t* cursor) {
  ClientFS* fs = nullptr;
  std::string resolved = SelectAttributePath(*this, path, mode, &fs);
  if (resolved.empty()) return -1;
  if (SideFileForced(*settings_)) return -1;
  if (!buffer || size < 8 || !cursor) {
    errno = EINVAL;
    return -1;
  }
  std::vector<std::string> names;
  if (!aggregate_.listXattr(resolved.c_str(), &names)) return -1;
  FilterInternalNames(names, fs, selector_.GetLocalClientFS());

  // Header: count, more flag, then the offsets; entries (value length,
  // name, NUL) are placed from the end of the buffer downwards.
  auto put32 = [buffer](size_t at, uint32_t v) { std::memcpy(buffer + at, &v, 4); };
  size_t end = size_t(size) & ~size_t(3);
  uint32_t count = 0;
  uint32_t i = 0;
  for (; i < names.size(); ++i) {
    const std::string& n = names[i];
    if (i < cursor[0]) continue;
    if (userOnly && !StartsWith(n, "user.")) continue;
    size_t valueLength = 0;
    if (!aggregate_.getXattr(resolved.c_str(), n.c_str(), nullptr, &valueLength)) continue;
    size_t entrySize = (n.size() & ~size_t(3)) + 8;
    if (entrySize > end || end - entrySize < 8 + 4 * size_t(count + 1)) {
      cursor[0] = i;
      put32(0, count);
      put32(4, 1);
      return 0;
    }
    end -= entrySize;
    put32(end, uint32_t(valueLength));
    std::memcpy(buffer + end + 4, n.c_str(), n.size() + 1);
    put32(8 + 4 * size_t(count), uint32_t(end));
    ++count;
  }
  cursor[0] = i;
  put32(0, count);
  put32(4, 0);
  return 0;
}

int AlternateFS::SetXattr(const char* path, const char* name, const void* value, size_t size,
                          int flags, int mode) {
  if (int served = ServeTwineMigrateRequest(path, name, value, size); served != 1) return served;
  if (readAhead_ && name && std::strncmp(name, kReadAheadControlPrefix, sizeof kReadAheadControlPrefix - 1) == 0) {
    int32_t id = 0;
    std::string control;
    if (!ParseReadAheadControlName(name, &id, &control)) {
      errno = EINVAL;
      return -1;
    }
    std::string text = value ? std::string(static_cast<const char*>(value), size) : std::string();
    int result = readAhead_->CacheFor(id)->SetControl(control, text);
    if (result == -1) errno = EINVAL;
    return result;
  }
  if (path && IsCloudRootPath(path)) {
    std::string variable;
    if (!SetEnvVariable(name, &variable)) return -1;
    std::string text = value ? std::string(static_cast<const char*>(value), size) : std::string();
    GetEnvMap().Set(variable, text.c_str(), kEnvByProgram);
    if (variable == "TAVO_OPTIONS") {
      // The environment keeps the text it was given; what the parser
      // would have it hold instead is of no use here.
      (void)GlobalOptions::ApplyOptionsText(*settings_, text.c_str(), true, true, " ");
    } else if (IsDebugEnvName(variable)) {
      GlobalOptions::OnEnvChanged(*settings_, false, variable.c_str(), text.c_str());
    }
    return 0;
  }
  ClientFS* fs = nullptr;
  std::string resolved = SelectAttributePath(*this, path, mode, &fs);
  if (resolved.empty()) return -1;
  if (SideFileForced(*settings_)) return -1;
  if (CheckPathPermissions(resolved, kPermOwnerOnly, fs, mode == 0, false, nullptr) != 0) {
    return -1;
  }
  bool ok = aggregate_.setXattr(resolved.c_str(), name, value, size, flags);
  int err = errno;
  statCache_.Forget(resolved);
  errno = err;
  return ok ? 0 : -1;
}

int AlternateFS::RemoveXattr(const char* path, const char* name, int mode) {
  ClientFS* fs = nullptr;
  std::string resolved = SelectAttributePath(*this, path, mode, &fs);
  if (resolved.empty()) return -1;
  if (path && IsCloudRootPath(path)) {
    std::string variable;
    if (!SetEnvVariable(name, &variable)) return -1;
    if (variable == "TAVO_OPTIONS") {
      (void)GlobalOptions::ApplyOptionsText(*settings_, "", true, true, " ");  // as above
    } else if (IsDebugEnvName(variable)) {
      GlobalOptions::OnEnvRemoved(*settings_, variable.c_str());
    }
    return 0;
  }
  if (SideFileForced(*settings_)) return -1;
  if (CheckPathPermissions(resolved, kPermOwnerOnly, fs, mode == 0, false, nullptr) != 0) {
    return -1;
  }
  return aggregate_.removeXattr(resolved.c_str(), name) ? 0 : -1;
}
