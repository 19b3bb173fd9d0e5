// The C library declares many path and buffer arguments non-null, yet
// programs pass null and expect the C library's answer. Reading the
// pointer through a volatile keeps the compiler from dropping the test.
#pragma once

[[nodiscard]] inline bool IsNull(const void* p) {
  const void* volatile v = p;
  return v == nullptr;
}
