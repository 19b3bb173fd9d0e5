// man-db runs its formatting helpers (groff, nroff, ...) inside a seccomp
// sandbox. Our start-up work may make calls that sandbox forbids, and
// switching the sandbox off for every man would take a protection away
// from every user. So: the sandbox stays, helpers running inside it are
// served by the plain C library, and MAN_DISABLE_SECCOMP is set for "man"
// only when TAVO_MAN_DISABLE_SECCOMP is "1". Start-up only.
#pragma once

#include <string_view>

// True when this process runs under a seccomp filter, its parent is "man",
// and it is not "man" itself.
[[nodiscard]] bool RunsInManSandbox();
// The rule behind it: the text of /proc/self/status, the parent's comm and
// the program's short name.
[[nodiscard]] bool IsManSandboxHelper(std::string_view status, std::string_view parentComm,
                                      std::string_view program);
// For "man" with TAVO_MAN_DISABLE_SECCOMP=1: sets MAN_DISABLE_SECCOMP=1.
void AllowManSeccompSwitch();
