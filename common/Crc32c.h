// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78): checksums of
// notification identifiers and integrity checks. Uses the SSE4.2 crc32
// instruction when the processor has it, else an 8-way table. Pure
// functions: thread-safe, no allocation, no C library calls.
#pragma once

#include <cstddef>
#include <cstdint>

// The checksum of data; Crc32c("123456789", 9) == 0xE3069283.
[[nodiscard]] uint32_t Crc32c(const void* data, size_t len);
// Continues a finished checksum over more data:
// Crc32cExtend(Crc32c(a), b) == Crc32c(a followed by b).
[[nodiscard]] uint32_t Crc32cExtend(uint32_t crc, const void* data, size_t len);
// The table form alone, whatever the processor; for tests and comparison.
[[nodiscard]] uint32_t Crc32cPortable(uint32_t crc, const void* data, size_t len);
