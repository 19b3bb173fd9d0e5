/*
 * Stacks small byte streams: variable-length integers and bit fields on top of readers and
 * writers, with strings, name-safe text and zstd blocks as sources or sinks. CompressWriter
 * gathers input into blocks and puts an ITF-8 length before each, which DecompressReader reads
 * back through Itf8Read. BitWriter and BitReader pack hash prefixes most significant bit first,
 * and MakeHashPrefix turns the bytes into a Hash128. Compression contexts are reused per thread,
 * while the other state belongs to the single reader or writer.
 */
#include "consolidation/ByteStreams.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "consolidation/NameSafe.h"

namespace consolidation {

namespace {

// The number of leading one bits of a byte (0 to 8).
int LeadingOnes(uint8_t b) {
  int count = 0;
  while (count < 8 && (b & (0x80 >> count))) ++count;
  return count;
}

}  // namespace

// The leading one bits of the first byte tell how many bytes follow, and its remaining bits are
// the top of the value: 300 is 0x12C and becomes 81 2C. The buffer needs room for 5 bytes.
size_t Itf8ToBuffer(uint8_t* buffer, uint32_t value) {
  if (value < 0x80) {
    buffer[0] = static_cast<uint8_t>(value);
    return 1;
  }
  if (value < 0x4000) {
    buffer[0] = static_cast<uint8_t>(0x80 | value >> 8);
    buffer[1] = static_cast<uint8_t>(value);
    return 2;
  }
  if (value < 0x200000) {
    buffer[0] = static_cast<uint8_t>(0xC0 | value >> 16);
    buffer[1] = static_cast<uint8_t>(value >> 8);
    buffer[2] = static_cast<uint8_t>(value);
    return 3;
  }
  if (value < 0x10000000) {
    buffer[0] = static_cast<uint8_t>(0xE0 | value >> 24);
    buffer[1] = static_cast<uint8_t>(value >> 16);
    buffer[2] = static_cast<uint8_t>(value >> 8);
    buffer[3] = static_cast<uint8_t>(value);
    return 4;
  }
  // The five-byte form keeps the lowest four bits in the last byte's low nibble.
  buffer[0] = static_cast<uint8_t>(0xF0 | (value >> 28 & 0x0F));
  // These shifts are 4 less than a plain big-endian split would use, because the last byte takes
  // only four bits: 0x12345678 becomes F1 23 45 67 08.
  buffer[1] = static_cast<uint8_t>(value >> 20);
  buffer[2] = static_cast<uint8_t>(value >> 12);
  buffer[3] = static_cast<uint8_t>(value >> 4);
  buffer[4] = static_cast<uint8_t>(value & 0x0F);
  return 5;
}

size_t Ltf8ToBuffer(uint8_t* buffer, uint64_t value) {
  // Each byte that follows the first adds seven value bits, until the
  // first byte has none left (0xFE) and the ninth form carries all 64.
  int follow = 0;
  while (follow < 7 && value >> (7 * (follow + 1)) != 0) ++follow;
  // The loop stops at 7, which covers 56 bits; a value with anything above them needs all eight
  // following bytes.
  if (follow == 7 && value >> 56 != 0) follow = 8;
  const uint8_t marker = static_cast<uint8_t>(0xFF00 >> follow);  // `follow` leading ones
  // From 7 on the first byte has no room for value bits, and at 8 the shift would be by 64, which
  // is undefined. The buffer needs room for 9 bytes.
  buffer[0] = static_cast<uint8_t>(marker | (follow >= 7 ? 0 : value >> (8 * follow)));
  for (int i = 0; i < follow; ++i) buffer[1 + i] = static_cast<uint8_t>(value >> (8 * (follow - 1 - i)));
  return static_cast<size_t>(follow) + 1;
}

size_t Itf8Decode(const std::function<uint8_t()>& next, uint32_t& value) {
  const uint8_t first = next();
  // Capped because the low nibble of a five-byte form holds value bits, which may be ones
  // themselves: 0xF8 has five leading ones but still announces four bytes.
  const int follow = std::min(LeadingOnes(first), 4);
  if (follow == 4) {
    value = static_cast<uint32_t>(first & 0x0F) << 28;
    value |= static_cast<uint32_t>(next()) << 20;
    value |= static_cast<uint32_t>(next()) << 12;
    value |= static_cast<uint32_t>(next()) << 4;
    value |= next() & 0x0F;  // the high nibble of the fifth byte is not part of the value
    return 5;
  }
  // Masks off the marker. For 81 2C one byte follows, the mask is 0x3F, and 1 << 8 | 0x2C gives
  // back 300.
  value = first & (0x7F >> follow);
  for (int i = 0; i < follow; ++i) value = value << 8 | next();
  return static_cast<size_t>(follow) + 1;
}

// Unlike ITF-8 the count is not capped at 4: 0xFE and 0xFF announce seven and eight bytes and hold
// no value bits, so the value starts at 0.
size_t Ltf8Decode(const std::function<uint8_t()>& next, uint64_t& value) {
  const uint8_t first = next();
  const int follow = LeadingOnes(first);
  value = follow >= 7 ? 0 : first & (0x7F >> follow);
  for (int i = 0; i < follow; ++i) value = value << 8 | next();
  return static_cast<size_t>(follow) + 1;
}

uint8_t AbstractReader::NextByte() {
  uint8_t b = 0;
  (void)Read(&b, 1);  // a short source shows in the failure flag
  return b;
}

// The decoder runs on zero bytes once the source is short, so the failure flag is checked after
// it; on -1 the value must not be used.
int AbstractReader::Itf8Read(uint32_t& value) {
  const size_t taken = Itf8Decode([this] { return NextByte(); }, value);
  return failed_ ? -1 : static_cast<int>(taken);
}

int AbstractReader::Ltf8Read(uint64_t& value) {
  const size_t taken = Ltf8Decode([this] { return NextByte(); }, value);
  return failed_ ? -1 : static_cast<int>(taken);
}

int64_t StdStringWriter::Write(const void* src, size_t n) {
  out_.append(static_cast<const char*>(src), n);
  return static_cast<int64_t>(n);
}

StdStringReader::StdStringReader(std::string source)
    : rest_(std::move(source)), staging_(new uint8_t[kStagingSize]) {}

// Serves staged bytes first, then refills the staging buffer for small requests or copies straight
// from the string for large ones. A request beyond the end fails as a whole, though staged bytes
// may already have been copied and consumed.
int64_t StdStringReader::Read(void* dst, size_t n) {
  auto* out = static_cast<uint8_t*>(dst);
  const size_t staged = std::min(n, stagingCount_ - stagingPos_);
  std::memcpy(out, staging_.get() + stagingPos_, staged);
  stagingPos_ += staged;
  if (staged == n) return static_cast<int64_t>(n);
  const size_t wanted = n - staged;
  const size_t remaining = rest_.size() - restStart_;
  if (wanted > remaining) return Fail();
  // The staging buffer is used up at this point, so it can be overwritten. The refill holds at
  // least the wanted bytes, as wanted is below kStagingSize and not above remaining.
  if (wanted < kStagingSize) {
    stagingCount_ = std::min(kStagingSize, remaining);
    std::memcpy(staging_.get(), rest_.data() + restStart_, stagingCount_);
    restStart_ += stagingCount_;
    std::memcpy(out + staged, staging_.get(), wanted);
    stagingPos_ = wanted;
  } else {
    std::memcpy(out + staged, rest_.data() + restStart_, wanted);
    restStart_ += wanted;
  }
  return static_cast<int64_t>(n);
}

DecodeReader::DecodeReader(std::string text, int trailingBytes)
    : text_(std::move(text)), trailingBytes_(trailingBytes), buffer_(new uint8_t[kStagingSize]) {
  // The decoder gets a copy, so text_ stays as it was given.
  std::string copy = text_;
  const uint64_t decoded = DecodeNameSafe(copy, trailingBytes_, buffer_.get(), kStagingSize);
  // A rejected text, or one whose bytes would not fit, leaves the reader empty.
  if (decoded >= kStagingSize) {
    (void)Fail();
    return;
  }
  count_ = decoded;
}

int64_t DecodeReader::Read(void* dst, size_t n) {
  // pos_ never passes count_, so the subtraction cannot wrap. A short read copies nothing and
  // leaves pos_ where it was.
  if (failed() || count_ - pos_ < n) return Fail();
  std::memcpy(dst, buffer_.get() + pos_, n);
  pos_ += n;
  return static_cast<int64_t>(n);
}

// Built from a length, so zero bytes are kept. It uses up the reader, and a second call gives an
// empty string.
std::string DecodeReader::ReadRest() {
  if (failed()) return {};
  std::string rest(reinterpret_cast<const char*>(buffer_.get() + pos_), count_ - pos_);
  pos_ = count_;
  return rest;
}

namespace {

// The thread's compression context, kept between writers: a fresh context
// allocates and clears its match tables (megabytes at our level) on every
// begin, while a reused one of the same parameters starts without touching
// them. A writer made while another on the same thread holds the slot gets
// a context of its own.
struct CompressContextSlot {
  ZSTD_CCtx* context = nullptr;
  bool inUse = false;
  ~CompressContextSlot() { ZSTD_freeCCtx(context); }
};

thread_local CompressContextSlot t_compressContext;

}  // namespace

// Lends out the thread's slot or, when that is taken, creates a context the writer owns; borrowed_
// records which, for the destructor. The slot is marked as used only after its context exists.
ZSTD_CCtx* CompressWriter::TakeContext() {
  CompressContextSlot& slot = t_compressContext;
  if (slot.inUse) return ZSTD_createCCtx();
  if (!slot.context) slot.context = ZSTD_createCCtx();
  if (!slot.context) return nullptr;
  slot.inUse = true;
  borrowed_ = true;
  return slot.context;
}

// Begins a sequence of bare blocks without a zstd frame header, which is why Flush stores the
// lengths itself. With a dictionary the level argument is unused, as a ZSTD_CDict carries its own.
CompressWriter::CompressWriter(AbstractWriter* out, const ZSTD_CDict* dictionary, int level)
    : out_(out), input_(new uint8_t[kBlockSize]), context_(TakeContext()) {
  size_t begun;
  if (dictionary) {
    begun = ZSTD_compressBegin_usingCDict(context_, dictionary);
    if (ZSTD_isError(begun)) std::fprintf(stderr, "ZSTD error initializing with cdict : %s\n", ZSTD_getErrorName(begun));
  } else {
    begun = ZSTD_compressBegin(context_, level);
    if (ZSTD_isError(begun)) std::fprintf(stderr, "ZSTD error initializing w/o cdict : %s\n", ZSTD_getErrorName(begun));
  }
}

// Clears the slot of the thread it runs on, so a writer must be destroyed on the thread that made
// it. Bytes still in the buffer are not written here; Flush has to be called before.
CompressWriter::~CompressWriter() {
  if (borrowed_)
    t_compressContext.inUse = false;
  else
    ZSTD_freeCCtx(context_);
}

int64_t CompressWriter::Write(const void* src, size_t n) {
  const auto* in = static_cast<const uint8_t*>(src);
  size_t left = n;
  while (left > 0) {
    // A full buffer waits for more bytes, so no empty block follows a full one.
    if (count_ == kBlockSize) Flush();
    const size_t take = std::min(left, kBlockSize - count_);
    std::memcpy(input_.get() + count_, in, take);
    count_ += take;
    in += take;
    left -= take;
  }
  return static_cast<int64_t>(n);
}

void CompressWriter::Flush() {
  std::unique_ptr<uint8_t[]> packed(new uint8_t[kBlockSize]);
  // The output gets no more room than a block's size. A result of 0 is zstd's way of saying the
  // block did not shrink, and it leads to the raw form below.
  const size_t result = ZSTD_compressBlock(context_, packed.get(), kBlockSize, input_.get(), count_);
  uint8_t length[5];
  if (ZSTD_isError(result)) {
    std::printf("ZSTD ERROR Compressing block of size %zu: %s\n", count_, ZSTD_getErrorName(result));
  } else if (result > 0) {
    // A packed length is above 0 here, so a leading 0 byte is free to mark a raw block.
    out_->Write(length, Itf8ToBuffer(length, static_cast<uint32_t>(result)));
    out_->Write(packed.get(), result);
    count_ = 0;
    return;
  }
  // Incompressible (or, after an error, kept rather than lost): a raw block.
  const uint8_t rawMarker = 0;
  out_->Write(&rawMarker, 1);
  out_->Write(length, Itf8ToBuffer(length, static_cast<uint32_t>(count_)));
  out_->Write(input_.get(), count_);
  count_ = 0;
}

DecompressReader::DecompressReader(AbstractReader* source)
    : source_(source),
      compressed_(new uint8_t[kBlockSize]),
      block_(new uint8_t[kBlockSize]),
      context_(ZSTD_createDCtx()) {
  (void)ZSTD_decompressBegin(context_);  // cannot fail without a dictionary
}

DecompressReader::~DecompressReader() { ZSTD_freeDCtx(context_); }

// Loads the first block on the first read and later ones only when more bytes are wanted, so a
// read that ends exactly at a block's end does not touch the source again. After -1 part of dst
// may be filled.
int64_t DecompressReader::Read(void* dst, size_t n) {
  if (failed()) return -1;
  if (!loaded_ && !ReadBlock()) return -1;
  auto* out = static_cast<uint8_t*>(dst);
  size_t done = std::min<size_t>(n, length_ - pos_);
  std::memcpy(out, block_.get() + pos_, done);
  pos_ += static_cast<uint32_t>(done);
  // An empty block adds nothing and the loop goes on to the next one.
  while (done < n) {
    if (!ReadBlock()) return -1;
    const size_t take = std::min<size_t>(n - done, length_);
    std::memcpy(out + done, block_.get(), take);
    pos_ = static_cast<uint32_t>(take);
    done += take;
  }
  return static_cast<int64_t>(n);
}

// Reads either a packed length and its bytes, or a 0, a raw length and the raw bytes. Both lengths
// are checked against kBlockSize before anything is copied, as the two buffers are that large.
bool DecompressReader::ReadBlock() {
  uint32_t packed = 0;
  if (source_->Itf8Read(packed) < 0) return Fail(), false;
  if (packed > kBlockSize) {
    std::printf("Validation error : encoding states that compressed size (%u) is greater than max block size (%zu)\n",
                packed, kBlockSize);
    return Fail(), false;
  }
  if (packed > 0) {
    if (source_->Read(compressed_.get(), packed) < 0) return Fail(), false;
    const size_t result = ZSTD_decompressBlock(context_, block_.get(), kBlockSize, compressed_.get(), packed);
    if (ZSTD_isError(result)) {
      std::printf("ZSTD ERROR Decompressing block of size %u :%s\n", packed, ZSTD_getErrorName(result));
      return Fail(), false;
    }
    length_ = static_cast<uint32_t>(result);
  } else {
    uint32_t raw = 0;
    if (source_->Itf8Read(raw) < 0 || raw > kBlockSize) return Fail(), false;
    if (source_->Read(block_.get(), raw) < 0) return Fail(), false;
    // The decompressor's history runs through raw blocks too.
    const size_t inserted = ZSTD_insertBlock(context_, block_.get(), raw);
    if (ZSTD_isError(inserted)) {
      std::printf("ZSTD ERROR Inserting non-compressed block of size %u into decompression history :%s\n", raw,
                  ZSTD_getErrorName(inserted));
      return Fail(), false;
    }
    length_ = raw;
  }
  pos_ = 0;
  loaded_ = true;
  return true;
}

// Fills each byte from its top bit down and hands it to out_ only when all eight are there.
void BitWriter::PutBit(int bit) {
  current_ = static_cast<uint8_t>(current_ | bit << (7 - filled_));
  if (++filled_ == 8) {
    out_->Write(&current_, 1);
    current_ = 0;
    filled_ = 0;
  }
}

// Writes n - 1 in width_ bits, then the first n bits of the bytes. Storing one less lets 7 bits
// cover 1 to 128; n must be at least 1 and at most 2 to the power of width_.
void BitWriter::WriteBits(int n, uint8_t* bytes) {
  const int length = n - 1;
  for (int i = width_ - 1; i >= 0; --i) PutBit(length >> i & 1);
  int left = n;
  for (int i = 0; left > 0; ++i) {
    const int k = std::min(8, left);
    // Also clears the unused low bits in the caller's own buffer: for n = 10 the second byte keeps
    // its top two bits.
    bytes[i] = static_cast<uint8_t>(bytes[i] & (0xFF << (8 - k)));
    for (int b = 0; b < k; ++b) PutBit(bytes[i] >> (7 - b) & 1);
    left -= k;
  }
}

// Pads the last byte with zero bits. It belongs after the last WriteBits, since PutBit holds back
// a byte that is not full.
void BitWriter::Finish() {
  if (filled_ == 0) return;
  out_->Write(&current_, 1);
  current_ = 0;
  filled_ = 0;
}

BitReader::BitReader(AbstractReader* source, int width) : source_(source), width_(width) {
  if (source_->Read(&current_, 1) < 0) failed_ = true;
}

// Fetches a byte only when a bit of it is needed, so no byte after the last one used is taken from
// the source.
int BitReader::NextBit() {
  if (consumed_ == 8) {
    if (source_->Read(&current_, 1) < 0) return -1;
    consumed_ = 0;
  }
  return current_ >> (7 - consumed_++) & 1;
}

// Returns the number of bits, or 255 on failure, which no valid count can equal because counts end
// at 128. A failure sticks, and later calls return 255 at once.
int BitReader::ReadBits(uint8_t* out) {
  if (failed_) return 255;
  int length = 0;
  for (int i = 0; i < width_; ++i) {
    const int bit = NextBit();
    if (bit < 0) return failed_ = true, 255;
    length = length << 1 | bit;
  }
  const int n = length + 1;
  // The caller's buffer holds 128 bits; a wider length field cannot be served.
  if (n > 128) return failed_ = true, 255;
  // The bits are OR-ed in below, so the bytes they reach must start at zero: two bytes for n = 10.
  // Bytes after those are left alone.
  std::memset(out, 0, static_cast<size_t>(n + 7) / 8);
  for (int i = 0; i < n; ++i) {
    const int bit = NextBit();
    if (bit < 0) return failed_ = true, 255;
    out[i / 8] = static_cast<uint8_t>(out[i / 8] | bit << (7 - i % 8));
  }
  return n;
}

// Packs the bytes into two 64-bit words, first byte topmost, with zeros after the last one used.
// Spare bits in the last byte are not masked, so they must already be zero, as ReadBits and
// WriteBits leave them.
HashPrefix MakeHashPrefix(int n, const uint8_t* bytes) {
  HashPrefix prefix;
  // Brings the count into range, so the 255 that ReadBits returns on failure would pass as 128 and
  // has to be checked before this call.
  const int bits = std::clamp(n, 1, 128);
  const int count = (bits + 7) / 8;
  for (int i = 0; i < 16; ++i) {
    const uint64_t b = i < count ? bytes[i] : 0;
    if (i < 8) prefix.hash.high |= b << (56 - 8 * i);
    else prefix.hash.low |= b << (56 - 8 * (i - 8));
  }
  prefix.bits = static_cast<uint8_t>(bits);
  return prefix;
}

}  // namespace consolidation
