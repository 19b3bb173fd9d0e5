// Registration of the process-wide context's fork handlers. The handlers
// themselves are AlternateFS::onFork_enter, onFork_parentResume and
// onFork_childStart; the ones registered here call them on the context
// that exists when the prepare handler runs (none before construction or
// after destruction: then the fork passes untouched).
//
// pthread_atfork runs prepare handlers in reverse registration order, so
// this must be registered after the environment map's and before the
// statics' handlers: at fork the statics settle first, then the context
// locks its tables, then the map; afterwards the map resumes first, then
// the context, whose child handler clears the statics as its first step.
#pragma once

// Registers once; later calls do nothing. Call from a library constructor.
void RegisterAlternateFSForkHandlers();
