// Option texts the system writes: the TAVO_OPTIONS of a started program and
// the options file of a Twine folder, both carrying the primary record's
// Twine settings; and the take-over of Twine settings between records.
// Results are owned texts; callers run on the option or exec thread.
#pragma once

#include <map>
#include <string>

struct GlobalOptions;

// The Twine settings of `rec` as option tags, ordered by name: empty unless
// a Twine folder is set; then "hfs" and each Twine value that differs from
// its default.
[[nodiscard]] std::map<std::string, std::string> TwineOptionTags(const GlobalOptions& rec);

// `base` (null counts as empty) followed by the primary record's Twine tags,
// separated by the first delimiter; values with delimiters are quoted so
// that the option parser reads them back.
[[nodiscard]] std::string FormatOptionsText(const char* base, const char* delimiters);

// The text of a Twine folder's options file; empty without Twine settings.
[[nodiscard]] std::string RenderTwineOptionsFile();

// Copies each Twine setting the source has and the target lacks; true when
// the target then has both folders.
bool ApplyTwineOptions(GlobalOptions& target, const GlobalOptions& source);
