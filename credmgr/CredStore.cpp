#include "credmgr/CredStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "cloud/http/Digest.h"
#include "credmgr/Platform.h"
#include "credmgr/Text.h"

namespace tavo::credmgr {

namespace {

std::string StoreRoot(const std::string& home) {
  std::string bare = home;
  while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
  return DirName(bare);
}

// Whether a stored credential file is the source as imported before: the
// same bytes, or the same bytes followed only by the lines an import
// appends ("host = …", "pathstyle"), so that importing a file again does
// not count as new content.
bool SameImport(const std::string& stored, const std::string& source) {
  if (stored.compare(0, source.size(), source) != 0) return false;
  for (const std::string& text : Lines(std::string_view(stored).substr(source.size()))) {
    const std::string line = Lower(Trim(text));
    size_t eq = line.find('=');
    const bool appended = line.empty() || line == "pathstyle" || (eq != std::string::npos && Trim(line.substr(0, eq)) == "host");
    if (!appended) return false;
  }
  return true;
}

std::string HostPart() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return std::string(name) + "-";
}

// Whether a pairing's stored credential path names credPath (relative to
// home): the relative form, or the absolute one an upgrade wrote.
bool SameCredential(const std::string& home, const std::string& stored, const std::string& credPath) {
  return stored == credPath || (!stored.empty() && FullCredPath(home, stored) == FullCredPath(home, credPath));
}
}  // namespace

Error WriteWholeFile(const std::string& path, const std::string& text, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return "open " + path + ": " + std::strerror(errno);
  // A file that was there keeps its mode through open: set the one asked for.
  const bool ok = fchmod(fd, mode) == 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  int err = errno;
  close(fd);
  if (!ok) return "write " + path + ": " + std::strerror(err);
  return {};
}

Error WritePrivateFile(const std::string& path, const std::string& text) { return WriteWholeFile(path, text, 0600); }

Error AppendCredLine(const std::string& path, const std::string& existing, const std::string& line, bool create) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
  if (fd < 0) return std::string(std::strerror(errno));
  std::string text = (!existing.empty() && existing.back() != '\n' ? "\n" : "") + line + "\n";
  ssize_t n = write(fd, text.data(), text.size());
  int err = errno;
  close(fd);
  if (n != static_cast<ssize_t>(text.size())) return std::string(std::strerror(err));
  return {};
}

std::string PairingFileText(const BucketAttrs& a) {
  return "{\n    \"Credpath\": " + JsonString(a.Credpath) + ",\n    \"Region\": " + JsonString(a.Region) +
         ",\n    \"Timestamp\": " + JsonString(a.Timestamp) + ",\n    \"Billing\": " + JsonString(a.Billing) +
         ",\n    \"SAS\": " + JsonString(a.SAS) + "\n}";
}

Result<BucketAttrs> ReadPairingFile(const std::string& path) {
  Result<std::string> text = ReadWholeFile(path);
  if (!text.ok()) return {{}, text.error};
  nlohmann::json doc = nlohmann::json::parse(text.value, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return {{}, "invalid pairing file " + path};
  auto member = [&doc](const char* name) {
    auto it = doc.find(name);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return {{member("Credpath"), member("Region"), member("Timestamp"), member("Billing"), member("SAS")}, {}};
}

Error LocalConfig(const std::string& home) {
  const std::string root = StoreRoot(home);
  if (Error e = MakePrivateDirs(root)) return e;
  struct stat st;
  if (stat(root.c_str(), &st) != 0) return "cannot examine the credentials folder " + root;
  if (st.st_uid != geteuid()) return "the credentials folder " + root + " belongs to another user";
  if ((st.st_mode & 077) != 0) {
    if (chmod(root.c_str(), 0700) != 0) return "cannot make the credentials folder " + root + " private";
    std::fprintf(stderr, "[Warning] The credentials folder %s was open to other users; it is now private (0700)\n",
                 root.c_str());
  }
  for (const char* p : kProviders) {
    const std::string dir = home + p;
    if (Error e = MakePrivateDirs(dir + "/bucketstore")) return e;
    if (Error e = MakePrivateDirs(dir + "/credstore")) return e;
    if (Error e = Touch(dir + "/credstore/_public_." + p + "c")) return e;
  }
  return {};
}

std::string FullCredPath(const std::string& home, const std::string& stored) {
  return !stored.empty() && stored[0] == '/' ? stored : JoinPath(home, stored);
}

Result<bool> IsPaired(const std::string& home, const std::string& pairingFile, const std::string& credPath) {
  if (!PathExists(pairingFile)) return {false, {}};
  Result<BucketAttrs> attrs = ReadPairingFile(pairingFile);
  if (!attrs.ok()) return {false, attrs.error};
  return {SameCredential(home, attrs.value.Credpath, credPath), {}};
}

Result<std::string> UseTempCopy(const std::string& home, std::string& path) {
  int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return {{}, "Cannot open file " + Quote(path) + "."};
  struct stat st {};
  fstat(in, &st);
  if (S_ISREG(st.st_mode) && (st.st_mode & 044) != 0)
    std::fprintf(stderr, "[Warning] %s can be read by other users (mode %04o); keep credential files private "
                 "(chmod 600)\n", Quote(path).c_str(), static_cast<unsigned>(st.st_mode & 07777));
  timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  const std::string host = HostPart();
  const std::string digest = http::HexLower(http::Md5(Rfc3339Nano(now) + host + path));
  const std::string folder = home + "tmpImport/" + host + digest;
  if (Error e = MakePrivateDirs(folder)) {
    close(in);
    return {{}, e};
  }
  const std::string name = S_ISFIFO(st.st_mode) ? FileNameTime(now.tv_sec) + ".txt" : BaseName(path);
  Error copied = CopyFromFd(in, path, JoinPath(folder, name));
  close(in);
  if (copied) return {folder, copied};
  path = JoinPath(folder, name);
  return {folder, {}};
}

Error EnsureHostInCredFile(const std::string& credFile, const std::string& serverType) {
  if (serverType.empty()) return {};
  Result<std::string> text = ReadWholeFile(credFile);
  if (!text.ok()) return "failed reading credential file: " + *text.error;
  for (const std::string& raw : Lines(text.value)) {
    if (raw.size() > 65536) return std::string("failed scanning credential file: token too long");
    std::string line = Trim(raw);
    size_t eq = line.find('=');
    if (eq != std::string::npos && Lower(Trim(line.substr(0, eq))) == "host") return {};
  }
  if (Error e = AppendCredLine(credFile, text.value, "host = " + serverType, false))
    return "failed writing host to credential file: " + *e;
  return {};
}

Result<std::string> StoreFile(const std::string& p, const std::string& home, const std::string& source,
                              Spinner& spinner, const std::string& serverType) {
  const std::string stem = Stem(source);
  if (stem.empty()) return {{}, Quote(source) + " has invalid filename."};
  const std::string fileName = stem + "." + p + "c";
  const std::string stored = p + "/credstore/" + fileName;
  const std::string destination = home + stored;
  if (PathExists(destination)) {
    Result<std::string> old = MD5Hash(destination);
    if (!old.ok()) return {stored, "Problem calculating the md5 checksum of " + destination};
    Result<std::string> fresh = MD5Hash(source);
    if (!fresh.ok()) return {stored, "Problem calculating the md5 checksum of " + source};
    Result<std::string> storedText = ReadWholeFile(destination);
    Result<std::string> sourceText = ReadWholeFile(source);
    if (old.value == fresh.value || (storedText.ok() && sourceText.ok() && SameImport(storedText.value, sourceText.value)))
      return {stored, EnsureHostInCredFile(destination, serverType)};
    if (Global().interactive) {
      spinner.Stop();
      Result<bool> yes = Confirm(Quote(source) + " has been already imported", "Remove the old entry and proceed?");
      if (!yes.ok()) return {stored, yes.error};
      if (!yes.value) return {stored, std::string("cancelling credential file import... ")};
    } else if (!Global().force) {
      return {stored, Quote(source) + " has been already imported. You have to remove the old entry first. Run \"" +
                          "tavo creds" + " -h\" for details."};
    }
    Println("[Warning] Removing old entry and all associated pairings with " + Quote(source));
    if (UnpairAll(p, home, fileName, spinner, "[Warning] "))
      return {stored, std::string("failed while trying to remove all pairings associated to the old entry")};
    if (unlink(destination.c_str()) != 0)
      return {stored, std::string("failed to remove old entry, do you have enough permissions? ")};
  }
  if (Error e = CopyFile(source, destination)) return {stored, e};
  if (Error e = EnsureHostInCredFile(destination, serverType)) return {stored, e};
  return {stored, {}};
}

ImportedPairings ImportBuckets(const std::string& p, const std::string& home, const std::vector<BucketInfo>& buckets,
                               const std::string& credPath, Spinner& spinner) {
  ImportedPairings out;
  const std::string publicName = std::string("_public_.") + p + "c";
  for (const BucketInfo& bucket : buckets) {
    if (bucket.Billing == "requester") {
      spinner.Stop();
      Result<bool> yes = Confirm(Quote(bucket.Name) +
                                     " is a requester pays bucket. This means that the requester pays the cost of the "
                                     "request and the data download from the bucket",
                                 "Proceed with pairing?");
      if (!yes.ok()) return {{}, {}, yes.error};
      if (!yes.value) continue;
      spinner.Start();
    }
    const std::string entry = bucket.Name + "." + p + "c";
    const std::string pairingFile = home + p + "/bucketstore/" + entry;
    if (PathExists(pairingFile)) {
      std::string question =
          BaseName(credPath) == publicName ? "Mark it as public?" : "Replace it with the provided credential file?";
      Result<BucketAttrs> old = ReadPairingFile(pairingFile);
      if (!old.ok()) continue;
      std::string message;
      // An empty Credpath (a SAS pairing) names the store folder itself: only
      // a regular file is a credential file.
      if (!old.value.Credpath.empty() && IsRegularFile(FullCredPath(home, old.value.Credpath))) {
        if (SameCredential(home, old.value.Credpath, credPath)) question = "Update it?";
        message = BaseName(old.value.Credpath) == publicName
                      ? Quote(bucket.Name) + " is currently marked as a public bucket"
                      : Quote(bucket.Name) + " is currently paired with " + Quote(BaseName(old.value.Credpath));
      } else if (!old.value.SAS.empty()) {
        message = Quote(bucket.Name) + " is already paired with a SAS";
      }
      if (!message.empty()) {
        spinner.Stop();
        Result<bool> yes = Confirm(message, question);
        if (!yes.ok()) return {{}, {}, yes.error};
        spinner.Start();
        if (!yes.value) continue;
      }
    }
    BucketAttrs attrs{credPath, bucket.Region, bucket.Timestamp, bucket.Billing, ""};
    if (p == std::string("s3")) {
      if (attrs.Region.empty()) attrs.Region = "us-east-2";
      if (attrs.Billing.empty()) attrs.Billing = "BucketOwner";
    }
    if (WriteWholeFile(pairingFile, PairingFileText(attrs), 0644)) continue;
    out.names.push_back(entry);
  }
  return out;
}

Error UnpairAll(const std::string& p, const std::string& home, const std::string& credName, Spinner& spinner,
                const std::string& prefix) {
  bool ok = false;
  const std::string folder = home + p + "/bucketstore";
  std::vector<std::string> entries = ListFolder(folder, &ok);
  if (!ok) return UnreadableStoreText();
  const std::string credPath = p + "/credstore/" + credName;
  const Colour yellow("33");
  for (const std::string& entry : entries) {
    Result<bool> paired = IsPaired(home, folder + "/" + entry, credPath);
    if (!paired.ok() || !paired.value) continue;
    const std::string uri = LocalURIToURI(entry);
    spinner.Stop();
    if (unlink((folder + "/" + entry).c_str()) != 0)
      std::fprintf(stderr, "%sFailed to remove pairing with %s\n", prefix.c_str(), yellow(uri).c_str());
    else
      Println(prefix + "Removed pairing with " + uri);
    spinner.Start();
  }
  return {};
}

}  // namespace tavo::credmgr
