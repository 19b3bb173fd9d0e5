#include "credmgr/Upgrade.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "credmgr/CredStore.h"
#include "credmgr/Platform.h"
#include "credmgr/Text.h"

namespace tavo::credmgr {

namespace {
const char kUnreadable[] = "Cannot read Zimrahold's credentials store. Are you sure it exists?";
const char kAttrPrefix[] = "user.qk.";

using Counts = std::map<std::string, int>;

std::string ErrnoText(int err) { return std::strerror(err); }

Result<std::string> Readxattr(const std::string& path, const std::string& bucket, const std::string& setting) {
  const std::string name = kAttrPrefix + bucket + "." + setting;
  ssize_t n = getxattr(path.c_str(), name.c_str(), nullptr, 0);
  if (n < 0) return {{}, ErrnoText(errno)};
  std::string value(static_cast<size_t>(n), '\0');
  n = getxattr(path.c_str(), name.c_str(), value.data(), value.size());
  if (n < 0) return {{}, ErrnoText(errno)};
  value.resize(static_cast<size_t>(n));
  return {value, {}};
}

std::string AttrOrEmpty(const std::string& path, const std::string& bucket, const std::string& setting) {
  return Readxattr(path, bucket, setting).value;
}

Error WritePairing(const std::string& path, const BucketAttrs& attrs, mode_t mode) {
  const std::string text = PairingFileText(attrs);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return ErrnoText(errno);
  const bool ok = fchmod(fd, mode) == 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int err = errno;
  close(fd);
  if (!ok) return ErrnoText(err);
  return {};
}

Result<std::string> CreateTmpDir(const std::string& home) {
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string dir = home + "UPG" + std::to_string(random() % 1000000000);
    if (mkdir(dir.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return {{}, "mkdir " + dir + ": " + ErrnoText(errno)};
    }
    for (const char* p : kProviders) {
      const std::string sub = dir + "/" + p;
      if (mkdir(sub.c_str(), 0700) != 0 && errno != EEXIST) return {{}, "mkdir " + sub + ": " + ErrnoText(errno)};
    }
    return {dir, {}};
  }
  return {{}, "cannot create a staging folder in " + home};
}

bool IsNewForm(const std::string& path) {
  Result<std::string> text = ReadWholeFile(path);
  return text.ok() && !text.value.empty() && text.value[0] == '{';
}

// Converts every entry into the staging tree. Entries already in the new
// form are copied as they are, so that replacing the folder keeps them.
Error MigrateAll(const std::string& home, const std::string& staging, Counts* found, Counts* converted) {
  for (const char* p : kProviders) (*found)[p] = (*converted)[p] = 0;
  for (const char* p : kProviders) {
    const std::string folder = home + p + "/bucketstore/";
    bool ok = false;
    std::vector<std::string> entries = ListFolder(folder, &ok);
    if (!ok) return std::string(kUnreadable);
    for (const std::string& name : entries) {
      ++(*found)[p];
      const std::string oldPath = folder + name, newPath = staging + "/" + p + "/" + name;
      struct stat st {};
      if (lstat(oldPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && IsNewForm(oldPath)) {
        if (!CopyFile(oldPath, newPath)) {
          chmod(newPath.c_str(), st.st_mode & 07777);
          ++(*converted)[p];
        }
        continue;
      }
      const size_t dot = name.rfind('.');
      const std::string bucket = dot == std::string::npos ? name : name.substr(0, dot);
      if (!MigrateBucketEntry(oldPath, newPath, p, bucket)) ++(*converted)[p];
    }
  }
  int totalFound = 0, totalConverted = 0;
  for (const char* p : kProviders) {
    totalFound += (*found)[p];
    totalConverted += (*converted)[p];
  }
  (*found)["total"] = totalFound;
  (*converted)["total"] = totalConverted;
  return {};
}

Result<bool> IsEmptyDir(const std::string& folder) {
  bool ok = false;
  std::vector<std::string> names = ListFolder(folder, &ok);
  if (!ok) return {false, "open " + folder + ": " + ErrnoText(errno)};
  return {names.empty(), {}};
}

Error Replace(const std::string& staging, const std::string& home, const std::string& p) {
  const std::string from = staging + "/" + p;
  Result<bool> empty = IsEmptyDir(from);
  if (!empty.ok()) return empty.error;
  if (empty.value) return {};
  const std::string to = home + p + "/bucketstore";
  if (Error e = RemoveTree(to)) return e;
  if (rename(from.c_str(), to.c_str()) != 0) return "rename " + from + ": " + ErrnoText(errno);
  return {};
}

void RemoveStaging(const std::string& staging) {
  if (RemoveTree(staging)) std::printf("[Warning] Couldn't remove temp directory %s\n", staging.c_str());
}

void PrintCounts(const char* title, Counts& counts) {
  std::printf("%-40s %d  ", title, counts["total"]);
  for (const char* p : kProviders) std::printf("[%s: %d]    ", p, counts[p]);
}

Outcome MigrateDB(const std::string& home) {
  Result<std::string> staging = CreateTmpDir(home);
  if (!staging.ok()) {
    std::printf("%s\n", staging.error->c_str());
    return Fail(6, "Error creating temporary directory. Are you sure that " + Quote(home) + " is writable?");
  }
  Counts found, converted;
  if (Error e = MigrateAll(home, staging.value, &found, &converted)) {
    RemoveStaging(staging.value);
    return Fail(6, *e);
  }
  PrintCounts("Buckets/containers detected:", found);
  std::printf("\n");
  PrintCounts("Buckets/containers that can be upgraded:", converted);
  std::printf("\n");
  if (converted["total"] < found["total"]) {
    Result<bool> yes = Confirm("Only partial upgrade can be performed", "Proceed?", true);
    if (!yes.ok()) {
      RemoveStaging(staging.value);
      return Fail(6, "[Error] " + *yes.error);
    }
    if (!yes.value) {
      std::printf("No changes made.\n");
      RemoveStaging(staging.value);
      return std::nullopt;
    }
  }
  for (const char* p : kProviders) {
    if (Error e = Replace(staging.value, home, p))
      std::printf("[Error] Problem upgrading all %s entries\n%s\n", p, e->c_str());
    if (Error e = Delxattrs(home, p)) std::printf("[Error] Problem deleting %s xattrs\n%s\n", p, e->c_str());
  }
  std::printf("Upgrade completed successfully!\n");
  RemoveStaging(staging.value);
  return std::nullopt;
}
}  // namespace

Result<bool> IsOld(const std::string& home) {
  for (const char* p : kProviders) {
    const std::string folder = home + p + "/bucketstore/";
    bool ok = false;
    std::vector<std::string> entries = ListFolder(folder, &ok);
    if (!ok) return {false, kUnreadable};
    for (const std::string& name : entries) {
      struct stat st {};
      if (lstat((folder + name).c_str(), &st) != 0) continue;
      if (S_ISLNK(st.st_mode)) return {true, {}};
      if (std::string(p) != "az" || !S_ISREG(st.st_mode)) continue;
      Result<std::string> text = ReadWholeFile(folder + name);
      // An empty entry is neither form; it stays as it is.
      if (text.ok() && !text.value.empty() && text.value[0] != '{') return {true, {}};
    }
  }
  return {false, {}};
}

Error MigrateBucketEntry(const std::string& oldPath, const std::string& newPath, const std::string& code,
                         const std::string& bucket) {
  struct stat st {};
  if (lstat(oldPath.c_str(), &st) != 0) return std::string("cannot open bucket file!");
  BucketAttrs attrs;
  mode_t mode = 0600;
  if (S_ISLNK(st.st_mode)) {
    char target[PATH_MAX];
    const ssize_t n = readlink(oldPath.c_str(), target, sizeof target - 1);
    if (n < 0) return std::string("is a bad symlink!");
    attrs.Credpath.assign(target, static_cast<size_t>(n));
    struct stat cred {};
    if (stat(attrs.Credpath.c_str(), &cred) != 0) return std::string("cannot read permissions of cred file!");
    mode = cred.st_mode & 07777;
    if (code == "s3") {
      attrs.Region = AttrOrEmpty(attrs.Credpath, bucket, "region");
      if (attrs.Region.empty()) attrs.Region = AttrOrEmpty(attrs.Credpath, "default", "region");
    }
    attrs.Timestamp = AttrOrEmpty(attrs.Credpath, bucket, "timestamp");
    attrs.Billing = AttrOrEmpty(attrs.Credpath, bucket, "billing");
  } else {
    if (code != "az") return std::string("is not a symlink!");
    Result<std::string> sas = ReadWholeFile(oldPath);
    if (!sas.ok()) return std::string("cannot read SAS!");
    if (sas.value.empty() || sas.value[0] != '?') return std::string("invalid format!");
    attrs.SAS = UnescapeJsonMarkup(sas.value);
    attrs.Timestamp = AttrOrEmpty(oldPath, bucket, "timestamp");
  }
  return WritePairing(newPath, attrs, mode);
}

Error Delxattrs(const std::string& home, const std::string& code) {
  const std::string folder = home + code + "/credstore/";
  bool ok = false;
  std::vector<std::string> names = ListFolder(folder, &ok);
  if (!ok) return std::string(kUnreadable);
  for (const std::string& name : names) {
    const std::string path = folder + name;
    ssize_t n = listxattr(path.c_str(), nullptr, 0);
    if (n < 0) return ErrnoText(errno);
    std::string list(static_cast<size_t>(n), '\0');
    n = listxattr(path.c_str(), list.data(), list.size());
    if (n < 0) return ErrnoText(errno);
    list.resize(static_cast<size_t>(n));
    for (size_t at = 0; at < list.size(); at = list.find('\0', at) + 1) {
      const std::string attr = list.c_str() + at;
      // Only the settings this tool kept; the user's own attributes stay.
      if (!StartsWith(attr, kAttrPrefix)) continue;
      if (removexattr(path.c_str(), attr.c_str()) != 0) return ErrnoText(errno);
    }
  }
  return {};
}

Outcome UpgradeAction(const CommandContext& context, Options& options) {
  options.s->Stop();
  if (!context.args.empty()) return Fail(2, "[Error] Invalid arguments.\nRun 'tavo creds upgrade -h' for details.");
  Result<bool> old = IsOld(options.home);
  if (!old.ok()) return Fail(6, *old.error);
  if (!old.value) {
    std::printf("No upgrade is required.\n");
    return std::nullopt;
  }
  return MigrateDB(options.home);
}

}  // namespace tavo::credmgr
