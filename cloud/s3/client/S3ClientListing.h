// S3ClientListing: the pages of an S3 ListObjectsV2 listing of one bucket
// turned into transport records: the listed directory itself ("."), one
// record per common prefix, directory marker and object. One request per
// page under the client's own retry strategy; a failed page is reported as
// a failure, never as the last page. S3ParallelList (in
// S3ClientParallelList.cpp) lists large directories in key ranges on a
// private pool. The state word is the caller's; it is atomic because the
// tasks of a parallel listing read it from other threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/CloudUri.h"
#include "cloud/client/TransportRecord.h"

class S3Client;

// Listing flags.
inline constexpr uint32_t ListRecursive = 0x2;   // no delimiter: the whole subtree
inline constexpr uint32_t ListNameAsDir = 0x10;  // the location's name is a directory
inline constexpr uint32_t ListProbe = 0x100;     // one key, first page only
inline constexpr uint32_t ListPage100 = 0x200;   // 100 keys on the first page
inline constexpr uint32_t ListPage1000 = 0x402;  // the whole word: 1000 keys on the first page

// The parameters of one listing.
struct ListInfo {
  uint32_t flags = 0;
  bool collect = true;      // entries wanted; false: an existence probe
  bool bucketRoot = false;  // the bucket's root: its "." record even when empty
  std::string prefix;       // the listed directory's key prefix; "" or "/" at the root
  std::string name;         // an entry name below prefix that narrows the listing
  std::string schemePrefix; // "s3://" or "alts3://"
  CLOUDURI uri;             // the listed location
};

// The listing parameters of a whole-directory listing of the location:
// with ListNameAsDir the name is the directory; at the bucket root the
// root's own record is always wanted; a probe collects no entries.
[[nodiscard]] ListInfo S3DirListInfo(const CLOUDURI& location, uint32_t flags, const std::string& schemePrefix);

class S3ClientListing {
 public:
  enum State : uint32_t {
    kRunning = 0,
    kSequentialDone = 1,  // the last page was read
    kParallelDone = 2,
    kFailed = 3,  // a page failed (or the client went); the records hold what came before
  };

  // One page: appends its records and replaces token with the next one
  // (empty after the last page). 0, or -1 with errno (S3Errno; EACCES for
  // an unusable client) and no record added.
  static int S3List(const std::shared_ptr<S3Client>& client, CloudList::RecordList& records, const ListInfo& info,
                    std::string& token);
  // Page after page from token (empty: from the start) while the state is
  // kRunning; ends in kSequentialDone, or kFailed after a failed page.
  static void S3SequentialList(std::atomic<uint32_t>& state, const std::shared_ptr<S3Client>& client,
                               CloudList::RecordList& records, const ListInfo& info, std::string token);

  // The whole directory named by location: the first page on the caller's
  // thread, then, when more follows, the rest split by the first byte of
  // the entry names into key ranges that the "s3_par_lst" pool lists at
  // once, merged in key-range order. Ends in kRunning when the first page
  // was the last, kSequentialDone on the sequential path, kParallelDone,
  // or kFailed with errno set on the caller's thread (S3Errno; EACCES
  // for an unusable client). client must not be null.
  static void S3ParallelList(std::atomic<uint32_t>& state, const std::shared_ptr<S3Client>& client,
                             const CLOUDURI& location, CloudList::RecordList& records, uint32_t flags);
  // The parallel part after the first page: startKey is the name of the
  // first page's last entry (or empty), token the first page's next token.
  static void S3SplitList(std::atomic<uint32_t>& state, const std::shared_ptr<S3Client>& client,
                          CloudList::RecordList& records, const ListInfo& info, const std::string& startKey,
                          const std::string& token);
};
