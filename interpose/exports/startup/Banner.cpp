// Entry point when preload is run as a program: prints the version banner
// (with its terminating zero byte) on standard error and exits with status
// 2. The C library is not initialised in that case, so only raw system
// calls are used.
#include "libc/RawSyscall.h"

// Makes the library runnable: the kernel starts it under the dynamic loader.
// Nothing refers to it, so it is kept against the link's removal of
// unreferenced sections.
extern "C" const char TavoInterpreter[] __attribute__((section(".interp"), used, retain)) =
    "/lib64/ld-linux-x86-64.so.2";

extern "C" [[noreturn]] void InterposerEntryPoint() {
  static const char kBanner[] = "Lumavault v26.03.1+b23574167\n";
  tavo::raw::WriteAll(2, kBanner, sizeof kBanner);
  tavo::raw::ExitGroup(2);
}
