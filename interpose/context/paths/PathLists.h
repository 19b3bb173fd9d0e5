// Name patterns and path lists of the settings (write include and exclude
// lists, the copy-program list), and the small string tests the context
// uses on file names. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

// A pattern without "*" matches an equal name; otherwise the text before
// the first "*" must begin the name, the text after the last "*" must end
// the rest, and every segment between stars must occur in order.
[[nodiscard]] bool MatchNamePattern(std::string_view pattern, std::string_view name);
// The pattern against the whole path, then against its last component.
[[nodiscard]] bool MatchPathOrBaseName(std::string_view pattern, std::string_view path);
// A ":"-separated list; "pattern@program" entries apply only to that
// program ("*" or nothing after "@": every program); an empty pattern
// matches every path. `program` is the running program's short name.
[[nodiscard]] bool MatchPathListFor(std::string_view list, std::string_view path,
                                    std::string_view program);

// True when text is not null, longer than suffix and ends with it ignoring
// case.
[[nodiscard]] bool EndsWithNoCase(const char* text, std::string_view suffix);
// When EndsWithNoCase holds: *out = text without suffix + replacement.
[[nodiscard]] bool ReplaceSuffixNoCase(const char* text, std::string_view suffix,
                                       std::string_view replacement, std::string* out);
// The text after the last "." ("" without one).
[[nodiscard]] std::string FileExtension(std::string_view name);
