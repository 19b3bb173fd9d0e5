// The byte streams of the attribute-consolidation formats: readers and
// writers over strings, a zstd block stream, a reader over name-safe text,
// CRAM-style ITF-8/LTF-8 integers and MSB-first bit fields.
// Everything here belongs to one encoding or decoding run on one thread;
// nothing locks. Readers never throw on bad input: they set their failure
// flag (which stays set) and Read returns -1.
#pragma once

// The block-level interface (no frames) is in the static-linking section.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/Hash128.h"

namespace consolidation {

// The largest block of the block stream, and the buffer size of each side.
constexpr size_t kBlockSize = 131072;
// Staging buffer of string readers and capacity of the name-text reader.
constexpr size_t kStagingSize = 1048576;

// A record hash cut to its first `bits` bits (1 to 128), left-aligned in a
// Hash128 with the rest zero.
struct HashPrefix {
  Hash128 hash;
  uint8_t bits = 0;
};

// ITF-8 (32-bit) and LTF-8 (64-bit) as the CRAM 3 format writes them.
// Buffers hold at least 5 and 9 bytes; the results are the lengths used.
size_t Itf8ToBuffer(uint8_t* buffer, uint32_t value);
size_t Ltf8ToBuffer(uint8_t* buffer, uint64_t value);
// `next` returns the next byte of the source each time it is called.
size_t Itf8Decode(const std::function<uint8_t()>& next, uint32_t& value);
size_t Ltf8Decode(const std::function<uint8_t()>& next, uint64_t& value);

class AbstractReader {
 public:
  virtual ~AbstractReader() = default;
  // Copies exactly n bytes and returns n, or sets the failure flag and
  // returns -1 (some bytes may have been copied).
  virtual int64_t Read(void* dst, size_t n) = 0;
  // Bytes taken, or -1 when the reader has failed (value then means nothing).
  int Itf8Read(uint32_t& value);
  int Ltf8Read(uint64_t& value);
  [[nodiscard]] bool failed() const { return failed_; }

 protected:
  int64_t Fail() {
    failed_ = true;
    return -1;
  }

 private:
  uint8_t NextByte();

  bool failed_ = false;
};

class AbstractWriter {
 public:
  virtual ~AbstractWriter() = default;
  // Takes all n bytes; writers report no failure.
  virtual int64_t Write(const void* src, size_t n) = 0;
};

class StdStringWriter final : public AbstractWriter {
 public:
  int64_t Write(const void* src, size_t n) override;
  // The owner takes the bytes when writing is over.
  std::string Take() { return std::move(out_); }
  [[nodiscard]] const std::string& str() const { return out_; }

 private:
  std::string out_;
};

// Serves small reads from a 1 MiB staging buffer instead of erasing the
// consumed front of the string on every read.
class StdStringReader final : public AbstractReader {
 public:
  explicit StdStringReader(std::string source);
  int64_t Read(void* dst, size_t n) override;

 private:
  std::string rest_;
  size_t restStart_ = 0;  // bytes of rest_ already moved or copied out
  std::unique_ptr<uint8_t[]> staging_;
  size_t stagingCount_ = 0;
  size_t stagingPos_ = 0;
};

// Decodes a whole name-safe text at construction and reads its bytes.
class DecodeReader final : public AbstractReader {
 public:
  DecodeReader(std::string text, int trailingBytes);
  int64_t Read(void* dst, size_t n) override;
  // Every decoded byte not yet read (empty for a failed reader).
  std::string ReadRest();

 private:
  std::string text_;
  int trailingBytes_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t count_ = 0;
  size_t pos_ = 0;
};

// Writes data as a block stream: zstd blocks of at most 131072 bytes that
// share one compression history (no frames), or raw blocks where zstd finds
// a block incompressible. The owner calls Flush exactly once at the end;
// the destructor does not flush. The writer uses its thread's compression
// context while it lives: it stays on the thread that made it.
class CompressWriter final : public AbstractWriter {
 public:
  // `dictionary` may be null (nothing in the system makes one).
  CompressWriter(AbstractWriter* out, const ZSTD_CDict* dictionary, int level);
  ~CompressWriter() override;
  CompressWriter(const CompressWriter&) = delete;
  CompressWriter& operator=(const CompressWriter&) = delete;
  int64_t Write(const void* src, size_t n) override;
  void Flush();

 private:
  // The thread's kept context when free (borrowed_), else one of its own.
  ZSTD_CCtx* TakeContext();

  AbstractWriter* out_;
  std::unique_ptr<uint8_t[]> input_;
  size_t count_ = 0;
  bool borrowed_ = false;
  ZSTD_CCtx* context_;
};

// Reads a block stream from the source's current position; blocks are
// loaded only when bytes beyond the current one are wanted.
class DecompressReader final : public AbstractReader {
 public:
  explicit DecompressReader(AbstractReader* source);
  ~DecompressReader() override;
  DecompressReader(const DecompressReader&) = delete;
  DecompressReader& operator=(const DecompressReader&) = delete;
  int64_t Read(void* dst, size_t n) override;

 private:
  bool ReadBlock();

  AbstractReader* source_;
  std::unique_ptr<uint8_t[]> compressed_;
  std::unique_ptr<uint8_t[]> block_;
  uint32_t pos_ = 0;
  uint32_t length_ = 0;
  bool loaded_ = false;
  ZSTD_DCtx* context_;
};

// Length-prefixed bit fields, most significant bit first: each field is
// its length minus one in `width` bits, then that many data bits.
class BitWriter {
 public:
  BitWriter(AbstractWriter* out, int width) : out_(out), width_(width) {}
  // Appends a field of n bits (1 to 2^width) taken from the top of
  // bytes[0], bytes[1], ...; the unused low bits of the last byte are
  // cleared in the caller's buffer.
  void WriteBits(int n, uint8_t* bytes);
  // Writes the partly filled last byte, if any.
  void Finish();

 private:
  void PutBit(int bit);

  AbstractWriter* out_;
  int width_;
  uint8_t current_ = 0;
  int filled_ = 0;
};

class BitReader {
 public:
  // Takes the section's first byte at once.
  BitReader(AbstractReader* source, int width);
  // Stores one field's data bits in out (at least 16 bytes) and returns
  // their count, or 255 on failure.
  int ReadBits(uint8_t* out);
  [[nodiscard]] bool failed() const { return failed_; }

 private:
  int NextBit();

  AbstractReader* source_;
  int width_;
  uint8_t current_ = 0;
  int consumed_ = 0;
  bool failed_ = false;
};

[[nodiscard]] HashPrefix MakeHashPrefix(int n, const uint8_t* bytes);

}  // namespace consolidation
