// The folders and files tavomgr works with: the user's home and
// configuration folders, the credentials folder, private folder creation
// (0700), new private files (0600, never through a link, never over an
// existing file), MD5 digests and whole-file reads. Everything is computed
// afresh from the environment and the file system; any thread.
#pragma once

#include <string>
#include <vector>

#include "credmgr/Failure.h"

namespace tavo::credmgr {

// The variable's value; empty when unset.
std::string EnvText(const char* name);

// HOME, else the user's passwd entry; when neither gives a folder, prints
// the USER hint on standard output and ends the process with status 7.
std::string GetHomeDir();
// XDG_CONFIG_HOME when set, else the resolved home followed by "/.config";
// empty when the home cannot be resolved.
std::string GetHomeConfigDir();
// TAVO_CONFIG_HOME when set (as the core reads it), else the user's
// configuration folder followed by "tavo"; created private when missing.
Result<std::string> GetTavoConfigDir();
// The credentials folder ("…/bindpoint/"): TAVO_CREDENTIALS made absolute,
// else the configuration folder's "creds"; failures carry status 1 and
// their "[Error] " text.
Result<std::string> GetCredDir();

// Creates path and its missing parents with mode 0700.
Error MakePrivateDirs(const std::string& path);
// Copies source into destination, which must not exist yet: created 0600
// with O_EXCL and O_NOFOLLOW. A partial copy is removed.
Error CopyFile(const std::string& source, const std::string& destination);
// The same from an open descriptor (a named pipe is read only once).
Error CopyFromFd(int in, const std::string& sourceName, const std::string& destination);
// Creates an empty private file when missing (not through a link).
Error Touch(const std::string& path);
// 32 lower-case hexadecimal digits.
Result<std::string> MD5Hash(const std::string& path);
Result<std::string> ReadWholeFile(const std::string& path);
bool PathExists(const std::string& path);  // lstat succeeds
bool IsRegularFile(const std::string& path);  // stat: a regular file
// The entry names of a folder without "." and ".."; *ok false when it
// cannot be opened.
std::vector<std::string> ListFolder(const std::string& path, bool* ok);
// Removes a folder and everything in it (links are removed, not followed).
Error RemoveTree(const std::string& path);

}  // namespace tavo::credmgr
