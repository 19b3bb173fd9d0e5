// Moving a local Twine file into a new object and leaving its shadow: the
// source is held by a whole-file lock, the complete shadow (header, URI,
// the file's owner, group, mode and times) is written under a temporary
// hidden name and synced before the object is written, takes the shadow's
// name once the object holds every byte, and only then does the file's
// own name go. A kill at any step therefore leaves either the local file
// (a shadow beside it or a temporary is a leftover) or a whole shadow over
// a whole object; every object written is named by a temporary or shadow.
// Any thread; local calls through the real_ stubs.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

class ClientFS;

namespace twine {

// Migrates the regular file at path to the object uri through cloud. True
// when the file is migrated; false (errno set, EBUSY when another process
// uses the file) with the local file untouched and no object left.
[[nodiscard]] bool MigrateFileToObject(const std::string& path, const std::string& uri, ClientFS& cloud);

// The same with the object's URI chosen once the source is locked, from
// its status then; an empty URI gives up (errno ECANCELED unless the
// chooser set another), before anything is written.
using ObjectUriChooser = std::function<std::string(const struct stat& locked)>;
[[nodiscard]] bool MigrateFileToObject(const std::string& path, const ObjectUriChooser& chooseUri, ClientFS& cloud);

}  // namespace twine
