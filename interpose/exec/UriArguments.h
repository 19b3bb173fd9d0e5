// Command-line arguments of chosen programs (the "uricompat" list) that
// name objects as scheme://bucket/key are rewritten in place into the
// router's form /scheme:/bucket/key, for programs that would take the URI
// for a web address. Same length: the scheme moves one place to the right.
// The arguments are the ones the C library hands the library's
// initialisers (CaptureProgramArguments), never found by walking memory.
// Runs once while the context is built, before the program's threads.
#pragma once

#include <functional>
#include <string>
#include <vector>

class AlternateFS;
struct GlobalOptions;

// Keeps argc and argv for RewriteUriArguments; called from an initialiser.
void CaptureProgramArguments(int argc, char** argv);

// The context's step while it is built: rewrites the captured arguments
// under its options, asking it whether a candidate is a cloud path and
// whether its bucket is marked.
void RewriteUriArguments(AlternateFS& context);

// The copy-formats setting: whether the copy programs ("copy" option, the
// list "cp:mv:rename") have every path routed to the context. True when
// the switch is on and its program list is empty; for a listed program,
// true only when an argument before the first NAME=VALUE ends with one of
// the provider's format suffixes, else "-all-formats" is applied to the
// options. This build's provider has no suffixes.
bool ApplyViewModeFormats(GlobalOptions& options);

namespace uri_arguments_detail {
using FormatSuffixes = std::function<void(std::vector<std::string>& suffixes)>;
// The decision over an argument vector and the executable's path.
bool ViewModeFormatsIn(int argc, char** argv, const std::string& exe, GlobalOptions& options,
                       const FormatSuffixes& provider);
struct Checks {
  std::function<bool(const char*)> isCloud;       // not a local path
  std::function<bool(const char*)> bucketMarked;  // "user.lv.qkmanBucket" reads 1
};
// The rewrite over an argument vector.
void RewriteIn(int argc, char** argv, const GlobalOptions& options, const Checks& checks);
}  // namespace uri_arguments_detail
