// tavomgr on a pseudo-terminal: the spinner draws its frames only with -i
// (coloured only with -c), a confirmation asks until it gets yes or no,
// and -j -i asks nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/TavomgrOnTerminal.h"
#include "tests/support/TestEnv.h"

using tavo::test::TempDir;
using tavo::test::WriteFileText;

namespace {
using tavo::test::OnTerminal;
using Ran = tavo::test::TerminalRun;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class TerminalTest : public testing::Test {
 protected:
  std::string CredFile(const std::string& name, const std::string& extra) {
    const std::string path = dir_ / name;
    WriteFileText(path, "aws_access_key_id=k\naws_secret_access_key=s\nendpoint=http://127.0.0.1:1\n" + extra);
    chmod(path.c_str(), 0600);
    return path;
  }
  TempDir dir_;
  std::string store_ = dir_ / "store";
};
}  // namespace

TEST_F(TerminalTest, SpinnerFramesOnlyWhenInteractive) {
  const std::string file = CredFile("c.s3c", "");
  Ran plain = OnTerminal(store_, {"import", file});
  EXPECT_EQ(plain.status, 0) << plain.out;
  EXPECT_EQ(plain.out.find("⠋"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("- Examining credential file.."), std::string::npos) << plain.out;

  Ran drawn = OnTerminal(store_, {"-i", "import", file});
  EXPECT_EQ(drawn.status, 0) << drawn.out;
  EXPECT_NE(drawn.out.find("⠋ Examining credential file.."), std::string::npos) << drawn.out;
  EXPECT_EQ(drawn.out.find("\x1b[3"), std::string::npos) << "colour without -c";

  Ran coloured = OnTerminal(store_, {"-c", "-i", "import", file});
  EXPECT_NE(coloured.out.find("\x1b[34;1m⠋\x1b[0m"), std::string::npos) << coloured.out;
}

TEST_F(TerminalTest, ReplacementIsConfirmedOnTheTerminal) {
  ASSERT_EQ(OnTerminal(store_, {"import", CredFile("c.s3c", "")}).status, 0);
  const std::string changed = CredFile("c.new.s3c", "# rotated\n");
  const std::string question = "Remove the old entry and proceed? [y/n]: ";

  Ran declined = OnTerminal(store_, {"-i", "import", changed}, {{question, "maybe\r"}, {question, " NO \r"}});
  EXPECT_EQ(declined.status, 0) << declined.out;
  EXPECT_EQ(Count(declined.out, question), 2u) << declined.out;
  EXPECT_NE(declined.out.find("cancelling credential file import... "), std::string::npos) << declined.out;
  EXPECT_EQ(tavo::test::ReadFileText(store_ + "/bindpoint/s3/credstore/c.s3c").find("# rotated"), std::string::npos);

  Ran accepted = OnTerminal(store_, {"-c", "-i", "import", changed}, {{"[y/n]: ", " YES \r"}});
  EXPECT_EQ(accepted.status, 0) << accepted.out;
  EXPECT_NE(accepted.out.find("\x1b[33m Remove the old entry"), std::string::npos) << accepted.out;
  EXPECT_NE(tavo::test::ReadFileText(store_ + "/bindpoint/s3/credstore/c.s3c").find("# rotated"), std::string::npos);

  const std::string third = CredFile("c.third.s3c", "# third\n");
  Ran quiet = OnTerminal(store_, {"-j", "-i", "import", third});
  EXPECT_EQ(quiet.status, 4) << quiet.out;
  EXPECT_EQ(quiet.out.find("[y/n]"), std::string::npos) << quiet.out;
  EXPECT_NE(quiet.out.find("has been already imported"), std::string::npos) << quiet.out;
}

// The selection list: its label and rows on the terminal, the arrow key
// moves to the second row and Enter takes it; Ctrl-C gives up.
TEST_F(TerminalTest, SelectionListPicksWithArrowsAndEnter) {
  ASSERT_EQ(OnTerminal(store_, {"import", CredFile("first.s3c", "")}).status, 0);
  ASSERT_EQ(OnTerminal(store_, {"import", CredFile("second.s3c", "")}).status, 0);
  Ran picked = OnTerminal(store_, {"-i", "pair", "s3://delta"}, {{"Select a credential file", "\x1b[B"},
                                                                   {"> ", "\r"}});
  EXPECT_EQ(picked.status, 2) << picked.out;  // the endpoint is dead: the pick is named in the failure
  const size_t label = picked.out.find("Select a credential file");
  ASSERT_NE(label, std::string::npos) << picked.out;
  // The rows in the order shown: the second one is the one taken.
  const size_t a = picked.out.find("first.s3c", label), b = picked.out.find("second.s3c", label);
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  const std::string second = a < b ? "second.s3c" : "first.s3c";
  EXPECT_NE(picked.out.find("Cannot access \"s3://delta\" using \"" + second + "\""), std::string::npos) << picked.out;

  Ran interrupted = OnTerminal(store_, {"-i", "pair", "s3://delta"}, {{"Select a credential file", "\x03"}});
  EXPECT_EQ(interrupted.status, 2) << interrupted.out;
  EXPECT_EQ(interrupted.out.find("Cannot access"), std::string::npos) << interrupted.out;
}
