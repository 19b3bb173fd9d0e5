// Memory maps of cloud files. A cloud descriptor is a placeholder the
// kernel cannot map, so a mapping of one is a reservation without access
// whose chunks (128 pages) are loaded on demand: a fault inside it reaches
// the process's SIGSEGV handler (libc/PointerProbe.h), which has the
// engine's loader read the chunk through the file's handle. A shared
// mapping is a view of a per-user page file, so processes that map the
// same file see each other's writes; its written chunks go back to the
// file at msync, munmap, fork, exec and exit (in a fork child whose
// inherited file refuses its writes, through a writer of its own). A
// private mapping is the process's own memory.
//
// Every range that meets no cloud mapping goes to the C library. Any
// thread; errno is set as the C library sets it.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <string>

class AlternateFS;

namespace tavo {

using RealMmapFn = void* (*)(void* addr, size_t length, int prot, int flags, int fd, off_t offset);

// mmap and mmap64: `context` null means straight to `real`. With
// `loadEverything` the whole mapping is loaded before the call returns.
void* MapCloudFile(AlternateFS* context, RealMmapFn real, void* addr, size_t length, int prot,
                   int flags, int fd, off_t offset, bool loadEverything);
int UnmapCloudRange(void* addr, size_t length);
int SyncCloudRange(void* addr, size_t length, int flags);
int AdviseCloudRange(void* addr, size_t length, int advice);
int ProtectCloudRange(void* addr, size_t length, int prot);
void* RemapCloudRange(void* oldAddress, size_t oldSize, size_t newSize, int flags,
                      void* newAddress);

// Whether [addr, addr + length) may meet a cloud mapping (bounds only):
// the read and write family probe such buffers first, so their pages are
// loaded before the kernel or the library touches them.
[[nodiscard]] bool MayMeetCloudMapping(const void* addr, size_t length);

// Writes every shared mapping's dirty chunks back (exit and exec); at
// exit the page files this process was the last to hold also go.
void WriteBackAllMappings(bool atExit);

// The program's own write of [offset, offset + count) of the file behind
// `name`: chunks already in a shared mapping's page store take the bytes.
void NoteCloudFileWrite(const char* name, const void* data, size_t count, int64_t offset);
// The program's own truncation of that file to `length`.
void NoteCloudFileTruncate(const char* name, int64_t length);

// Whether any cloud mapping may exist (the engine runs).
[[nodiscard]] bool CloudMapsActive();

// The file named `name` lost a mapping's write-back in munmap: true once,
// so that the file's next fsync or close fails with EIO.
[[nodiscard]] bool TakeWriteBackFailure(const std::string& name);

enum MMapTermMode : int { ShutdownRequest = 1, ForkPrepare = 2, ForkChild = 3 };
// A shutdown request (interception switched off) while a mapping exists
// prints the in-use message and leaves the engine as it is.
void mmap_term(int mode);
// pthread_atfork handlers; registered once, after the context's.
void RegisterMmapForkHandlers();
// A prepare handler that writes every mapping back and parks the loader
// before any other prepare handler runs; registered once, when the engine
// first starts.
void RegisterEarlyForkSettle();

}  // namespace tavo
