// Pointer probes of the interposers and the process's one SIGSEGV handler.
//
// A probe says whether the program's pointer may be read or written before
// the library's own code touches it, so that a bad pointer gives EFAULT as
// the C library's system calls give it, never a fault inside the library.
// Every probe answers true when the memory is good. A probe touches one
// byte per page (or scans a string or pointer array) under the handler,
// which turns a fault inside a probe into a false answer. A write probe
// changes no byte. Any thread; no allocation; safe to nest.
//
// SIGSEGV belongs to the library: the handler is installed once and never
// replaced. The program's own SIGSEGV action is recorded here (the
// sigaction and signal bodies call RecordProgramSegvAction and
// RecordProgramSegvHandler) and called from the handler for every fault
// that is neither a probe's, a page touch's nor a cloud mapping's, with
// the kernel's siginfo and context, so the program sees what it would see
// without the library. With no program handler a real fault re-runs under
// the default action and the kernel kills the process with its own
// siginfo.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

// 0 until the handler is installed, then 1 for the life of the process;
// read without a lock, so the fast path of EnsureSegvHandlerInstalled is
// one byte.
extern volatile unsigned char SegvHandlerReady;

// Installs the handler once per process (the probes call it themselves).
// The action in effect before becomes the program's recorded action.
void EnsureSegvHandlerInstalled();

// The installed handler itself (SA_SIGINFO form).
void EngineSegvHandler(int sig, siginfo_t* info, void* context);

// The program's SIGSEGV action. *old (when given) gets the whole action
// recorded before; then *action (when given) is recorded. The caller has
// checked both pointers; an action that shares old's memory is read before
// old is written. Installs the handler first. Any thread.
void RecordProgramSegvAction(const struct sigaction* action, struct sigaction* old);
// signal(SIGSEGV, handler): records {handler, empty mask, no flags} and
// returns the handler recorded before.
sighandler_t RecordProgramSegvHandler(sighandler_t handler);

// What ends the process when a fault reaches the default action, in place
// of the kernel's default (the crash reporter); it does not return. Null
// for the kernel's. Set once at start-up.
using SegvDeathHook = void (*)(int sig, siginfo_t* info, void* context);
void SetSegvDeathHook(SegvDeathHook hook);

// How the handler calls the program's own action: directly unless a caller
// is set (the static launcher switches the thread register to the
// program's around it). handler is the action's function, siginfoForm
// non-zero for the SA_SIGINFO form. Set once at start-up.
using ProgramSegvCaller = void (*)(uint64_t handler, int siginfoForm, int sig, siginfo_t* info,
                                   void* context);
void SetProgramSegvCaller(ProgramSegvCaller caller);

// The memory-map engine's side of the handler: an access fault inside a
// cloud mapping is served by `service` while `running` is set. The service
// answers true when the page was loaded and the instruction may run again.
// It must not allocate or take a lock that a faulting thread may hold.
using CloudFaultService = bool (*)(siginfo_t* info, void* context);
void SetCloudFaultService(CloudFaultService service);
void SetCloudFaultEngineRunning(bool running);

// False for a null pointer or an unreadable byte before the terminating NUL
// within `limit` bytes; a longer string is not an error.
[[nodiscard]] bool ProbeString(const char* text, size_t limit);
[[nodiscard]] bool ProbeReadableRange(const void* buffer, size_t length);
[[nodiscard]] bool ProbeWritableRange(void* buffer, size_t length);
// A null-terminated pointer array, scanned for its null entry over at most
// kPointerArrayLimit entries; false for a null array.
inline constexpr size_t kPointerArrayLimit = 131073;
[[nodiscard]] bool ProbePointerArray(const void* const* array);
// An argument or environment vector: the array, then each string up to
// `stringLimit` bytes.
[[nodiscard]] bool ProbeStringVector(char* const* vector, size_t stringLimit);
// The array itself and every entry's buffer (readable; writable when
// `writable`). A negative count or one above IOV_MAX is not a pointer
// fault: the caller's own checks answer it.
[[nodiscard]] bool ProbeIovecArray(const struct iovec* iov, int count, bool writable);

// Runs body(arg); a memory fault inside it ends body at once and answers
// false, as a probe's fault does. For walking memory that may be damaged
// (the shared store's file); what body held when it faulted stays held.
// SIGSEGV is unblocked while body runs.
[[nodiscard]] bool RunFaultGuarded(void (*body)(void*), void* arg);

// The fault service's touches of one byte of a cloud mapping's page: a
// fault inside a touch is a false answer and never goes to the
// cloud-mapping service, so the touch tells its caller that the page is
// not loaded yet instead of asking for it.
[[nodiscard]] bool TouchPageRead(const void* at);
[[nodiscard]] bool TouchPageWrite(void* at);
