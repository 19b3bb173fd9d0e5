// Twine hybrid folders at start-up: the folder pair and its tuning come
// from the settings or from the options file (the "cookie") kept in the
// folder; AlternateFS::ConfigureTwine turns them into a TwineConfiguration
// and hands it to the Twine hook (ContextHooks::startTwine), which builds
// the synchroniser. Without that hook Twine stays off. Runs on the thread
// that builds the context (and in a fork child).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

class RemoteClientFS;

// The options file of a Twine folder: "." U+FBF80 "." U+FBF80
// ".QK:TAVO_OPTIONS.twine", at most 4095 bytes of text.
inline constexpr const char* kTwineCookieName =
    ".\xF3\xBB\xBE\x80.\xF3\xBB\xBE\x80.QK:TAVO_OPTIONS.twine";
inline constexpr size_t kTwineCookieBufferSize = 4096;

struct TwineConfiguration {
  std::string firstRoot;   // the override folder when set, else the local folder
  std::string secondRoot;  // the local folder when an override folder is first
  std::string cloudFolder;
  int32_t workers = 5;
  bool valid = true;
  bool mounted = false;
  int64_t minSize = 0;
  int64_t minAge = 0;
  RemoteClientFS* cloud = nullptr;  // the cloud folder's back end; the router owns it
  // Renders the settings as cookie text, for writing the cookie back; set
  // only when some Twine values came from a cookie.
  std::string (*cookieBuilder)() = nullptr;
};

// Reads the cookie of `folder` into buffer (kTwineCookieBufferSize bytes)
// and ends the text with a NUL: the bytes read, or -1 with errno (ERANGE
// when it holds 4096 bytes or more). The folder may be writable by others,
// so only a regular file, not a link, owned by the effective user or root
// and writable by neither group nor others is read; any other file is
// reported with a WARNING and treated as absent (EACCES).
[[nodiscard]] ssize_t ReadTwineCookie(const std::string& folder, char* buffer);
