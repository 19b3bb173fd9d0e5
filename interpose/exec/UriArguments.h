// Command-line arguments of chosen programs (the "uricompat" list) that
// name objects as scheme://bucket/key are rewritten in place into the
// router's form /scheme:/bucket/key, for programs that would take the URI
// for a web address. Same length: the scheme moves one place to the right.
// The arguments are the ones the C library hands the library's
// initialisers (CaptureProgramArguments), never found by walking memory.
// Runs once while the context is built, before the program's threads.
#pragma once

#include <functional>

class AlternateFS;
struct GlobalOptions;

// Keeps argc and argv for RewriteUriArguments; called from an initialiser.
void CaptureProgramArguments(int argc, char** argv);

// The context's step while it is built: rewrites the captured arguments
// under its options, asking it whether a candidate is a cloud path and
// whether its bucket is marked.
void RewriteUriArguments(AlternateFS& context);

namespace uri_arguments_detail {
struct Checks {
  std::function<bool(const char*)> isCloud;       // not a local path
  std::function<bool(const char*)> bucketMarked;  // "user.lv.qkmanBucket" reads 1
};
// The rewrite over an argument vector.
void RewriteIn(int argc, char** argv, const GlobalOptions& options, const Checks& checks);
}  // namespace uri_arguments_detail
