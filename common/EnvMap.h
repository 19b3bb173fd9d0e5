// The environment map: the library's private, lock-protected copy of the
// environment. Code inside the library reads variables with GetEnv, never
// with the C library's getenv. A returned pointer stays valid for the life
// of the process, even when the variable is changed later.
#pragma once

const char* GetEnv(const char* name);
