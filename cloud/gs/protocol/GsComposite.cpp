/*
 * Turns single client requests into listings, large compositions and bulk deletions.
 * ObjectListReader refills a buffer whenever Next runs dry: FetchPage takes a reply through
 * TakeReply, may start the following request through StartNextPage, then parses and sorts what it
 * holds. request_.pageToken carries the position from page to page, and next_ carries a reply over
 * from the helper thread, which is joined before next_ is read. ComposeMany shrinks its source
 * list round by round, while DeleteByPrefix drives a reader and deletes as it goes.
 */
#include "cloud/gs/protocol/GsComposite.h"

#include <algorithm>
#include <system_error>

#include "cloud/gs/protocol/GsJson.h"
#include "common/NamedThread.h"

namespace tavo::gs {

ObjectListReader::ObjectListReader(GsProtocolClient& client, ListObjectsRequest request, CallOptions options,
                                   bool readAhead)
    : client_(client), request_(std::move(request)), options_(std::move(options)), readAhead_(readAhead) {}

// The thread uses client_ and options_ and writes next_, so it must end before the members go;
// destroying a joinable std::thread would also terminate the process.
ObjectListReader::~ObjectListReader() {
  if (ahead_.joinable()) ahead_.join();
}

// The thread gets its own copy of the request, since FetchPage goes on to change
// request_.pageToken while the thread may still run. ahead_ must not be joinable here; TakeReply
// has joined it earlier in the same FetchPage.
void ObjectListReader::StartNextPage(const std::string& token) {
  ListObjectsRequest request = request_;
  request.pageToken = token;
  aheadToken_ = token;
  try {
    ahead_ = StartNamedThread("gs_list_ahead", [this, request = std::move(request)] {
      next_.emplace(client_.ListObjectsReply(request, options_));
    });
  } catch (const std::system_error&) {
    // No thread to spare: TakeReply asks for the page itself.
  }
}

// The join is the only synchronisation for next_: after it the thread's write is visible and no
// lock is needed.
GsOutcome<http::HttpResponse> ObjectListReader::TakeReply() {
  if (ahead_.joinable()) ahead_.join();
  std::optional<GsOutcome<http::HttpResponse>> ahead = std::move(next_);
  // Moving out of an optional leaves it engaged, so without the reset an old reply would look like
  // a new one on the next call.
  next_.reset();
  if (ahead && aheadToken_ == request_.pageToken) return std::move(*ahead);
  return client_.ListObjectsReply(request_, options_);
}

void ObjectListReader::FetchPage() {
  page_.clear();
  at_ = 0;
  GsOutcome<http::HttpResponse> reply = TakeReply();
  ++pages_;
  // The next page is asked for before this one is parsed: the server's
  // time for it then overlaps the parse and all the caller does here.
  if (reply && readAhead_) {
    // A peek that fails or finds an empty token just starts nothing; the full parse below still
    // decides where the listing goes on.
    const std::optional<std::string> token = PeekNextPageToken(reply.value().body);
    if (token && !token->empty()) StartNextPage(*token);
  }
  GsOutcome<ObjectsPage> page = reply ? GsProtocolClient::ParseObjectsPage(reply.value()) : reply.error();
  if (!page) {
    // The failure travels as an ordinary entry, so Next hands it out once and then reports the
    // end. A read-ahead already under way is left to the destructor.
    ListEntry e;
    e.kind = ListEntry::Error;
    e.error = page.error();
    page_.push_back(std::move(e));
    finished_ = true;
    return;
  }
  request_.pageToken = page.value().nextPageToken;
  finished_ = request_.pageToken.empty();
  page_.reserve(page.value().items.size() + page.value().prefixes.size());
  for (auto& o : page.value().items) {
    ListEntry e;
    e.object = std::move(o);
    page_.push_back(std::move(e));
  }
  for (auto& p : page.value().prefixes) {
    ListEntry e;
    e.kind = ListEntry::Prefix;
    e.prefix = std::move(p);
    page_.push_back(std::move(e));
  }
  // Order holds within this page only. Objects were pushed first, so the stable sort puts an
  // object ahead of a prefix of the same name.
  std::stable_sort(page_.begin(), page_.end(),
                   [](const ListEntry& a, const ListEntry& b) { return a.name() < b.name(); });
}

bool ObjectListReader::Next(ListEntry* out) {
  // A page may be empty and still have a successor.
  while (at_ >= page_.size()) {
    if (finished_ && pages_ > 0) return false;
    FetchPage();
  }
  *out = std::move(page_[at_++]);
  return true;
}

namespace {
GsOutcome<ObjectMetadata> ComposeOne(GsProtocolClient& client, const ComposeManyRequest& r,
                                     std::vector<ComposeSource> sources, const std::string& destination,
                                     std::optional<int64_t> ifGenerationMatch, const CallOptions& options) {
  ComposeRequest c;
  c.bucket = r.bucket;
  c.destination = destination;
  c.sources = std::move(sources);
  c.metadata = r.metadata;
  c.ifGenerationMatch = ifGenerationMatch;
  c.key = r.key;
  c.kmsKeyName = r.kmsKeyName;
  return client.ComposeObject(c, options);
}
}  // namespace

GsOutcome<ObjectMetadata> ComposeMany(GsProtocolClient& client, const ComposeManyRequest& r,
                                      const CallOptions& options) {
  if (r.sources.empty()) return LocalError(GsCode::InvalidArgument, "ComposeMany: no sources");
  std::vector<ComposeSource> level = r.sources;
  std::vector<ComposeSource> intermediates;  // everything written under the prefix, for the clean-up
  GsOutcome<ObjectMetadata> result = LocalError(GsCode::Internal, "ComposeMany: nothing composed");
  // With 70 sources one round writes parts of 32, 32 and 6, and the three parts then fit the final
  // request. With 33, one part and the lone last source remain. Parts are pushed in source order,
  // which keeps the content in order.
  while (level.size() > kMaxComposeSources) {
    std::vector<ComposeSource> next;
    for (size_t i = 0; i < level.size(); i += kMaxComposeSources) {
      std::vector<ComposeSource> group(level.begin() + i,
                                       level.begin() + std::min(level.size(), i + kMaxComposeSources));
      if (group.size() == 1) {  // a lone source goes on to the next round as it is
        next.push_back(group.front());
        continue;
      }
      // Each intermediate must be new: ifGenerationMatch 0.
      auto part = ComposeOne(client, r, std::move(group), RandomObjectName(r.prefix), 0, options);
      if (!part) {
        result = part.error();
        // An empty level marks the failure: it skips the final composition but still lets the
        // clean-up below delete the parts already written.
        level.clear();
        break;
      }
      // The generation goes along with the name, so later rounds and the clean-up refer to exactly
      // the version written here.
      next.push_back({part.value().name, part.value().generation, std::nullopt});
      intermediates.push_back(next.back());
    }
    if (level.empty()) break;
    level = std::move(next);
  }
  if (!level.empty()) result = ComposeOne(client, r, std::move(level), r.destination, r.ifGenerationMatch, options);

  for (const auto& i : intermediates) {
    auto gone = client.DeleteObject({r.bucket, i.name, i.generation, std::nullopt}, options);
    // A deletion error replaces only a success, so a composition error, or the first deletion
    // error, is the one reported.
    if (!gone && gone.code() != GsCode::NotFound && result) result = gone.error();
  }
  return result;
}

GsOutcome<GsDone> DeleteByPrefix(GsProtocolClient& client, const std::string& bucket, const std::string& prefix,
                                 const CallOptions& options) {
  ListObjectsRequest list;
  list.bucket = bucket;
  list.prefix = prefix;
  ObjectListReader reader(client, list, options);
  std::optional<GsError> failed;
  ListEntry e;
  while (reader.Next(&e)) {
    // A listing error ends the call at once and takes precedence over a deletion error remembered
    // earlier.
    if (e.kind == ListEntry::Error) return e.error;
    auto gone = client.DeleteObject({bucket, e.object.name, 0, std::nullopt}, options);
    // One failed deletion does not stop the rest; the first error is kept and returned after the
    // listing ends.
    if (!gone && gone.code() != GsCode::NotFound && !failed) failed = gone.error();
  }
  if (failed) return *failed;
  return GsDone{};
}

}  // namespace tavo::gs
