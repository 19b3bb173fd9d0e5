// Names of the engine's error codes as the store's messages print them.
// LMDB shares libmdbx's numbering for the codes both have; the table keeps
// the libmdbx names so that messages read the same whatever the engine.
#include <cstdio>
#include <cstring>

#include "common/SharePersist/SharePersistPimpl.h"

namespace {

// Turns an engine or system error code into text that the store's messages append to the number. A
// lookup tries the table of engine names first, then a list of errno names, and ends in a fixed
// phrase, so the caller gets a printable string for any int. The table and the phrase are
// constant; the one piece of mutable state is a per-thread buffer that holds the errno form.
struct Named {
  int code;
  // Begins with a space because callers print it straight after the number, as in "Error code
  // %d%s".
  const char* text;
};

// Searched from the top by code, so the order is free and gaps in the numbering do no harm; if a
// code were listed twice, the first entry would win.
const Named kNames[] = {
    {-30799, "  MDBX_KEYEXIST  ( -30799)   /** key/data pair already exists */"},
    {-30798, "  MDBX_NOTFOUND  ( -30798)   /** key/data pair not found (EOF) */"},
    {-30797, "  MDBX_PAGE_NOTFOUND  ( -30797)   /** Requested page not found - this usually indicates corruption */"},
    {-30796, "  MDBX_CORRUPTED  ( -30796)   /** Located page was wrong type */"},
    {-30795, "  MDBX_PANIC  ( -30795)   /** Update of meta page failed or environment had fatal error */"},
    {-30794, "  MDBX_VERSION_MISMATCH  ( -30794)   /** DB file version mismatch with libmdbx */"},
    {-30793, "  MDBX_INVALID  ( -30793)   /** File is not a valid MDBX file */"},
    {-30792, "  MDBX_MAP_FULL  ( -30792)   /** Environment mapsize reached */"},
    {-30791, "  MDBX_DBS_FULL  ( -30791)   /** Environment maxdbs reached */"},
    {-30790, "  MDBX_READERS_FULL  ( -30790)   /** Environment maxreaders reached */"},
    {-30788, "  MDBX_TXN_FULL  ( -30788)   /** Transaction has too many dirty pages, i.e transaction too big */"},
    {-30787, "  MDBX_CURSOR_FULL  ( -30787)   /** Cursor stack too deep - internal error */"},
    {-30786, "  MDBX_PAGE_FULL  ( -30786)   /** Page has not enough space - internal error */"},
    {-30785, "  MDBX_UNABLE_EXTEND_MAPSIZE  ( -30785)   /** Database engine was unable to extend mapping */"},
    {-30784, "  MDBX_INCOMPATIBLE  ( -30784)   /** Environment or database is not compatible with the requested operation or the specified flags. [this can mean]*/"},
    {-30783, "  MDBX_BAD_RSLOT  ( -30783)   /** Invalid reuse of reader locktable slot */"},
    {-30782, "  MDBX_BAD_TXN  ( -30782)   /** Transaction is not valid for requested operation */"},
    {-30781, "  MDBX_BAD_VALSIZE  ( -30781)   /** Invalid size or alignment of key or data for target database */"},
    {-30780, "  MDBX_BAD_DBI  ( -30780)   /** The specified DBI-handle is invalid or changed by another thread/transaction */"},
    {-30779, "  MDBX_PROBLEM  ( -30779)   /** Unexpected internal error, transaction should be aborted */"},
    {-30778, "  MDBX_BUSY  ( -30778)   /** Another write transaction is running or environment is already used */"},
    {-30421, "  MDBX_EMULTIVAL  ( -30421)   /** The specified key has more than one associated value */"},
    {-30420, "  MDBX_EBADSIGN  ( -30420)   /** Bad signature of a runtime object(s) */"},
    {-30419, "  MDBX_WANNA_RECOVERY  ( -30419)   /** Database should be recovered, but this could NOT be done */"},
    {-30418, "  MDBX_EKEYMISMATCH  ( -30418)   /** The given key value is mismatched to the current cursor position */"},
    {-30417, "  MDBX_TOO_LARGE  ( -30417)   /** Database is too large for current system */"},
    {-30416, "  MDBX_THREAD_MISMATCH  ( -30416)   /** A thread has attempted to use a not owned object */"},
    {-30415, "  MDBX_TXN_OVERLAPPING  ( -30415)   /** Overlapping read and write transactions for the current thread */"},
    {-1, "  MDBX_RESULT_TRUE  (     -1)   /** Alternative/Non-error result */"},
    {0, " 0 = GOOD RESULT"},
    {1, "  MDBX_EPERM  =  EPERM"},
    {2, "  MDBX_ENOFILE  =  ENOENT"},
    {4, "  MDBX_EINTR  =  EINTR"},
    {5, "  MDBX_EIO  =  EIO"},
    {12, "  MDBX_ENOMEM  =  ENOMEM"},
    {13, "  MDBX_EACCESS  =  EACCES"},
    {15, "  MDBX_EREMOTE  =  ENOTBLK"},
    {22, "  MDBX_EINVAL  =  EINVAL"},
    {30, "  MDBX_EROFS  =  EROFS"},
    {38, "  MDBX_ENOSYS  =  ENOSYS"},
    {61, "  MDBX_ENODATA  =  ENODATA"},
};

// errno names of the codes 1-34 that the engine does not reuse, cut to 6.
const char* const kErrnoNames[35] = {
    nullptr,  "EPERM",  "ENOENT", "ESRCH",  "EINTR",  "EIO",    "ENXIO",  "E2BIG",  "ENOEXEC",
    "EBADF",  "ECHILD", "EAGAIN", "ENOMEM", "EACCES", "EFAULT", "ENOTBLK", "EBUSY", "EEXIST",
    "EXDEV",  "ENODEV", "ENOTDIR", "EISDIR", "EINVAL", "ENFILE", "EMFILE", "ENOTTY", "ETXTBSY",
    "EFBIG",  "ENOSPC", "ESPIPE", "EROFS",  "EMLINK", "EPIPE",  "EDOM",   "ERANGE",
};

// One buffer per thread lets threads format names at the same time without a lock. The longest
// text is 16 characters of prefix plus 6 of name and the terminator, 23 bytes of the 32.
thread_local char t_linuxName[32];

}  // namespace

// The result is never null and must not be freed. A text built in the thread's buffer lasts only
// until the same thread looks up another such code, so copy it to keep it.
const char* MdbxErrorName(int code) {
  // Runs before the errno range because the two overlap: 22 is answered here as MDBX_EINVAL, while
  // 28 has no entry and goes on to become " LINUX NOT MDBX ENOSPC".
  for (const Named& n : kNames)
    if (n.code == code) return n.text;
  // These bounds keep the index inside the 35 entries and off the null at 0; raising the upper one
  // means extending the array too.
  if (code >= 1 && code <= 34) {
    // The precision cuts longer names, so 26 prints ETXTBS.
    std::snprintf(t_linuxName, sizeof t_linuxName, " LINUX NOT MDBX %.6s", kErrnoNames[code]);
    return t_linuxName;
  }
  // Reached by positive codes above 34 without a table entry, such as 35, and by unlisted negative
  // ones.
  return " Not an MDBX error code!";
}
