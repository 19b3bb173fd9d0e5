// Bodies of preload's environment exports (getenv, secure_getenv, setenv,
// unsetenv, putenv, clearenv). caller is the return address of the export.
//
// Calls from the library's own objects (IsLibraryCaller) see and change
// only the environment map: getenv reads it, setenv and unsetenv become
// SetEnvIfLoaded and UnsetEnvIfLoaded. Calls from the program reach the C
// library, are mirrored into the map after they succeed, and then run the
// option hooks (EnvHooks.h). Results and errno are the C library's own.
// Thread-safe; never throw to the caller.
#pragma once

char* EnvExportGetenv(const char* name, const void* caller);
char* EnvExportSecureGetenv(const char* name, const void* caller);
int EnvExportSetenv(const char* name, const char* value, int overwrite, const void* caller);
int EnvExportUnsetenv(const char* name, const void* caller);
int EnvExportPutenv(char* string);
int EnvExportClearenv();
