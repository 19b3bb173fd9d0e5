// Text helpers of tavomgr: trimming and case, path names (base name,
// stem, extension), quoting in the %q form, the JSON string form of the
// store's files, and time texts. Pure functions; any thread.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::credmgr {

std::string Trim(std::string_view text);  // blanks: space, tab, CR, LF, VT, FF
std::string Lower(std::string_view text);
bool StartsWith(std::string_view text, std::string_view prefix);
// The lines of a text without their line ends; no empty last line for a
// final line end.
std::vector<std::string> Lines(std::string_view text);

// The last element of a path ("a/b/" gives "b"; "" gives ".").
std::string BaseName(const std::string& path);
// Everything before the last "/" ("." when there is none).
std::string DirName(const std::string& path);
// The base name without every extension: "creds.prod.s3c" gives "creds".
std::string Stem(const std::string& path);
// From the last "." of the base name, dot included; empty when none.
std::string Extension(const std::string& path);
std::string JoinPath(const std::string& a, const std::string& b);

// A text between double quotes: printable UTF-8 stays, \" \\ and the C
// escapes (\a \b \f \n \r \t \v), \xNN for other bytes.
std::string Quote(std::string_view text);

// A JSON string with its quotes; "<", ">" and "&" become \u003c, \u003e
// and \u0026, control characters \n \r \t or \u00NN.
std::string JsonString(std::string_view text);
// \u003c, \u003e and \u0026 back to "<", ">" and "&".
std::string UnescapeJsonMarkup(std::string text);

// "2024-05-01T10:20:30.123456789Z": RFC 3339 in UTC with up to nine
// fraction digits, trailing zeros dropped.
std::string Rfc3339Nano(const timespec& t);
// The same in local time: "…+02:00", or "Z" where local time is UTC.
std::string Rfc3339NanoLocal(const timespec& t);
// "2024-05-01 10:20:30.5 +0000 UTC": the info command's form of a UTC time.
std::string UtcTimeText(const timespec& t);
// "2024-05-01T10-20-30Z": a file-name form of a UTC time.
std::string FileNameTime(time_t t);
// Seconds since 1970 of an ISO 8601 UTC time ("2024-05-01T10:20:30.000Z");
// empty when the text does not parse.
std::string EpochSecondsText(const std::string& iso);

}  // namespace tavo::credmgr
