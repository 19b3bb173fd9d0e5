// The descriptor numbers kept for the process's own use: the placeholder
// descriptors, the real files behind placeholder handles and the cloud
// engine's connections sit at or above kPrivateFdFloor, out of the low
// numbers a program takes for its own. A program that saves and replaces
// a number it finds open ("exec 3<", dup2 onto a chosen number) must never
// replace one of them: the library would go on using, and in the end
// close, a descriptor that is the program's by then.
#pragma once

inline constexpr int kPrivateFdFloor = 100;

// fd moved to the lowest free number at or above kPrivateFdFloor,
// close-on-exec, the old number closed; fd itself when it lies there
// already or no such number can be had. errno is kept.
[[nodiscard]] int MoveToPrivateRange(int fd);

// While one lives on a thread, the opens that reach the library's open
// functions from that thread are its own (a database engine opening the
// files of the shared store, which it keeps for the process's life) and
// go straight to the C library, their descriptors moved into the private
// range. Nested scopes count.
class PrivateOpensScope {
 public:
  PrivateOpensScope();
  ~PrivateOpensScope();
  PrivateOpensScope(const PrivateOpensScope&) = delete;
  PrivateOpensScope& operator=(const PrivateOpensScope&) = delete;

  [[nodiscard]] static bool Active();
};
