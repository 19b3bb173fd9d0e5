/*
 * Hashes a name with Blake3 and cuts the encoded digest to 8 characters, four 13-bit groups, so 52
 * of its bits.
 */
#include "consolidation/NameDigest.h"

#include "consolidation/Digest.h"
#include "consolidation/NameSafe.h"

namespace consolidation {

std::string NameDigestText(const std::string& name) {
  const std::string bytes = name.substr(0, name.find('\0'));
  const std::string digest = Blake3Digest(bytes.data(), bytes.size(), 16);
  return EncodeNameSafe(digest.data(), digest.size(), 0).text.substr(0, 8);
}

}  // namespace consolidation
