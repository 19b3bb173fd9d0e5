#include "cloud/az/protocol/AzTypes.h"

#include "cloud/http/Digest.h"

namespace tavo::az {

CopyStatus ParseCopyStatus(const std::string& text) {
  if (text == "pending") return CopyStatus::Pending;
  if (text == "success") return CopyStatus::Success;
  if (text == "aborted") return CopyStatus::Aborted;
  if (text == "failed") return CopyStatus::Failed;
  return CopyStatus::None;
}

const char* CopyStatusName(CopyStatus s) {
  switch (s) {
    case CopyStatus::None: return "none";
    case CopyStatus::Pending: return "pending";
    case CopyStatus::Success: return "success";
    case CopyStatus::Aborted: return "aborted";
    case CopyStatus::Failed: return "failed";
  }
  return "none";
}

std::string BlockIdFor(uint64_t counter) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((counter >> (8 * i)) & 0xFF);
  return http::Base64Encode(std::string_view(bytes, 8));
}

}  // namespace tavo::az
