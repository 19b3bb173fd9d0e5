// The metadata store: the process-wide SharePersist that the metadata cache
// and the exec handle export use (SharePersist::Inst), where its database
// lives, its part in fork, and its teardown at exit. Thread-safe; the path
// is computed once per process and the instance is created on first use.
#pragma once

#include <sys/types.h>

#include <string>

// The database directory: <folder>tavo.db64.uid.<host>.<ruid>.<euid>/persist,
// chosen on first call from the folder list and the user's cache folder
// (GetCacheHomeDir).
[[nodiscard]] std::string MetadataDBPath();

// The runtime setter of the cachehome option (OptionHooks'
// setCacheFolderList): the ';'-separated folder list the path is chosen
// from; the option's default, "/tavodb/;/dev/shm/", until the first call.
// Keeps its own copy. A call after the path was chosen changes nothing.
void SetMetadataDBFolderList(const std::string& folders);

// The folder choice itself, from a ';'-separated candidate list and the
// user's cache folder, with "/tmp/" last. Every level the store creates or
// accepts must be a real directory owned by the effective user and not
// writable by group or others; a candidate that fails is skipped. Empty
// when no candidate works.
[[nodiscard]] std::string ChooseMetadataDBPath(const char* folderList, const std::string& cacheHome);

// The last component pair of the path: "tavo.db64.uid.<host>.<ruid>.<euid>".
[[nodiscard]] std::string MetadataDBDirName();

// Closes the instance at exit; safe to call more than once.
void SharePersistGlobalDestructor();

// Marks the span of a vfork: parent is the forking process, 0 when the
// child has gone. A vfork child runs on its parent's memory, so the store
// must not be opened there: it would stay open in the parent holding the
// child's descriptors. Inst() answers null in the child while no store is
// open yet; the parent opens it before the vfork when the child may need it.
void SharePersistNoteVfork(pid_t parent);

// Fork steps of the metadata store, called by the path router's fork hooks.
void SharePersistForkPrepare();
void SharePersistForkParent();
void SharePersistForkChild();
