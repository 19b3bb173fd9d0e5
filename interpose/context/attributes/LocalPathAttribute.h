// The "user.lv.local_path" attribute of a mount root: getxattr on the
// virtual root, or on the QK_MOUNTSUBDIR folder and what lies under it,
// answers the path text itself, so that tools can tell where a mount's
// files are. Other names and paths take the ordinary attribute route.
// Reads the environment once; safe on any thread.
#pragma once

#include <sys/types.h>

#include <string>

class AlternateFS;

inline constexpr const char* kLocalPathAttribute = "user.lv.local_path";

// QK_MOUNTSUBDIR with one trailing "/" removed; empty when unset. Read on
// first use and kept for the life of the process.
[[nodiscard]] const std::string& MountSubdirPrefix();

// getxattr's answer for the attribute: size 0 asks for the length (the
// text's length plus one); a text shorter than size is copied with its NUL
// and its length returned; otherwise -1 with E2BIG. kNotHandled when the name
// is another one or the path is no mount root.
[[nodiscard]] ssize_t LocalPathAttribute(AlternateFS& context, const char* path, const char* name,
                                         void* value, size_t size,
                                         const std::string& mountSubdir = MountSubdirPrefix());

// The attribute of a local folder as the C library reads it (links
// followed): "" when it is missing, empty, or 4096 bytes or more.
[[nodiscard]] std::string ReadLocalPathAttribute(const std::string& folder);
