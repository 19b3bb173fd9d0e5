// Which arguments of which programs are turned from scheme://bucket/key
// into the router's /scheme:/bucket/key, in place.
#include "interpose/exec/UriArguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/EnvMap.h"
#include "common/GlobalOptions.h"

namespace {

// The arguments after the rewrite; marked: the bucket attribute's answer.
std::vector<std::string> Rewritten(std::vector<std::string> args, bool marked,
                                   const GlobalOptions& options = DefaultGlobalOptions()) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  uri_arguments_detail::Checks checks;
  checks.isCloud = [](const char* path) { return std::string(path).find("://") != std::string::npos; };
  checks.bucketMarked = [marked](const char*) { return marked; };
  uri_arguments_detail::RewriteIn(int(args.size()), argv.data(), options, checks);
  return std::vector<std::string>(argv.begin(), argv.end() - 1);
}

using Args = std::vector<std::string>;

TEST(UriArguments, ListedProgramsAndArguments) {
  const struct {
    Args in;
    bool marked;
    Args out;
  } cases[] = {
      {{"samtools", "view", "s3://B/k.bam"}, true, {"samtools", "view", "/s3:/B/k.bam"}},
      {{"/usr/bin/samtools", "view", "s3://B/k.bam"}, true, {"/usr/bin/samtools", "view", "/s3:/B/k.bam"}},
      {{"samtools", "view", "s3://B/k.bam"}, false, {"samtools", "view", "s3://B/k.bam"}},
      {{"samtools", "-fs3://b/k"}, true, {"samtools", "-fs3://b/k"}},
      {{"samtools", "--in=s3://b/k"}, true, {"samtools", "--in=/s3:/b/k"}},
      {{"samtools", "--in", "gs://b/k"}, true, {"samtools", "--in", "/gs:/b/k"}},
      {{"samtools", "s3://bucket"}, true, {"samtools", "s3://bucket"}},
      {{"cat", "s3://B/k"}, true, {"cat", "s3://B/k"}},
      // Under the launcher the program's own argv[0] is entry 2.
      {{"tavo-static", "/p/samtools", "samtools", "s3://B/k"}, true,
       {"tavo-static", "/p/samtools", "samtools", "/s3:/B/k"}},
      // java/3/org.broad.igv.ui.Main: from argument 3 on.
      {{"java", "s3://a/b", "-x", "org.broad.igv.ui.Main", "s3://B/k"}, true,
       {"java", "s3://a/b", "-x", "org.broad.igv.ui.Main", "/s3:/B/k"}},
      {{"java", "org.broad.igv.ui.Main", "-x", "y", "s3://B/k"}, true,
       {"java", "org.broad.igv.ui.Main", "-x", "y", "s3://B/k"}},
      // java/*/uk.ac.babraham.FastQC.FastQCApplication: at any position.
      {{"java", "-cp", "uk.ac.babraham.FastQC.FastQCApplication", "s3://B/k"}, true,
       {"java", "-cp", "uk.ac.babraham.FastQC.FastQCApplication", "/s3:/B/k"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.back());
    EXPECT_EQ(Rewritten(c.in, c.marked), c.out);
  }
}

TEST(UriArguments, SettingsThatSwitchItOff) {
  const Args in = {"samtools", "view", "s3://B/k"};
  GlobalOptions off = DefaultGlobalOptions();
  off.uriCompat = 0;
  EXPECT_EQ(Rewritten(in, true, off), in);
  GlobalOptions strict = DefaultGlobalOptions();
  strict.uriMode = 1;
  EXPECT_EQ(Rewritten(in, true, strict), in);
  GlobalOptions ungated = DefaultGlobalOptions();
  ungated.uriAppFix = 0;
  EXPECT_EQ(Rewritten(in, false, ungated), (Args{"samtools", "view", "/s3:/B/k"}));
  GlobalOptions everyProgram = DefaultGlobalOptions();
  everyProgram.uriCompatPrograms = "*";
  EXPECT_EQ(Rewritten({"cat", "s3://B/k"}, true, everyProgram), (Args{"cat", "/s3:/B/k"}));
}

// The copy-formats decision: the switch, the program list matched by base
// name or by a path's tail, and the provider's suffixes among the
// arguments before the first NAME=VALUE.
TEST(UriArguments, ViewModeFormatsForTheCopyPrograms) {
  // The decision needs the options text in the environment the program sees.
  (void)SetEnvIfLoaded("TAVO_OPTIONS", "+debugtest", 1);
  const std::vector<std::string> none, exr{".exr"};
  const struct {
    const char* options;  // applied over the defaults
    const char* exe;
    Args args;
    std::vector<std::string> suffixes;
    bool answer;
  } cases[] = {
      {"", "/bin/cp", {"cp", "a.exr", "b"}, exr, false},  // switch off
      {"copy=", "/bin/true", {"true"}, none, true},        // every program
      {"+copy", "/bin/cp", {"cp", "a.exr", "b"}, none, false},
      {"+copy", "/bin/cp", {"cp", "a.exr", "b"}, exr, true},
      {"+copy", "/bin/cp", {"cp", "-v", "a.txt"}, exr, false},
      {"+copy", "/bin/cp", {"cp", "X=1", "a.exr"}, exr, false},
      {"+copy", "/usr/bin/dd", {"dd", "a.exr"}, exr, false},  // not listed
      {"copy=bin/dd", "/usr/bin/dd", {"dd", "a.exr"}, exr, true},
      {"copy=in/dd", "/usr/bin/dd", {"dd", "a.exr"}, exr, true},  // the path's tail, as written
      {"copy=bin/dd", "/usr/bin/xdd", {"xdd", "a.exr"}, exr, false},
      {"+copy", "cp", {"cp", "a.exr"}, exr, false},              // no absolute executable
  };
  for (const auto& c : cases) {
    GlobalOptions options = DefaultGlobalOptions();
    (void)GlobalOptions::ApplyOptionsText(options, c.options, false, false, " ");
    Args args = c.args;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto provider = [&](std::vector<std::string>& out) { out = c.suffixes; };
    EXPECT_EQ(uri_arguments_detail::ViewModeFormatsIn(int(args.size()), argv.data(), c.exe, options, provider),
              c.answer)
        << c.options << " " << c.exe << " " << args[1 % args.size()];
  }
}

}  // namespace
