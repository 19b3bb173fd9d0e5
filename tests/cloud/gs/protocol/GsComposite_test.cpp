// The listing reader over a scripted transport: pages in order with and
// without reading ahead, the next page asked for while this one is still
// being consumed, a page read ahead under the wrong token dropped, and a
// reader left in the middle of a listing.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/gs/protocol/GsComposite.h"

namespace tavo::gs {
namespace {

// Serves listing pages by the request's pageToken ("" for the first) and
// records the tokens in the order they were asked for.
struct PagesTransport : http::HttpTransport {
  std::map<std::string, std::string> pages;
  std::mutex mutex;
  std::condition_variable asked;
  std::vector<std::string> tokens;  // guarded by mutex

  http::HttpResponse Perform(const http::HttpRequest& request) override {
    const size_t at = request.url.find("pageToken=");
    std::string token = at == std::string::npos ? "" : request.url.substr(at + 10);
    token = token.substr(0, token.find('&'));
    {
      std::lock_guard<std::mutex> lock(mutex);
      tokens.push_back(token);
    }
    asked.notify_all();
    http::HttpResponse r;
    auto page = pages.find(token);
    r.status = page == pages.end() ? 404 : 200;
    if (page != pages.end()) r.body = page->second;
    return r;
  }
  bool WaitForRequests(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return asked.wait_for(lock, std::chrono::seconds(5), [&] { return tokens.size() >= count; });
  }
  std::vector<std::string> Tokens() {
    std::lock_guard<std::mutex> lock(mutex);
    return tokens;
  }
};

struct Listing {
  std::shared_ptr<PagesTransport> transport = std::make_shared<PagesTransport>();
  std::unique_ptr<GsProtocolClient> client;
  Listing() {
    GsClientConfig config;
    config.endpoint = "http://127.0.0.1:1";
    config.transportOverride = transport;
    client = std::make_unique<GsProtocolClient>(config);
  }
  ListObjectsRequest Request() const {
    ListObjectsRequest request;
    request.bucket = "bk";
    return request;
  }
  std::vector<std::string> Names(bool readAhead) {
    ObjectListReader reader(*client, Request(), {}, readAhead);
    std::vector<std::string> names;
    ListEntry entry;
    while (reader.Next(&entry)) names.push_back(entry.kind == ListEntry::Error ? "error" : entry.name());
    return names;
  }
};

const char* const kPage1 = R"({"items":[{"name":"a"},{"name":"c"}],"prefixes":["b/"],"nextPageToken":"p2"})";
const char* const kPage2 = R"({"items":[{"name":"d"}],"nextPageToken":"p3"})";
const char* const kPage3 = R"({"items":[{"name":"e"}]})";

TEST(ObjectListReader, PagesComeInOrderWithOrWithoutReadingAhead) {
  for (bool readAhead : {false, true}) {
    Listing listing;
    listing.transport->pages = {{"", kPage1}, {"p2", kPage2}, {"p3", kPage3}};
    EXPECT_EQ(listing.Names(readAhead), (std::vector<std::string>{"a", "b/", "c", "d", "e"})) << readAhead;
    EXPECT_EQ(listing.transport->Tokens(), (std::vector<std::string>{"", "p2", "p3"})) << readAhead;
  }
}

TEST(ObjectListReader, ReadingAheadAsksForTheNextPageWhileThisOneIsConsumed) {
  Listing listing;
  listing.transport->pages = {{"", kPage1}, {"p2", kPage2}, {"p3", kPage3}};
  ObjectListReader reader(*listing.client, listing.Request(), {}, true);
  ListEntry entry;
  ASSERT_TRUE(reader.Next(&entry));
  EXPECT_EQ(entry.name(), "a");
  EXPECT_TRUE(listing.transport->WaitForRequests(2));
  EXPECT_EQ(reader.pagesRead(), 1);
  // Left here, with the second page fetched: the destructor collects it.
}

TEST(ObjectListReader, APageReadAheadUnderTheWrongTokenIsDropped) {
  // The scan sees the first key; the parser keeps the second, whose name
  // is spelt with an escape the scan does not undo.
  Listing listing;
  listing.transport->pages = {
      {"", R"({"nextPageToken":"p2","items":[{"name":"a"}],"next\u0050ageToken":"p3"})"},
      {"p2", R"({"items":[{"name":"wrong"}]})"},
      {"p3", kPage3}};
  EXPECT_EQ(listing.Names(true), (std::vector<std::string>{"a", "e"}));
  EXPECT_EQ(listing.transport->Tokens(), (std::vector<std::string>{"", "p2", "p3"}));
}

TEST(ObjectListReader, AFailedPageReadAheadEndsTheListingWithAnError) {
  Listing listing;
  listing.transport->pages = {{"", kPage1}};  // "p2" answers 404
  EXPECT_EQ(listing.Names(true), (std::vector<std::string>{"a", "b/", "c", "error"}));
}

}  // namespace
}  // namespace tavo::gs
