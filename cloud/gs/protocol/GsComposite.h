// Operations built from several requests: a listing read item by item with
// objects and prefixes merged in name order per page, composing any number
// of sources, and deleting everything under a prefix. Each runs on the
// calling thread; the client must outlive them.
#pragma once

#include <string>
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
// Error entry, after which the listing is over.
class ObjectListReader {
 public:
  ObjectListReader(GsProtocolClient& client, ListObjectsRequest request, CallOptions options = {});
  // False at the end of the listing.
  bool Next(ListEntry* out);
  int pagesRead() const { return pages_; }

 private:
  bool FetchPage();

  GsProtocolClient& client_;
  ListObjectsRequest request_;
  CallOptions options_;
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
