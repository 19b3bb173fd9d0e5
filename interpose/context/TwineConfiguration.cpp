// Twine folder configuration at start-up: settings, the folder's cookie,
// the cloud folder's back end, and the hand-over to the Twine hook.
#include "interpose/context/TwineConfiguration.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "clientfs/RemoteClientFS.h"
#include "common/CloudLog.h"
#include "common/GlobalOptions.h"
#include "common/OptionsText.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/context/ContextHooks.h"
#include "interpose/context/attributes/LocalPathAttribute.h"
#include "libc/RealFunctions.h"

namespace {

// Who may have written the cookie decides whether its options are taken.
bool IsTrustedCookie(const struct stat& st) {
  // A file of mode 0644 owned by the effective user or root passes; 0664 fails on the group write
  // bit.
  return S_ISREG(st.st_mode) && (st.st_uid == geteuid() || st.st_uid == 0) &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

ssize_t RefuseCookie(const std::string& path) {
  CloudLogPrintf(LOG_WARNING, "Twine cookie %s is not a private regular file - ignored",
                 path.c_str());
  // Set after the log call, which may change errno itself.
  errno = EACCES;
  return -1;
}

// The text after the cookie's "TAVO_OPTIONS" line; null when there is none.
const char* CookieOptionLines(const char* cookie) {
  const char* marker = strstr(cookie, "TAVO_OPTIONS");
  if (!marker) return nullptr;
  const char* end = strchr(marker, '\n');
  // The rest of the marker's own line is skipped, so a marker on a last line without a newline
  // counts as no options.
  return end ? end + 1 : nullptr;
}

// Looks at line starts only: "a=1\nhfs=x" matches at its second line, while " hfs=x" with a
// leading blank does not.
bool HasHfsLine(const char* lines) {
  for (const char* line = lines; line && *line;) {
    if (strncmp(line, "hfs=", 4) == 0) return true;
    line = strchr(line, '\n');
    if (line) ++line;
  }
  return false;
}

}  // namespace

// Returns the byte count with the text null-terminated in buffer, or -1 with errno set. The buffer
// must hold kTwineCookieBufferSize bytes, and its contents count only on success.
ssize_t ReadTwineCookie(const std::string& folder, char* buffer) {
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path += '/';
  path += kTwineCookieName;
  // O_NOFOLLOW turns a symbolic link in the last component into ELOOP, refused below; O_NONBLOCK
  // keeps a FIFO of that name from blocking the open before its type is checked.
  int fd = real_open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0);
  if (fd < 0) {
    if (errno == ELOOP) return RefuseCookie(path);
    return -1;
  }
  struct stat st;
  // Checked on the open descriptor, so the file judged is the very one read, even if the name is
  // replaced meanwhile.
  if (real_fstat(fd, &st) != 0 || !IsTrustedCookie(st)) {
    real_close(fd);
    return RefuseCookie(path);
  }
  ssize_t n = real_read(fd, buffer, kTwineCookieBufferSize);
  // Closing may overwrite errno, and the caller should see the read's own error.
  int readError = errno;
  real_close(fd);
  errno = readError;
  if (n < 0) return -1;
  // A completely filled buffer leaves no room for the terminator and may hold only part of the
  // file, so the longest accepted cookie is one byte shorter than the buffer.
  if (static_cast<size_t>(n) >= kTwineCookieBufferSize) {
    buffer[kTwineCookieBufferSize - 1] = '\0';
    errno = ERANGE;
    return -1;
  }
  buffer[n] = '\0';
  return n;
}

// Takes the Twine values of the cookie's option lines that the settings
// lack (the environment's own values win).
void AlternateFS::ApplyTwineCookie(const char* cookie) {
  GlobalOptions& o = *settings_;
  const char* lines = CookieOptionLines(cookie);
  if (!lines) return;
  const std::string& over = o.cloudRootOverPath;
  const char* how = over.empty() ? "directly" : "via ";
  // A missing hfs line is only reported; the other options are still parsed and merged below.
  if (!HasHfsLine(lines)) {
    CloudLogPrintf(LOG_ERROR,
                   "Error: There was no hfs section detected in the cookie at %s (%s%s) "
                   "Contents:\n%s\n",
                   o.twineLocalRoot.c_str(), how, over.c_str(), cookie);
  }
  // The text is parsed into a record of its own, so the live settings change only through
  // ApplyTwineOptions.
  GlobalOptions fromCookie(DefaultGlobalOptions());
  fromCookie.detached = 1;
  (void)GlobalOptions::ApplyOptionsText(fromCookie, lines, false, false, "\n");
  (void)ApplyTwineOptions(o, fromCookie);
  if (o.twineLocalRoot.empty() && o.twineCloudRoot.empty()) {
    CloudLogPrintf(LOG_ERROR,
                   "Error: We were unable to completely define the twine local and cloud folder "
                   "locations. Twine will not be enabled. Local location %s (%s%s) - cookie %s",
                   o.twineLocalRoot.c_str(), how, over.c_str(), cookie);
  }
}

// Null when the cloud folder resolves to the local file system or to a back end that is not a
// RemoteClientFS. Start-up and the fork child both treat that as Twine disabled.
RemoteClientFS* AlternateFS::TwineCloudFileSystem() {
  const std::string& cloud = settings_->twineCloudRoot;
  Selection selected = selector_.Select(cloud.c_str(), kUriStrict, false);
  if (selected.fs == selector_.GetLocalClientFS()) return nullptr;
  return dynamic_cast<RemoteClientFS*>(selected.fs);
}

TwineConfiguration AlternateFS::BuildTwineConfiguration(RemoteClientFS* cloud) const {
  const GlobalOptions& o = *settings_;
  TwineConfiguration record;
  // With an override path that path comes first and the local root second; without one the local
  // root is the only root set.
  if (!o.cloudRootOverPath.empty()) {
    record.firstRoot = o.cloudRootOverPath;
    record.secondRoot = o.twineLocalRoot;
  } else {
    record.firstRoot = o.twineLocalRoot;
  }
  record.cloudFolder = o.twineCloudRoot;
  record.mounted = o.mountMode != 0;
  record.minSize = o.twineMinSize;
  record.minAge = o.twineMinAge;
  record.cloud = cloud;
  // The same bit that GetChildOptionsString tests: the values came from a folder's options.
  if (o.twineSetMask & 0x80) record.cookieBuilder = RenderTwineOptionsFile;
  return record;
}

// True only once a manager is running. The cookie must be merged before the folders are checked,
// since it may supply the missing one.
bool AlternateFS::ConfigureTwine() {
  GlobalOptions& o = *settings_;
  // A copy, because the calls below write to the settings it comes from.
  const std::string over = o.cloudRootOverPath;
  // Left uninitialised; it is read only when found is true.
  char cookie[kTwineCookieBufferSize];
  bool found = false;
  // With mask 0x1 the local folder's cookie is read, with 0x3 none is; an override path with bit
  // 0x1 clear takes the other branch.
  if ((o.twineSetMask & 0x1) || over.empty()) {
    // Only a local folder without its cloud folder looks for the rest in
    // its cookie.
    if ((o.twineSetMask & 0x3) == 0x1) found = ReadTwineCookie(o.twineLocalRoot, cookie) >= 0;
  } else {
    found = ReadTwineCookie(over, cookie) >= 0;
    std::string shown = ReadLocalPathAttribute(over);
    // Done before the cookie is applied, so a path recorded in the attribute is already in place
    // when the cookie fills the gaps.
    if (!shown.empty() && shown != over) (void)GlobalOptions::SetTwineFolders(o, shown, "");
  }
  if (found) ApplyTwineCookie(cookie);
  if (o.twineLocalRoot.empty() || o.twineCloudRoot.empty()) return false;

  RemoteClientFS* cloud = TwineCloudFileSystem();
  if (!cloud) {
    CloudLogPrintf(LOG_ERROR,
                   "Twine disabled - invalid object path '%s' did not match a cloud service uri",
                   o.twineCloudRoot.c_str());
    return false;
  }
  // Without the synchroniser there is nothing to enable.
  auto start = GetContextHooks().startTwine;
  if (!start) return false;
  TwineConfiguration record = BuildTwineConfiguration(cloud);
  CloudLogPrintf(LOG_DEBUG, "HFS enabled: local [%s] cloud [%s] size [%ld] age [%ld]",
                 record.firstRoot.c_str(), record.cloudFolder.c_str(),
                 static_cast<long>(record.minSize), static_cast<long>(record.minAge));
  twineManager_ = start(*this, record);
  if (!twineManager_) return false;
  // Cloud objects report the device of the folder standing for the root.
  if (!cloudRootLocal_.empty()) {
    struct stat st;
    std::string root = "/" + cloudRootLocal_;
    // A failed stat leaves cloudDevice_ as it was and does not undo the start.
    if (ClientFS* local = selector_.GetLocalClientFS();
        local && local->stat(root.c_str(), &st, true, nullptr) == 0) {
      cloudDevice_ = st.st_dev;
    }
  }
  return true;
}
