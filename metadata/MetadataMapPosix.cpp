// The POSIX switches of the record map and the ownership and permissions
// that new entries get.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/CloudLog.h"
#include "common/EnvMap.h"
#include "common/RuntimeSettings.h"
#include "common/SharePersist/SpRecordTracking.h"
#include "metadata/CommonCacheMetadataMap.h"
#include "metadata/MetadataHelpers.h"

namespace {

bool IsTrueWord(const char* value) {
  static const char* const kTrue[] = {"true", "t", "yes", "y", "enabled", "enable", "1"};
  for (const char* word : kTrue)
    if (strcasecmp(value, word) == 0) return true;
  return false;
}

}  // namespace

std::pair<uint32_t, uint32_t> CommonCacheMetadataMap::LoadPosixSettings() {
  std::call_once(posixLoaded_, [this] {
    defaultUid_ = getuid();
    defaultGid_ = getgid();
    // Read for each map from the environment as it is: a switch an earlier
    // map read stays with that map, and a variable unset since is off.
    bool posixSwitch = false;
    if (const char* v = GetEnv("TAVO_ENABLE_PERMISSION_CTL")) posixSwitch = IsTrueWord(v);
    if (const char* v = GetEnv("TAVO_POSIX")) posixSwitch = IsTrueWord(v);
    attrCleanup_ = GetEnv("TAVO_ENABLE_ATTR_CLEANUP") != nullptr;
    sgCleanup_ = GetEnv("TAVO_ENABLE_SG_CLEANUP") != nullptr;
    posixEnabled_ = posixSwitch ? 1 : 0;
  });
  // The options' owner override applies on every call.
  const RuntimeSettings& settings = RuntimeSettings::Instance();
  if (settings.uid != -1) defaultUid_ = static_cast<uint32_t>(settings.uid);
  if (settings.gid != -1) defaultGid_ = static_cast<uint32_t>(settings.gid);
  return {defaultUid_, defaultGid_};
}

bool CommonCacheMetadataMap::PosixApplies(const std::string& path) {
  return PosixAppliesForMode(locator_->PosixModeFor(path));
}

bool CommonCacheMetadataMap::PosixAppliesForMode(Credentials::PosixMode posixMode) {
  switch (posixMode) {
    case Credentials::PosixMode::Enabled:
    case Credentials::PosixMode::EnabledWithMetadata:
    case Credentials::PosixMode::Permissive:
    case Credentials::PosixMode::PermissiveWithMetadata:
      return true;
    case Credentials::PosixMode::Unset:
      if (posixEnabled_ == -1) (void)LoadPosixSettings();
      return posixEnabled_ == 1;
    default:
      return false;
  }
}

bool CommonCacheMetadataMap::IsPosixEnabledForCredentials(const Credentials& credentials) {
  return RuntimeSettings::Instance().posixOverride != 0 || PosixAppliesForMode(credentials.posix_mode);
}

void CommonCacheMetadataMap::GetDefaultOwnershipAndPermissions(StatEntry& st, uint32_t type, bool onlyLoad,
                                                               bool posixApplies) {
  auto [uid, gid] = LoadPosixSettings();
  if (onlyLoad) return;
  const RuntimeSettings& settings = RuntimeSettings::Instance();
  uint32_t permissions = 0777;
  if (type == S_IFREG)
    permissions = settings.fileMode != -1 ? static_cast<uint32_t>(settings.fileMode) : posixApplies ? 0644 : 0666;
  else if (type == S_IFDIR)
    permissions = settings.dirMode != -1 ? static_cast<uint32_t>(settings.dirMode) : posixApplies ? 0755 : 0777;
  st.mode = (st.mode & S_IFMT) | permissions;
  st.uid = uid;
  st.gid = gid;
  st.atimeSec = st.ctimeSec = st.mtimeSec;
  st.atimeNsec = st.ctimeNsec = st.mtimeNsec;
}

bool CommonCacheMetadataMap::GetOwnershipAndPermissions(const std::string& path, StatEntry& st,
                                                        const AttributeRecords* attributes, uint32_t type,
                                                        bool onlyLoad, std::optional<bool> posixKnown) {
  // Without POSIX a bucket root gets the defaults as every other path does:
  // no location is needed.
  if (posixKnown && !*posixKnown) {
    GetDefaultOwnershipAndPermissions(st, type, onlyLoad, false);
    return false;
  }
  std::optional<CLOUDURI> uri = locator_->ParseUri(path);
  if (uri && (uri->prefix.empty() || uri->prefix == "/") && uri->name.empty()) {
    GetDefaultOwnershipAndPermissions(st, type, onlyLoad, false);  // a bucket root
    return false;
  }
  if (!(posixKnown ? *posixKnown : PosixApplies(path))) {
    GetDefaultOwnershipAndPermissions(st, type, onlyLoad, false);
    return false;
  }
  GetDefaultOwnershipAndPermissions(st, type, onlyLoad, true);
  // Without a location there is no entry key to look the attributes up by.
  if (onlyLoad || !attributes || path.empty() || !uri) return false;
  auto it = attributes->find(AttributeEntryKey(*uri));
  const bool tracked = IsTrackedPath(path.c_str());
  if (it == attributes->end()) {
    if (tracked)
      CloudLogPrintf(LOG_DEBUG,
                     "Tracking item %s When GetOwnershipAndPermissions - MISSING in attr cache size %i\n",
                     path.c_str(), static_cast<int>(attributes->size()));
    return false;
  }
  const AttributeCacheEntry& a = it->second;
  if (a.uid != -1) st.uid = static_cast<uint32_t>(a.uid);
  if (a.gid != -1) st.gid = static_cast<uint32_t>(a.gid);
  if (TimeIsSet(a.mtimeSec, a.mtimeNsec)) {
    st.mtimeSec = a.mtimeSec;
    st.mtimeNsec = a.mtimeNsec;
  }
  const bool ctimeLater = a.ctimeSec > st.mtimeSec || (a.ctimeSec == st.mtimeSec && a.ctimeNsec > st.mtimeNsec);
  if (a.ctimeSec > 0 && ctimeLater) {
    st.ctimeSec = a.ctimeSec;
    st.ctimeNsec = a.ctimeNsec;
  } else {
    st.ctimeSec = st.mtimeSec;
    st.ctimeNsec = st.mtimeNsec;
  }
  // An access time set apart from the modification time is kept; any
  // other follows the modification time.
  if (AccessTimeApart(a.atimeSec, a.atimeNsec, a.mtimeSec, a.mtimeNsec)) {
    st.atimeSec = a.atimeSec;
    st.atimeNsec = a.atimeNsec;
  } else {
    st.atimeSec = st.mtimeSec;
    st.atimeNsec = st.mtimeNsec;
  }
  // A kept inode number follows the name through renames.
  if (a.inode != 0) st.linkKey = a.inode;
  if (a.mode != -1) st.mode = (st.mode & ~07777u) | (static_cast<uint32_t>(a.mode) & 07777);
  if (tracked)
    CloudLogPrintf(LOG_DEBUG, "Tracking item %s When GetOwnershipAndPermissions - found in attr cache with %i elements\n",
                   path.c_str(), static_cast<int>(attributes->size()));
  return true;
}
