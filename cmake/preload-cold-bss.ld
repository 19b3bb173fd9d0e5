/* Zero-filled buffers of preload that a process touching no cloud path
   never writes, placed after the rest of its .bss. Every page of .bss that
   the start writes is a page fault of its own; among the small variables
   every start sets, these few large ones spread them over twice as many
   pages. A name missing here only costs page faults, never correctness. */
SECTIONS
{
  .bss.cold (NOLOAD) : {
    /* The crash report's line (common/CrashReport.cpp). */
    *(.bss._ZN12_GLOBAL__N_112g_lineBufferE)
    /* The start's directory, kept only when preload was named relatively
       (libc/Resolver.cpp). */
    *(.bss._ZN4tavo4real12_GLOBAL__N_18gLoadCwdE)
    /* The C++ runtime's table of waiters on atomics (std::latch). */
    *(.bss._ZZNSt8__detail18__waiter_pool_base6_S_forEPKvE3__w)
  }
}
INSERT AFTER .bss;
