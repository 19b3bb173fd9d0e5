// The registration every dispatcher of a traced static program gets: the
// process's mount folder (from "staticpath", TMPDIR or /tmp/), the
// path-rewriting handlers bound to the x86-64 call numbers, and the
// setpgid and dlang helpers, bound to the rows of DefaultCallTable.h.
// Runs on the thread that builds the dispatcher, before its tracer uses
// it.
#pragma once

#include "interpose/ptrace/DefaultCallTable.h"

class PTraceDispatcher;

void RegisterDefaultHandlers(PTraceDispatcher* dispatcher);
void RegisterSysCallHandlers(PTraceDispatcher* dispatcher);
