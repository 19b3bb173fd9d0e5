// The POSIX behaviour suite: the one list of cases of posix_cases_prog runs
// under preload on every back end in kBackEnds, one test each, and on a
// local folder as the reference; the answers are printed side by side as a
// table. A back end that answers a case differently from the local folder fails the
// test unless accepted-differences.txt in this folder lists that case, back
// end and answer, with the reason. A back end that cannot run here (its
// server is not installed, or its file system is still a stand-in) shows
// "n/a (...)" in its column and is not compared.
// A back end marked freshCache gets a second column: what the cases left
// there, read back by a later process with an empty metadata store of its
// own, compared with the same read-back of the local folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cloud/az/protocol/AzBlobClient.h"
#include "cloud/gs/protocol/GsTypes.h"
#include "tests/support/AzuriteServer.h"
#include "tests/support/CredentialStoreFixture.h"
#include "tests/support/GcsServer.h"
#include "tests/support/S3Servers.h"
#include "tests/support/TestEnv.h"
#include "tests/support/UnderPreload.h"

using namespace tavo::test;

namespace {

// Where one back end runs the cases: a root that exists and is empty, or
// why it cannot run.
struct Root {
  std::string path;
  std::string unavailable;  // "n/a (...)": not installed here, or not built yet
  std::string failure;      // what went wrong setting it up: the test fails
};

class Suite;

struct BackEnd {
  const char* title;  // the table's column
  const char* key;    // its name in accepted-differences.txt
  bool posix;         // whether links and ownership are kept
  Root (*prepare)(Suite&, const BackEnd&);
  bool freshCache;    // also read back by a process with an empty store
};

// How a bucket is paired: plainly, with POSIX handling, or with POSIX
// handling that keeps a copy of the attributes on the objects, which the
// bucket asks for through its own tags (on GCS its labels, on Azure its
// container's metadata, which also ask for POSIX handling there).
enum class S3Handling { kPlain, kPosix, kPosixWithMetadata };

std::string Quote(const std::string& text) { return "'" + text + "'"; }

// What the cases printed: case name to outcome, in the program's order.
struct Outcomes {
  std::vector<std::string> order;
  std::map<std::string, std::string> byCase;
  std::string failure;  // the program's exit status and output when it failed
};

Outcomes ParseOutcomes(const std::string& out) {
  Outcomes outcomes;
  if (out.rfind("status ", 0) == 0) outcomes.failure = out;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    outcomes.order.push_back(line.substr(0, tab));
    outcomes.byCase[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return outcomes;
}

// accepted-differences.txt: "case | back end | outcome | reason" lines.
struct AcceptedDifference {
  std::string outcome;
  std::string reason;
};

std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(' ');
  size_t end = text.find_last_not_of(' ');
  return begin == std::string::npos ? "" : text.substr(begin, end - begin + 1);
}

std::map<std::pair<std::string, std::string>, AcceptedDifference> ReadAcceptedDifferences(const std::string& path,
                                                                                        std::string* errors) {
  std::map<std::pair<std::string, std::string>, AcceptedDifference> accepted;
  std::ifstream in(path);
  if (!in) *errors += "cannot read " + path + "\n";
  std::string line;
  while (std::getline(in, line)) {
    if (Trim(line).empty() || Trim(line)[0] == '#') continue;
    std::vector<std::string> fields;
    std::istringstream parts(line);
    std::string field;
    while (std::getline(parts, field, '|')) fields.push_back(Trim(field));
    if (fields.size() != 4 || fields[3].empty()) {
      *errors += "not \"case | back end | outcome | reason\": " + line + "\n";
      continue;
    }
    accepted[{fields[0], fields[1]}] = {fields[2], fields[3]};
  }
  return accepted;
}

// What the back ends share: the scratch folder, the cache home every run
// uses, and the S3, GCS and Azure servers and the credential store, made
// on first use.
class Suite {
 public:
  // The scratch folder is open to other users: a case runs calls as
  // another user, who must reach the roots for the permissions of the
  // folders inside them to decide.
  Suite() : cacheHome_(Folder("cache")) { std::filesystem::permissions(scratch_.path(), std::filesystem::perms(0755)); }

  std::string Folder(const std::string& name) {
    std::filesystem::create_directories(scratch_ / name);
    return scratch_ / name;
  }

  // The case program's output on root, under preload; with readBack, the
  // read-back of what an earlier run left there, by a process whose
  // metadata store starts empty.
  std::string RunCases(const std::string& root, bool posix, bool readBack = false) {
    const std::string cacheHome = readBack ? Folder("fresh-" + std::to_string(++freshStores_)) : cacheHome_;
    return RunUnderPreload(Environment(cacheHome),
                           FixturePath("posix_cases_prog") + (posix ? "" : " --no-posix") +
                               (readBack ? " --read-back " : " ") + Quote(root) + " 2>&1",
                           "cachehome=" + cacheHome + "/");
  }

  // A fresh bucket on the S3 test server, paired in the credential store
  // with or without POSIX handling; its root, or why there is none.
  Root S3Bucket(S3Handling handling) {
    if (s3Unavailable_.empty() && s3Failure_.empty() && !rgw_) StartS3();
    if (!s3Failure_.empty()) return {"", "n/a (no server)", s3Failure_};
    if (!s3Unavailable_.empty()) return {"", s3Unavailable_, ""};
    const char* kNames[] = {"plain", "posix", "metadata"};
    const std::string bucket = UniqueBucketName(kNames[static_cast<int>(handling)]);
    tavo::s3::S3ProtocolClient client(rgw_->ClientConfig());
    auto made = client.CreateBucket(bucket);
    if (!made.ok()) return {"", "n/a (no bucket)", "CreateBucket " + bucket + " failed"};
    if (handling == S3Handling::kPosixWithMetadata &&
        !client.PutBucketTagging(bucket, {{"tavoposix", "true"}, {"tavoposixmetadata", "true"}}).ok())
      return {"", "n/a (no bucket tags)", "PutBucketTagging " + bucket + " failed"};
    const bool posix = handling == S3Handling::kPosix;
    std::string credentials = std::string("aws_access_key_id = ") + kTestAccessKey +
                              "\naws_secret_access_key = " + kTestSecretKey + "\nendpoint = " + rgw_->endpoint() +
                              "\npathstyle\n" + (posix ? "posix = true\n" : "");
    PairingFields fields;
    fields.credpath = store_.ImportCredentialFile("s3", bucket, credentials);
    store_.PairBucket("s3", bucket, fields);
    return {"s3://" + bucket, "", ""};
  }

  // A fresh bucket on the GCS test server, reached with its service
  // account, labelled for the handling; its root, or why there is none.
  Root GsBucket(S3Handling handling) {
    if (!gcs_ && gcsUnavailable_.empty() && gcsFailure_.empty()) {
      auto server = std::make_unique<GcsServer>();
      std::string why;
      bool unavailable = false;
      if (server->Start(&why, &unavailable))
        gcs_ = std::move(server);
      else if (unavailable)
        gcsUnavailable_ = "n/a (" + why + ")";
      else
        gcsFailure_ = "the GCS server did not start: " + why;
    }
    if (!gcsFailure_.empty()) return {"", "n/a (no server)", gcsFailure_};
    if (!gcs_) return {"", gcsUnavailable_, ""};
    const char* kLabels[] = {"{}", R"({"tavoposix": "true"})",
                             R"({"tavoposix": "true", "tavoposixmetadata": "true"})"};
    const std::string bucket = UniqueBucketName("gs");
    if (!gcs_->CreateBucket(bucket, kLabels[static_cast<int>(handling)]))
      return {"", "n/a (no bucket)", "CreateBucket " + bucket + " failed"};
    PairingFields fields;
    fields.credpath = store_.ImportCredentialFile("gs", bucket, ReadFileText(gcs_->keyFile()));
    fields.timestamp = "1700000000";
    store_.PairBucket("gs", bucket, fields);
    return {"gs://" + bucket, "", ""};
  }

  // A fresh container on azurite, reached with the account's Shared Key,
  // its metadata asking for the handling.
  Root AzContainer(S3Handling handling) {
    if (!azurite_ && azuriteUnavailable_.empty()) {
      auto server = std::make_unique<AzuriteServer>();
      std::string why;
      if (server->Start(&why))
        azurite_ = std::move(server);
      else
        azuriteUnavailable_ = "n/a (" + why + ")";
    }
    if (!azurite_) return {"", azuriteUnavailable_, ""};
    const std::string container = UniqueBucketName("az");
    tavo::az::Metadata marks;
    if (handling != S3Handling::kPlain) marks["tavoposix"] = "true";
    if (handling == S3Handling::kPosixWithMetadata) marks["tavoposixmetadata"] = "true";
    if (!tavo::az::AzBlobClient(azurite_->ClientConfig()).CreateContainer(container, marks).ok())
      return {"", "n/a (no container)", "CreateContainer " + container + " failed"};
    store_.PairSas(kAzuriteAccount, container, "1700000000",
                   AccountSas(kAzuriteAccount, kAzuriteKey, std::chrono::system_clock::now() + std::chrono::hours(2)));
    return {std::string("az://") + kAzuriteAccount + "/" + container, "", ""};
  }

 private:
  std::string Environment(const std::string& cacheHome) const {
    std::string environment = "XDG_CACHE_HOME=" + Quote(cacheHome) + " TAVO_CREDENTIALS=" + Quote(store_.StoreFolder());
    // The buckets and containers are paired in the store, as tavomgr
    // pairs them; the servers' addresses come from the environment.
    if (gcs_) environment += std::string(" ") + tavo::gs::kStorageEndpointEnv + "=" + Quote(gcs_->endpoint());
    if (azurite_) environment += std::string(" ") + tavo::az::kEndpointOverrideEnv + "=" + Quote(azurite_->origin());
    return environment;
  }

  // Until the S3 file system is built, every s3:// call answers ENOSYS:
  // one probe tells, before a gateway is started for nothing.
  void StartS3() {
    std::string probe = RunUnderPreload(Environment(cacheHome_), FixturePath("posix_cases_prog") +
                                                                     " --probe s3://tavo-posix-probe/x 2>&1",
                                        "cachehome=" + cacheHome_ + "/");
    if (probe.rfind("ENOSYS", 0) == 0) {
      s3Unavailable_ = "n/a (S3 file system not built)";
      return;
    }
    if (RunCommand("command -v radosgw").empty()) {
      s3Unavailable_ = "n/a (radosgw not installed)";
      return;
    }
    std::string why;
    rgw_ = StartRadosGateway(&why);
    if (!rgw_) s3Failure_ = "the RADOS gateway did not start: " + why;
  }

  TempDir scratch_;
  std::string cacheHome_;
  int freshStores_ = 0;
  CredentialStoreFixture store_;
  std::unique_ptr<RadosGateway> rgw_;
  std::string s3Unavailable_;
  std::string s3Failure_;
  std::unique_ptr<GcsServer> gcs_;
  std::string gcsUnavailable_;
  std::string gcsFailure_;
  std::unique_ptr<AzuriteServer> azurite_;
  std::string azuriteUnavailable_;
};

Root LocalFolder(Suite& suite, const BackEnd&) { return {suite.Folder("local"), "", ""}; }
Root TestCloud(Suite& suite, const BackEnd&) { return {"testLocal://?" + suite.Folder("testcloud"), "", ""}; }
Root S3Plain(Suite& suite, const BackEnd&) { return suite.S3Bucket(S3Handling::kPlain); }
Root S3Posix(Suite& suite, const BackEnd&) { return suite.S3Bucket(S3Handling::kPosix); }
Root S3Metadata(Suite& suite, const BackEnd&) { return suite.S3Bucket(S3Handling::kPosixWithMetadata); }
Root GsPlain(Suite& suite, const BackEnd&) { return suite.GsBucket(S3Handling::kPlain); }
Root GsPosix(Suite& suite, const BackEnd&) { return suite.GsBucket(S3Handling::kPosix); }
Root GsMetadata(Suite& suite, const BackEnd&) { return suite.GsBucket(S3Handling::kPosixWithMetadata); }
Root AzPlain(Suite& suite, const BackEnd&) { return suite.AzContainer(S3Handling::kPlain); }
Root AzPosix(Suite& suite, const BackEnd&) { return suite.AzContainer(S3Handling::kPosix); }
Root AzMetadata(Suite& suite, const BackEnd&) { return suite.AzContainer(S3Handling::kPosixWithMetadata); }

// The reference comes first. A further cloud joins with one line.
const BackEnd kBackEnds[] = {
    {"local", "local", true, LocalFolder, false},
    {"test cloud", "testLocal", true, TestCloud, false},
    {"s3", "s3", false, S3Plain, true},
    {"s3 POSIX", "s3posix", true, S3Posix, true},
    {"s3 metadata", "s3metadata", true, S3Metadata, true},
    {"gs", "gs", false, GsPlain, true},
    {"gs POSIX", "gsposix", true, GsPosix, true},
    {"gs metadata", "gsmetadata", true, GsMetadata, true},
    {"az", "az", false, AzPlain, true},
    {"az POSIX", "azposix", true, AzPosix, true},
    {"az metadata", "azmetadata", true, AzMetadata, true},
};

// One column of the table: its title and a cell per case.
struct Column {
  std::string title;
  std::vector<std::string> cells;
};

void PrintTable(const std::vector<std::string>& cases, const std::vector<Column>& columns) {
  std::vector<size_t> widths;
  size_t caseWidth = 4;
  for (const std::string& name : cases) caseWidth = std::max(caseWidth, name.size());
  std::string header = "case" + std::string(caseWidth - 4, ' ');
  for (const Column& column : columns) {
    size_t width = column.title.size();
    for (const std::string& cell : column.cells) width = std::max(width, cell.size());
    widths.push_back(width);
    header += " | " + column.title + std::string(width - column.title.size(), ' ');
  }
  std::printf("%s\n", header.c_str());
  for (size_t row = 0; row < cases.size(); ++row) {
    std::string line = cases[row] + std::string(caseWidth - cases[row].size(), ' ');
    for (size_t c = 0; c < columns.size(); ++c)
      line += " | " + columns[c].cells[row] + std::string(widths[c] - columns[c].cells[row].size(), ' ');
    std::printf("%s\n", line.c_str());
  }
  std::fflush(stdout);
}

using AcceptedDifferences = std::map<std::pair<std::string, std::string>, AcceptedDifference>;

// One back end's column: each case's outcome beside the reference's, a
// failure for every difference that accepted does not list.
Column Compare(const std::string& title, const std::string& key, const Root& root, const Outcomes& outcomes,
               const std::vector<std::string>& order, const Outcomes& reference,
               const AcceptedDifferences& accepted, std::vector<std::string>* notes) {
  Column column{title, {}};
  for (const std::string& name : order) {
    auto expected = reference.byCase.find(name);
    if (!root.unavailable.empty() || expected == reference.byCase.end()) {
      column.cells.push_back(root.unavailable.empty() ? "-" : root.unavailable);
      continue;
    }
    auto found = outcomes.byCase.find(name);
    const std::string outcome = found == outcomes.byCase.end() ? "(no answer)" : found->second;
    auto exception = accepted.find({name, key});
    if (outcome == expected->second || outcome == "skip (needs POSIX)") {
      column.cells.push_back(outcome);
      if (exception != accepted.end()) notes->push_back("accepted difference no longer seen: " + name + " | " + key);
    } else if (exception != accepted.end() && exception->second.outcome == outcome) {
      column.cells.push_back(outcome + " (accepted)");
    } else {
      column.cells.push_back(outcome + " <- DIFFERS");
      ADD_FAILURE() << "case \"" << name << "\" on " << title << ": " << outcome << ", the local folder: "
                    << expected->second;
    }
  }
  return column;
}

// One test per back end, so that ctest runs them side by side, each with
// its own servers; each runs the reference on a local folder of its own.
class PosixSuite : public ::testing::TestWithParam<const BackEnd*> {};

TEST_P(PosixSuite, AnswersAsTheLocalFolderDoes) {
  if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  std::string fileErrors;
  const AcceptedDifferences accepted =
      ReadAcceptedDifferences(SourceDir() + "/tests/posix/accepted-differences.txt", &fileErrors);
  EXPECT_EQ(fileErrors, "");

  Suite suite;
  const BackEnd& local = kBackEnds[0];
  const BackEnd& backEnd = *GetParam();
  const Root localRoot = local.prepare(suite, local);
  const Outcomes reference = ParseOutcomes(suite.RunCases(localRoot.path, local.posix));
  const Outcomes referenceReadBack = ParseOutcomes(suite.RunCases(localRoot.path, local.posix, true));
  ASSERT_FALSE(reference.order.empty()) << "the case program printed no case: " << reference.failure;
  ASSERT_FALSE(referenceReadBack.order.empty()) << "the read-back printed no case: " << referenceReadBack.failure;

  Root root = backEnd.prepare(suite, backEnd);
  EXPECT_EQ(root.failure, "");
  Outcomes outcomes;
  Outcomes readBack;
  if (root.unavailable.empty()) {
    outcomes = ParseOutcomes(suite.RunCases(root.path, backEnd.posix));
    EXPECT_EQ(outcomes.failure, "") << "the case program failed on " << root.path;
    if (backEnd.freshCache) {
      readBack = ParseOutcomes(suite.RunCases(root.path, backEnd.posix, true));
      EXPECT_EQ(readBack.failure, "") << "the read-back failed on " << root.path;
    }
  }
  std::vector<std::string> notes;
  std::vector<Column> columns{
      Compare(local.title, local.key, localRoot, reference, reference.order, reference, accepted, &notes)};
  columns.push_back(
      Compare(backEnd.title, backEnd.key, root, outcomes, reference.order, reference, accepted, &notes));
  if (backEnd.freshCache)
    columns.push_back(Compare(std::string(backEnd.title) + ", fresh cache", std::string(backEnd.key) + " fresh",
                              root, readBack, reference.order, referenceReadBack, accepted, &notes));
  PrintTable(reference.order, columns);
  for (const std::string& note : notes) std::printf("note: %s\n", note.c_str());
}

// How GoogleTest, and so ctest, names a test's back end.
void PrintTo(const BackEnd* backEnd, std::ostream* out) { *out << backEnd->key; }

std::vector<const BackEnd*> ComparedBackEnds() {
  std::vector<const BackEnd*> compared;
  for (const BackEnd& backEnd : kBackEnds)
    if (&backEnd != &kBackEnds[0]) compared.push_back(&backEnd);
  return compared;
}

// The test's name ends with the back end's key in accepted-differences.txt.
INSTANTIATE_TEST_SUITE_P(BackEnds, PosixSuite, ::testing::ValuesIn(ComparedBackEnds()),
                         [](const ::testing::TestParamInfo<const BackEnd*>& info) { return info.param->key; });

}  // namespace
