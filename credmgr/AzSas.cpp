// Pairing one Azure container by shared access signature: the signature
// must list the container; the pairing file keeps it with no credential
// file, private to the user.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "credmgr/AzCloud.h"
#include "credmgr/CredStore.h"
#include "credmgr/Platform.h"
#include "credmgr/Text.h"

namespace tavo::credmgr {

namespace {
const char kInvalidUri[] = "invalidURI";

// The container's creation time when the signature lists it.
Result<std::string> CheckSas(const std::string& name, const std::string& signature) {
  std::string account, container;
  if (!SplitAzName(name, &account, &container)) return {{}, std::string(kInvalidUri)};
  std::unique_ptr<AzCloud> client = AzCloud::NewAnonymous(account, signature);
  if (!client) return {{}, std::string(kInvalidUri)};
  if (Error e = client->CheckContainer(container)) return {{}, e};
  return {client->CreationTime(container), {}};
}

std::string SasFailureText(const std::string& failure) {
  if (failure.find("ServiceCode=ContainerNotFound") != std::string::npos) return "provided container does not exist";
  if (failure.find("ServiceCode=AuthenticationFailed") != std::string::npos) return "authentication using SAS failed";
  if (failure.find(kInvalidUri) == std::string::npos) return "the provided SAS is invalid";
  return "cannot process the provided remote URI";
}

// Signatures hold "&" between their parameters; the file keeps them plain,
// as the core's reader expects.
Error WriteSasPairing(const std::string& pairingFile, const std::string& signature, const std::string& created) {
  const BucketAttrs attrs{"", "", created, "", signature};
  return WritePrivateFile(pairingFile, UnescapeJsonMarkup(PairingFileText(attrs)));
}
}  // namespace

Error AddSas(const std::string& home, const std::string& name, const std::string& signature, const std::string& uri) {
  const std::string pairingFile = home + "az/bucketstore/" + name + ".azc";
  Result<std::string> created = CheckSas(name, signature);
  if (!created.ok()) return SasFailureText(*created.error);

  Result<BucketAttrs> old = PathExists(pairingFile) ? ReadPairingFile(pairingFile) : Result<BucketAttrs>{{}, ""};
  if (old.ok()) {
    // A stored credential path is relative to the store, as every pairing's.
    const std::string& credPath = old.value.Credpath;
    const bool withFile = !credPath.empty() && IsRegularFile(FullCredPath(home, credPath));
    Result<bool> yes = withFile ? Confirm(Quote(uri) + " is paired with " + Quote(BaseName(credPath)),
                                          "Replace it with the provided signature?")
                                : Confirm(Quote(uri) + " is already paired with a SAS", "Replace it?");
    if (!yes.ok()) return yes.error;
    if (!yes.value) return {};
    if (unlink(pairingFile.c_str()) != 0) return std::string(std::strerror(errno));
  }
  return WriteSasPairing(pairingFile, signature, created.value);
}

}  // namespace tavo::credmgr
