// CloudReader: the interface of every read strategy. A read front end owns
// exactly one reader per open file and hands it every read; a reader may
// be called from several threads at once (concurrent preads), and SetError
// may come from the closing thread while others wait inside Read.
//
// Reader type codes: 1 direct, 2 "ilvd", 3 "cluster", 4 "skipAware",
// 257 "hybrid_ilvd_clst", 258 "hybrid_clst_ilvd", 259 "hybrid_skip_clst",
// 260 "hybrid_clst_skip".
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

enum ReaderType : int {
  kDirectReader = 1,
  kInterleavedReader = 2,
  kClusterReaderType = 3,
  kSkipAwareReader = 4,
  kHybridInterleavedCluster = 257,
  kHybridClusterInterleaved = 258,
  kHybridSkipCluster = 259,
  kHybridClusterSkip = 260,
};

// The printed name of a reader type; "unknown" for the direct reader and
// any other code.
const char* ReaderTypeName(int type);

// count characters from "0123456789ABCDEF", drawn from a generator seeded
// from /dev/urandom: independent of the time and of the program's rand().
std::string MakeReaderId(int count);

class CloudReader {
 public:
  CloudReader();
  virtual ~CloudReader() = default;
  CloudReader(const CloudReader&) = delete;
  CloudReader& operator=(const CloudReader&) = delete;

  // Begins background work; called once, after construction.
  virtual void Start() {}
  // Reads the range straight from the cloud, past the reader's own caching.
  virtual int64_t DirectRead(char* buffer, uint64_t offset, uint64_t length) = 0;
  // Puts the reader in its final error state: downloads stop, waiting
  // reads fail.
  virtual void SetError() = 0;
  virtual void MarkConsumed(uint64_t offset, uint64_t length) {}
  virtual void SetTransitionOffset(uint64_t offset) { transitionOffset_ = offset; }
  // Where a hybrid reader should leave this reader; offset is the read
  // being served.
  virtual uint64_t GetTransitionOffset(uint64_t offset) { return transitionOffset_; }
  virtual int GetReaderType() = 0;
  // Logs text at DIAG in pieces of at most 1536 bytes.
  virtual void PrintDiagnostics(const std::string& text);
  virtual void DumpState() {}
  virtual int GetStatus() { return 0; }
  // Up to length bytes at offset; negative on error.
  virtual int64_t Read(char* buffer, uint64_t offset, uint64_t length, bool sequential) = 0;

  const std::string& Id() const { return id_; }
  // The first five characters of the id, as log lines show it.
  std::string ShortId() const { return id_.substr(0, 5); }

 protected:
  std::atomic<uint64_t> transitionOffset_{0};

 private:
  std::string id_;
};

// The pieces PrintDiagnostics logs: at most 1536 bytes each, one empty
// piece for an empty text.
std::vector<std::string> DiagnosticPieces(const std::string& text);
