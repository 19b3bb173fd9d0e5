// Every tag of the option text in the forms it accepts, and the messages of
// the forms and values it refuses.
#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "common/GlobalOptions.h"
#include "tests/common/OptionsTestSupport.h"

namespace {

using tavo::test::CaptureStderrOf;
using tavo::test::Parsed;
using Check = std::function<void(const GlobalOptions&)>;

// One row: the option text to parse and the expectations on the record that comes out. Check takes
// the record by const reference, so the auto& lambdas in the tables can read its fields but not
// change them.
struct TagCase {
  const char* text;
  Check check;
};

// The table tests go through RunTable, which looks at the record only. The last two tests parse
// for themselves, because they need the text written to stderr and, for the last one, a table of
// recording hooks.
class OptionTags : public testing::Test {
 protected:
  // cloudroot and +cloud= act only once the primary record exists.
  void SetUp() override { (void)GetGlobalOptions(); }

  // Parsed builds a new detached record for each row, so nothing carries over between rows and
  // their order does not matter. A row that needs an earlier state has to create it in its own
  // text: "loglevel=7 -loglevel" first raises the level to 7, so that the 0 it expects must come
  // from the second word.
  static void RunTable(const std::vector<TagCase>& cases) {
    for (const TagCase& c : cases) {
      // The expectations do not stop at a failure, so the remaining rows still run; the trace
      // tells which text a failure belongs to.
      SCOPED_TRACE(c.text);
      // The record is a temporary that lives until this statement ends, so a check must not keep a
      // reference to it.
      c.check(Parsed(c.text));
    }
  }
};

// A switch and its value are separate fields: "-wr=7" turns writing off and still stores 7, and in
// "wr=abc +write=5" the text abc survives beside the number 5. A value that starts as a number but
// does not end as one, such as 5x, is kept neither as 5 nor as text; writeValue becomes 16.
TEST_F(OptionTags, WritesLogsAndXattrs) {
  // For skip32bit an assigned value outweighs the sign: "-skip32bit=5" gives 5, while the bare
  // minus form gives 0. The server message mask is read as hexadecimal with or without the 0x
  // prefix, so ff is 255 and 0x10 is 16, and a later bare showservermessages sets it back to 0.
  RunTable({
      {"+wr", [](auto& r) { EXPECT_EQ(r.writeEnabled, 1); }},
      {"WRITE", [](auto& r) { EXPECT_EQ(r.writeEnabled, 1); }},
      {"+write -write", [](auto& r) { EXPECT_EQ(r.writeEnabled, 0); }},
      {"write=5", [](auto& r) { EXPECT_EQ(r.writeEnabled, 1); EXPECT_EQ(r.writeValue, 5); }},
      {"-wr=7", [](auto& r) { EXPECT_EQ(r.writeEnabled, 0); EXPECT_EQ(r.writeValue, 7); }},
      {"wr=abc +write=5",
       [](auto& r) { EXPECT_EQ(r.writeText, "abc"); EXPECT_EQ(r.writeValue, 5); }},
      {"write=5x", [](auto& r) { EXPECT_EQ(r.writeValue, 16); EXPECT_EQ(r.writeText, ""); }},
      {"write='a b'", [](auto& r) { EXPECT_EQ(r.writeText, "a b"); }},
      {"logfile", [](auto& r) { EXPECT_EQ(r.logToFile, 1); EXPECT_EQ(r.logFileName, "tavo.log"); }},
      {"+logfile=/x.log", [](auto& r) { EXPECT_EQ(r.logFileName, "/x.log"); }},
      {"logfile -logfile", [](auto& r) { EXPECT_EQ(r.logToFile, 0); }},
      {"loglevel=7", [](auto& r) { EXPECT_EQ(r.logLevel, 7); }},
      {"loglevel=a", [](auto& r) { EXPECT_EQ(r.logLevel, 1); }},
      {"+loglevel", [](auto& r) { EXPECT_EQ(r.logLevel, 1); }},
      {"loglevel=7 -loglevel", [](auto& r) { EXPECT_EQ(r.logLevel, 0); }},
      {"skip32bit=3", [](auto& r) { EXPECT_EQ(r.skip32Bit, 3); }},
      {"-skip32bit", [](auto& r) { EXPECT_EQ(r.skip32Bit, 0); }},
      {"-skip32bit=5", [](auto& r) { EXPECT_EQ(r.skip32Bit, 5); }},
      {"wrexclude=/a:/b", [](auto& r) { EXPECT_EQ(r.wrExclude, "/a:/b"); }},
      {"wrexclude=/a -wrexclude", [](auto& r) { EXPECT_EQ(r.wrExclude, ""); }},
      {"+wrinclude='/x y'", [](auto& r) { EXPECT_EQ(r.wrInclude, "/x y"); }},
      {"showservermessages=ff", [](auto& r) { EXPECT_EQ(r.serverMessageMask, 0xffu); }},
      {"+showservermessages=0x10", [](auto& r) { EXPECT_EQ(r.serverMessageMask, 0x10u); }},
      {"showservermessages=ff -showservermessages",
       [](auto& r) { EXPECT_EQ(r.serverMessageMask, 0u); }},
      {"showservermessages=ff showservermessages",
       [](auto& r) { EXPECT_EQ(r.serverMessageMask, 0u); }},
      {"xattrfile",
       [](auto& r) {
         // The xattr modes exclude each other, so the rows also check modes that must be 0. The
         // later word wins: "xattrfile +xattrdir" ends with xattrDir 1 and xattrFile 0.
         EXPECT_EQ(r.xattrFile, 1); EXPECT_EQ(r.xattrDir, 0); EXPECT_EQ(r.xattrMaster, 0);
       }},
      {"xattrmaster=.meta",
       [](auto& r) {
         // The assigned text goes to xattrName, so one tag picks the mode and the name together.
         EXPECT_EQ(r.xattrMaster, 1); EXPECT_EQ(r.xattrDir, 0); EXPECT_EQ(r.xattrName, ".meta");
       }},
      {"xattrfile +xattrdir", [](auto& r) { EXPECT_EQ(r.xattrDir, 1); EXPECT_EQ(r.xattrFile, 0); }},
      {"-xattrdir", [](auto& r) { EXPECT_EQ(r.xattrDir + r.xattrFile + r.xattrMaster, 0); }},
      {"-xattrfail", [](auto& r) { EXPECT_EQ(r.xattrFail, "."); }},
      {"xattrfail=user.x.", [](auto& r) { EXPECT_EQ(r.xattrFail, "user.x."); }},
      {"-xattrfail +xattrfail", [](auto& r) { EXPECT_EQ(r.xattrFail, "user.tavo."); }},
      {"XattrList +xattrforcesidefile",
       [](auto& r) { EXPECT_EQ(r.xattrList, 1); EXPECT_EQ(r.xattrForceSideFile, 1); }},
      {"xattrlist -xattrlist", [](auto& r) { EXPECT_EQ(r.xattrList, 0); }},
  });
}

// tracestatic gathers bits: intercept alone gives 0x10, report+dlang gives 0x21, and the bare tag
// gives 0x30, which contains intercept's bit. It is tied to staticPrograms, which the bare form
// sets to 0 and "-tracestatic" brings back to 1, so a change to one tag has to consider the other.
TEST_F(OptionTags, DebugStaticCopyAndLinks) {
  // For copy, a leading plus decides between adding and replacing: "+tar" is appended to the
  // built-in list and gives cp:mv:rename:tar, while rsync without a plus replaces the whole list.
  // hardlink accepts a name or a number, so virtual is stored as 1 and 3 as 3.
  RunTable({
      {"debug", [](auto& r) { EXPECT_EQ(r.debugFlags, 1); }},
      {"debug=log", [](auto& r) { EXPECT_EQ(r.debugFlags, 1); }},
      {"debug=log -debug", [](auto& r) { EXPECT_EQ(r.debugFlags, 0); }},
      {"-static", [](auto& r) { EXPECT_EQ(r.staticPrograms, 0); }},
      {"-static static=ignored", [](auto& r) { EXPECT_EQ(r.staticPrograms, 1); }},
      {"tracestatic",
       [](auto& r) { EXPECT_EQ(r.traceStatic, 0x30); EXPECT_EQ(r.staticPrograms, 0); }},
      {"tracestatic=report+dlang", [](auto& r) { EXPECT_EQ(r.traceStatic, 0x21); }},
      {"tracestatic=intercept", [](auto& r) { EXPECT_EQ(r.traceStatic, 0x10); }},
      {"tracestatic -tracestatic",
       [](auto& r) { EXPECT_EQ(r.traceStatic, 0); EXPECT_EQ(r.staticPrograms, 1); }},
      {"staticpath=/mnt", [](auto& r) { EXPECT_EQ(r.staticPath, "/mnt"); }},
      {"staticpath=/mnt +staticpath", [](auto& r) { EXPECT_EQ(r.staticPath, ""); }},
      {"staticskip=a:b", [](auto& r) { EXPECT_EQ(r.staticSkip, "a:b"); }},
      {"staticskip=a:b -staticskip", [](auto& r) { EXPECT_EQ(r.staticSkip, ""); }},
      {"copy",
       [](auto& r) { EXPECT_EQ(r.copyEnabled, 1); EXPECT_EQ(r.copyPrograms, "cp:mv:rename"); }},
      {"cp=+tar", [](auto& r) { EXPECT_EQ(r.copyPrograms, "cp:mv:rename:tar"); }},
      {"copy=*",
       [](auto& r) {
         // Copying for every program is expressed by the flag, not by the list: copy=* empties
         // copyPrograms and sets copyAllPrograms to 1. An empty list therefore has to be read
         // together with that flag.
         EXPECT_EQ(r.copyPrograms, ""); EXPECT_EQ(r.copyAllPrograms, 1); EXPECT_EQ(r.copyEnabled, 1);
       }},
      {"copy=", [](auto& r) { EXPECT_EQ(r.copyAllPrograms, 1); }},
      {"copy=rsync", [](auto& r) { EXPECT_EQ(r.copyPrograms, "rsync"); }},
      {"copy -copy", [](auto& r) { EXPECT_EQ(r.copyEnabled, 0); }},
      // A copy switch for every program is taken back before a new list.
      {"copy=* copy=dd",
       [](auto& r) {
         EXPECT_EQ(r.copyPrograms, "dd"); EXPECT_EQ(r.copyAllPrograms, 0); EXPECT_EQ(r.copyEnabled, 1);
       }},
      {"all-formats=1", [](auto& r) { EXPECT_EQ(r.allFormats, 0); }},
      {"-all-formats", [](auto& r) { EXPECT_EQ(r.allFormats, 0); }},
      {"hardlink=virtual", [](auto& r) { EXPECT_EQ(r.hardlinkMode, 1); }},
      {"hardlink=3", [](auto& r) { EXPECT_EQ(r.hardlinkMode, 3); }},
      {"hardlink=copycloudnocross", [](auto& r) { EXPECT_EQ(r.hardlinkMode, 6); }},
      {"hardlink=off hardlink", [](auto& r) { EXPECT_EQ(r.hardlinkMode, 7); }},
      {"hardlink=off -hardlink", [](auto& r) { EXPECT_EQ(r.hardlinkMode, 7); }},
      {"hardlink=off hardlink=links", [](auto& r) { EXPECT_EQ(r.hardlinkMode, 0); }},
      {"thumbnails", [](auto& r) { EXPECT_EQ(r.thumbnails, 1); }},
      {"-pipes", [](auto& r) { EXPECT_EQ(r.pipes, 0); }},
  });
}

// An empty assignment leaves the setting alone, which is why the first row assigns abc beforehand
// and expects to find it still there. Both trailing slashes of the URL are removed, not just the
// last one.
TEST_F(OptionTags, Notifications) {
  // Zero is not treated alike everywhere: the batch interval turns 0, like abc, into 100, whereas
  // the coarse delay accepts 0 as a value. 3000000000 is beyond the largest signed 32-bit integer,
  // 2147483647, and the protection time ends up as 600 instead of a wrapped number.
  RunTable({
      {"notification_config=abc notification_config=",
       [](auto& r) { EXPECT_EQ(r.notificationConfig, "abc"); }},
      {"notification_enable", [](auto& r) { EXPECT_EQ(r.notificationEnable, 1); }},
      {"notification_enable -notification_enable",
       [](auto& r) { EXPECT_EQ(r.notificationEnable, 0); }},
      {"+notification_auto_reg", [](auto& r) { EXPECT_EQ(r.notificationAutoReg, 1); }},
      {"notification_url=https://n.example/api//",
       [](auto& r) { EXPECT_EQ(r.notificationUrl, "https://n.example/api"); }},
      {"notification_batch_interval=250", [](auto& r) { EXPECT_EQ(r.notificationBatchInterval, 250); }},
      {"notification_batch_interval=0", [](auto& r) { EXPECT_EQ(r.notificationBatchInterval, 100); }},
      {"notification_batch_interval=abc", [](auto& r) { EXPECT_EQ(r.notificationBatchInterval, 100); }},
      {"+notification_batch_threshold=3", [](auto& r) { EXPECT_EQ(r.notificationBatchThreshold, 3); }},
      {"notification_burst_interval=7", [](auto& r) { EXPECT_EQ(r.notificationBurstInterval, 7); }},
      {"notification_coarse_delay_ticks=0",
       [](auto& r) { EXPECT_EQ(r.notificationCoarseDelayTicks, 0); }},
      {"notification_create_protection_secs=9",
       [](auto& r) { EXPECT_EQ(r.notificationCreateProtectionSecs, 9); }},
      {"notification_create_protection_secs=3000000000",
       [](auto& r) { EXPECT_EQ(r.notificationCreateProtectionSecs, 600); }},
  });
}

// Numbers come with their own units and limits. attrcache is given in seconds and stored in
// milliseconds, so 5 becomes 5000, and 900 would be 900000 but stops at 600000. retry-multiplier
// is held between 0 and 10000, with 1 for text that is no number. The modes are octal with or
// without a leading zero: 644 is stored as 0644, which is 420 in decimal, and a filemode of 0 is
// stored as -1.
TEST_F(OptionTags, StoreRetryAndPosixSettings) {
  // Size suffixes count in powers of two: 64m is 64 * 2^20, or 67108864. async-close-size does not
  // know P, so 3P falls back to megabytes and gives 3145728, whereas free_space_override does take
  // P and E. In "cachecleandelete=8 +cachecleandelete" the 8 comes first so that the expected 500
  // shows the bare tag replacing an earlier value.
  RunTable({
      {"exclwrite=a:b:c", [](auto& r) { EXPECT_EQ(r.exclWrite, (std::set<std::string>{"a", "b", "c"})); }},
      {"clouddirtimeout=30", [](auto& r) { EXPECT_EQ(r.cloudDirTimeout, 30); }},
      {"clouddirtimeout=30 clouddirtimeout=default", [](auto& r) { EXPECT_EQ(r.cloudDirTimeout, 60); }},
      {"clouddirtimeout=0", [](auto& r) { EXPECT_EQ(r.cloudDirTimeout, 60); }},
      {"uid=-5 gid=100", [](auto& r) { EXPECT_EQ(r.uid, -5); EXPECT_EQ(r.gid, 100); }},
      {"filemode=644 dirmode=0755",
       [](auto& r) { EXPECT_EQ(r.fileMode, 0644); EXPECT_EQ(r.dirMode, 0755); }},
      {"filemode=0", [](auto& r) { EXPECT_EQ(r.fileMode, -1); }},
      {"symlinks", [](auto& r) { EXPECT_EQ(r.symlinks, 1); }},
      {"retry-multiplier=2.5", [](auto& r) { EXPECT_FLOAT_EQ(r.retryMultiplier, 2.5f); }},
      {"retry-multiplier=-1", [](auto& r) { EXPECT_FLOAT_EQ(r.retryMultiplier, 0.0f); }},
      {"retry-multiplier=20000", [](auto& r) { EXPECT_FLOAT_EQ(r.retryMultiplier, 10000.0f); }},
      {"retry-multiplier=x", [](auto& r) { EXPECT_FLOAT_EQ(r.retryMultiplier, 1.0f); }},
      {"attrcache=5", [](auto& r) { EXPECT_EQ(r.attrCacheMs, 5000); }},
      {"attrcache=0", [](auto& r) { EXPECT_EQ(r.attrCacheMs, 0); }},
      {"attrcache=900", [](auto& r) { EXPECT_EQ(r.attrCacheMs, 600000); }},
      {"async-close-size=64m", [](auto& r) { EXPECT_EQ(r.asyncCloseSize, 64LL << 20); }},
      {"async-close-size=3P", [](auto& r) { EXPECT_EQ(r.asyncCloseSize, 3LL << 20); }},
      {"async-close-size=zz", [](auto& r) { EXPECT_EQ(r.asyncCloseSize, 0); }},
      {"-cachehome", [](auto& r) { EXPECT_EQ(r.cacheHome, ""); }},
      {"cachehome=/db/", [](auto& r) { EXPECT_EQ(r.cacheHome, "/db/"); }},
      {"cachehome=/db/ cachehome", [](auto& r) { EXPECT_EQ(r.cacheHome, "/tavodb/;/dev/shm/"); }},
      {"lockpath='/my locks/'", [](auto& r) { EXPECT_EQ(r.lockPath, "/my locks/"); }},
      {"-lockpath +lockpath", [](auto& r) { EXPECT_EQ(r.lockPath, "/tmp/"); }},
      {"-cachecleansearch", [](auto& r) { EXPECT_EQ(r.cacheCleanSearch, 0); }},
      {"cachecleansearch=77 cachecleandelete=8",
       [](auto& r) { EXPECT_EQ(r.cacheCleanSearch, 77); EXPECT_EQ(r.cacheCleanDelete, 8); }},
      {"cachecleandelete=8 +cachecleandelete", [](auto& r) { EXPECT_EQ(r.cacheCleanDelete, 500); }},
      {"total_space_override=1M",
       [](auto& r) {
         // Setting one space override derives the other. The free space is half the total: 1M is
         // 2^20 = 1048576 bytes, so the free space becomes 2^19 = 524288.
         EXPECT_EQ(r.totalSpaceOverride, 1LL << 20); EXPECT_EQ(r.freeSpaceOverride, 1LL << 19);
       }},
      {"free_space_override=4P",
       [](auto& r) {
         // In the other direction the total is twice the free space, so 4P gives 8P. The doubling
         // is capped: 7E is 7 * 2^60, and twice that exceeds INT64_MAX, which is 2^63 - 1, so the
         // next row expects the maximum instead of an overflowed total.
         EXPECT_EQ(r.freeSpaceOverride, 4LL << 50); EXPECT_EQ(r.totalSpaceOverride, 8LL << 50);
       }},
      {"free_space_override=7E", [](auto& r) { EXPECT_EQ(r.totalSpaceOverride, INT64_MAX); }},
      {"total_space_override=0", [](auto& r) { EXPECT_EQ(r.totalSpaceOverride, 1LL << 51); }},
  });
}

// twineSetMask records which settings were given, one bit each: 0x1 local folder, 0x2 cloud
// folder, 0x4 minimum size, 0x8 minimum age and 0x10 excluded extensions. "twine_min_age=2h"
// stores 7200 seconds and sets 0x8, but the refused "2w" ends with 3600 and a mask of 0, so the
// setting still counts as not given.
TEST_F(OptionTags, TwineFolders) {
  // Quotes let a folder contain a space. The word after the closing quote is again a tag of its
  // own, which the check of writeEnabled in that row proves.
  RunTable({
      {"hfs=/local:s3://b/dir",
       [](auto& r) {
         EXPECT_EQ(r.twineLocalRoot, "/local/"); EXPECT_EQ(r.twineCloudRoot, "s3://b/dir/");
         // Both folders were given, so the mask is 0x1 | 0x2. The tag also moves cloudRootOverMode
         // to 5, the same mode that assigning a path to cloudrootover selects.
         EXPECT_EQ(r.twineSetMask, 0x3u); EXPECT_EQ(r.cloudRootOverMode, 5);
       }},
      {"hfs=/local", [](auto& r) { EXPECT_EQ(r.twineCloudRoot, ""); EXPECT_EQ(r.twineSetMask, 0x1u); }},
      {"hfs='/my dir:*' +write",
       [](auto& r) { EXPECT_EQ(r.twineLocalRoot, "/my dir/"); EXPECT_EQ(r.writeEnabled, 1); }},
      {"twine_min_size=2M",
       [](auto& r) { EXPECT_EQ(r.twineMinSize, 2LL << 20); EXPECT_EQ(r.twineSetMask, 0x4u); }},
      {"twine_min_size=abc", [](auto& r) { EXPECT_EQ(r.twineMinSize, 10485760); }},
      {"twine_min_age=2h", [](auto& r) { EXPECT_EQ(r.twineMinAge, 7200); EXPECT_EQ(r.twineSetMask, 0x8u); }},
      {"twine_min_age=2w", [](auto& r) { EXPECT_EQ(r.twineMinAge, 3600); EXPECT_EQ(r.twineSetMask, 0u); }},
      {"twine_excl_ext=.tmp:.log",
       [](auto& r) { EXPECT_EQ(r.twineExclExt, ".tmp:.log"); EXPECT_EQ(r.twineSetMask, 0x10u); }},
  });
}

// cloudrootover keeps a mode and a path side by side. A path selects mode 5 but does not displace
// a mode chosen before it: after exact, which is 2, the path /p is stored and the mode stays 2.
// off sets the mode to 0 and leaves the path in place. An unknown word after off clears the path,
// while directly after /p it changes neither field. The bare tag resets both, to mode 2 and an
// empty path.
TEST_F(OptionTags, CloudRootAndUriModes) {
  // The first character of a cloudrootoverunload value says how it changes the list
  // bin/sh:bin/tsh:bin/gdb. A minus removes the entry named, a plus appends, and an ampersand
  // keeps just what is named, so &nothing leaves an empty list. An exclamation mark removes by the
  // part after the slash: !sh:gdb drops bin/sh and bin/gdb but not bin/tsh, whose last part merely
  // ends in sh. A plain value replaces the list.
  RunTable({
      {"cloudroot=/data/", [](auto& r) { EXPECT_EQ(r.cloudRoot, "data"); EXPECT_EQ(r.twineSetMask, 0x100u); }},
      {"cloudroot=x -cloudroot", [](auto& r) { EXPECT_EQ(r.cloudRoot, "tavo"); }},
      {"-cloudroot=x", [](auto& r) { EXPECT_EQ(r.cloudRoot, "tavo"); }},
      {"cloudroot=x +cloudroot", [](auto& r) { EXPECT_EQ(r.cloudRoot, "x"); }},
      {"cloudrootover=/mnt/c",
       [](auto& r) { EXPECT_EQ(r.cloudRootOverPath, "/mnt/c"); EXPECT_EQ(r.cloudRootOverMode, 5); }},
      {"cloudrootover=links", [](auto& r) { EXPECT_EQ(r.cloudRootOverMode, 3); }},
      {"cloudrootover=exe", [](auto& r) { EXPECT_EQ(r.cloudRootOverMode, 9); }},
      {"cloudrootover=exact cloudrootover=/p",
       [](auto& r) { EXPECT_EQ(r.cloudRootOverMode, 2); EXPECT_EQ(r.cloudRootOverPath, "/p"); }},
      {"cloudrootover=/p cloudrootover=bogus",
       [](auto& r) { EXPECT_EQ(r.cloudRootOverMode, 5); EXPECT_EQ(r.cloudRootOverPath, "/p"); }},
      {"cloudrootover=/p cloudrootover=off",
       [](auto& r) { EXPECT_EQ(r.cloudRootOverMode, 0); EXPECT_EQ(r.cloudRootOverPath, "/p"); }},
      {"cloudrootover=/p cloudrootover=off cloudrootover=bogus",
       [](auto& r) { EXPECT_EQ(r.cloudRootOverPath, ""); }},
      {"cloudrootover=/p +cloudrootover",
       [](auto& r) { EXPECT_EQ(r.cloudRootOverMode, 2); EXPECT_EQ(r.cloudRootOverPath, ""); }},
      {"cloudrootover=/p -cloudrootover", [](auto& r) { EXPECT_EQ(r.cloudRootOverMode, 0); }},
      {"cloudrootoverunload=-bin/gdb", [](auto& r) { EXPECT_EQ(r.cloudRootOverUnload, "bin/sh:bin/tsh"); }},
      {"cloudrootoverunload=!sh:gdb", [](auto& r) { EXPECT_EQ(r.cloudRootOverUnload, "bin/tsh"); }},
      {"cloudrootoverunload=&bin/gdb", [](auto& r) { EXPECT_EQ(r.cloudRootOverUnload, "bin/gdb"); }},
      {"cloudrootoverunload=&nothing", [](auto& r) { EXPECT_EQ(r.cloudRootOverUnload, ""); }},
      {"cloudrootoverunload=+bin/lldb",
       [](auto& r) { EXPECT_EQ(r.cloudRootOverUnload, "bin/sh:bin/tsh:bin/gdb:bin/lldb"); }},
      {"-cloudrootoverunload cloudrootoverunload=|a", [](auto& r) { EXPECT_EQ(r.cloudRootOverUnload, "a"); }},
      {"cloudrootoverunload=only", [](auto& r) { EXPECT_EQ(r.cloudRootOverUnload, "only"); }},
      {"-cloudrootoverunload", [](auto& r) { EXPECT_EQ(r.cloudRootOverUnload, ""); }},
      {"-cloudrootoverunload cloudrootoverunload",
       [](auto& r) { EXPECT_EQ(r.cloudRootOverUnload, "bin/sh:bin/tsh:bin/gdb"); }},
      {"-urlpath", [](auto& r) { EXPECT_EQ(r.uriMode, 0); EXPECT_EQ(r.uriAppFix, 0); }},
      {"-urlfile", [](auto& r) { EXPECT_EQ(r.uriMode, 0); EXPECT_EQ(r.uriAppFix, 1); }},
      {"urifile=strict", [](auto& r) { EXPECT_EQ(r.uriMode, 1); }},
      {"+urlpath=any", [](auto& r) { EXPECT_EQ(r.uriMode, 4); }},
      {"-urlpath=any", [](auto& r) { EXPECT_EQ(r.uriMode, 0); }},
      {"-urlpath +urlpath", [](auto& r) { EXPECT_EQ(r.uriMode, 3); EXPECT_EQ(r.uriAppFix, 0); }},
      {"-cloud", [](auto& r) { EXPECT_EQ(r.cloud, 0); EXPECT_EQ(r.uriMode, 0); }},
      {"-cloud +cloud", [](auto& r) { EXPECT_EQ(r.cloud, 1); EXPECT_EQ(r.uriMode, 3); }},
      // An explicit URI mode holds against later cloud switches of the same text.
      {"urlpath=root -cloud", [](auto& r) { EXPECT_EQ(r.cloud, 0); EXPECT_EQ(r.uriMode, 2); }},
      {"+cloud=/my/root/",
       [](auto& r) { EXPECT_EQ(r.cloud, 1); EXPECT_EQ(r.cloudRoot, "my/root"); EXPECT_EQ(r.uriMode, 3); }},
      {"uricompat=ffmpeg",
       [](auto& r) { EXPECT_EQ(r.uriCompatPrograms, "ffmpeg"); EXPECT_EQ(r.uriCompat, 1); }},
      {"-uricompat +uricompat=x:y",
       [](auto& r) { EXPECT_EQ(r.uriCompatPrograms, "x:y"); EXPECT_EQ(r.uriCompat, 1); }},
      {"-uricompat", [](auto& r) { EXPECT_EQ(r.uriCompat, 0); }},
      {"+urlpathappfixtavocreds",
       [](auto& r) { EXPECT_EQ(r.uriMode, 2); EXPECT_EQ(r.uriCompat, 1); }},
      {"-urlpathappfixtavocreds -cloud",
       [](auto& r) { EXPECT_EQ(r.uriMode, 2); EXPECT_EQ(r.uriCompat, 0); }},
      {"urlpath=strict +urlpathappfixtavocreds=a:b",
       [](auto& r) {
         // The explicit strict sets mode 1, and the later tag, which gives mode 2 when it stands
         // alone, does not override it. Its value is still taken as the program list.
         EXPECT_EQ(r.uriMode, 1); EXPECT_EQ(r.uriAppFix, 1); EXPECT_EQ(r.uriCompatPrograms, "a:b");
       }},
      {"-urlpathappfixtavocreds=a", [](auto& r) { EXPECT_EQ(r.uriAppFix, 0); EXPECT_EQ(r.uriCompat, 1); }},
      {"+forceuri", [](auto& r) { EXPECT_EQ(r.uriAppFix, 0); }},
      {"+forceuri -forceuri", [](auto& r) { EXPECT_EQ(r.uriAppFix, 1); }},
      {"-clouddirtree", [](auto& r) { EXPECT_EQ(r.cloudDirTree, 0); }},
      {"-fileprefetch", [](auto& r) { EXPECT_EQ(r.filePrefetch, 0); }},
      {"+closekeepcache", [](auto& r) { EXPECT_EQ(r.closeKeepCache, 10); }},
      {"-closekeepcache=4", [](auto& r) { EXPECT_EQ(r.closeKeepCache, 4); }},
      {"+closekeepcachex", [](auto& r) { EXPECT_EQ(r.closeKeepCache, 0); }},
      {"+mt=8 -mt", [](auto& r) { EXPECT_EQ(r.mtEnabled, 0); EXPECT_EQ(r.mtValue, 0); }},
      {"-mt +mt=8", [](auto& r) { EXPECT_EQ(r.mtEnabled, 1); EXPECT_EQ(r.mtValue, 8); }},
  });
}

// The output is compared in full, so an extra or missing line fails too. A known tag in a form it
// does not allow yields two lines, the reason and then the general not-recognised line, whose
// ending "after +/-" appears for signed words. A known tag with a bad value, such as write=5x,
// yields just the line about the value.
TEST_F(OptionTags, RefusalAndNotRecognisedMessages) {
  struct Case {
    const char* text;
    // Empty where the text must be taken without a word on stderr.
    const char* message;
  } cases[] = {
      {"bogus", "TAVO_OPTIONS: tag 'bogus' ignored: Token not recognised\n"},
      {"cloud", "TAVO_OPTIONS: tag 'cloud' ignored: Token not recognised\n"},
      {"+bogus", "TAVO_OPTIONS: tag '+bogus' ignored: Token not recognised after +/-\n"},
      {"-reset=x",
       "TAVO_OPTIONS: tag '-reset=x' ignored: reset Disable cannot not be assigned\n"
       "TAVO_OPTIONS: tag '-reset=x' ignored: Token not recognised after +/-\n"},
      {"+clouddirtimeout",
       "TAVO_OPTIONS: tag +clouddirtimeout ignored: 'clouddirtimeout' Must be assigned\n"
       "TAVO_OPTIONS: tag '+clouddirtimeout' ignored: Token not recognised after +/-\n"},
      {"-uid=1",
       "TAVO_OPTIONS: tag '-uid=1' ignored: uid Must not be preceded by -\n"
       "TAVO_OPTIONS: tag '-uid=1' ignored: Token not recognised after +/-\n"},
      {"xattrlist=1",
       "TAVO_OPTIONS: tag 'xattrlist=1' ignored: xattrlist Must not be assigned\n"
       "TAVO_OPTIONS: tag 'xattrlist=1' ignored: Token not recognised\n"},
      {"write=5x", "Could not cleanly decode a positive number for +write from =5x\n"},
      {"total_space_override=0", "ERROR: cannot set total_space_override to 0\n"},
      {"async-close-size=zz", "ERROR: Could not extract a number from async-close-size=zz\n"},
      {"async-close-size=3P",
       "ERROR: Could not extract a file size scaling factor (KMGT) after the number from "
       "async-close-size=3P\n"},
      {"twine_min_age=2w",
       "ERROR: Could not extract a time scaling factor (SMHD) after the number from "
       "twine_min_age=2w\n"},
      {"off=foo", "TAVO_OPTIONS: TURNING OFF with unrecognised tag foo\n"},
      {"off=test off=zimrasuite off=debug", ""},
      {"debug=log=1",
       "tavo Error: Not expecting assignment for this sub-option - when processing sequence "
       "+log in TAVO_OPTIONS argument +debug=log=1\n"
       "tavo Error: No proper arguments decoded in 'log=1' TAVO_OPTIONS argument "
       "+debug=log=1\n"},
      {"debug=log,nope",
       "tavo Error: Sub-option name nope not recognised - when processing sequence +nope in "
       "TAVO_OPTIONS argument +debug=log,nope\n"},
      {"tracestatic=report-bad",
       "tavo Error: Sub-option name bad not recognised - when processing sequence -bad in "
       "TAVO_OPTIONS argument +tracestatic=report-bad\n"},
      // Reset and delta act only as the first word; later they are accepted silently.
      {"+write +reset=/nonexistent delta", ""},
      // A quoted value that spans words takes them in; they are not read again.
      {"hfs='/a b c' +write", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Made outside the capture and new for each row, so that the captured text comes from this one
    // parse.
    GlobalOptions r = tavo::test::DetachedOptions();
    // Parsed does not fit here because it passes false, not true, as the third argument. The
    // lambda runs before CaptureStderrOf returns, so it can hold r by reference.
    EXPECT_EQ(CaptureStderrOf([&] { (void)GlobalOptions::ApplyOptionsText(r, c.text, true, true, " "); }),
              c.message);
  }
}

// The two texts together fix the bits. debug=log alone is 0x1; the second text gives 0x3 for
// holduid and log, so holduid is 0x2; and the 0x5 of the first text then makes stacktrace 0x4.
TEST_F(OptionTags, DebugSubOptionsSetClearAndAct) {
  // Has to exist before the parse: its constructor empties the call list and installs the
  // recording table, and its destructor puts an empty table back at the end of the test.
  tavo::test::RecordingHooks hooks;
  GlobalOptions r = tavo::test::DetachedOptions();
  // The argument 0 keeps the hold that holduid announces from lasting. googletest permits one
  // capture of stderr at a time, so the two parses of this test are captured one after the other.
  std::string err = CaptureStderrOf(
      [&] { (void)GlobalOptions::ApplyOptionsText(r, "debug=log+stacktrace+holduid=0-holduid", false, true, " "); });
  // 0x1 for log and 0x4 for stacktrace; the trailing -holduid has taken 0x2 out again.
  EXPECT_EQ(r.debugFlags, 0x5);
  // Exactly one call, from stacktrace. It arrives although the record is detached.
  EXPECT_EQ(tavo::test::RecordingHooks::Calls(), std::vector<std::string>{"crash"});
  // The hold was announced even though its bit is clear at the end, so clearing the flag does not
  // undo the action. The output contains a process number that differs from run to run, hence the
  // search for fixed pieces instead of a full comparison.
  EXPECT_NE(err.find(" <<before exec>>. PID "), std::string::npos) << err;
  EXPECT_NE(err.find("for 0 seconds\nNormal progress resumes... you may see this twice!\n"),
            std::string::npos) << err;

  // A second "=" after an argument is read as a comma.
  r.debugFlags = 0;
  // The record is used again, so its flags had to go back to 0 first; otherwise the bit of log
  // left by the first text could hide a failure to read the word after the second "=".
  err = CaptureStderrOf(
      [&] { (void)GlobalOptions::ApplyOptionsText(r, "debug=holduid=0=log", true, true, " "); });
  // 0x2 for holduid and 0x1 for log: despite the error message, parsing goes on and log still
  // counts.
  EXPECT_EQ(r.debugFlags, 0x3);
  EXPECT_NE(err.find("tavo Error: Two assignments in sequence +holduid=0= cannot be parsed when "
                     "processing TAVO_OPTIONS argument +debug=holduid=0=log - treated as comma.\n"),
            std::string::npos) << err;
}

}  // namespace
