// How fcntl takes its third argument, per command: none, an int, or a 64-bit
// word (pointer or long). The call-through stubs pass the argument in this
// shape; the fcntl interposer's routing builds on the same table.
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

struct FcntlCommandEntry {
  int command;
  FcntlArgShape shape;
};

inline constexpr FcntlCommandEntry kFcntlCommands[] = {
    {0, FcntlArgInt},         // F_DUPFD
    {1030, FcntlArgInt},      // F_DUPFD_CLOEXEC
    {1, FcntlArgNone},        // F_GETFD
    {2, FcntlArgInt},         // F_SETFD
    {3, FcntlArgNone},        // F_GETFL
    {4, FcntlArgInt},         // F_SETFL
    {5, FcntlArgPointer},     // F_GETLK
    {6, FcntlArgPointer},     // F_SETLK
    {7, FcntlArgPointer},     // F_SETLKW
    {8, FcntlArgInt},         // F_SETOWN
    {9, FcntlArgNone},        // F_GETOWN
    {10, FcntlArgInt},        // F_SETSIG
    {11, FcntlArgNone},       // F_GETSIG
    {15, FcntlArgPointer},    // F_SETOWN_EX
    {16, FcntlArgPointer},    // F_GETOWN_EX
    {1024, FcntlArgInt},      // F_SETLEASE
    {1025, FcntlArgNone},     // F_GETLEASE
    {1026, FcntlArgInt},      // F_NOTIFY
    {FcntlPathQuery, FcntlArgPointer},
    {FcntlRawGetfl, FcntlArgNone},
    {-1, FcntlArgLong},
};

constexpr FcntlArgShape FcntlCommandArgShape(int command) {
  for (const auto& e : kFcntlCommands)
    if (e.command == command) return e.shape;
  return FcntlArgLong;
}

// What the stubs do with a shape: 0 no argument, 1 an int, 2 a 64-bit word.
constexpr int FcntlArgKind(FcntlArgShape shape) {
  unsigned low = shape & 0xff;
  if ((shape & 0x200) || (low != 0 && low != 4)) return 2;
  return low == 4 ? 1 : 0;
}

}  // namespace tavo
