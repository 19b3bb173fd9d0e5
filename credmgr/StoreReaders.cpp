// The store's readers: which credential files are imported, which buckets
// are paired and with what, as the listing and pairing commands show them.
#include <sys/stat.h>

#include "credmgr/CredStore.h"
#include "credmgr/Platform.h"
#include "credmgr/Text.h"

namespace tavo::credmgr {

namespace {
const char kOwnerBilling[] = "bucket/container owner";

bool Known(const std::string& code) { return code == "s3" || code == "gs" || code == "az"; }

// A signature without the value of its "sig" parameter: the rest says
// what it grants without handing out the secret.
std::string WithoutSig(const std::string& sas) {
  std::string out;
  size_t at = 0;
  while (at <= sas.size()) {
    size_t end = sas.find('&', at);
    if (end == std::string::npos) end = sas.size();
    std::string part = sas.substr(at, end - at);
    const size_t nameAt = !part.empty() && part[0] == '?' ? 1 : 0;
    if (part.compare(nameAt, 4, "sig=") == 0) part = part.substr(0, nameAt + 4);
    out += part;
    if (end < sas.size()) out += '&';
    at = end + 1;
  }
  return out;
}

// The listed form of one pairing file; false for one that cannot be read.
bool ReadPairing(const std::string& home, const std::string& code, const std::string& folder,
                 const std::string& entry, PairedURI* out) {
  const std::string path = folder + "/" + entry;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {  // gone since the listing
    out->Cred = "<invalid>";
    out->Billing = kOwnerBilling;
    clock_gettime(CLOCK_REALTIME, &out->Ctime);
    return true;
  }
  Result<BucketAttrs> attrs = ReadPairingFile(path);
  if (!attrs.ok()) return false;
  out->Ctime = st.st_ctim;
  const std::string cred = FullCredPath(home, attrs.value.Credpath);
  if (attrs.value.Credpath.empty() || !PathExists(cred)) {
    out->Cred = code == "az" && StartsWith(attrs.value.SAS, "?") ? "SAS: " + WithoutSig(attrs.value.SAS) : "<invalid>";
    out->Billing = kOwnerBilling;
    return true;
  }
  out->Cred = StartsWith(BaseName(cred), "_public_") ? "public access" : BaseName(cred);
  out->Billing = attrs.value.Billing.empty() ? kOwnerBilling : attrs.value.Billing;
  return true;
}
}  // namespace

std::string UnreadableStoreText() {
  return "Cannot read Lumavault's credentials store. Are you sure it exists?";
}

Result<bool> IsValid(const std::string& p, const std::string& home, const std::string& name) {
  if (name.find('/') != std::string::npos)
    return {false, "[Error] Invalid credential file provided. Please provide only the filename and not the "
                   "full/partial path to filename. You can also leave it blank to select from a list"};
  const size_t dot = name.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  if (ext != "." + p + "c")
    return {false, "[Error] URI and credential file missmatch. Please make sure that both correspond to the same "
                   "cloud provider"};
  struct stat st {};
  const std::string path = home + p + "/credstore/" + name;
  if (lstat(path.c_str(), &st) == 0 || errno != ENOENT) return {true, {}};
  return {false, "[Error] Cannot locate " + Quote(name) + " in Lumavault's credentials store."};
}

Result<PairingBilling> CheckBilling(const std::string& home, const std::string& pairingFile) {
  if (PathExists(pairingFile)) {
    Result<BucketAttrs> attrs = ReadPairingFile(pairingFile);
    if (!attrs.ok()) return {{}, attrs.error};
    const std::string cred = FullCredPath(home, attrs.value.Credpath);
    if (!attrs.value.Credpath.empty() && PathExists(cred) && !attrs.value.Billing.empty())
      return {{cred, attrs.value.Billing}, {}};
  }
  return {{}, "billing xattr not found"};
}

Result<std::vector<std::string>> ReadImported(const Codes& codes, const std::string& home) {
  std::vector<std::string> names;
  for (const std::string& code : codes) {
    if (!Known(code)) continue;
    bool ok = false;
    for (std::string& name : ListFolder(home + code + "/credstore", &ok))
      if (name != "_public_." + code + "c") names.push_back(std::move(name));
    if (!ok) return {{}, "[Error] " + UnreadableStoreText()};
  }
  return {names, {}};
}

Result<std::vector<CredentialFile>> ReadImportedWithProvider(const Codes& codes, const std::string& home) {
  Result<std::vector<std::string>> names = ReadImported(codes, home);
  if (!names.ok()) return {{}, names.error};
  std::vector<CredentialFile> files;
  for (const std::string& name : names.value) {
    const std::string last = name.substr(name.rfind('.') == std::string::npos ? 0 : name.rfind('.') + 1);
    for (const char* code : kProviders)
      if (last == std::string(code) + "c") files.push_back({home + code + "/credstore/" + name, code});
  }
  return {files, {}};
}

Result<Pairings> ReadPairings(const Codes& codes, const std::string& home) {
  Pairings out;
  for (const std::string& code : codes) {
    if (!Known(code)) continue;
    const std::string folder = home + code + "/bucketstore";
    bool ok = false;
    std::vector<std::string> entries = ListFolder(folder, &ok);
    if (!ok) return {{}, "[Error] " + UnreadableStoreText()};
    for (const std::string& entry : entries) {
      PairedURI paired;
      if (!ReadPairing(home, code, folder, entry, &paired)) continue;
      paired.URI = LocalURIToURI(entry);
      if (paired.URI == entry) continue;  // not an entry name
      out.widest = std::max(out.widest, paired.URI.size());
      out.list.push_back(std::move(paired));
    }
  }
  return {out, {}};
}

Result<std::vector<std::string>> ReadPairedURIs(const Codes& codes, const std::string& home) {
  std::vector<std::string> uris;
  for (const std::string& code : codes) {
    bool ok = false;
    std::vector<std::string> entries = ListFolder(home + code + "/bucketstore", &ok);
    if (!ok) return {{}, UnreadableStoreText()};
    for (const std::string& entry : entries)
      if (std::string uri = LocalURIToURI(entry); uri != entry) uris.push_back(uri);
  }
  return {uris, {}};
}

}  // namespace tavo::credmgr
