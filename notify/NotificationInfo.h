// The database identifier of this user's shared store on this machine: a
// random non-zero 64-bit number, made once per store and kept in its
// master record, that every request URL of change notifications carries
// (the relay never hands a message back to the identifier that sent it).
// Read once per process; any thread may call.
#pragma once

#include <cstdint>

// The identifier; all ones when the store has no master record (then the
// next call tries again).
[[nodiscard]] uint64_t NotificationInfo();
