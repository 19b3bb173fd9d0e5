// The POSIX behaviour suite: the one list of cases of posix_cases_prog runs
// under preload on every back end in kBackEnds, the local folder first as
// the reference, and the answers are printed side by side as a table. A
// back end that answers a case differently from the local folder fails the
// test unless accepted-differences.txt in this folder lists that case, back
// end and answer, with the reason. A back end that cannot run here (its
// server is not installed, or its file system is still a stand-in) shows
// "n/a (...)" in its column and is not compared.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/CredentialStoreFixture.h"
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
};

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
// uses, and the S3 server and credential store, made on first use.
class Suite {
 public:
  Suite() : environment_("XDG_CACHE_HOME=" + Quote(Folder("cache"))) {}

  std::string Folder(const std::string& name) {
    std::filesystem::create_directories(scratch_ / name);
    return scratch_ / name;
  }

  // The case program's output on root, under preload.
  std::string RunCases(const std::string& root, bool posix) {
    return RunUnderPreload(Environment(), FixturePath("posix_cases_prog") + (posix ? " " : " --no-posix ") +
                                              Quote(root) + " 2>&1");
  }

  // A fresh bucket on the S3 test server, paired in the credential store
  // with or without POSIX handling; its root, or why there is none.
  Root S3Bucket(bool posix) {
    if (s3Unavailable_.empty() && s3Failure_.empty() && !rgw_) StartS3();
    if (!s3Failure_.empty()) return {"", "n/a (no server)", s3Failure_};
    if (!s3Unavailable_.empty()) return {"", s3Unavailable_, ""};
    const std::string bucket = UniqueBucketName(posix ? "posix" : "plain");
    tavo::s3::S3ProtocolClient client(rgw_->ClientConfig());
    auto made = client.CreateBucket(bucket);
    if (!made.ok()) return {"", "n/a (no bucket)", "CreateBucket " + bucket + " failed"};
    std::string credentials = std::string("aws_access_key_id = ") + kTestAccessKey +
                              "\naws_secret_access_key = " + kTestSecretKey + "\nendpoint = " + rgw_->endpoint() +
                              "\npathstyle\n" + (posix ? "posix = true\n" : "");
    PairingFields fields;
    fields.credpath = store_.ImportCredentialFile("s3", bucket, credentials);
    store_.PairBucket("s3", bucket, fields);
    return {"s3://" + bucket, "", ""};
  }

 private:
  std::string Environment() const { return environment_ + " TAVO_CREDENTIALS=" + Quote(store_.StoreFolder()); }

  // Until the S3 file system is built, every s3:// call answers ENOSYS:
  // one probe tells, before a gateway is started for nothing.
  void StartS3() {
    std::string probe = RunUnderPreload(Environment(), FixturePath("posix_cases_prog") +
                                                           " --probe s3://tavo-posix-probe/x 2>&1");
    if (probe.rfind("ENOSYS", 0) == 0) {
      s3Unavailable_ = "n/a (S3 file system not built)";
      return;
    }
    if (RunCommand("command -v radosgw").empty()) {
      s3Unavailable_ = "n/a (radosgw not installed)";
      return;
    }
    rgw_ = std::make_unique<RadosGateway>();
    std::string why;
    if (!rgw_->Start(&why)) s3Failure_ = "the RADOS gateway did not start: " + why;
  }

  TempDir scratch_;
  std::string environment_;
  CredentialStoreFixture store_;
  std::unique_ptr<RadosGateway> rgw_;
  std::string s3Unavailable_;
  std::string s3Failure_;
};

Root LocalFolder(Suite& suite, const BackEnd&) { return {suite.Folder("local"), "", ""}; }
Root TestCloud(Suite& suite, const BackEnd&) { return {"testLocal://?" + suite.Folder("testcloud"), "", ""}; }
Root S3(Suite& suite, const BackEnd& backEnd) { return suite.S3Bucket(backEnd.posix); }

// The reference comes first. A further cloud joins with one line.
const BackEnd kBackEnds[] = {
    {"local", "local", true, LocalFolder},
    {"test cloud", "testLocal", true, TestCloud},
    {"s3", "s3", false, S3},
    {"s3 POSIX", "s3posix", true, S3},
};

void PrintTable(const std::vector<std::string>& cases, const std::vector<std::vector<std::string>>& columns) {
  std::vector<size_t> widths;
  size_t caseWidth = 4;
  for (const std::string& name : cases) caseWidth = std::max(caseWidth, name.size());
  std::string header = "case" + std::string(caseWidth - 4, ' ');
  for (size_t c = 0; c < columns.size(); ++c) {
    size_t width = std::string(kBackEnds[c].title).size();
    for (const std::string& cell : columns[c]) width = std::max(width, cell.size());
    widths.push_back(width);
    header += " | " + std::string(kBackEnds[c].title) + std::string(width - std::string(kBackEnds[c].title).size(), ' ');
  }
  std::printf("%s\n", header.c_str());
  for (size_t row = 0; row < cases.size(); ++row) {
    std::string line = cases[row] + std::string(caseWidth - cases[row].size(), ' ');
    for (size_t c = 0; c < columns.size(); ++c)
      line += " | " + columns[c][row] + std::string(widths[c] - columns[c][row].size(), ' ');
    std::printf("%s\n", line.c_str());
  }
  std::fflush(stdout);
}

TEST(PosixSuite, EveryBackEndAnswersAsTheLocalFolderDoes) {
  if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  std::string fileErrors;
  auto accepted = ReadAcceptedDifferences(SourceDir() + "/tests/posix/accepted-differences.txt", &fileErrors);
  EXPECT_EQ(fileErrors, "");

  Suite suite;
  Outcomes reference;
  std::vector<std::vector<std::string>> columns;
  std::vector<std::string> notes;
  for (const BackEnd& backEnd : kBackEnds) {
    SCOPED_TRACE(backEnd.key);
    Root root = backEnd.prepare(suite, backEnd);
    EXPECT_EQ(root.failure, "");
    Outcomes outcomes;
    if (root.unavailable.empty()) {
      outcomes = ParseOutcomes(suite.RunCases(root.path, backEnd.posix));
      EXPECT_EQ(outcomes.failure, "") << "the case program failed on " << root.path;
    }
    if (&backEnd == &kBackEnds[0]) {
      reference = outcomes;
      ASSERT_FALSE(reference.order.empty()) << "the case program printed no case";
    }
    std::vector<std::string> column;
    for (const std::string& name : reference.order) {
      if (!root.unavailable.empty()) {
        column.push_back(root.unavailable);
        continue;
      }
      auto found = outcomes.byCase.find(name);
      const std::string outcome = found == outcomes.byCase.end() ? "(no answer)" : found->second;
      const std::string& expected = reference.byCase[name];
      auto exception = accepted.find({name, backEnd.key});
      if (outcome == expected || outcome == "skip (needs POSIX)") {
        column.push_back(outcome);
        if (exception != accepted.end())
          notes.push_back("accepted difference no longer seen: " + name + " | " + backEnd.key);
      } else if (exception != accepted.end() && exception->second.outcome == outcome) {
        column.push_back(outcome + " (accepted)");
      } else {
        column.push_back(outcome + " <- DIFFERS");
        ADD_FAILURE() << "case \"" << name << "\" on " << backEnd.title << ": " << outcome << ", the local folder: "
                      << expected;
      }
    }
    columns.push_back(column);
  }
  PrintTable(reference.order, columns);
  for (const std::string& note : notes) std::printf("note: %s\n", note.c_str());
}

}  // namespace
