// Which callers of the environment exports see the environment map.
//
// Inside the library every read and change of the environment goes
// through the map; the library's shared dependencies (libcurl, OpenSSL...)
// call the plain getenv, setenv and unsetenv, which reach the exports of
// the library. A caller is one of the library's objects when its address
// lies in the object that holds this code or in any shared object that
// object needs, directly or not, except the C library and the dynamic
// loader, which act for the program.
//
// The object set is computed once, on first use (dl_iterate_phdr); later
// checks take no lock and do not allocate. Thread-safe.
#pragma once

// True when code at address belongs to the library's objects.
[[nodiscard]] bool IsLibraryCaller(const void* address);
