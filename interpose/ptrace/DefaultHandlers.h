// The registration every dispatcher of a traced static program gets: the
// process's mount folder (from "staticpath", TMPDIR or /tmp/), the
// path-rewriting handlers bound to the x86-64 call numbers, and the
// setpgid and dlang helpers. The call table is also what a filter built
// elsewhere (the spawn helper) must stop at. Runs on the thread that
// builds the dispatcher, before its tracer uses it.
#pragma once

#include <vector>

class PTraceDispatcher;

void RegisterDefaultHandlers(PTraceDispatcher* dispatcher);
void RegisterSysCallHandlers(PTraceDispatcher* dispatcher);

// The numbers RegisterSysCallHandlers binds, in registration order (the
// dlang rows, munmap and futex, first and only with that bit).
[[nodiscard]] std::vector<int> DefaultSysCallNumbers(bool dlang);
