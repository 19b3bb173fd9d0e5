// Delta writes: the bytes of writes that do not fit an upload's part model
// (rewrites of an existing object, writes behind the uploaded data) kept
// aside until the upload is merged into the object.
//
// DeltaFile is where the bytes lie (a private local file, or an object in
// the cloud beside the destination); DeltaChanges maps file ranges to
// their place in it. Changes may overlap: the one written later wins.
// Neither class locks: the upload handler uses both under its writeMutex_.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/CloudUri.h"

// 16 random bytes, each in lower-case hex without leading zeros: 16 to 32
// characters.
[[nodiscard]] std::string RandomHexName();

class DeltaFile {
 public:
  virtual ~DeltaFile() = default;
  // Appends len bytes; the offset they start at in the file, or -1.
  [[nodiscard]] virtual int64_t Append(const void* buf, uint64_t len) = 0;
  // Reads exactly len bytes at offset; false on a failure or a short file.
  [[nodiscard]] virtual bool ReadAt(void* buf, uint64_t len, uint64_t offset) = 0;
  // Makes the written bytes readable (a cloud delta completes its object).
  [[nodiscard]] virtual bool FinishWriting() { return true; }
  // Removes the file; it can be used no more.
  virtual void Remove() = 0;
  // Whether a read needs the cloud (read-back then flushes instead).
  [[nodiscard]] virtual bool InCloud() const { return false; }
};

// A delta file in the temporary work folder, mode 0600, opened with O_SYNC.
// Its name is random alone: the object's name may be as long as a path
// element may be. The destructor removes a file that was never merged.
class LocalDeltaFile final : public DeltaFile {
 public:
  // Null when the folder or the file cannot be made.
  [[nodiscard]] static std::unique_ptr<LocalDeltaFile> Create();
  ~LocalDeltaFile() override;
  LocalDeltaFile(const LocalDeltaFile&) = delete;
  LocalDeltaFile& operator=(const LocalDeltaFile&) = delete;

  [[nodiscard]] int64_t Append(const void* buf, uint64_t len) override;
  [[nodiscard]] bool ReadAt(void* buf, uint64_t len, uint64_t offset) override;
  void Remove() override;
  [[nodiscard]] const std::string& Path() const { return path_; }

 private:
  LocalDeltaFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  uint64_t size_ = 0;
  std::string path_;
};

// One changed range: file bytes [offset, offset + length) lie at
// deltaOffset in the delta file; sequence orders the writes.
struct DeltaChange {
  uint64_t offset = 0;
  uint64_t sequence = 0;
  uint64_t deltaOffset = 0;
  uint64_t length = 0;
  [[nodiscard]] uint64_t End() const { return offset + length; }
};

class DeltaChanges {
 public:
  void Add(uint64_t offset, uint64_t deltaOffset, uint64_t length);
  // Drops what the changes share with [offset, offset + len): newer bytes
  // went there elsewhere.
  void Trim(uint64_t offset, uint64_t len);
  // Whether some change shares bytes with the range.
  [[nodiscard]] bool Overlaps(uint64_t offset, uint64_t len) const;
  // Whether the changes leave no gap in the range.
  [[nodiscard]] bool Covers(uint64_t offset, uint64_t len) const;
  // buf holds the file bytes [offset, offset + len); the changes are copied
  // over them in write order. Returns len when a change lies beyond the
  // range, else the end of the bytes the changes reached (0 for none); -1
  // when the delta file fails. consume drops changes that end in the range
  // (and those before it).
  [[nodiscard]] int64_t Apply(void* buf, uint64_t offset, uint64_t len, bool consume, DeltaFile& file);

  [[nodiscard]] bool Empty() const { return changes_.empty(); }
  [[nodiscard]] size_t Count() const { return changes_.size(); }
  // The end of the last change (0 without any).
  [[nodiscard]] uint64_t End() const;
  void Clear() { changes_.clear(); }

 private:
  std::multimap<uint64_t, DeltaChange> changes_;
  uint64_t nextSequence_ = 0;
};
