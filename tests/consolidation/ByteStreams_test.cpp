// The byte formats of the consolidation streams: ITF-8/LTF-8 integers, the
// zstd block stream, bit fields and their hash prefixes.
#include "consolidation/ByteStreams.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "consolidation/BigEndianFields.h"

using namespace consolidation;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Itf8(uint32_t v) {
  uint8_t b[5];
  return Bytes(b, b + Itf8ToBuffer(b, v));
}

Bytes Ltf8(uint64_t v) {
  uint8_t b[9];
  return Bytes(b, b + Ltf8ToBuffer(b, v));
}

template <typename T>
T Decode(const Bytes& bytes, size_t (*decode)(const std::function<uint8_t()>&, T&), size_t* taken) {
  size_t at = 0;
  T value{};
  *taken = decode([&] { return at < bytes.size() ? bytes[at++] : uint8_t{0}; }, value);
  return value;
}

std::string BlockStream(const std::string& data) {
  StdStringWriter out;
  CompressWriter writer(&out, nullptr, 13);
  writer.Write(data.data(), data.size());
  writer.Flush();
  return out.Take();
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

}  // namespace

TEST(Itf8Ltf8, EncodingsAtEveryLengthBoundary) {
  const std::vector<std::pair<uint32_t, Bytes>> itf8 = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x80}},
      {16383, {0xBF, 0xFF}},
      {16384, {0xC0, 0x40, 0x00}},
      {2097152, {0xE0, 0x20, 0x00, 0x00}},
      {268435456, {0xF1, 0x00, 0x00, 0x00, 0x00}},
      {4294967295u, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
  };
  for (const auto& [value, bytes] : itf8) {
    SCOPED_TRACE(value);
    EXPECT_EQ(Itf8(value), bytes);
    size_t taken = 0;
    EXPECT_EQ(Decode<uint32_t>(bytes, Itf8Decode, &taken), value);
    EXPECT_EQ(taken, bytes.size());
  }
  // The fifth byte's high nibble is not part of the value.
  size_t taken = 0;
  EXPECT_EQ(Decode<uint32_t>({0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, Itf8Decode, &taken), 4294967295u);

  const std::vector<std::pair<uint64_t, Bytes>> ltf8 = {
      {0, {0x00}},
      {128, {0x80, 0x80}},
      {(uint64_t{1} << 35) - 1, {0xF7, 0xFF, 0xFF, 0xFF, 0xFF}},
      {(uint64_t{1} << 56) - 1, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {uint64_t{1} << 56, {0xFF, 0x01, 0, 0, 0, 0, 0, 0, 0}},
      {~uint64_t{0}, Bytes(9, 0xFF)},
  };
  for (const auto& [value, bytes] : ltf8) {
    SCOPED_TRACE(value);
    EXPECT_EQ(Ltf8(value), bytes);
    EXPECT_EQ(Decode<uint64_t>(bytes, Ltf8Decode, &taken), value);
    EXPECT_EQ(taken, bytes.size());
  }
  // Every value round-trips at every width.
  for (int shift = 0; shift < 64; ++shift) {
    const uint64_t v = (uint64_t{1} << shift) | 1;
    EXPECT_EQ(Decode<uint64_t>(Ltf8(v), Ltf8Decode, &taken), v);
    if (shift < 32) {
      EXPECT_EQ(Decode<uint32_t>(Itf8(static_cast<uint32_t>(v)), Itf8Decode, &taken), v);
    }
  }
}

TEST(BlockStream, BlockBoundariesAndRoundTrips) {
  EXPECT_EQ(BlockStream(""), std::string("\0\0", 2));
  // Random data (raw blocks) followed by compressible data (compressed
  // blocks that continue the same history), across block boundaries.
  const std::string data = RandomBytes(200000, 1) + std::string(300000, 'a') + RandomBytes(5, 2);
  for (size_t size : {size_t{1}, size_t{131072}, size_t{131073}, size_t{262144}, data.size()}) {
    SCOPED_TRACE(size);
    const std::string input = data.substr(0, size);
    const std::string stream = BlockStream(input);
    StdStringReader source(stream);
    DecompressReader reader(&source);
    // Reads that start in one block and end in the next.
    std::string back(size, '\0');
    for (size_t done = 0; done < size;) {
      const size_t n = std::min<size_t>(size - done, 100000);
      ASSERT_EQ(reader.Read(back.data() + done, n), static_cast<int64_t>(n));
      done += n;
    }
    EXPECT_EQ(back, input);
    char extra;
    EXPECT_EQ(reader.Read(&extra, 1), -1);
  }
  // 131072 bytes make one block, no empty block after it; 131073 two.
  const std::string incompressible = RandomBytes(131073, 3);
  EXPECT_EQ(BlockStream(incompressible.substr(0, 131072)).size(), 1 + 3 + 131072u);
  EXPECT_EQ(BlockStream(incompressible).size(), 1 + 3 + 131072u + 3);
}

std::string Unpack(const std::string& stream, size_t size) {
  StdStringReader source(stream);
  DecompressReader reader(&source);
  std::string back(size, '\0');
  if (size > 0 && reader.Read(back.data(), size) != static_cast<int64_t>(size)) return "<unreadable>";
  return back;
}

// Writers on one thread share its compression context. A writer must start
// with no history of the one before it (the reader starts empty), and one
// made while another is open must not share that one's context, or each
// would compress against the other's bytes. Either way the bytes must be
// those a lone writer on a fresh thread makes: attribute object names are
// built from them.
TEST(BlockStream, WritersOnOneThreadShareNoHistory) {
  // Each second block repeats the start of its first, so a block that
  // could see another writer's history would compress differently.
  const std::string firstBlock = RandomBytes(131072, 5), secondBlock = RandomBytes(131072, 6);
  const std::string first = firstBlock + firstBlock.substr(0, 40000);
  const std::string second = secondBlock + secondBlock.substr(0, 40000);
  std::string alone[2];
  std::thread([&] {
    alone[0] = BlockStream(first);
    alone[1] = BlockStream(second);
  }).join();
  std::thread([&] { EXPECT_EQ(BlockStream(second), alone[1]) << "first writer of a fresh thread"; }).join();

  struct Case {
    const char* what;
    bool overlapping;
  };
  for (const Case c : {Case{"one after the other", false}, Case{"the second made while the first is open", true}}) {
    SCOPED_TRACE(c.what);
    std::string streams[2];
    std::thread([&] {
      StdStringWriter outs[2];
      auto a = std::make_unique<CompressWriter>(&outs[0], nullptr, 13);
      a->Write(first.data(), 140000);  // one full block goes out, the rest waits
      if (!c.overlapping) {
        a->Write(first.data() + 140000, first.size() - 140000);
        a->Flush();
        a.reset();
      }
      CompressWriter b(&outs[1], nullptr, 13);
      b.Write(second.data(), second.size());
      if (a) {
        a->Write(first.data() + 140000, first.size() - 140000);
        a->Flush();
      }
      b.Flush();
      a.reset();
      streams[0] = outs[0].Take();
      streams[1] = outs[1].Take();
    }).join();
    EXPECT_EQ(Unpack(streams[0], first.size()), first);
    EXPECT_EQ(Unpack(streams[1], second.size()), second);
    EXPECT_EQ(streams[0], alone[0]);
    EXPECT_EQ(streams[1], alone[1]);
  }
}

TEST(BlockStream, ReadEndingAtABlockEdgeLeavesTheNextBlockUnread) {
  const std::string stream = BlockStream(RandomBytes(131072, 4)) + "tail";
  StdStringReader source(stream);
  DecompressReader reader(&source);
  std::string block(131072, '\0');
  ASSERT_EQ(reader.Read(block.data(), block.size()), 131072);
  char rest[4];
  ASSERT_EQ(source.Read(rest, 4), 4);
  EXPECT_EQ(std::string(rest, 4), "tail");
}

TEST(BlockStream, DamagedStreamsFailTheReader) {
  testing::internal::CaptureStdout();
  uint8_t oversized[5];
  const size_t n = Itf8ToBuffer(oversized, 131073);
  StdStringReader source(std::string(reinterpret_cast<char*>(oversized), n) + "xyz");
  DecompressReader reader(&source);
  char c;
  EXPECT_EQ(reader.Read(&c, 1), -1);
  EXPECT_TRUE(reader.failed());
  EXPECT_NE(testing::internal::GetCapturedStdout().find(
                "Validation error : encoding states that compressed size (131073) is greater than max block size "
                "(131072)"),
            std::string::npos);

  // A stream cut inside a block fails without a message of its own.
  const std::string stream = BlockStream(std::string(50000, 'q'));
  for (const std::string& cut : {stream.substr(0, stream.size() - 1), std::string("\0\x90", 2)}) {
    testing::internal::CaptureStdout();
    StdStringReader short_source(cut);
    DecompressReader short_reader(&short_source);
    std::string out(50000, '\0');
    EXPECT_EQ(short_reader.Read(out.data(), out.size()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
}

TEST(StdStringReader, LargeAndSmallReadsAndTheEnd) {
  const std::string data = RandomBytes(3 * 1048576 + 7, 5);
  StdStringReader reader(data);
  std::string back(data.size(), '\0');
  ASSERT_EQ(reader.Read(back.data(), 3), 3);
  ASSERT_EQ(reader.Read(back.data() + 3, 1048576 + 10), 1048576 + 10);  // past the staging buffer
  ASSERT_EQ(reader.Read(back.data() + 1048589, data.size() - 1048589), static_cast<int64_t>(data.size() - 1048589));
  EXPECT_EQ(back, data);
  char c;
  EXPECT_EQ(reader.Read(&c, 1), -1);
  EXPECT_TRUE(reader.failed());
}

TEST(BitFields, WriterBytesAndReaderRoundTrip) {
  struct Case {
    std::vector<Bytes> fields;  // each field's bits as bytes, with its bit count
    std::vector<int> bits;
    Bytes expected;
  };
  const std::vector<Case> cases = {
      {{{0x80}}, {1}, {0x01}},
      {{{0xA0}}, {3}, {0x05, 0x40}},
      {{{0x80}, {0x00}}, {1, 1}, {0x01, 0x00}},
      {{{0xFF, 0x80}}, {9}, {0x11, 0xFF}},
      {{Bytes(16, 0xFF)}, {128}, [] {
         Bytes b(16, 0xFF);
         b.push_back(0xFE);
         return b;
       }()},
  };
  for (const auto& c : cases) {
    StdStringWriter out;
    BitWriter writer(&out, 7);
    for (size_t i = 0; i < c.fields.size(); ++i) {
      Bytes field = c.fields[i];
      field.resize(16);
      writer.WriteBits(c.bits[i], field.data());
    }
    writer.Finish();
    const Bytes written(out.str().begin(), out.str().end());
    EXPECT_EQ(written, c.expected);

    StdStringReader source(out.str() + "Z");
    BitReader reader(&source, 7);
    for (size_t i = 0; i < c.fields.size(); ++i) {
      uint8_t back[16];
      ASSERT_EQ(reader.ReadBits(back), c.bits[i]);
      Bytes want = c.fields[i];
      EXPECT_EQ(Bytes(back, back + want.size()), want);
    }
    char after;
    ASSERT_EQ(source.Read(&after, 1), 1);  // the reader stopped at the section's end
    EXPECT_EQ(after, 'Z');
  }
  // The writer clears the caller's bits past the field.
  uint8_t field[16] = {0xFF};
  StdStringWriter out;
  BitWriter writer(&out, 7);
  writer.WriteBits(3, field);
  EXPECT_EQ(field[0], 0xE0);
}

TEST(BitFields, ReaderFailures) {
  StdStringReader empty("");
  BitReader none(&empty, 7);
  EXPECT_TRUE(none.failed());
  uint8_t out[16];
  EXPECT_EQ(none.ReadBits(out), 255);

  StdStringReader cut(std::string("\x11", 1));  // a 9-bit field with no data byte after it
  BitReader reader(&cut, 7);
  EXPECT_EQ(reader.ReadBits(out), 255);
  EXPECT_TRUE(reader.failed());
}

TEST(HashPrefixes, LeftAlignedInTheWords) {
  const uint8_t twelve[] = {0xAB, 0xC0};
  HashPrefix p = MakeHashPrefix(12, twelve);
  EXPECT_EQ(p.hash.high, 0xABC0000000000000ull);
  EXPECT_EQ(p.hash.low, 0u);
  EXPECT_EQ(p.bits, 12);
  const uint8_t nine[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  p = MakeHashPrefix(72, nine);
  EXPECT_EQ(p.hash.high, 0x0102030405060708ull);
  EXPECT_EQ(p.hash.low, 0x0900000000000000ull);
}

TEST(BigEndianFields, BoundedReadsAndHashBytes) {
  const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint64_t v = 0;
  size_t cursor = 3;
  EXPECT_FALSE(ReadBigEndian48(bytes, v, cursor, 8));
  EXPECT_EQ(cursor, 3u);
  cursor = 2;
  EXPECT_TRUE(ReadBigEndian48(bytes, v, cursor, 8));
  EXPECT_EQ(v, 0x030405060708ull);
  EXPECT_EQ(cursor, 8u);

  const Hash128 h{0x0102030405060708ull, 0x090A0B0C0D0E0F10ull};
  const std::string hb = Hash128ToBytes(h);
  EXPECT_EQ(hb, std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10", 16));
  EXPECT_EQ(HashBytesToUint128(hb), h);

  // A refused length still moves past the length field; the string stays.
  uint8_t field[4] = {0x3F, 0xFF, 'a', 'b'};
  std::string out = "kept";
  cursor = 0;
  EXPECT_FALSE(ReadLengthPrefixedString(field, out, cursor, 4));
  EXPECT_EQ(cursor, 2u);
  EXPECT_EQ(out, "kept");
  field[0] = 0;
  field[1] = 2;
  cursor = 0;
  EXPECT_TRUE(ReadLengthPrefixedString(field, out, cursor, 4));
  EXPECT_EQ(out, "ab");
  uint8_t small[3];
  cursor = 0;
  EXPECT_FALSE(AppendLengthPrefixedString(small, "ab", cursor, 3));
  EXPECT_EQ(cursor, 0u);
}
