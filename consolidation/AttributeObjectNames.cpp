/*
 * Turns an attribute record into object names that themselves carry the data.
 * BuildAttributeObjectNames works out how many characters the hidden folder leaves, and returns a
 * single name if the record fits into it. Otherwise it emits a head, then pairs of links that
 * spell out the rest of an overlong entry name, and last the chunks that SplitIntoChunkNames cuts
 * from the encoded record. Digests of the entry name and of the record identify the pieces that
 * belong together.
 */
#include "consolidation/AttributeObjectNames.h"

#include <cerrno>

#include "cloud/client/BucketStore.h"
#include "consolidation/BigEndianFields.h"
#include "consolidation/Digest.h"
#include "consolidation/NameSafe.h"

namespace consolidation {

namespace {

constexpr int kMaxLinkNames = 19;  // the head and nine pairs of link steps
constexpr int kMaxChunks = 255;
// 8 bytes of name digest, 4 of record digest, chunk index, count of further chunks and 6 of time.
constexpr size_t kChunkHeaderSize = 20;

std::string Encode(std::string_view bytes, int splitAt = 0) {
  return EncodeNameSafe(bytes.data(), bytes.size(), splitAt).text;
}

std::string TimeBytes(uint64_t time) {
  std::string bytes(6, '\0');
  StoreBigEndian(reinterpret_cast<uint8_t*>(bytes.data()), time, 6);
  return bytes;
}

void AppendBigEndianBytes(std::string& out, uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// The record's flags, optional value, text length and text.
std::string RecordBody(uint8_t flags, uint64_t value, std::string_view text) {
  std::string body(1, static_cast<char>(flags));
  // The length field moves with this flag: for the text "ab" the body is 1 + 2 + 2 = 5 bytes, or
  // 13 with the value.
  if (flags & kRecordHasValue) AppendBigEndianBytes(body, value, 8);
  AppendBigEndianBytes(body, text.size(), 2);
  body.append(text);
  return body;
}

// First 8 and last 2 characters of the 10 that encode an 8-byte digest,
// around "/b", then the step digit and "/".
std::string LinkComponent(const std::string& digest8, int step) {
  const std::string encoded = Encode(digest8);
  return encoded.substr(0, 8) + "/b" + encoded.substr(8, 2) + static_cast<char>('0' + step) + "/";
}

}  // namespace

uint64_t NameTimeStamp() { return CurrentTime256() & 0xFFFFFFFFFFFFull; }

bool SplitIntoChunkNames(std::string header, size_t countAt, int kind, int budget, std::string_view encoded,
                         std::string_view folder, std::vector<std::string>& names, int splitAt) {
  const long u = static_cast<long>(encoded.size());
  const long e = static_cast<long>(EncodedLength(header.size(), 0));
  const long perLater = budget - static_cast<long>(EncodedLength(countAt, 0));
  long further = 0;
  if (e + u > budget) {
    if (perLater <= 0) return false;
    // Rounds up what the first name cannot hold. With budget 100, e 25, u 200 and perLater 83, 125
    // characters are left over, so further is 2 and the three names carry 75, 83 and 42.
    further = (e + u - budget + perLater - 1) / perLater;
    if (further + 1 > kMaxChunks) return false;
  }
  header[countAt] = static_cast<char>(further);
  if (u == 0) return true;
  long start = 0;
  for (long i = 0; i <= further; ++i) {
    const long room = i == 0 ? std::max(0L, budget - e) : perLater;
    const long length = i == further ? u - start : std::min(room, u - start);
    header[countAt - 1] = static_cast<char>(i);
    std::string text = Encode(header) + std::string(encoded.substr(start, length));
    // Later chunks carry only the digests and the index.
    if (i == 0) header.resize(countAt);
    start += length;
    text.insert(8, 1, '/');
    text.insert(9, 1, static_cast<char>('0' + kind));
    if (splitAt > 0) {
      // Breaks the name into path components of about splitAt characters. With splitAt 100 and 250
      // characters, the first slash goes in at 108; the next would go to 208 and leave under 50
      // characters behind it, so it goes to 66 + 8 + 100 = 174 instead.
      for (long k = 1;; ++k) {
        const long at = k * splitAt + 8;
        if (at >= static_cast<long>(text.size())) break;
        const long fallback = 2L * splitAt / 3 + 8 + (k - 1) * splitAt;
        // A short tail is not left standing alone after the last slash.
        const bool tailLongEnough = at + splitAt / 2 < static_cast<long>(text.size());
        text.insert(static_cast<size_t>(tailLongEnough ? at : fallback), 1, '/');
      }
    }
    names.push_back(std::string(folder) + "S/" + text);
  }
  return true;
}

std::vector<std::string> BuildAttributeObjectNames(std::string_view objectPath, std::string_view text, uint8_t flags,
                                                   uint64_t value, bool removalMarker, int splitAt, int maxPathSize) {
  const uint64_t time = NameTimeStamp();
  const size_t slash = objectPath.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? objectPath : objectPath.substr(slash + 1);
  const std::string_view parent = slash == std::string_view::npos ? std::string_view() : objectPath.substr(0, slash + 1);
  const std::string folder = std::string(parent) + std::string(kHiddenMetadataFolder) + "/";
  const std::string base = folder + "S/";
  const long n = static_cast<long>(name.size());
  // Counts what may follow "S/": a part of exactly avail characters makes a path one short of
  // maxPathSize.
  const long avail = static_cast<long>(maxPathSize) - static_cast<long>(folder.size()) - 3;
  if (avail < 0) {
    errno = ENAMETOOLONG;
    return {};
  }
  if (n + 4 < avail) {
    if (removalMarker) {
      if (n + 12 < avail) return {base + std::string(name) + "/b.D" + Encode(TimeBytes(time))};
    } else {
      const size_t recordSize = 6 + RecordBody(flags, value, text).size();
      if (n + 2 + static_cast<long>(EncodedLength(recordSize, splitAt)) < avail)
        return {base + std::string(name) + "/b" + Encode(TimeBytes(time) + RecordBody(flags, value, text), splitAt)};
    }
  }

  // From here on avail is at least 17, so the head length (avail - 4) and pieceSize (avail - 13)
  // stay positive and their casts to size_t cannot wrap.
  if (avail <= 16) {
    errno = ENAMETOOLONG;
    return {};
  }
  const std::string nameDigest = Blake3Digest(name.data(), name.size(), 8);
  std::vector<std::string> names;
  const long over = n + 4 - avail;
  std::string head(name.substr(0, over < 0 ? name.size() : static_cast<size_t>(avail - 4)));
  names.push_back(base + head + "/b.S");
  const size_t pieceSize = static_cast<size_t>(avail - 13);
  // Each step files the same piece twice, under the digest of the whole name and under that of the
  // prefix reached so far, so headDigest must be taken before head grows. With avail 100, a name
  // of 250 characters gives a head of 96 and pieces of 87 and 67.
  for (int step = 1; head.size() < name.size(); ++step) {
    // Stops before a tenth step, because LinkComponent writes the step as a single digit.
    if (names.size() == kMaxLinkNames) return {};
    const std::string piece(name.substr(head.size(), pieceSize));
    const std::string headDigest = Blake3Digest(head.data(), head.size(), 8);
    names.push_back(base + LinkComponent(nameDigest, step) + piece);
    names.push_back(base + LinkComponent(headDigest, step) + piece);
    head += piece;
  }

  // A removal marker is three zero bytes, shorter than any other record here: lead byte, flags and
  // text length alone take four.
  const std::string record =
      removalMarker ? std::string(3, '\0') : std::string(1, '\0') + RecordBody(flags, value, text);
  std::string header = nameDigest + Blake3Digest(record.data(), record.size(), 4);
  header.push_back('\0');  // chunk index
  header.push_back('\0');  // count of further chunks
  header += TimeBytes(time);
  // Sets room aside for the slashes that the split inserts later, about one per splitAt
  // characters; zero means no split and must not reach the division.
  const long budget = avail - 1 - (splitAt > 0 ? avail / splitAt : 0);
  if (budget < static_cast<long>(EncodedLength(kChunkHeaderSize, 0))) {
    errno = ENAMETOOLONG;
    return {};
  }
  if (!SplitIntoChunkNames(header, 13, kAttributeChunkKind, static_cast<int>(budget), Encode(record), folder, names,
                           splitAt))
    return {};
  return names;
}

}  // namespace consolidation
