// Links and POSIX attributes made by programs under preload in a POSIX
// bucket of each test server, read back by later programs that start with
// an empty metadata store, and by the first store once it is cleared: what
// they find comes from the bucket's hidden folders alone.
// TAVO_WHOLE_PROGRAM_TEST: the servers start once for all cases.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "tests/support/S3BucketClientTest.h"
#include "tests/support/UnderPreload.h"

namespace tavo::test {
namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);

class S3LinkReadBack : public S3BucketClientTest {
 protected:
  void SetUp() override {
    S3BucketClientTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  }
  // Pairs the bucket again with POSIX handling on: "posix = true" in its
  // credential file, or a POSIX mode ("metadata") in its pairing.
  void PairWithPosix(const std::string& mode) {
    std::string path = store_.ImportCredentialFile("s3", bucket_ + "-posix",
                                                   std::string("aws_access_key_id = ") + kTestAccessKey +
                                                       "\naws_secret_access_key = " + kTestSecretKey +
                                                       "\nendpoint = " + proxy_->endpoint() + "\npathstyle\n" +
                                                       (mode == "true" ? "posix = true\n" : ""));
    PairingFields fields;
    fields.credpath = path;
    std::string text = EncodePairingFile(fields);
    if (mode != "true") text.insert(text.rfind('}'), ",\n    \"posix\": \"" + mode + "\"\n");
    store_.WriteRawPairing("s3", bucket_, text);
  }
  // Every program of the command line under preload with the metadata
  // store in storeHome: each new folder is an empty store (the store lives
  // in /dev/shm unless told otherwise).
  std::string Run(const std::string& storeHome, const std::string& command) {
    int status = -1;
    std::string out = RunCommand("export TAVO_CREDENTIALS='" + store_.StoreFolder() + "' LD_PRELOAD=" +
                                     PreloadPath() + " TAVO_OPTIONS='+debugtest cachehome=" + storeHome + "/'; " +
                                     command,
                                 &status);
    return status == 0 ? out : "status " + std::to_string(status) + ": " + out;
  }
  std::string Uri(const std::string& key) const { return "s3://" + bucket_ + "/" + key; }

  // What inspect prints after the changes, to the first process, to one
  // with an empty store, and to the first store after it was cleared.
  void ExpectSameReadBack(const std::string& inspect, const std::string& expected) {
    EXPECT_EQ(Run(first.path(), inspect), expected);
    TempDir fresh;
    EXPECT_EQ(Run(fresh.path(), inspect), expected) << "fresh store";
    EXPECT_EQ(Run(first.path(), "setfattr -n user.lv.dircacheReset -v ALL s3://" + bucket_), "");
    EXPECT_EQ(Run(first.path(), inspect), expected) << "cleared store";
  }

  void ExpectAttributesReadBack(const std::string& mode, bool madeFolder);

  TempDir first;
};

// The folder exists only as the prefix of the object the test put: a path
// walk through it used to stop with ENOENT, as if it were missing.
TEST_P(S3LinkReadBack, LinksSeenByAFreshProcess) {
  PairWithPosix("true");
  Put("l/file", "hard-linked content");
  const std::string longTarget(900, 't');
  const struct {
    const char* name;
    std::string target;
  } symlinks[] = {
      {"relative", "file"},
      {"absolute", "/etc/hostname"},
      {"dangling", "nowhere/x"},
      {"long", longTarget},
  };
  for (const auto& s : symlinks)
    EXPECT_EQ(Run(first.path(), "ln -s '" + s.target + "' " + Uri(std::string("l/") + s.name)), "") << s.name;
  EXPECT_EQ(Run(first.path(), "ln " + Uri("l/file") + " " + Uri("l/hard")), "");
  EXPECT_EQ(Run(first.path(), "ln " + Uri("l/relative") + " " + Uri("l/hardsym")), "");

  const std::string inspect = "find " + Uri("l") + " -type l | sort; for n in relative absolute dangling long hardsym; "
                              "do readlink " + Uri("l/") + "$n | wc -c; stat -c %s " + Uri("l/") +
                              "$n; done; stat -c '%h %s %F' " +
                              Uri("l/file") + " " + Uri("l/hard") + "; cat " + Uri("l/hard") + "; echo";
  const std::string expected = Uri("l/absolute") + "\n" + Uri("l/dangling") + "\n" + Uri("l/hardsym") + "\n" +
                               Uri("l/long") + "\n" + Uri("l/relative") + "\n" +
                               "5\n4\n14\n13\n10\n9\n901\n900\n5\n4\n"
                               "2 19 regular file\n2 19 regular file\n"
                               "hard-linked content\n";
  ExpectSameReadBack(inspect, expected);
  TempDir fresh;
  EXPECT_EQ(Run(fresh.path(), "readlink " + Uri("l/long")), longTarget + "\n");
  // Both names of the hard link are one file.
  EXPECT_EQ(Run(fresh.path(), "stat -c %i " + Uri("l/file") + " " + Uri("l/hard") + " | uniq | wc -l"), "1\n");

  // A link has no mode of its own, also when named through its folder's
  // descriptor (as tar x sets modes): EOPNOTSUPP. It used to answer EBADF.
  const std::string script = first / "lchmod.py";
  WriteFileText(script, "import ctypes, errno, os\nlibc = ctypes.CDLL(None, use_errno=True)\n"
                        "fd = os.open('/tavo/s3/" + bucket_ + "/l', os.O_RDONLY | os.O_DIRECTORY)\n"
                        "rc = libc.fchmodat(fd, b'relative', 0o600, 0x100)\n"
                        "print(rc, errno.errorcode[ctypes.get_errno()])\n");
  EXPECT_EQ(Run(first.path(), "python3 " + script), "-1 ENOTSUP\n");  // EOPNOTSUPP's other name
}

// chmod, chown, touch -d and mkdir -m in a bucket of each POSIX mode, in a
// folder known only as a prefix or made by mkdir; python3 -m venv makes a
// tree with links.
void S3LinkReadBack::ExpectAttributesReadBack(const std::string& mode, bool madeFolder) {
  PairWithPosix(mode);
  if (madeFolder) {
    EXPECT_EQ(Run(first.path(), "mkdir " + Uri("a")), "");
  }
  const std::string uid = std::to_string(getuid());
  const std::string gid = std::to_string(getgid());
  const struct {
    const char* name;
    bool folder;
    const char* change;  // the command, with the name after it
    const char* format;  // of stat -c
    std::string shown;
  } rows[] = {
      {"setuid", false, "chmod 4755", "%a %u %g", "4755 " + uid + " " + gid},
      {"sticky", true, "chmod 1777", "%a %F", "1777 directory"},
      {"private", false, "chmod 0600", "%a", "600"},
      {"owned", false, "chown 1234:5678", "%u %g", "1234 5678"},
      {"dated", false, "touch -d '2001-02-03 04:05:06.123456789'", "%y", "2001-02-03 04:05:06.123456789 +0000"},
      // Seconds 0 used to read as "no time given": the file took the clock's.
      {"epoch", false, "touch -d @0.5", "%.9Y", "0.500000000"},
  };
  std::string inspect = "export TZ=UTC; ";
  for (const auto& r : rows) {
    const std::string uri = Uri(std::string("a/") + r.name);
    // Into a folder made here the files are made here too: the store took
    // the new folder as empty and sees no object put by another client
    // until it expires.
    if (r.folder || madeFolder)
      EXPECT_EQ(Run(first.path(), (r.folder ? "mkdir " : "touch ") + uri), "") << r.name;
    else
      Put(std::string("a/") + r.name, "x");
    EXPECT_EQ(Run(first.path(), "TZ=UTC " + std::string(r.change) + " " + uri), "") << r.name;
    inspect += "stat -c '" + std::string(r.format) + "' " + uri + "; ";
  }
  EXPECT_EQ(Run(first.path(), "mkdir -m 700 " + Uri("a/closed")), "");
  inspect += "stat -c '%a %F' " + Uri("a/closed") + "; ";
  const std::string venv = "/tavo/s3/" + bucket_ + "/a/venv";
  EXPECT_EQ(Run(first.path(), "python3 -m venv --without-pip " + venv), "");
  // A folder's link count is known only where the store holds its whole
  // listing, which differs from store to store: folders show "N".
  inspect += "find " + venv + " -type l | sort; readlink " + venv + "/bin/python; head -1 " + venv +
             "/pyvenv.cfg; ls -lR --time-style=full-iso " + Uri("a") + " | sed 's/^\\(d[^ ]*\\) *[0-9]* /\\1 N /'";

  const std::string seen = Run(first.path(), inspect);
  std::string shown;
  for (const auto& r : rows) shown += r.shown + "\n";
  shown += "700 directory\n";
  EXPECT_EQ(seen.substr(0, std::min(seen.size(), shown.size())), shown);
  EXPECT_NE(seen.find(venv + "/bin/python\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\nhome = "), std::string::npos) << seen;
  ExpectSameReadBack(inspect, seen);
}

TEST_P(S3LinkReadBack, AttributesSeenByAFreshProcessInAPosixBucket) { ExpectAttributesReadBack("true", false); }

TEST_P(S3LinkReadBack, AttributesSeenByAFreshProcessInAMetadataModeBucket) {
  ExpectAttributesReadBack("metadata", true);
}

// In this mode a folder known only as a prefix has no object to carry its
// metadata until a change of its own makes one.
TEST_P(S3LinkReadBack, AttributesSeenByAFreshProcessInAPrefixOnlyFolderOfAMetadataModeBucket) {
  ExpectAttributesReadBack("metadata", false);
}

// A folder known only as the prefix of another client's object has no
// object whose metadata could take its attributes. A program that makes a
// file in it changes the folder's time too, and used to wait about a
// minute at exit, asking again and again for the missing folder object;
// it must end in seconds, ask for that object only a few times, and keep
// the change it made.
TEST_P(S3LinkReadBack, ChangeUnderAPrefixOnlyFolderOfAMetadataModeBucketEndsAtOnce) {
  PairWithPosix("metadata");
  Put("p/file", "x");
  proxy_->ClearRequestLog();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run(first.path(), "touch " + Uri("p/new") + " && chmod 0604 " + Uri("p/new")), "");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed, std::chrono::seconds(20));
  int folderHeads = 0;
  for (const auto& request : Requests())
    if (request["method"] == "HEAD" && request["path"] == "/" + bucket_ + "/p/") ++folderHeads;
  EXPECT_LE(folderHeads, 3);
  // As mkdir in this mode would have, the folder got its object, and the
  // attributes are on it.
  tavo::s3::HeadObjectRequest head;
  head.bucket = bucket_;
  head.key = "p/";
  auto folder = bucketClient_->GetSdkClient()->HeadObject(head, {});
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(folder.value().metadata.count("tavo-permissions"), 1u);

  ExpectSameReadBack("stat -c '%a %F' " + Uri("p/new") + " " + Uri("p") + "; cat " + Uri("p/file"),
                     "604 regular empty file\n777 directory\nx");
}

// A program that writes a file and sets its times (as tar x and cp -p do)
// must find those times once the file's upload, which runs on after
// close, has finished, and so must later programs. The write file's close
// and upload's end used to put their own time in the entry and in the
// stored attributes, and a stat right after the change answered the record
// the process remembered from before it. Each row sets the times once,
// through the path (utimensat) or a descriptor (futimens), before the close
// or after it; the upload of the "closed" files is held back at the proxy
// so that the times surely come first. A write after the change makes the
// file's time the write's again.
TEST_P(S3LinkReadBack, TimesSetOnAWrittenFileOutliveItsUpload) {
  PairWithPosix("true");
  const struct {
    const char* name;
    const char* when;  // "open": before the close; "closed": after it, upload still running;
                       // "rewritten": before the close, and a write follows
    const char* how;   // "path": utimensat; "fd": futimens on the writing or a new descriptor
    const char* shown;  // "set": the time set; "later": a time of this test's run
  } rows[] = {
      {"open-path", "open", "path", "set"},
      {"open-fd", "open", "fd", "set"},
      {"closed-path", "closed", "path", "set"},
      {"closed-fd", "closed", "fd", "set"},
      {"rewritten", "rewritten", "fd", "later"},
  };
  const std::string script = first / "times.py";
  WriteFileText(script,
                "import os, sys, time\n"
                "T = 981173106123456789  # 2001-02-03 04:05:06.123456789 UTC\n"
                "mode, top, start = sys.argv[1], sys.argv[2], int(sys.argv[3])\n"
                "rows = [r.split(':') for r in sys.argv[4:]]\n"
                "def seen(path):\n"
                "    m = os.stat(path).st_mtime_ns\n"
                "    return 'set' if m == T else 'later' if m >= start else str(m)\n"
                "at_once = {}\n"
                "if mode == 'write':\n"
                "    for name, when, how in rows:\n"
                "        path = top + name\n"
                "        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)\n"
                "        os.write(fd, name.encode() + b'\\n')\n"
                "        if when == 'closed':\n"
                "            os.close(fd)\n"
                "            fd = os.open(path, os.O_RDONLY) if how == 'fd' else -1\n"
                "        os.stat(path)  # a stat record the process may remember\n"
                "        os.utime(fd if how == 'fd' else path, ns=(T, T))\n"
                "        at_once[name] = ' ' + seen(path)\n"
                "        if when == 'rewritten': os.write(fd, b'more\\n')\n"
                "        if fd >= 0: os.close(fd)\n"
                // Long enough for every held upload to end.
                "    time.sleep(6)\n"
                "for name, when, how in rows:\n"
                "    print(name + at_once.get(name, ''), seen(top + name))\n");
  const auto start = std::chrono::system_clock::now() - std::chrono::seconds(2);
  std::string args = "/tavo/s3/" + bucket_ + "/t/ " +
                     std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count());
  std::string written;
  std::string shown;
  for (const auto& r : rows) {
    args += std::string(" ") + r.name + ":" + r.when + ":" + r.how;
    written += std::string(r.name) + " set " + r.shown + "\n";
    shown += std::string(r.name) + " " + r.shown + "\n";
  }
  // The first try of each "closed" file's upload gets no answer for 2 s.
  proxy_->Inject(R"({"kind":"stall","before_reply":true,"seconds":2,"method":"PUT","path_has":"/t/closed-","count":2})");
  EXPECT_EQ(Run(first.path(), "python3 " + script + " write " + args), written) << "the writing process";
  ExpectSameReadBack("python3 " + script + " show " + args, shown);
}

// One program changes files in the bucket's root and removes others just
// before it exits, as the POSIX suite does: the removals are still being
// deleted when the program stops, and the changes used to be left out of
// the last attribute flush. The delete request is held up by the proxy so
// that it is in flight at exit on every server; each round uses new names.
// The folder removed beside them used to drop the root's whole table of
// pending changes.
TEST_P(S3LinkReadBack, RootChangesMadeBeforeExitReachAFreshProcess) {
  PairWithPosix("true");
  // Only root may give a file away; anyone may name their own ids.
  const std::string owner = getuid() == 0 ? "1234 5678" : std::to_string(getuid()) + " " + std::to_string(getgid());
  const std::string script = first / "changes.py";
  WriteFileText(script, "import os, sys\nroot, tag, uid, gid = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]\n"
                        "def made(name):\n    open(root + name + tag, 'w').write('x')\n    return root + name + tag\n"
                        "os.chmod(made('mode'), 0o640)\n"
                        "os.chown(made('owned'), int(uid), int(gid))\n"
                        "os.utime(made('dated'), ns=(1200000000000000500, 1200000000000000500))\n"
                        "os.mkdir(root + 'made' + tag, 0o750)\n"
                        "open(root + 'made' + tag + '/inner', 'w').write('inside')\n"
                        "os.mkdir(root + 'removed' + tag)\nos.rmdir(root + 'removed' + tag)\n"
                        "for n in ('gone1', 'gone2'):\n    os.unlink(made(n))\n");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string tag = std::to_string(round);
    proxy_->Inject(R"({"kind": "stall", "before_reply": true, "seconds": 1, "method": "POST", "query": "delete"})");
    EXPECT_EQ(Run(first.path(), "python3 " + script + " s3://" + bucket_ + "/ " + tag + " " + owner), "");
    TempDir fresh;
    EXPECT_EQ(Run(fresh.path(), "stat -c %a " + Uri("mode" + tag) + "; stat -c '%u %g' " + Uri("owned" + tag) +
                                    "; stat -c %.9Y " + Uri("dated" + tag) + "; stat -c '%a %F' " + Uri("made" + tag) +
                                    "; stat -c %n " + Uri("gone1" + tag) + " 2>&1 | grep -c 'No such'"),
              "640\n" + owner + "\n1200000000.000000500\n750 directory\n1\n");
  }
}

// A process with an empty store counts both names of a hard link, whichever
// it looks up first. Looking the second name up first, it used to count one
// link for both: that lookup read the folder's attributes, and the original
// was then read from its single objects alone, which do not name its links.
TEST_P(S3LinkReadBack, HardLinkCountedFromEitherNameByAFreshProcess) {
  PairWithPosix("true");
  EXPECT_EQ(Run(first.path(), "python3 -c \"import os; open('" + Uri("original") + "', 'w').write('x'); os.link('" +
                                  Uri("original") + "', '" + Uri("second") + "')\""),
            "");
  for (const auto& [one, other] : {std::pair{"original", "second"}, std::pair{"second", "original"}}) {
    TempDir fresh;
    EXPECT_EQ(Run(fresh.path(), "stat -c %h " + Uri(one) + " " + Uri(other)), "2\n2\n") << one << " first";
  }
}

// tar x of a tree with links, hard links, modes, owners and times; a tar c
// of it by a process with an empty store lists what the source archive
// lists. The regular files used to show the time of their close and upload
// rather than the one tar set, already in the extracting process.
TEST_P(S3LinkReadBack, ExtractedTreeArchivesTheSameForAFreshProcess) {
  PairWithPosix("true");
  TempDir local;
  const std::string tree = local / "tree";
  ASSERT_EQ(RunCommand("set -e; export TZ=UTC; mkdir -p " + tree + "/sub; cd " + tree +
                       "; echo one > a; echo two > sub/b; ln a hard; ln -s a soft; ln -s ../a sub/up; "
                       "chmod 4750 a; chmod 0700 sub; chown 1234:5678 sub/b; "
                       "touch -h -d '2001-02-03 04:05:06' a sub/b soft sub/up sub .; cd ..; "
                       "tar cf source.tar --sort=name tree; echo ok"),
            "ok\n");
  const std::string listing = "export TZ=UTC; tar tvf ";
  const std::string source = RunCommand(listing + local / "source.tar");
  const std::string into = "/tavo/s3/" + bucket_ + "/x";
  EXPECT_EQ(Run(first.path(), "mkdir " + into + " && tar xpf " + local / "source.tar" + " -C " + into), "");
  TempDir fresh;
  EXPECT_EQ(Run(fresh.path(), "tar cf " + local / "copy.tar" + " --sort=name -C " + into + " tree"), "");
  EXPECT_EQ(RunCommand(listing + local / "copy.tar"), source);
}

// Both names of a hard link removed, in either order, leave nothing a
// later process lists. git writes each loose object to a temporary name,
// links it to its final name and removes the temporary one; gc later
// removes the final name. That last name, now the original, kept its
// records in the bucket unmarked: the process that removed it saw the
// folder empty, one with an empty metadata store listed the name as an
// empty file, and git's fsck after gc reported every loose object "empty".
TEST_P(S3LinkReadBack, LinkNamesRemovedOneAfterTheOtherAreGone) {
  PairWithPosix("true");
  TempDir scripts;
  WriteFileText(scripts / "names.py",
                "import os, sys\nd = sys.argv[1]\nos.mkdir(d)\n"
                "fd = os.open(d + '/tmp', os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o444)\n"
                "os.write(fd, b'data')\nos.close(fd)\n"
                "os.link(d + '/tmp', d + '/name')\n"
                "os.unlink(d + '/' + sys.argv[2])\nos.unlink(d + '/' + sys.argv[3])\n");
  const struct {
    const char* folder;
    const char* first;
    const char* second;
  } orders[] = {{"o", "tmp", "name"}, {"n", "name", "tmp"}};
  std::string folders;
  for (const auto& o : orders) {
    const std::string folder = "/tavo/s3/" + bucket_ + "/" + o.folder;
    EXPECT_EQ(Run(first.path(), "python3 '" + scripts / "names.py" + "' " + folder + " " + o.first + " " + o.second +
                                    " 2>&1"),
              "")
        << o.first << " first";
    folders += " " + folder;
  }
  // Symbolic links removed or renamed by the process that made them, and
  // by a later process, go the same way: the old names used to come back.
  const std::string links = "/tavo/s3/" + bucket_ + "/s";
  const std::string in = "l=" + links + "; { ";
  EXPECT_EQ(Run(first.path(), in + "mkdir $l && for n in a b c d; do ln -s target $l/$n; done && rm $l/a && "
                                   "mv $l/c $l/e; } 2>&1"),
            "");
  EXPECT_EQ(Run(first.path(), in + "rm $l/b && mv $l/d $l/f; } 2>&1"), "");
  folders += " " + links;
  ExpectSameReadBack("ls -A" + folders + " 2>&1; readlink " + links + "/e " + links + "/f",
                     "/tavo/s3/" + bucket_ + "/n:\n\n/tavo/s3/" + bucket_ + "/o:\n\n" + links +
                         ":\ne\nf\ntarget\ntarget\n");
}

// A symbolic link made anew at the name of one removed or renamed away
// takes none of the old link's owner and time, and the renamed link keeps
// them. The old link's attribute records, left unmarked, applied to the
// new link for a later process.
TEST_P(S3LinkReadBack, NewLinkAtAGoneLinksNameTakesNoOldAttributes) {
  PairWithPosix("true");
  const std::string in = "l=/tavo/s3/" + bucket_ + "/t; { ";
  EXPECT_EQ(Run(first.path(), in + "mkdir $l && ln -s old $l/removed && ln -s old $l/renamed && "
                                   "touch -h -d 2001-02-03 $l/removed $l/renamed && "
                                   "chown -h 1234:5678 $l/removed $l/renamed; } 2>&1"),
            "");
  // The bucket dates a removal of attributes in whole seconds, after any
  // change of the same second: the removal comes a second later.
  EXPECT_EQ(Run(first.path(), in + "sleep 1 && rm $l/removed && mv $l/renamed $l/moved && ln -s new $l/removed && "
                                   "ln -s new $l/renamed; } 2>&1"),
            "");
  const std::string owner = RunCommand("echo $(id -u):$(id -g)");
  ASSERT_NE(owner, "1234:5678\n");
  ExpectSameReadBack(in + "stat -c '%u:%g %Y' $l/removed $l/renamed $l/moved; } 2>&1 | "
                          "awk '{ print $1, ($2 < 1500000000 ? \"old\" : \"new\") }'",
                     owner.substr(0, owner.size() - 1) + " new\n" + owner.substr(0, owner.size() - 1) +
                         " new\n1234:5678 old\n");
}

TAVO_S3_SERVERS(S3LinkReadBack);

}  // namespace
}  // namespace tavo::test
