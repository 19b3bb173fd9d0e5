// Diagnostics of the store: the corruption report of a short record, the
// report of a failed open, the file-system report and the test that a
// folder may hold a database shared between processes.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "common/SharePersist/SharePersistPimpl.h"
#include "common/SharePersist/SpFileSystemCheck.h"
#include "common/StringUtils.h"
#include "libc/RealFunctions.h"

namespace {

std::atomic<bool> g_reportedCorruption{false};
bool g_mountsListed = false;  // first file-system report of a run lists the mounts

void Print16(const char* label, const uint8_t* p, long offset) {
  real_fprintf(stderr, "%s (offset %li): ", label, offset);
  for (int i = 0; i < 16; ++i) real_fprintf(stderr, i == 8 ? "  %02x" : " %02x", p[i]);
  real_fprintf(stderr, "\n");
}

// Kinds of file system whose locking or mapping cannot carry a database
// shared between processes (network and user-space file systems).
constexpr long kRefusedTypes[] = {
    0x6969,               // NFS
    (long)0xFF534D42,     // CIFS
    (long)0xFE534D42,     // SMB2
    0x517B,               // SMB
    0x564c,               // NCP
    0x01021997,           // 9P
    0x65735546,           // FUSE (sshfs, ftp and http file systems among them)
};
const char* const kRefusedMountTypes[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "9p", "sshfs"};

// One line of the mount table: source, mount point, type (escapes decoded).
struct MountEntry {
  std::string source, dir, type;
};

std::vector<MountEntry> ReadMounts(const char* file, int* error) {
  std::vector<MountEntry> mounts;
  int fd = real_open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return mounts;
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = real_read(fd, buf, sizeof buf)) > 0) text.append(buf, n);
  real_close(fd);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    size_t a = line.find(' ');
    size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
    size_t c = b == std::string::npos ? b : line.find(' ', b + 1);
    if (c == std::string::npos) continue;
    mounts.push_back({StringUtils::UnescapeMountField(line.substr(0, a)),
                      StringUtils::UnescapeMountField(line.substr(a + 1, b - a - 1)),
                      line.substr(b + 1, c - b - 1)});
  }
  *error = 0;
  return mounts;
}

bool RefusedMount(const MountEntry& m) {
  if (m.type.rfind("fuse", 0) == 0) return true;
  for (const char* t : kRefusedMountTypes)
    if (m.type == t) return true;
  for (const char* s : {"sshfs", "ftp", "http"})
    if (m.source.rfind(s, 0) == 0 || m.source.find(std::string(s) + "://") != std::string::npos) return true;
  return false;
}

// The mount holding path: the longest mount point that is a prefix of it.
const MountEntry* MountOf(const std::vector<MountEntry>& mounts, const std::string& path) {
  const MountEntry* best = nullptr;
  for (const MountEntry& m : mounts) {
    const std::string& d = m.dir;
    bool prefix = path.compare(0, d.size(), d) == 0 &&
                  (d == "/" || path.size() == d.size() || path[d.size()] == '/');
    if (prefix && (!best || d.size() >= best->dir.size())) best = &m;
  }
  return best;
}

const char* TypeWords(mode_t m) {
  switch (m & S_IFMT) {
    case S_IFIFO: return "FIFO?";
    case S_IFCHR: return "CHAR?";
    case S_IFDIR: return "directory";
    case S_IFBLK: return "BLOCK?";
    case S_IFREG: return "regular";
    case S_IFLNK: return "link?";
    default: return "UNRECOGNISED???";
  }
}

// lstat, following one link; returns 0 found, 1 missing, 2 link, 4 broken link.
int CheckPath(const std::string& p, struct stat* st, bool* followed) {
  *followed = false;
  if (real_lstat(p.c_str(), st) != 0) {
    real_fprintf(stderr, "Path %s Failed error %i %s\n", p.c_str(), errno, strerror(errno));
    return 1;
  }
  if (S_ISLNK(st->st_mode)) {
    *followed = true;
    if (real_stat(p.c_str(), st) != 0) {
      real_fprintf(stderr, "Path %s (followed link) Failed error %i %s\n", p.c_str(), errno, strerror(errno));
      return 4;
    }
    if (S_ISLNK(st->st_mode)) {
      real_fprintf(stderr, "Path %s (followed link) Failed - still link!\n", p.c_str());
      return 4;
    }
    return 2;
  }
  return 0;
}

}  // namespace

void SharePersistPimpl::PrintMoreDiag(const SpKey128& key, MDB_txn* txn, const char* note,
                                      const SpRecordBase* record, size_t storedSize) {
  if (g_reportedCorruption.exchange(true)) {
    real_fprintf(stderr, "TRYING TO FAIL AGAIN WITH MESSAGE %s: Previous record is ALSO corrupt??? !!!\n", note);
    return;
  }
  real_fprintf(stderr, "ABOUT TO FAIL WITH MESSAGE %s:\n", note);
  const uint32_t cls = storedSize >= 4 ? record->objectClass : 0;
  const uint32_t size = storedSize >= 8 ? record->maxRecordSize : 0;
  const uint64_t tid = storedSize >= 16 ? record->preparePgTransID : 0;
  const char* note1 = (cls & 0xfffff) > 0x1400 ? "classID  seems high (mask 0xffff00)"
                      : (cls & 0xff) > 20      ? "classID ver seems high (mask 0xff)"
                                               : "";
  real_fprintf(stderr,
               "Record sizes: mdbx: %i, our->maxRecordSize: %i our->objectClass: %i=0x%08x; "
               "our->preparePgTransID: %i Notes: %s%s%s%s\n",
               static_cast<int>(storedSize), static_cast<int>(size), static_cast<int>(cls), cls,
               static_cast<int>(tid), note1, "", "", "");
  const auto* bytes = reinterpret_cast<const uint8_t*>(record);
  if (storedSize >= 40) Print16("First 16 bytes of our record payload", bytes + 24, 24);
  if (storedSize > 32) Print16("Last 16 bytes of our record payload", bytes + storedSize - 16, storedSize - 16);
  if (!txn) {
    real_fprintf(stderr, "Can't seek to previous record because NO TRANSACTION (probably a cursor)\n");
    return;
  }
  MDB_env* env = mdb_txn_env(txn);
  (void)env;
  // The previous record: the one whose overrun would have hit this one.
  MDB_cursor* cursor = nullptr;
  MDB_dbi dbi;
  if (mdb_dbi_open(txn, "table_1", 0, &dbi) != 0 || mdb_cursor_open(txn, dbi, &cursor) != 0) return;
  MDB_val k = SpKeyVal(key), v;
  if (mdb_cursor_get(cursor, &k, &v, MDB_SET) != 0 || mdb_cursor_get(cursor, &k, &v, MDB_PREV) != 0) {
    real_fprintf(stderr, "This key appears to be the lowest in the DB! Corruption from the previous record seems unlikely\n");
    mdb_cursor_close(cursor);
    return;
  }
  SpKey128 prevKey;
  std::memcpy(&prevKey, k.mv_data, sizeof prevKey);
  const auto* prev = static_cast<const uint8_t*>(v.mv_data);
  const auto* prevRec = static_cast<const SpRecordBase*>(v.mv_data);
  long diff = static_cast<long>(bytes - prev);
  real_fprintf(stderr, "This key %lu-%lu is address %p. The previous key %lu-%lu is address %p (diff %i)\n",
               static_cast<unsigned long>(key.second), static_cast<unsigned long>(key.first),
               static_cast<const void*>(bytes), static_cast<unsigned long>(prevKey.second),
               static_cast<unsigned long>(prevKey.first), static_cast<const void*>(prev), static_cast<int>(diff));
  const bool trusted = prevRec->maxRecordSize <= 1024;
  const bool close = prev + prevRec->maxRecordSize + 64 >= bytes;
  real_fprintf(stderr, "Record sizes: prev->maxRecordSize: %i prev->objectClass: %i=0x%08x; prev->preparePgTransID: %i %s\n",
               static_cast<int>(prevRec->maxRecordSize), static_cast<int>(prevRec->objectClass),
               prevRec->objectClass, static_cast<int>(prevRec->preparePgTransID),
               !trusted ? "NOT TRUSTING PREVIOUS SIZE (over 1K)" : !close ? "Records not close together (64 bytes)" : "");
  if (trusted && v.mv_size >= 40) {
    Print16("BEFORE 16 bytes of our record payload", bytes - 16, -16);
    Print16("First 16 bytes of PREV record payload", prev + 24, 24);
    Print16("Last 16 bytes of PREV record payload", prev + v.mv_size - 16, v.mv_size - 16);
    Print16("AFTER 16 bytes of PREV record payload", prev + v.mv_size, v.mv_size);
  }
  mdb_cursor_close(cursor);
}

void SharePersistPimpl::ReportDBFileSystem(const std::string& path) {
  struct statvfs sv;
  if (int rc = real_statvfs(path.c_str(), &sv); rc == 0)
    real_fprintf(stderr, "statvfs of %s: flags %i=0x%08x=0%08o fstypename %*.*s \n", path.c_str(),
                 static_cast<int>(sv.f_flag), static_cast<unsigned>(sv.f_flag), static_cast<unsigned>(sv.f_flag), 6,
                 6, "<none>");
  else
    real_fprintf(stderr, "Path %s Failed statvfs ret %i error %i %s\n", path.c_str(), rc, errno, strerror(errno));
  struct statfs sf;
  if (int rc = real_statfs(path.c_str(), &sf); rc == 0)
    real_fprintf(stderr, "statfs of %s: type %i=0x%08x=0%08o\n", path.c_str(), static_cast<int>(sf.f_type),
                 static_cast<unsigned>(sf.f_type), static_cast<unsigned>(sf.f_type));
  else
    real_fprintf(stderr, "Path %s Failed statfs ret %i error %i %s\n", path.c_str(), rc, errno, strerror(errno));
  struct stat st;
  if (real_stat(path.c_str(), &st) == 0)
    real_fprintf(stderr, "Stat %s dev: %i=0x%08x\n", path.c_str(), static_cast<int>(st.st_dev),
                 static_cast<unsigned>(st.st_dev));
  if (!g_mountsListed) {
    g_mountsListed = true;
    int error = 0;
    auto mounts = ReadMounts("/proc/mounts", &error);
    if (error) real_fprintf(stderr, "  setmntent %s failed error %i %s\n", "/proc/mounts", error, strerror(error));
    for (const MountEntry& m : mounts) {
      struct stat ms;
      if (real_stat(m.dir.c_str(), &ms) == 0)
        real_fprintf(stderr, "  Found mntent dir %s dev %i=0x%08x dev name %s\n", m.dir.c_str(),
                     static_cast<int>(ms.st_dev), static_cast<unsigned>(ms.st_dev), m.source.c_str());
      else
        real_fprintf(stderr, "  Found mntent dir %s !!could not stat for dev!! err %i %s dev name %s\n", m.dir.c_str(),
                     errno, strerror(errno), m.source.c_str());
    }
    real_fprintf(stderr,
                 "(Looking for 'dev' match). Recognised fail dev names for always: ftp http sshtfs; for "
                 "!MDBX_EXCLUSIVE: cifs, ncpfs, smbfs, 9P, fuse*\n");
  }
  real_fprintf(stderr,
               "Recognised !MDBX_EXCLUSIVE fail dev types: 0xFF534D42 /* CIFS_MAGIC_NUMBER */ 0x6969 /* "
               "NFS_SUPER_MAGIC */ 0x564c /* NCP_SUPER_MAGIC */ 0x517B /* SMB_SUPER_MAGIC */ \n");
}

void SharePersistPimpl::ReportDBOpenFailure(const std::string& dir, unsigned flags) {
  real_fprintf(stderr, "More diagnostics for open DB %s mode %i=0x%x\n", dir.c_str(), flags, flags);
  unsigned code = 0;
  struct stat st;
  bool followed;
  const std::string data = dir + "/" + kSpDataFile;
  const std::string lock = dir + "/" + kSpLockFile;
  int r = CheckPath(data, &st, &followed);
  code |= r;
  if (r == 0 || r == 2) {
    bool ok = S_ISREG(st.st_mode);
    if (!ok) code |= 8;
    real_fprintf(stderr, "Path %s%s Found Type %i=0%o %s (%s)\n", data.c_str(), followed ? " (followed link)" : "",
                 static_cast<int>(st.st_mode & S_IFMT), st.st_mode & S_IFMT, TypeWords(st.st_mode),
                 ok ? "as expected" : "should be reg file");
    ReportDBFileSystem(data);
  }
  r = CheckPath(lock, &st, &followed);
  code |= r << 4;
  if (r == 0 || r == 2) {
    bool ok = S_ISREG(st.st_mode);
    if (!ok) code |= 8 << 4;
    real_fprintf(stderr, "Path %s%s Found Type %i=0%o %s (%s) U %i G %i D %i \n", lock.c_str(),
                 followed ? " (followed link)" : "", static_cast<int>(st.st_mode & S_IFMT), st.st_mode & S_IFMT,
                 TypeWords(st.st_mode), ok ? "as expected" : "should be reg file", static_cast<int>(st.st_uid),
                 static_cast<int>(st.st_gid), static_cast<int>(st.st_dev));
  }
  // Walk up until a level exists as a directory.
  std::string level = dir;
  for (int depth = 0; !level.empty(); ++depth) {
    r = CheckPath(level, &st, &followed);
    unsigned shift = 8 + 4 * (depth < 5 ? depth : 5);
    code |= static_cast<unsigned>(r) << shift;
    if (r == 0 || r == 2) {
      bool ok = S_ISDIR(st.st_mode);
      real_fprintf(stderr, "Path %s%s Found Type %i=0%o %s (%s) U %i G %i\n", level.c_str(),
                   followed ? " (followed link)" : "", static_cast<int>(st.st_mode & S_IFMT), st.st_mode & S_IFMT,
                   TypeWords(st.st_mode), ok ? "as expected" : "should be dir", static_cast<int>(st.st_uid),
                   static_cast<int>(st.st_gid));
      ReportDBFileSystem(level);
      if (ok) {
        code |= 0x80000000u | (static_cast<unsigned>(depth) << 28);
        break;
      }
      code |= 8u << shift;
    }
    size_t cut = level.find_last_of("/\\");
    level = cut == std::string::npos ? std::string() : level.substr(0, cut);
  }
  real_fprintf(stderr, "Path %s Final diagnostic code 0x%08x\n", dir.c_str(), code);
}

bool SpIsRefusedFsType(long statfsType) {
  for (long t : kRefusedTypes)
    if (static_cast<unsigned>(statfsType) == static_cast<unsigned>(t)) return true;
  return false;
}

bool SpMountRefusesDB(const std::string& mountsFile, const std::string& path) {
  int error = 0;
  auto mounts = ReadMounts(mountsFile.c_str(), &error);
  const MountEntry* m = MountOf(mounts, path);
  return m && RefusedMount(*m);
}

bool SharePersistPimpl::IsLocalFileSystemForDB(const std::string& path) {
  int fd = real_open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  real_close(fd);
  struct statfs sf;
  if (real_statfs(path.c_str(), &sf) != 0) return false;
  return !SpIsRefusedFsType(sf.f_type) && !SpMountRefusesDB("/proc/self/mounts", path);
}
