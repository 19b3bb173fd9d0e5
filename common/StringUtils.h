// Small text operations shared across the core: a byte ordering, prefix and
// suffix tests, a UTF-8 check, splitting a path into its first component
// and the rest, and decoding a field of the kernel's mount tables.
// Pure functions on caller-owned strings; safe on any thread, no C library
// calls beyond memory comparison.
#pragma once

#include <string>

namespace StringUtils {

// True when a orders before b: the first differing byte decides, compared as
// signed characters (so bytes of 0x80 and above order before ASCII); on a
// common prefix the shorter string comes first.
[[nodiscard]] bool Less(const std::string& a, const std::string& b);

[[nodiscard]] bool EndsWith(const std::string& text, const std::string& suffix);
[[nodiscard]] bool StartsWith(const std::string& text, const std::string& prefix);
// For C strings (environment entries); an empty prefix always matches.
[[nodiscard]] bool HasPrefix(const char* text, const char* prefix);

// Whether text is well-formed UTF-8: no stray continuation byte, no
// sequence cut short, no overlong form, no surrogate, nothing past
// U+10FFFF. Object stores take only such names.
[[nodiscard]] bool IsUtf8(const std::string& text);

// When text ends with suffix, replaces that suffix with replacement in place.
// Returns whether it did.
bool ReplaceSuffix(const std::string& suffix, const std::string& replacement, std::string& text);

// "/bucket/dir/file" -> "/bucket" and "/dir/file"; "/bucket" -> "/bucket"
// and "/"; a relative path -> itself and "/". Always returns true.
bool SplitFirstComponent(const std::string& path, std::string& first, std::string& rest);

// A field of the kernel's mount tables (/proc/self/mountinfo, mounts) as
// the text it stands for: blanks, tabs, newlines and backslashes come
// there as a backslash and three octal digits.
[[nodiscard]] std::string UnescapeMountField(const std::string& field);

}  // namespace StringUtils
