// The attribute-entry deletes against a canned hidden folder: which
// requests each form sends, where the stop flag stops them, and that every
// failed listing or delete, the folder's marker included, fails the call.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "cloud/s3/client/S3ClientFileOps.h"
#include "tests/support/CannedS3ClientTest.h"
#include "tests/support/LogCapture.h"

namespace tavo::test {
namespace {

// Runs both delete forms against a fake server held in a struct. Folder answers listings, batch
// deletes and single deletes from its settings and counts each kind; the table pairs those
// settings with the expected result, errno, stop flag and counts. Folder does not forget deleted
// keys, so a later page depends on the continuation token alone. The second test names its
// entries, which needs no listing, and reads the request URLs from the transport.
const std::string kFolder = "dir/sub/.\xF3\xBB\xBE\x80/";
// The same folder as it appears in a request URL, with the bytes above ASCII percent-encoded. It
// has to change together with kFolder, or marker deletes are counted as entry deletes.
const std::string kEncodedFolder = "dir/sub/.%F3%BB%BE%80/";

// A hidden folder of n entry keys (one of them, at singleAt, in "S/"),
// listed 1000 keys a page. Counts what the operations ask of it.
struct Folder {
  // The table initialises these fields by position, so {3, -1, 200, 204, 403} means three entries,
  // no "S/" key and a refused marker. Reordering them would change the meaning of the rows without
  // a compile error.
  int entries = 0;
  // The index of the one key placed under "S/", or -1 for none.
  int singleAt = -1;
  long listStatus = 200;
  long deleteStatus = 204;  // of single deletes
  long markerStatus = 204;  // of the single delete of the folder's marker
  // These failures come inside a reply of status 200, so the operation has to read the body to
  // notice them.
  bool keyErrors = false;   // DeleteObjects reports every key failed
  int lists = 0, batches = 0, singles = 0, markers = 0;
  std::vector<int> batchKeys = {};

  // The "S/" key keeps its place by index and is not sorted: {5, 2} lists e10000, e10001,
  // S/e10002, e10003, e10004, which puts two plain entries before it.
  std::string Key(int i) const {
    return kFolder + (i == singleAt ? "S/" : "") + "e" + std::to_string(10000 + i);
  }
  // The method decides the kind of request: GET is a listing, POST a batch delete, and what
  // remains is a single delete.
  http::HttpResponse Answer(const http::HttpRequest& request) {
    http::HttpResponse r;
    r.status = 200;
    if (request.method == http::Method::Get) {
      ++lists;
      if (listStatus != 200) return CannedStatus(listStatus);
      size_t at = request.url.find("continuation-token=");
      // The token is the index of the next key, and 19 is the length of "continuation-token=".
      // With 1001 entries the first page holds 0 to 999 and hands out token 1000; the second
      // starts there, holds one key and carries no token, which ends the listing.
      int first = at == std::string::npos ? 0 : std::stoi(request.url.substr(at + 19));
      int last = std::min(entries, first + 1000);
      r.body = "<ListBucketResult>";
      for (int i = first; i < last; ++i) r.body += "<Contents><Key>" + Key(i) + "</Key><Size>0</Size></Contents>";
      if (last < entries) r.body += "<NextContinuationToken>" + std::to_string(last) + "</NextContinuationToken>";
      r.body += "</ListBucketResult>";
      return r;
    }
    if (request.method == http::Method::Post) {
      ++batches;
      std::string body = CannedBodyOf(request), errors;
      int keys = 0;
      for (size_t at = body.find("<Key>"); at != std::string::npos; at = body.find("<Key>", at + 1)) ++keys;
      batchKeys.push_back(keys);
      if (keyErrors) errors = "<Error><Key>" + Key(0) + "</Key><Code>AccessDenied</Code><Message>no</Message></Error>";
      r.body = "<DeleteResult>" + errors + "</DeleteResult>";
      return r;
    }
    // A marker delete is one whose URL ends with the folder itself. The length is compared first
    // because the subtraction would wrap around for a shorter URL.
    const bool marker = request.url.size() >= kEncodedFolder.size() &&
                        request.url.compare(request.url.size() - kEncodedFolder.size(), std::string::npos,
                                            kEncodedFolder) == 0;
    marker ? ++markers : ++singles;
    long status = marker ? markerStatus : deleteStatus;
    // Statuses from 300 up use the canned error reply; lower ones go back with an empty body.
    if (status >= 300) return CannedStatus(status);
    r.status = status;
    return r;
  }
};

class S3RmStatsCanned : public CannedS3ClientTest {};

TEST_F(S3RmStatsCanned, RequestsStopFlagAndFailures) {
  using Op = std::function<int(const std::shared_ptr<S3Client>&, bool*)>;
  const CLOUDURI dir = At("dir/", "sub");
  const Op batched = [&](auto& c, bool* stop) { return S3ClientFileOps::RmStatsDirEntries(c, dir, nullptr, stop); };
  const Op flat = [&](auto& c, bool* stop) { return S3ClientFileOps::FlatRmStatsDirEntries(c, dir, stop); };
  // The last four numbers are requests. Batched with 1001 entries takes two listings, two batches
  // and one marker delete; with a stop flag the sight of a second page ends it after one listing.
  // The flat form goes on across pages and stops only at an "S/" entry. An empty folder gets no
  // marker delete, and a failed key delete keeps the marker too, though the flat form still tries
  // all three keys first.
  struct Case {
    const char* what;
    Op op;
    Folder folder;
    bool withStop;
    int result, error;
    bool stopped;
    int lists, batches, singles, markers;
  } cases[] = {
      {"batched, more than a page, stop", batched, {1001}, true, 0, 0, true, 1, 0, 0, 0},
      {"batched, more than a page", batched, {1001}, false, 0, 0, false, 2, 2, 0, 1},
      {"batched, empty folder", batched, {0}, true, 0, 0, false, 1, 0, 0, 0},
      {"batched, an S/ entry, stop", batched, {5, 2}, true, 0, 0, true, 1, 0, 0, 0},
      {"batched, an S/ entry, no stop", batched, {5, 2}, false, 0, 0, false, 1, 1, 0, 1},
      {"flat, an S/ entry, stop", flat, {5, 2}, true, 0, 0, true, 1, 0, 2, 0},
      {"flat, more than a page, stop", flat, {1001}, true, 0, 0, false, 2, 0, 1001, 1},
      {"flat, empty folder", flat, {0}, false, 0, 0, false, 1, 0, 0, 0},
      // Failures are failures, whatever page they happen on.
      {"batched, listing refused", batched, {3, -1, 403}, false, -1, EACCES, false, 1, 0, 0, 0},
      {"flat, listing refused", flat, {3, -1, 403}, false, -1, EACCES, false, 1, 0, 0, 0},
      {"batched, a key not deleted", batched, {3, -1, 200, 204, 204, true}, false, -1, EIO, false, 1, 1, 0, 0},
      {"batched, marker not deleted", batched, {3, -1, 200, 204, 403}, false, -1, EACCES, false, 1, 1, 0, 1},
      {"flat, a key not deleted", flat, {3, -1, 200, 403}, false, -1, EACCES, false, 1, 0, 3, 0},
      {"flat, marker not deleted", flat, {3, -1, 200, 204, 403}, false, -1, EACCES, false, 1, 0, 3, 1},
  };
  for (Case& c : cases) {
    LogCapture log;
    Folder& folder = c.folder;
    // The handler refers to the row's own Folder, so the counters can be read from the table row
    // after the call; the row outlives the client.
    auto client = ClientAnswering([&folder](const http::HttpRequest& r, int) { return folder.Answer(r); });
    bool stopped = false;
    errno = 0;
    EXPECT_EQ(c.op(client, c.withStop ? &stopped : nullptr), c.result) << c.what;
    // errno is checked only after a failure, since a successful call may leave any value in it.
    if (c.result) {
      EXPECT_EQ(errno, c.error) << c.what;
    }
    EXPECT_EQ(stopped, c.stopped) << c.what;
    EXPECT_EQ(folder.lists, c.lists) << c.what;
    EXPECT_EQ(folder.batches, c.batches) << c.what;
    EXPECT_EQ(folder.singles, c.singles) << c.what;
    EXPECT_EQ(folder.markers, c.markers) << c.what;
    if (folder.keyErrors) {  // only keys failed: the line ends with an empty message
      const std::string text = log.Text(), line = "Failed to remove some of the attribute entries, retrying: ";
      size_t at = text.find(line);
      ASSERT_NE(at, std::string::npos) << c.what;
      // Cuts out what follows the fixed text up to the end of the line. It must end with the
      // folder's slash, a space and then nothing where the message would stand.
      std::string rest = text.substr(at + line.size(), text.find('\n', at) - at - line.size());
      EXPECT_EQ(rest.substr(rest.size() - 2), "/ ") << rest;
    }
  }
  // A folder of more than a page goes in requests of 1000 and the rest.
  Folder folder{1001};
  auto client = ClientAnswering([&folder](const http::HttpRequest& r, int) { return folder.Answer(r); });
  ASSERT_EQ(S3ClientFileOps::RmStatsDirEntries(client, dir, nullptr, nullptr), 0);
  EXPECT_EQ(folder.batchKeys, (std::vector<int>{1000, 1}));
}

TEST_F(S3RmStatsCanned, NamedEntriesAndTheRootFolder) {
  Folder folder{3};
  auto client = ClientAnswering([&folder](const http::HttpRequest& r, int) { return folder.Answer(r); });
  const std::vector<std::string> entries = {"a", "b"};
  // With a list of names the call neither lists nor removes the marker; the three entries of
  // Folder play no part.
  EXPECT_EQ(S3ClientFileOps::RmStatsDirEntries(client, At("dir/", "sub"), &entries, nullptr), 0);
  auto requests = transport_->Requests();
  ASSERT_EQ(requests.size(), 2u) << "one delete per entry, no listing, the marker kept";
  EXPECT_NE(requests[0].url.find(kEncodedFolder + "a"), std::string::npos) << requests[0].url;
  EXPECT_NE(requests[1].url.find(kEncodedFolder + "b"), std::string::npos) << requests[1].url;

  // The client's handler refers to folder, so changing the field changes the answers of the client
  // already built.
  folder.deleteStatus = 403;
  errno = 0;
  EXPECT_EQ(S3ClientFileOps::RmStatsDirEntries(client, At("dir/", "sub"), &entries, nullptr), -1);
  EXPECT_EQ(errno, EACCES);

  // The bucket root's folder is the hidden name alone.
  folder.deleteStatus = 204;
  EXPECT_EQ(S3ClientFileOps::RmStatsDirEntries(client, At("/", ""), &entries, nullptr), 0);
  // The last request is the delete of "b". Its key begins right after the bucket, with no extra
  // slash from the "/" prefix.
  EXPECT_NE(transport_->Requests().back().url.find("/bucket/.%F3%BB%BE%80/b"), std::string::npos)
      << transport_->Requests().back().url;

  errno = 0;
  // A null client is reported through errno like a refused request, in both forms.
  EXPECT_EQ(S3ClientFileOps::RmStatsDirEntries(nullptr, At("dir/", "sub"), nullptr, nullptr), -1);
  EXPECT_EQ(errno, EACCES);
  errno = 0;
  EXPECT_EQ(S3ClientFileOps::FlatRmStatsDirEntries(nullptr, At("dir/", "sub"), nullptr), -1);
  EXPECT_EQ(errno, EACCES);
}

}  // namespace
}  // namespace tavo::test
