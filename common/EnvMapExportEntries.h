// The exported C entries of the environment: getenv, secure_getenv,
// setenv, unsetenv, putenv, clearenv, over the bodies of EnvMapExports.h.
//
// Include in exactly one source file of the binary that exports them:
// preload (interpose/exports/startup/Environment.cpp), or a test program that
// checks what its linked objects see. The return address tells the
// library's own objects from the program.
#pragma once

#include "common/EnvMapExports.h"

#define TAVO_CALLER() __builtin_extract_return_addr(__builtin_return_address(0))

extern "C" {

__attribute__((visibility("default"), noinline)) char* getenv(const char* name) noexcept {
  return EnvExportGetenv(name, TAVO_CALLER());
}

__attribute__((visibility("default"), noinline)) char* secure_getenv(const char* name) noexcept {
  return EnvExportSecureGetenv(name, TAVO_CALLER());
}

__attribute__((visibility("default"), noinline)) int setenv(const char* name, const char* value,
                                                            int overwrite) noexcept {
  return EnvExportSetenv(name, value, overwrite, TAVO_CALLER());
}

__attribute__((visibility("default"), noinline)) int unsetenv(const char* name) noexcept {
  return EnvExportUnsetenv(name, TAVO_CALLER());
}

__attribute__((visibility("default"))) int putenv(char* string) noexcept { return EnvExportPutenv(string); }

__attribute__((visibility("default"))) int clearenv() noexcept { return EnvExportClearenv(); }

}  // extern "C"

#undef TAVO_CALLER
