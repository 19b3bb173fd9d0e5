// One CPU for a mirror's launch. A process that becomes a traced child's
// mirror starts the wait emulation's threads and a listener, which forks
// the child; until the child stops at its exec they hand the work to each
// other one step at a time. On one CPU each hand-off is a local wake-up;
// spread out, every step waits for another CPU to wake, and a traced
// launch cost about a third more. The launching thread pins itself to the
// CPU it runs on, the threads it starts and the child inherit that, and
// everything goes back to the launching thread's own mask once the child
// has stopped at its exec (or the launch is over), before the traced
// program runs a single instruction.
#pragma once

// Pins the calling thread to the CPU it runs on and remembers its mask.
// False when nothing was pinned.
bool PinLaunchToThisCpu();

// In the forked child when its exec will not be traced: its own mask back
// (no tracer stop would bring it). Async-signal-safe.
void UnpinLaunchedChild();

// By the listener, once the child has stopped at its exec or the launch has
// ended without it: the remembered mask back on the listener and the child,
// and, the first time, on the launching thread and the wait emulation's
// threads. Nothing when no launch of this process was pinned.
void ReleaseLaunchPin(int child);
