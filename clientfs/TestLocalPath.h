// Path rules of the test back ends that keep "cloud" objects as local
// files. The inner path starts with a one-character bucket, normally "?":
// "?/tmp/x" is the local /tmp/x, "#/notes" (or "+notes") is notes in the
// working directory, "&/?/x" is an Azure-like two-component bucket over /x.
// Pure text functions; thread-safe; no allocation.
#pragma once

#include <string>
#include <string_view>

// The local path of an inner path, pointing into the same text (or to a
// constant "/"): never null.
[[nodiscard]] const char* LocalPathOf(const char* inner);

// 2 for "&" (account and container), 1 for "//", 0 for "/" followed by
// anything else, 1 otherwise.
[[nodiscard]] int TestBucketComponentCount(const char* inner);

// The minimal back end accepts only simplified paths: no "//", "/./",
// "/../" or backslash, no final "/." or "/..".
[[nodiscard]] bool IsSimplifiedLocalPath(std::string_view mapped);

// A local symbolic link stands in for a hard link when its text reads
// "///" + two marker bytes + "/" + target ("///h1/x/y" is the hard link
// /x/y). True, with the text cut down to the target, for such a text;
// false, with the text unchanged, for an ordinary link.
[[nodiscard]] bool DecodeHardLinkText(std::string& text);
