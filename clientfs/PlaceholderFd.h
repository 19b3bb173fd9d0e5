// Placeholder descriptors. Descriptors handed to a program for routed files
// are real kernel descriptors: duplicates of one process-wide "/dev/null"
// descriptor opened O_RDWR|O_CLOEXEC|O_PATH, so that select, fcntl, fstat
// and close on them stay safe. A second, plain "/dev/null" descriptor (no
// O_PATH) serves the C library calls that refuse path-only descriptors
// (fdopen). Both are opened once, never closed, and kept out of exec'd
// programs by O_CLOEXEC. Thread-safe and fork-safe: creation takes no lock
// a fork could leave held. Calls reach the C library through real_ stubs.
#pragma once

#include <fcntl.h>

#include "common/PrivateRange.h"

// How the placeholder is opened.
inline constexpr int kPlaceholderOpenFlags = O_RDWR | O_CLOEXEC | O_PATH;

// The placeholder, opened on first use; -1 when the open failed.
[[nodiscard]] int GetDevNullPlaceholderFd();
// Opens a new placeholder-style descriptor; the descriptor or -1.
[[nodiscard]] int OpenDevNullPlaceholder();
[[nodiscard]] const char* DevNullPath();

// The plain descriptor. target: a descriptor number to reserve, -1 for
// none, or -2 for "only when it already exists". Before the first open the
// target number is made a duplicate of the placeholder, so that the open
// cannot land on it. With -2 before the plain descriptor was ever asked
// for, answers -1 and creates nothing.
[[nodiscard]] int GetPlainDevNullFd(int target);
// A duplicate of the plain descriptor: dup() for target -1, dup2() onto the
// target otherwise. With -2 before the plain descriptor was ever asked for,
// fails with EBADF and creates nothing.
[[nodiscard]] int DupPlainDevNullFd(int target);

// True for a descriptor opened on "/dev/null" with O_PATH: the placeholder
// or one of its duplicates.
[[nodiscard]] bool IsDevNullPlaceholder(int fd);
// The name reported for the path behind a descriptor: "/dev/null/." for the
// placeholder itself and "/dev/null/./." for the plain descriptor, so the
// two stay distinguishable from each other and from a program's own
// "/dev/null"; "" for any other descriptor.
[[nodiscard]] const char* PlaceholderFdName(int fd);
