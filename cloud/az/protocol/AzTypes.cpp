/*
 * Translates copy states to and from text, and does arithmetic on block ids. An id is the Base64
 * form of a little-endian number, and BlockIdFor, NextBlockId and BlockIdLess all rely on that
 * byte order, so they must change together.
 */
#include "cloud/az/protocol/AzTypes.h"

#include <algorithm>

#include "cloud/http/Digest.h"

namespace tavo::az {

// Matching is exact; any other text gives None.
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

// Counter 258 becomes the bytes 02 01 00 00 00 00 00 00. The fixed width matters because Azure
// wants all block ids of a blob equally long.
std::string BlockIdFor(uint64_t counter) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((counter >> (8 * i)) & 0xFF);
  return http::Base64Encode(std::string_view(bytes, 8));
}

std::string ZeroBlockId(size_t length) { return http::Base64Encode(std::string(length, '\0')); }

size_t BlockIdLength(const std::string& id) {
  std::string bytes;
  return http::Base64Decode(id, &bytes) ? bytes.size() : 0;
}

// Adds one and keeps the length: FF 00 becomes 00 01, and all FF wraps to zeros. An undecodable id
// comes back unchanged.
std::string NextBlockId(const std::string& id) {
  std::string bytes;
  if (!http::Base64Decode(id, &bytes) || bytes.empty()) return id;
  for (char& byte : bytes) {
    byte = static_cast<char>(static_cast<unsigned char>(byte) + 1);
    if (byte != 0) break;  // no carry into the next byte
  }
  return http::Base64Encode(bytes);
}

// Compares from the last byte, the most significant, and unsigned, so 0x80 ranks above 0x7F.
bool BlockIdLess::operator()(const std::string& a, const std::string& b) const {
  std::string x, y;
  (void)http::Base64Decode(a, &x);
  (void)http::Base64Decode(b, &y);
  return std::lexicographical_compare(x.rbegin(), x.rend(), y.rbegin(), y.rend(), [](char l, char r) {
    return static_cast<unsigned char>(l) < static_cast<unsigned char>(r);
  });
}

}  // namespace tavo::az
