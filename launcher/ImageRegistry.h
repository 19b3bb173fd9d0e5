// Every image the launcher loaded, by address: the ranges of their PT_LOAD
// segments (for finding the image a mapping or a fault belongs to) and the
// list of images in construction order. Also the debugger rendezvous
// record, in the System V r_debug layout, that lists the loaded images for
// a debugger. Thread-safe: one mutex guards ranges and list.
#pragma once

#include <link.h>
#include <stdint.h>

#include <mutex>
#include <vector>

struct LoadedImage;

// The registry's lock, held by the image constructor from registering the
// ranges until its record set is looked up.
std::unique_lock<std::mutex> LockImageRegistry();
// Under that lock: one range per PT_LOAD segment and the list entry. A
// range that overlaps one already there re-points that entry to image.
void RegisterImageRangesLocked(LoadedImage* image);

// The image whose range overlaps [start, end), else null.
[[nodiscard]] LoadedImage* FindImageByAddress(uintptr_t start, uintptr_t end);
// Drops the range that overlaps [start, end); the image stays in the list.
void ForgetImageRange(uintptr_t start, uintptr_t end);
[[nodiscard]] std::vector<LoadedImage*> AllImages();

// Appends the image to the rendezvous record, announcing the change to a
// debugger through the breakpoint function.
void RegisterImageWithDebugger(const LoadedImage& image);
[[nodiscard]] const r_debug& DebuggerRendezvous();
extern "C" void DebuggerBreakpoint();
