// AttributeStore: extended attributes of files on back ends that cannot
// hold them, kept in plain text attribute files beside the files (one per
// directory, one per file) or under a master folder. A write appends one
// whole record for the file's key and ends it with "key:DONE"; the older
// terminator then becomes "key:MORE", so readers, which take no lock, see
// either the old record or the new one. Writers exclude each other with
// flock on the attribute file. Every call returns 0 or an errno value and
// leaves errno alone; any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

class ClientFS;
struct GlobalOptions;

// The file whose attributes are meant; a known size spares the stat.
struct AttributeTarget {
  AttributeTarget(const std::string& p) : path(p) {}  // NOLINT: plain paths convert
  AttributeTarget(const char* p) : path(p ? p : "") {}  // NOLINT
  AttributeTarget(const std::string& p, int64_t knownSize) : path(p), size(knownSize) {}
  std::string path;
  int64_t size = -1;
};

// A value to store: its type letter and text.
struct AttributeValue {
  char type = 'S';
  std::string text;
};

// Steady-clock times of a write's stages; a stage is timed when its bit is
// in `requested`, and its bit is set in `recorded` once it is.
struct AttributeWriteTiming {
  enum Stage : uint32_t {
    kStart = 1,
    kFoldersReady = 2,
    kTerminatorFound = 4,
    kLocked = 8,
    kWriting = 16,
    kWritten = 32,
    kClosed = 64,
  };
  uint32_t requested = 0;
  uint32_t recorded = 0;
  std::map<uint32_t, std::chrono::steady_clock::time_point> at;
  void Mark(uint32_t stage);
};

class AttributeStore {
 public:
  // fs stats the files whose attributes are stored (sizes are part of the
  // key); both must outlive the store.
  AttributeStore(const GlobalOptions& settings, ClientFS* fs) : settings_(settings), fs_(fs) {}

  // The names of the file's current record, in name order.
  [[nodiscard]] int ListNames(const AttributeTarget& file, std::vector<std::string>* names);
  // getxattr's rules: *size 0 asks for the length (8 for an integer); a
  // text is copied without a NUL; an integer is stored in *size bytes.
  [[nodiscard]] int GetValue(const AttributeTarget& file, const std::string& name, void* buffer,
                             size_t* size);
  // Appends one record of all attributes; waitUs as LockAttributeFile's.
  [[nodiscard]] int SetValue(const AttributeTarget& file,
                             const std::map<std::string, AttributeValue>& attributes,
                             int64_t waitUs, mode_t mode, AttributeWriteTiming* timing = nullptr);
  // The attribute file of `file` and its record key; "" when there is none
  // (no placement, no name, or the file cannot be statted).
  [[nodiscard]] std::string AttributeFileFor(const AttributeTarget& file, std::string* key);
  // Whether the master folder holds the attribute files.
  [[nodiscard]] bool UsesMasterFolder() const;

 private:
  const GlobalOptions& settings_;
  ClientFS* fs_;
};

// Creates the folders of a master-folder attribute file with mode; 0 (also
// when master is false, which needs none) or an errno value.
[[nodiscard]] int EnsureAttributeDirectory(const std::string& attributeFile, mode_t mode,
                                           bool master);
// The write lock on an open attribute file. waitUs -1 blocks; below -1
// blocks with a message before and after; 0 fails at once; above 0 tries
// again after short random pauses until the wait has passed. 0 or
// EWOULDBLOCK (or flock's own error).
[[nodiscard]] int LockAttributeFile(const std::string& path, FILE* stream, int64_t waitUs);
// The stored form of a value: its type letter and text. 0, EILSEQ for a
// newline in a one-line type (or an odd-length "H"), EPROTONOSUPPORT for
// the types reserved for later, EINVAL for unknown ones.
[[nodiscard]] int EncodeAttributeValue(char type, std::string* value);
