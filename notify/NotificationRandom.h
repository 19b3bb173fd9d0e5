// The random sources of change notifications: the kernel's generator
// (getrandom), so salts, seeds, tokens and nonces cannot be predicted from
// a few observed values. Any thread may call; nothing is shared.
#pragma once

#include <cstddef>
#include <string>

// n random bytes; throws std::runtime_error when the kernel refuses.
[[nodiscard]] std::string RandomBytes(size_t n);
// 2n lowercase hex digits of n random bytes.
[[nodiscard]] std::string RandomHex(size_t n);
