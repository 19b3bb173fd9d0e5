// Operations built from several requests: a listing read item by item with
// objects and prefixes merged in name order per page, composing any number
// of sources, and deleting everything under a prefix. Each runs on the
// calling thread (a listing that reads ahead also on one thread of its
// own); the client must outlive them.
#pragma once

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloud/gs/protocol/GsProtocolClient.h"

namespace tavo::gs {

struct ListEntry {
  enum Kind { Object, Prefix, Error } kind = Object;
  ObjectMetadata object;  // Object
  std::string prefix;     // Prefix
  GsError error;          // Error: the page that failed
  const std::string& name() const { return kind == Prefix ? prefix : object.name; }
};

// Reads a listing page by page as it is consumed. A failed page gives one
// Error entry, after which the listing is over. With readAhead the next
// page is asked for on a thread of its own as soon as a page's reply is
// in, before that reply is parsed, so that the server works on it while
// the caller parses and consumes this one; a page fetched ahead under a
// token other than the one the parse finds is dropped and the right one
// fetched, and where no thread can be made a page is fetched when needed.
// One thread drives a reader; its destructor waits for a page on its way.
class ObjectListReader {
 public:
  ObjectListReader(GsProtocolClient& client, ListObjectsRequest request, CallOptions options = {},
                   bool readAhead = false);
  ~ObjectListReader();
  ObjectListReader(const ObjectListReader&) = delete;
  ObjectListReader& operator=(const ObjectListReader&) = delete;
  // False at the end of the listing.
  bool Next(ListEntry* out);
  // The pages taken in so far; one being read ahead is not counted.
  int pagesRead() const { return pages_; }

 private:
  void FetchPage();
  void StartNextPage(const std::string& token);
  GsOutcome<http::HttpResponse> TakeReply();

  GsProtocolClient& client_;
  ListObjectsRequest request_;  // its pageToken names the next page to take
  CallOptions options_;
  const bool readAhead_;
  std::thread ahead_;                                 // fetching the page of aheadToken_
  std::string aheadToken_;
  std::optional<GsOutcome<http::HttpResponse>> next_;  // its reply, set by ahead_ before it ends
  std::vector<ListEntry> page_;
  size_t at_ = 0;
  bool finished_ = false;
  int pages_ = 0;
};

struct ComposeManyRequest {
  std::string bucket;
  std::vector<ComposeSource> sources;  // any number, at least one, composed in this order
  std::string prefix;                  // where the intermediate objects go
  std::string destination;
  ObjectMetadata metadata;
  std::optional<int64_t> ifGenerationMatch;  // of the destination
  EncryptionKey key;
  std::string kmsKeyName;
};

// Composes in rounds of at most 32 sources under the prefix, then the
// intermediates into the destination, then deletes the intermediates; a
// failed deletion makes the call fail although the destination was written.
GsOutcome<ObjectMetadata> ComposeMany(GsProtocolClient& client, const ComposeManyRequest& r,
                                      const CallOptions& options = {});

// Deletes every object whose name begins with prefix; OK only when every
// one is gone (an object already gone counts as deleted).
GsOutcome<GsDone> DeleteByPrefix(GsProtocolClient& client, const std::string& bucket, const std::string& prefix,
                                 const CallOptions& options = {});

}  // namespace tavo::gs
