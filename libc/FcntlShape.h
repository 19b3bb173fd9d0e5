// How fcntl takes its third argument, per command (none, an int, or a 64-bit
// word: pointer or long), and where the fcntl interposer routes it. The
// call-through stubs pass the argument in this shape; the interposer asks
// the context before the real call, after its success, or not at all.
// One table for both, so a command cannot be routed in one shape and
// passed on in another.
#pragma once

namespace tavo {

enum FcntlArgShape : unsigned {
  FcntlArgNone = 0,
  FcntlArgInt = 260,
  FcntlArgPointer = 520,
  FcntlArgLong = 264,
};

// Private commands of the fcntl interposer.
constexpr int FcntlPathQuery = 0x68746170;  // "path": the path behind a descriptor
constexpr int FcntlRawGetfl = 0x801001;     // the kernel's F_GETFL, unhandled

// Where the fcntl interposer sends a command besides the real call.
enum FcntlRoute : unsigned {
  FcntlRouteNone = 0,          // the real call only
  FcntlRouteBefore = 1,        // the context first; the real call when it declines
  FcntlRouteAfterSuccess = 4,  // the real call, then the context with its result
};

struct FcntlCommandEntry {
  int command;
  FcntlArgShape shape;
  FcntlRoute route;
};

inline constexpr FcntlCommandEntry kFcntlCommands[] = {
    {0, FcntlArgInt, FcntlRouteAfterSuccess},     // F_DUPFD
    {1030, FcntlArgInt, FcntlRouteAfterSuccess},  // F_DUPFD_CLOEXEC
    {1, FcntlArgNone, FcntlRouteNone},            // F_GETFD
    {2, FcntlArgInt, FcntlRouteNone},             // F_SETFD
    {3, FcntlArgNone, FcntlRouteBefore},          // F_GETFL
    {4, FcntlArgInt, FcntlRouteBefore},           // F_SETFL
    {5, FcntlArgPointer, FcntlRouteBefore},       // F_GETLK
    {6, FcntlArgPointer, FcntlRouteBefore},       // F_SETLK
    {7, FcntlArgPointer, FcntlRouteBefore},       // F_SETLKW
    {8, FcntlArgInt, FcntlRouteNone},             // F_SETOWN
    {9, FcntlArgNone, FcntlRouteNone},            // F_GETOWN
    {10, FcntlArgInt, FcntlRouteNone},            // F_SETSIG
    {11, FcntlArgNone, FcntlRouteNone},           // F_GETSIG
    {15, FcntlArgPointer, FcntlRouteNone},        // F_SETOWN_EX
    {16, FcntlArgPointer, FcntlRouteNone},        // F_GETOWN_EX
    // Linux's open-file-description locks: a cloud file's locks are the
    // context's, whichever flavour the program asks for.
    {36, FcntlArgPointer, FcntlRouteBefore},  // F_OFD_GETLK
    {37, FcntlArgPointer, FcntlRouteBefore},  // F_OFD_SETLK
    {38, FcntlArgPointer, FcntlRouteBefore},  // F_OFD_SETLKW
    {1024, FcntlArgInt, FcntlRouteNone},      // F_SETLEASE
    {1025, FcntlArgNone, FcntlRouteNone},     // F_GETLEASE
    {1026, FcntlArgInt, FcntlRouteNone},      // F_NOTIFY
    {FcntlPathQuery, FcntlArgPointer, FcntlRouteBefore},
    // Answered by the exported fcntl itself; fcntl64 and the library's own
    // calls hand the private value to the kernel, which refuses it.
    {FcntlRawGetfl, FcntlArgNone, FcntlRouteNone},
    {-1, FcntlArgLong, FcntlRouteNone},
};

constexpr FcntlArgShape FcntlCommandArgShape(int command) {
  for (const auto& e : kFcntlCommands)
    if (e.command == command) return e.shape;
  return FcntlArgLong;
}

// A command outside the table is the real call alone.
constexpr FcntlRoute FcntlCommandRoute(int command) {
  for (const auto& e : kFcntlCommands)
    if (e.command == command) return e.route;
  return FcntlRouteNone;
}

// What the stubs do with a shape: 0 no argument, 1 an int, 2 a 64-bit word.
constexpr int FcntlArgKind(FcntlArgShape shape) {
  unsigned low = shape & 0xff;
  if ((shape & 0x200) || (low != 0 && low != 4)) return 2;
  return low == 4 ? 1 : 0;
}

}  // namespace tavo
