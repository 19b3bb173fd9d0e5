// The POSIX behaviour suite's cases: one table of checks of open, read,
// write, stat, readdir, mkdir, name lengths, links, mknod, attribute
// changes, permissions seen by another user and exclusive creation, run by an unmodified program on whatever root it is given (a
// local folder, or a cloud path when it runs under preload). Each case
// prints one line "name<TAB>outcome"; the outcome is the text that must
// be the same on every back end (an errno name, a size, bytes read), so
// the driver can compare a back end's answers with the local folder's.
//   posix_cases_prog [--no-posix] ROOT   runs every case under ROOT, which
//                                        must exist and be empty
//   posix_cases_prog --probe PATH        prints the errno name of stat(PATH)
//   posix_cases_prog [--no-posix] --read-back ROOT
//                                        after a run on ROOT, prints what the
//                                        cases left there, as a process that
//                                        did not write it sees it
// Two helper forms are run by the program itself as second processes:
//   posix_cases_prog --stat PATH         prints what stat(PATH) shows
//   posix_cases_prog --times PATH        prints its access and modification times
//   posix_cases_prog --create-excl PATH  O_CREAT|O_EXCL, prints the answer
//   posix_cases_prog --where             whether getcwd is absolute, and the
//                                        file "marker" read by a relative name
//   posix_cases_prog --copy-stdin        prints "got" and its standard input
// TAVO_FSX_STEPS lengthens the fsx case (1,000 operations unless set).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace {

std::string ErrnoName(int err) {
  const char* name = strerrorname_np(err);
  return name ? name : "errno " + std::to_string(err);
}

// The outcome of a call that answers -1 with errno or something else.
std::string Result(int rc) { return rc < 0 ? ErrnoName(errno) : "ok"; }

std::string Octal(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "0%o", value);
  return text;
}

const char* TypeName(mode_t mode) {
  if (S_ISREG(mode)) return "file";
  if (S_ISDIR(mode)) return "dir";
  if (S_ISLNK(mode)) return "link";
  return "other";
}

bool WriteFile(const std::string& path, const std::string& data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  return close(fd) == 0 && ok;
}

// The whole content, or "error NAME" when it cannot be read.
std::string ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "error " + ErrnoName(errno);
  std::string data;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<size_t>(n));
  std::string error = n < 0 ? "error " + ErrnoName(errno) : "";
  close(fd);
  return error.empty() ? data : error;
}

// Bytes shown so that zeros and line ends stay visible in the table.
std::string Quoted(const std::string& data) {
  std::string out = "\"";
  for (unsigned char c : data) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
    }
  }
  return out + "\"";
}

// The outcome of opening path with flags: "ok" (the descriptor closed
// again) or the errno name.
std::string OpenOutcome(const std::string& path, int flags) {
  int fd = open(path.c_str(), flags, 0644);
  if (fd < 0) return ErrnoName(errno);
  close(fd);
  return "ok";
}

// This program started again as a separate process with the given helper
// form, its standard output on a pipe; pid -1 when it could not start.
struct Helper {
  pid_t pid = -1;
  int output = -1;
  int closedEnd = -1;  // the number of the pipe's write end, which this program closed
};

Helper StartSelf(const std::vector<std::string>& args) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFds[1], STDOUT_FILENO);
    close(pipeFds[0]);
    close(pipeFds[1]);
    std::vector<char*> argv{const_cast<char*>("posix_cases_prog")};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  close(pipeFds[1]);
  if (pid < 0) close(pipeFds[0]);
  return pid < 0 ? Helper{} : Helper{pid, pipeFds[0], pipeFds[1]};
}

// The other descriptors of this process on the pipe that fd reads, each
// with its end ("27 write"): none, once the helper's end is closed here.
std::string OtherDescriptorsOfPipe(int fd) {
  auto target = [](int number) {
    char link[64];
    char buffer[128];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", number);
    ssize_t n = readlink(link, buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  };
  const std::string pipe = target(fd);
  std::string others;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return "unknown";
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int number = std::atoi(entry->d_name);
    if (number == fd || number == dirfd(dir) || target(number) != pipe) continue;
    const int mode = fcntl(number, F_GETFL);
    others += ", " + std::to_string(number) + ((mode & O_ACCMODE) == O_WRONLY ? " write" : " read");
  }
  closedir(dir);
  return others.empty() ? "none" : others.substr(2);
}

// The helper's output without its line end, once it has exited, or a note
// of how it failed. A helper whose output does not end within a minute is
// killed, and the note says whether it was still running and which other
// descriptors of this process hold its pipe (any would keep the read from
// ever ending).
std::string Finish(const Helper& helper) {
  if (helper.pid < 0) return "helper did not start";
  std::string out;
  char buffer[512];
  ssize_t n = 0;
  const time_t deadline = std::time(nullptr) + 60;
  for (;;) {
    pollfd ready{helper.output, POLLIN, 0};
    const int waitMs = static_cast<int>(std::max<time_t>(0, deadline - std::time(nullptr))) * 1000;
    if (poll(&ready, 1, waitMs) == 0) {
      int status = 0;
      const bool running = waitpid(helper.pid, &status, WNOHANG) == 0;
      const std::string note = std::string("helper hung (") + (running ? "still running" : "ended") +
                               "; other descriptors of its pipe here: " + OtherDescriptorsOfPipe(helper.output) +
                               "; the write end closed here was " + std::to_string(helper.closedEnd) + ")";
      kill(helper.pid, SIGKILL);
      if (running) waitpid(helper.pid, &status, 0);
      close(helper.output);
      return note;
    }
    n = read(helper.output, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  close(helper.output);
  int status = 0;
  waitpid(helper.pid, &status, 0);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "helper failed: " + out;
  return out.empty() ? "no answer" : out;
}

// What a second process sees of a path's attributes.
std::string StatInOtherProcess(const std::string& path) { return Finish(StartSelf({"--stat", path})); }

// The fields of a stat result that every back end must agree on. The
// times are told as "recent" (within a day of now) or their value, so a
// freshly written file compares equal everywhere while a time set by
// utimes shows itself.
std::string TimeText(time_t when) {
  const time_t now = time(nullptr);
  return when > now - 86400 && when < now + 86400 ? "recent" : std::to_string(when);
}

std::string OwnerText(const struct stat& st) {
  if (st.st_uid == getuid() && st.st_gid == getgid()) return "self";
  return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
}

std::string PortableStat(const struct stat& st) {
  return std::string("type=") + TypeName(st.st_mode) + " size=" + std::to_string(st.st_size) +
         " nlink=" + std::to_string(st.st_nlink) +
         " owner=" + OwnerText(st) + " mtime=" + TimeText(st.st_mtime);
}

struct Context {
  std::string root;
  std::string At(const std::string& name) const { return root + "/" + name; }
};

// ---- the cases ---------------------------------------------------------------

std::string OpenMissingReadOnly(const Context& c) { return OpenOutcome(c.At("missing"), O_RDONLY); }
std::string OpenMissingWriteOnly(const Context& c) { return OpenOutcome(c.At("missing"), O_WRONLY); }

std::string OpenExclusiveExisting(const Context& c) {
  if (!WriteFile(c.At("excl"), "x")) return "setup " + ErrnoName(errno);
  return OpenOutcome(c.At("excl"), O_WRONLY | O_CREAT | O_EXCL);
}

std::string OpenDirectoryReadOnly(const Context& c) {
  if (mkdir(c.At("dir-ro").c_str(), 0755) != 0) return "setup " + ErrnoName(errno);
  return OpenOutcome(c.At("dir-ro"), O_RDONLY);
}

std::string OpenDirectoryWriteOnly(const Context& c) {
  if (mkdir(c.At("dir-wo").c_str(), 0755) != 0) return "setup " + ErrnoName(errno);
  return OpenOutcome(c.At("dir-wo"), O_WRONLY);
}

std::string OpenDirectoryCreateExclusive(const Context& c) {
  if (mkdir(c.At("dir-excl").c_str(), 0755) != 0) return "setup " + ErrnoName(errno);
  return OpenOutcome(c.At("dir-excl"), O_WRONLY | O_CREAT | O_EXCL);
}

std::string OpenUnderFile(const Context& c) {
  if (!WriteFile(c.At("plain"), "x")) return "setup " + ErrnoName(errno);
  return "read " + OpenOutcome(c.At("plain/inner"), O_RDONLY) + ", create " +
         OpenOutcome(c.At("plain/inner"), O_WRONLY | O_CREAT);
}

std::string OpenPathOfFile(const Context& c) {
  if (!WriteFile(c.At("opath"), "x")) return "setup " + ErrnoName(errno);
  return OpenOutcome(c.At("opath"), O_PATH);
}

std::string LongName(const Context& c) {
  const std::string path = c.At(std::string(1025, 'n'));
  struct stat st {};
  std::string out = "open " + OpenOutcome(path, O_WRONLY | O_CREAT);
  out += ", stat " + Result(stat(path.c_str(), &st));
  return out + ", mkdir " + Result(mkdir(path.c_str(), 0755));
}

std::string CreateUnderMissingFolder(const Context& c) {
  return OpenOutcome(c.At("no-such-folder/file"), O_WRONLY | O_CREAT);
}

std::string WriteThenRead(const Context& c) {
  if (!WriteFile(c.At("rw"), "hello world\n")) return "write " + ErrnoName(errno);
  return Quoted(ReadFile(c.At("rw")));
}

std::string PositionedRead(const Context& c) {
  if (!WriteFile(c.At("pread"), "0123456789abcdef")) return "write " + ErrnoName(errno);
  int fd = open(c.At("pread").c_str(), O_RDONLY);
  if (fd < 0) return "open " + ErrnoName(errno);
  char buffer[16] = {};
  ssize_t middle = pread(fd, buffer, 4, 6);
  std::string out = "at 6: " + (middle < 0 ? ErrnoName(errno) : Quoted(std::string(buffer, middle)));
  // pread leaves the offset alone; past the end it answers 0 bytes.
  ssize_t first = read(fd, buffer, 2);
  out += ", then read: " + (first < 0 ? ErrnoName(errno) : Quoted(std::string(buffer, first)));
  ssize_t past = pread(fd, buffer, 4, 100);
  out += ", past end: " + (past < 0 ? ErrnoName(errno) : std::to_string(past));
  close(fd);
  return out;
}

std::string Append(const Context& c) {
  if (!WriteFile(c.At("append"), "first ")) return "write " + ErrnoName(errno);
  int fd = open(c.At("append").c_str(), O_WRONLY | O_APPEND);
  if (fd < 0) return "open " + ErrnoName(errno);
  // A seek does not move where an appending write lands.
  lseek(fd, 0, SEEK_SET);
  bool ok = write(fd, "second", 6) == 6;
  std::string error = ok ? "" : ErrnoName(errno);
  close(fd);
  return ok ? Quoted(ReadFile(c.At("append"))) : "append " + error;
}

std::string TruncateShrinkAndGrow(const Context& c) {
  if (!WriteFile(c.At("trunc"), "abcdefgh")) return "write " + ErrnoName(errno);
  std::string out = "truncate(3) " + Result(truncate(c.At("trunc").c_str(), 3));
  out += " -> " + Quoted(ReadFile(c.At("trunc")));
  int fd = open(c.At("trunc").c_str(), O_RDWR);
  if (fd < 0) return out + ", open " + ErrnoName(errno);
  out += ", ftruncate(6) " + Result(ftruncate(fd, 6));
  close(fd);
  out += " -> " + Quoted(ReadFile(c.At("trunc")));
  out += ", O_TRUNC " + OpenOutcome(c.At("trunc"), O_WRONLY | O_TRUNC);
  return out + " -> " + Quoted(ReadFile(c.At("trunc")));
}

// The size a process's own stat of a path shows while it rewrites the
// file and after: never the size from before its own writes.
std::string SizesSeenByTheWriter(const Context& c) {
  const std::string path = c.At("own-sizes");
  auto size = [&path] {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? std::to_string(st.st_size) : ErrnoName(errno);
  };
  if (!WriteFile(path, "abc")) return "write " + ErrnoName(errno);
  std::string out = "written " + size();
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) return out + ", open " + ErrnoName(errno);
  out += ", O_TRUNC " + size();
  if (write(fd, "abcdefgh", 8) != 8) out += ", write " + ErrnoName(errno);
  out += ", written while open " + size();
  if (write(fd, "ijklmnop", 8) != 8) out += ", write " + ErrnoName(errno);
  out += ", again " + size();
  close(fd);
  out += ", closed " + size();
  // One statement each: the order of the operands of + is not fixed.
  out += ", truncate(5) " + Result(truncate(path.c_str(), 5));
  out += " " + size();
  fd = open(path.c_str(), O_WRONLY | O_APPEND);
  if (fd < 0) return out + ", append " + ErrnoName(errno);
  if (write(fd, "qr", 2) != 2) out += ", write " + ErrnoName(errno);
  close(fd);
  return out + ", appended " + size();
}

std::string StatFields(const Context& c) {
  if (!WriteFile(c.At("stat"), "12345")) return "write " + ErrnoName(errno);
  struct stat st {};
  if (stat(c.At("stat").c_str(), &st) != 0) return "stat " + ErrnoName(errno);
  return PortableStat(st);
}

std::string LstatFields(const Context& c) {
  if (!WriteFile(c.At("lstat"), "123")) return "write " + ErrnoName(errno);
  struct stat st {};
  if (lstat(c.At("lstat").c_str(), &st) != 0) return "lstat " + ErrnoName(errno);
  return PortableStat(st);
}

std::string FstatFields(const Context& c) {
  int fd = open(c.At("fstat").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return "open " + ErrnoName(errno);
  // The size of an open file follows its writes before it is closed.
  bool ok = write(fd, "1234567", 7) == 7;
  struct stat st {};
  int rc = fstat(fd, &st);
  std::string out = !ok ? "write " + ErrnoName(errno) : rc != 0 ? "fstat " + ErrnoName(errno) : PortableStat(st);
  close(fd);
  return out;
}

std::string StatDirectory(const Context& c) {
  if (mkdir(c.At("stat-dir").c_str(), 0755) != 0) return "mkdir " + ErrnoName(errno);
  struct stat st {};
  if (stat(c.At("stat-dir").c_str(), &st) != 0) return "stat " + ErrnoName(errno);
  return std::string("type=") + TypeName(st.st_mode);
}

std::string StatMissing(const Context& c) {
  struct stat st {};
  return "stat " + Result(stat(c.At("missing").c_str(), &st)) + ", lstat " + Result(lstat(c.At("missing").c_str(), &st));
}

std::string StatMode(const Context& c) {
  if (!WriteFile(c.At("mode"), "x")) return "write " + ErrnoName(errno);
  struct stat st {};
  if (stat(c.At("mode").c_str(), &st) != 0) return "stat " + ErrnoName(errno);
  return "mode=" + Octal(st.st_mode);
}

std::string StatBlocks(const Context& c) {
  if (!WriteFile(c.At("blocks"), std::string(65537, 'b'))) return "write " + ErrnoName(errno);
  struct stat st {};
  if (stat(c.At("blocks").c_str(), &st) != 0) return "stat " + ErrnoName(errno);
  return "blocks=" + std::to_string(st.st_blocks) + " blksize=" + std::to_string(st.st_blksize);
}

const char* DirentTypeName(unsigned char type) {
  switch (type) {
    case DT_REG: return "file";
    case DT_DIR: return "dir";
    case DT_LNK: return "link";
    case DT_UNKNOWN: return "unknown";
    default: return "other";
  }
}

// What statvfs64, statfs, pathconf and stat tell of a folder and its
// files agree: one name limit, one block size and block count, and
// st_blocks is a file's size rounded up to its block, so du adds up the
// sizes. (The free counts are left out: other programs change them.)
std::string FileSystemFigures(const Context& c) {
  struct statvfs64 vfs {};
  struct statfs fs {};
  if (statvfs64(c.root.c_str(), &vfs) != 0) return "statvfs64 " + ErrnoName(errno);
  if (statfs(c.root.c_str(), &fs) != 0) return "statfs " + ErrnoName(errno);
  std::string out = "namemax " + std::to_string(vfs.f_namemax);
  const long pathconfMax = pathconf(c.root.c_str(), _PC_NAME_MAX);
  if (pathconfMax != static_cast<long>(vfs.f_namemax)) out += " pathconf " + std::to_string(pathconfMax);
  const bool agree = static_cast<uint64_t>(fs.f_bsize) == vfs.f_bsize && static_cast<uint64_t>(fs.f_frsize) == vfs.f_frsize &&
                     fs.f_blocks == vfs.f_blocks && static_cast<uint64_t>(fs.f_namelen) == vfs.f_namemax;
  out += agree ? ", statfs agrees" : ", statfs bsize " + std::to_string(fs.f_bsize) + " blocks " + std::to_string(fs.f_blocks) +
                                         " namelen " + std::to_string(fs.f_namelen);
  for (size_t size : {size_t(0), size_t(1), size_t(65537)}) {
    const std::string path = c.At("figures-" + std::to_string(size));
    if (!WriteFile(path, std::string(size, 'f'))) return out + ", write " + ErrnoName(errno);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return out + ", stat " + ErrnoName(errno);
    const uint64_t counted = static_cast<uint64_t>(st.st_blocks) * 512;
    const uint64_t block = std::max<uint64_t>(static_cast<uint64_t>(st.st_blksize), 512);
    if (counted < size || counted >= size + block)
      out += ", " + std::to_string(size) + " bytes in " + std::to_string(st.st_blocks) + " blocks of 512 (blksize " +
             std::to_string(st.st_blksize) + ")";
  }
  return out;
}

// The figures that do not move while the suite runs, of a statvfs or
// statvfs64 record (the free counts are left out: other programs change
// them).
template <typename Record>
std::string VfsFigures(const Record& r) {
  return "bsize " + std::to_string(r.f_bsize) + " frsize " + std::to_string(r.f_frsize) + " blocks " +
         std::to_string(r.f_blocks) + " files " + std::to_string(r.f_files) + " namemax " + std::to_string(r.f_namemax);
}

std::string FsFigures(const struct statfs& r) {
  return "type " + std::to_string(r.f_type) + " bsize " + std::to_string(r.f_bsize) + " blocks " +
         std::to_string(r.f_blocks) + " namelen " + std::to_string(r.f_namelen);
}

// statvfs and the descriptor forms fstatvfs and fstatfs, of a file and of
// the folder, tell what statvfs64 and statfs of the folder's path tell; and
// fstat of a file that grew while open counts the blocks of its new size.
std::string DescriptorFigures(const Context& c) {
  struct statvfs64 vfs64 {};
  struct statfs fs {};
  if (statvfs64(c.root.c_str(), &vfs64) != 0) return "statvfs64 " + ErrnoName(errno);
  if (statfs(c.root.c_str(), &fs) != 0) return "statfs " + ErrnoName(errno);
  const std::string wantVfs = VfsFigures(vfs64), wantFs = FsFigures(fs);
  if (!WriteFile(c.At("descriptor-figures"), "x")) return "write " + ErrnoName(errno);
  std::string out;
  auto add = [&out](const std::string& text) { out += (out.empty() ? "" : ", ") + text; };
  auto note = [&add](const std::string& what, const std::string& got, const std::string& want) {
    if (got != want) add(what + " " + got);
  };
  struct statvfs vfs {};
  note("statvfs", statvfs(c.root.c_str(), &vfs) == 0 ? VfsFigures(vfs) : ErrnoName(errno), wantVfs);
  const struct {
    const char* what;
    std::string path;
    int flags;
  } opened[] = {{"file", c.At("descriptor-figures"), O_WRONLY | O_APPEND}, {"folder", c.root, O_RDONLY | O_DIRECTORY}};
  for (const auto& o : opened) {
    int fd = open(o.path.c_str(), o.flags);
    if (fd < 0) return "open " + std::string(o.what) + " " + ErrnoName(errno);
    struct statvfs byFd {};
    struct statfs fsByFd {};
    note(std::string("fstatvfs of the ") + o.what, fstatvfs(fd, &byFd) == 0 ? VfsFigures(byFd) : ErrnoName(errno), wantVfs);
    note(std::string("fstatfs of the ") + o.what, fstatfs(fd, &fsByFd) == 0 ? FsFigures(fsByFd) : ErrnoName(errno), wantFs);
    if (o.flags & O_APPEND) {
      const std::string more(65537, 'g');
      if (write(fd, more.data(), more.size()) != static_cast<ssize_t>(more.size())) add("append " + ErrnoName(errno));
      struct stat st {};
      if (fstat(fd, &st) != 0) add("fstat " + ErrnoName(errno));
      const uint64_t counted = static_cast<uint64_t>(st.st_blocks) * 512, size = static_cast<uint64_t>(st.st_size);
      if (size != more.size() + 1 || counted < size || counted >= size + std::max<uint64_t>(st.st_blksize, 512))
        add("grown file fstat " + std::to_string(size) + " bytes in " + std::to_string(st.st_blocks) + " blocks");
    }
    close(fd);
  }
  return out.empty() ? "agree" : out;
}

// The names in dir with their kinds, sorted, or the errno name of opendir.
// The kinds are what lstat says, or with byDirent what readdir's d_type says.
std::string Listing(const std::string& dir, bool byDirent = false) {
  DIR* stream = opendir(dir.c_str());
  if (!stream) return "opendir " + ErrnoName(errno);
  std::vector<std::string> names;
  while (dirent* entry = readdir(stream)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    const std::string kind = byDirent ? DirentTypeName(entry->d_type)
                             : lstat((dir + "/" + name).c_str(), &st) == 0 ? TypeName(st.st_mode)
                                                                           : ErrnoName(errno);
    names.push_back(name + ":" + kind);
  }
  closedir(stream);
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : " ") + name;
  return out;
}

// The names of a folder's entries, sorted, read through a descriptor
// opened relative to another ("." and ".." left out); the descriptor is
// closed.
std::string NamesAt(int dirfd, const char* name) {
  int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return "openat " + std::string(name) + " " + ErrnoName(errno);
  DIR* stream = fdopendir(fd);
  if (!stream) return "fdopendir " + ErrnoName(errno);
  std::vector<std::string> names;
  while (dirent* entry = readdir(stream))
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
  closedir(stream);
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& entry : names) out += (out.empty() ? "" : " ") + entry;
  return "[" + out + "]";
}

// A tree walk as fts does it, by descriptor, through entries whose names
// spell URIs: each is an entry of its folder, never a cloud root (the walk
// went into every bucket and its removal emptied them).
std::string NamesThatSpellUris(const Context& c) {
  const std::string dir = c.At("uri-names");
  const char* folders[] = {"", "/s3:", "/s3:/x", "/gs:", "/testLocal:"};
  for (const char* folder : folders)
    if (mkdir((dir + folder).c_str(), 0755) != 0) return std::string("mkdir ") + folder + " " + ErrnoName(errno);
  if (!WriteFile(dir + "/s3:/x/f", "inside")) return "write " + ErrnoName(errno);
  int top = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (top < 0) return "open " + ErrnoName(errno);
  std::string out = "top " + NamesAt(top, ".") + ", s3: " + NamesAt(top, "s3:") + ", gs: " + NamesAt(top, "gs:") +
                    ", testLocal: " + NamesAt(top, "testLocal:");
  struct stat st {};
  out += ", fstatat s3:/x/f " + (fstatat(top, "s3:/x/f", &st, AT_SYMLINK_NOFOLLOW) == 0 ? std::to_string(st.st_size)
                                                                                         : ErrnoName(errno));
  int x = openat(top, "s3:/x", O_RDONLY | O_DIRECTORY);
  out += ", unlinkat " + Result(x < 0 ? -1 : unlinkat(x, "f", 0));
  if (x >= 0) close(x);
  for (const char* name : {"s3:/x", "s3:", "gs:", "testLocal:"}) out += " " + Result(unlinkat(top, name, AT_REMOVEDIR));
  close(top);
  return out + ", rmdir " + Result(rmdir(dir.c_str()));
}

std::string ReadDirectory(const Context& c) {
  const std::string dir = c.At("listing");
  if (mkdir(dir.c_str(), 0755) != 0 || mkdir((dir + "/sub").c_str(), 0755) != 0 || !WriteFile(dir + "/a", "a") ||
      !WriteFile(dir + "/b b", "bb"))
    return "setup " + ErrnoName(errno);
  return Listing(dir);
}

// A file written into a folder its own name makes (where a folder must be
// made first, it is), listed by its writer right after the close: the
// listing must show the file even while its upload is still on its way.
std::string NewFolderListedByItsWriter(const Context& c) {
  const std::string dir = c.At("made-by-file");
  if (!WriteFile(dir + "/f", "written") && (mkdir(dir.c_str(), 0755) != 0 || !WriteFile(dir + "/f", "written")))
    return "write " + ErrnoName(errno);
  return Listing(dir);
}

// NAME_MAX as the folder keeps it: pathconf tells it, a name of that
// length is made and listed, and one byte more is refused by every call
// that makes a name (link too, whose source exists, and rename).
std::string NameMax(const Context& c) {
  std::string out = "pathconf " + std::to_string(pathconf(c.root.c_str(), _PC_NAME_MAX));
  const std::string dir = c.At("name-max");
  if (mkdir(dir.c_str(), 0755) != 0) return out + ", mkdir " + ErrnoName(errno);
  const std::string longest(255, 'm'), over(256, 'o');
  out += ", 255: create " + std::string(WriteFile(dir + "/" + longest, "x") ? "ok" : ErrnoName(errno));
  out += Listing(dir) == longest + ":file" ? " listed" : " not listed";
  out += ", 256: create " + OpenOutcome(dir + "/" + over, O_WRONLY | O_CREAT);
  out += ", mkdir " + Result(mkdir((dir + "/" + over).c_str(), 0755));
  out += ", rename " + Result(rename((dir + "/" + longest).c_str(), (dir + "/" + over).c_str()));
  out += ", link " + Result(link((dir + "/" + longest).c_str(), (dir + "/" + over).c_str()));
  return out + ", left [" + (Listing(dir) == longest + ":file" ? "the 255" : Listing(dir)) + "]";
}

// A listing of the root of the root's scheme ("s3://", "/" for a local
// folder) lists its entries and says nothing on standard error, which
// programs such as ls, git and rsync show to their user. What the listing
// writes there is caught in an anonymous file put in place of descriptor 2.
std::string SchemeRootListing(const Context& c) {
  const size_t scheme = c.root.find("://");
  const std::string top = scheme == std::string::npos ? "/" : c.root.substr(0, scheme + 3);
  int caught = memfd_create("stderr", 0);
  int saved = dup(STDERR_FILENO);
  if (caught < 0 || saved < 0) return "setup " + ErrnoName(errno);
  fflush(stderr);
  dup2(caught, STDERR_FILENO);
  std::string out;
  if (DIR* stream = opendir(top.c_str())) {
    size_t entries = 0;
    while (dirent* entry = readdir(stream))
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++entries;
    closedir(stream);
    out = entries > 0 ? "entries listed" : "nothing listed";
  } else {
    out = "opendir " + ErrnoName(errno);
  }
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string text(256, '\0');
  const ssize_t n = pread(caught, &text[0], text.size(), 0);
  close(caught);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out + ", stderr " + (text.empty() ? "empty" : Quoted(text.substr(0, 60)));
}

// The kinds readdir gives in d_type: find -type and scandir rely on them
// agreeing with what lstat says, a symbolic link above all.
std::string DirectoryEntryTypes(const Context& c) {
  const std::string dir = c.At("typed");
  if (mkdir(dir.c_str(), 0755) != 0 || mkdir((dir + "/d").c_str(), 0755) != 0 || !WriteFile(dir + "/f", "f") ||
      symlink("f", (dir + "/l").c_str()) != 0)
    return "setup " + ErrnoName(errno);
  return Listing(dir, true);
}

std::string ReadMissingDirectory(const Context& c) {
  DIR* stream = opendir(c.At("no-such-listing").c_str());
  if (!stream) return ErrnoName(errno);
  closedir(stream);
  return "ok";
}

std::string MkdirExisting(const Context& c) {
  if (mkdir(c.At("twice").c_str(), 0755) != 0) return "first " + ErrnoName(errno);
  std::string out = "second " + Result(mkdir(c.At("twice").c_str(), 0755));
  // Names ending in a dot: tar extracts "./" and relies on EEXIST.
  out += ", dot " + Result(mkdir(c.At("twice/.").c_str(), 0755));
  out += ", dot-dot " + Result(mkdir(c.At("twice/..").c_str(), 0755));
  return out + ", missing dot " + Result(mkdir(c.At("never/.").c_str(), 0755));
}

std::string MkdirUnderMissingParent(const Context& c) {
  return Result(mkdir(c.At("no-parent/child").c_str(), 0755));
}

std::string MkdirThenCreateInside(const Context& c) {
  if (mkdir(c.At("made").c_str(), 0755) != 0) return "mkdir " + ErrnoName(errno);
  if (!WriteFile(c.At("made/inner"), "inside")) return "write " + ErrnoName(errno);
  return Quoted(ReadFile(c.At("made/inner")));
}

std::string UnlinkMissing(const Context& c) { return Result(unlink(c.At("never-made").c_str())); }

std::string UnlinkFolder(const Context& c) {
  if (mkdir(c.At("unlink-dir").c_str(), 0755) != 0) return "mkdir " + ErrnoName(errno);
  return Result(unlink(c.At("unlink-dir").c_str()));
}

std::string UnlinkThenStat(const Context& c) {
  if (!WriteFile(c.At("doomed"), "x")) return "write " + ErrnoName(errno);
  std::string out = "unlink " + Result(unlink(c.At("doomed").c_str()));
  struct stat st {};
  return out + ", stat " + Result(stat(c.At("doomed").c_str(), &st));
}

// Calls that look a name up first: only a name that is not there is ENOENT.
std::string CallsOnMissingNames(const Context& c) {
  if (mkdir(c.At("lookup-dir").c_str(), 0755) != 0) return "mkdir " + ErrnoName(errno);
  std::string out = "chmod " + Result(chmod(c.At("lookup-none").c_str(), 0600));
  out += ", truncate " + Result(truncate(c.At("lookup-none").c_str(), 1));
  out += ", rmdir " + Result(rmdir(c.At("lookup-none").c_str()));
  return out + ", truncate folder " + Result(truncate(c.At("lookup-dir").c_str(), 1));
}

// A program's temporary file: made, filled past what one upload part
// holds, unlinked while open and still used, then closed. Nothing of it
// may stay behind, neither at close nor once the process has gone.
constexpr size_t kPastOnePart = 10 * 1048576;

std::string PatternedBytes(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return data;
}

// folder/tmp written with size bytes and unlinked while open: before the
// first write (the usual temporary file, synced before it is read back)
// or after all of them.
std::string UnlinkWhileOpenIn(const std::string& folder, size_t size, bool unlinkFirst) {
  if (mkdir(folder.c_str(), 0755) != 0) return "mkdir " + ErrnoName(errno);
  const std::string path = folder + "/tmp";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return "open " + ErrnoName(errno);
  std::string out;
  if (unlinkFirst) out += "unlink " + Result(unlink(path.c_str())) + ", ";
  const std::string data = PatternedBytes(size);
  out += "write " + Result(write(fd, data.data(), data.size()) == ssize_t(data.size()) ? 0 : -1);
  if (!unlinkFirst) out += ", unlink " + Result(unlink(path.c_str()));
  out += ", write after " + Result(write(fd, "tail", 4) == 4 ? 0 : -1);
  if (unlinkFirst) out += ", fsync " + Result(fsync(fd));
  // The program still reads what it wrote, from the start and the end.
  std::string back(64, '\0');
  const bool same = pread(fd, back.data(), 64, 0) == 64 && back == data.substr(0, 64) &&
                    pread(fd, back.data(), 4, off_t(size)) == 4 && back.compare(0, 4, "tail") == 0;
  out += same ? ", read back ok" : ", read back " + ErrnoName(errno);
  out += ", close " + Result(close(fd));
  struct stat st {};
  out += ", stat " + Result(stat(path.c_str(), &st));
  return out + ", listing [" + Listing(folder) + "]";
}

std::string UnlinkWhileOpen(const Context& c) { return UnlinkWhileOpenIn(c.At("unlinked-open"), kPastOnePart, false); }
std::string UnlinkBeforeWriting(const Context& c) { return UnlinkWhileOpenIn(c.At("unlinked-first"), 4096, true); }

// The same with a shared mapping that is written after the unlink: the
// write-back at munmap must not bring the name back.
std::string UnlinkWhileMappedShared(const Context& c) {
  if (mkdir(c.At("unlinked-mapped").c_str(), 0755) != 0) return "mkdir " + ErrnoName(errno);
  const std::string path = c.At("unlinked-mapped/shm");
  const size_t size = 65536;
  if (!WriteFile(path, PatternedBytes(size))) return "write " + ErrnoName(errno);
  int fd = open(path.c_str(), O_RDWR);
  if (fd < 0) return "open " + ErrnoName(errno);
  void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    close(fd);
    return "mmap " + ErrnoName(errno);
  }
  std::string out = "unlink " + Result(unlink(path.c_str()));
  std::memset(map, 'z', size);
  out += ", munmap " + Result(munmap(map, size));
  out += ", close " + Result(close(fd));
  struct stat st {};
  out += ", stat " + Result(stat(path.c_str(), &st));
  return out + ", listing [" + Listing(c.At("unlinked-mapped")) + "]";
}

// A file renamed while it is open and its upload still runs lands under
// the new name only.
std::string RenameWhileOpen(const Context& c) {
  if (mkdir(c.At("renamed-open").c_str(), 0755) != 0) return "mkdir " + ErrnoName(errno);
  const std::string from = c.At("renamed-open/before");
  const std::string to = c.At("renamed-open/after");
  int fd = open(from.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return "open " + ErrnoName(errno);
  const std::string data = PatternedBytes(kPastOnePart);
  std::string out = "write " + Result(write(fd, data.data(), data.size()) == ssize_t(data.size()) ? 0 : -1);
  out += ", rename " + Result(rename(from.c_str(), to.c_str()));
  out += ", close " + Result(close(fd));
  struct stat st {};
  out += ", size " + (stat(to.c_str(), &st) == 0 ? std::to_string(st.st_size) : ErrnoName(errno));
  return out + ", listing [" + Listing(c.At("renamed-open")) + "]";
}

std::string RmdirFile(const Context& c) {
  if (!WriteFile(c.At("not-a-dir"), "x")) return "write " + ErrnoName(errno);
  return Result(rmdir(c.At("not-a-dir").c_str()));
}

std::string RmdirNotEmpty(const Context& c) {
  if (mkdir(c.At("full").c_str(), 0755) != 0) return "mkdir " + ErrnoName(errno);
  if (!WriteFile(c.At("full/f"), "x")) return "write " + ErrnoName(errno);
  std::string out = Result(rmdir(c.At("full").c_str()));
  return out + ", inside " + Quoted(ReadFile(c.At("full/f")));
}

// rm -r by hand: the files, then the folders from the deepest up.
std::string RemoveTree(const Context& c) {
  const char* folders[] = {"tree", "tree/a", "tree/a/b"};
  for (const char* folder : folders)
    if (mkdir(c.At(folder).c_str(), 0755) != 0) return std::string("mkdir ") + folder + " " + ErrnoName(errno);
  const char* files[] = {"tree/f", "tree/a/g", "tree/a/b/h"};
  for (const char* file : files)
    if (!WriteFile(c.At(file), file)) return std::string("write ") + file + " " + ErrnoName(errno);
  for (const char* file : files)
    if (unlink(c.At(file).c_str()) != 0) return std::string("unlink ") + file + " " + ErrnoName(errno);
  for (int i = 2; i >= 0; --i)
    if (rmdir(c.At(folders[i]).c_str()) != 0) return std::string("rmdir ") + folders[i] + " " + ErrnoName(errno);
  struct stat st {};
  return "stat " + Result(stat(c.At("tree").c_str(), &st));
}

std::string SymlinkAndReadlink(const Context& c) {
  if (!WriteFile(c.At("link-target"), "through the link")) return "write " + ErrnoName(errno);
  if (symlink("link-target", c.At("symlink").c_str()) != 0) return "symlink " + ErrnoName(errno);
  char text[256] = {};
  ssize_t n = readlink(c.At("symlink").c_str(), text, sizeof text - 1);
  std::string out = "readlink " + (n < 0 ? ErrnoName(errno) : Quoted(std::string(text, n)));
  struct stat st {};
  out += ", lstat " + (lstat(c.At("symlink").c_str(), &st) == 0 ? std::string(TypeName(st.st_mode)) : ErrnoName(errno));
  out += ", read " + Quoted(ReadFile(c.At("symlink")));
  return out + ", again " + Result(symlink("elsewhere", c.At("symlink").c_str()));
}

std::string HardLink(const Context& c) {
  if (!WriteFile(c.At("original"), "shared bytes")) return "write " + ErrnoName(errno);
  if (link(c.At("original").c_str(), c.At("hardlink").c_str()) != 0) return "link " + ErrnoName(errno);
  struct stat st {};
  std::string out = "nlink " + (stat(c.At("original").c_str(), &st) == 0 ? std::to_string(st.st_nlink) : ErrnoName(errno));
  out += ", read " + Quoted(ReadFile(c.At("hardlink")));
  if (mkdir(c.At("link-dir").c_str(), 0755) != 0) return out + ", mkdir " + ErrnoName(errno);
  out += ", onto existing " + Result(link(c.At("original").c_str(), c.At("hardlink").c_str()));
  return out + ", of a folder " + Result(link(c.At("link-dir").c_str(), c.At("dir-link").c_str()));
}

// mknod of a regular file makes an empty one, and a second one meets it;
// a fifo is a special file that only some folders can hold.
std::string MknodRegular(const Context& c) {
  const std::string path = c.At("mknod");
  std::string out = "mknod " + Result(mknod(path.c_str(), S_IFREG | 0644, 0));
  out += ", again " + Result(mknod(path.c_str(), S_IFREG | 0644, 0));
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return out + ", lstat " + ErrnoName(errno);
  return out + ", " + TypeName(st.st_mode) + " size=" + std::to_string(st.st_size);
}

std::string MakeFifo(const Context& c) { return Result(mkfifo(c.At("fifo").c_str(), 0644)); }

// The calls' answers as another user, uid 54321, who may not search
// "closed" (mode 0700, the superuser's) nor write in "read-only" (0755):
// EACCES as the folders' permissions decide, never ENOENT, while stat of
// the folder itself still works. Only the superuser can become that user.
std::string ParentPermissions(const Context& c) {
  if (geteuid() != 0) return "skip (needs root)";
  constexpr uid_t kOther = 54321;
  const std::string dir = c.At("perm"), closed = dir + "/closed", readOnly = dir + "/read-only";
  if (mkdir(dir.c_str(), 0755) != 0 || mkdir(closed.c_str(), 0755) != 0 || !WriteFile(closed + "/f", "x") ||
      chmod((closed + "/f").c_str(), 0666) != 0 || chmod(closed.c_str(), 0700) != 0 ||
      mkdir(readOnly.c_str(), 0755) != 0 || chmod(readOnly.c_str(), 0755) != 0 || !WriteFile(readOnly + "/g", "x") ||
      chown((readOnly + "/g").c_str(), kOther, kOther) != 0)
    return "setup " + ErrnoName(errno);
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return "pipe " + ErrnoName(errno);
  pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    std::string out;
    if (setgroups(0, nullptr) != 0 || setgid(kOther) != 0 || setuid(kOther) != 0) {
      out = "setuid " + ErrnoName(errno);
    } else {
      struct stat st {};
      const std::string f = closed + "/f";
      out = "stat closed " + Result(stat(closed.c_str(), &st));
      out += ", open " + OpenOutcome(f, O_RDONLY);
      out += ", chmod " + Result(chmod(f.c_str(), 0600));
      out += ", chown " + Result(chown(f.c_str(), kOther, static_cast<gid_t>(-1)));
      out += ", chown to the same " + Result(chown(f.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(-1)));
      out += ", truncate " + Result(truncate(f.c_str(), 0));
      out += ", create in read-only " + OpenOutcome(readOnly + "/new", O_WRONLY | O_CREAT);
      out += ", link in read-only " + Result(link((readOnly + "/g").c_str(), (readOnly + "/h").c_str()));
    }
    (void)!write(pipeFds[1], out.data(), out.size());
    _exit(0);
  }
  close(pipeFds[1]);
  if (pid < 0) {
    close(pipeFds[0]);
    return "fork " + ErrnoName(errno);
  }
  return Finish(Helper{pid, pipeFds[0], pipeFds[1]});
}

std::string Chmod(const Context& c) {
  if (!WriteFile(c.At("chmod"), "x")) return "write " + ErrnoName(errno);
  std::string out = "chmod " + Result(chmod(c.At("chmod").c_str(), 0640));
  return out + ", seen " + StatInOtherProcess(c.At("chmod"));
}

std::string Chown(const Context& c) {
  if (!WriteFile(c.At("chown"), "x")) return "write " + ErrnoName(errno);
  // Only root may give a file away; anyone may name their own ids.
  const uid_t uid = geteuid() == 0 ? 4321 : getuid();
  const gid_t gid = geteuid() == 0 ? 4321 : getgid();
  std::string out = "chown " + Result(chown(c.At("chown").c_str(), uid, gid));
  return out + ", seen " + StatInOtherProcess(c.At("chown"));
}

std::string Utimes(const Context& c) {
  if (!WriteFile(c.At("utimes"), "x")) return "write " + ErrnoName(errno);
  const struct timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
  std::string out = "utimes " + Result(utimes(c.At("utimes").c_str(), times));
  return out + ", seen " + StatInOtherProcess(c.At("utimes"));
}

std::string TouchDate(const Context& c) {
  if (!WriteFile(c.At("touched"), "x")) return "write " + ErrnoName(errno);
  // What touch -d does: both times set to the nanosecond.
  const struct timespec times[2] = {{1200000000, 500}, {1200000000, 500}};
  std::string out = "utimensat " + Result(utimensat(AT_FDCWD, c.At("touched").c_str(), times, 0));
  return out + ", seen " + StatInOtherProcess(c.At("touched"));
}

// Access and modification times set one at a time, as touch -a -d and
// touch -m -d do: each keeps the other.
std::string TimesApart(const Context& c) {
  if (!WriteFile(c.At("apart"), "x")) return "write " + ErrnoName(errno);
  const struct timespec accessOnly[2] = {{978307200, 0}, {0, UTIME_OMIT}};     // 2001-01-01
  const struct timespec modifyOnly[2] = {{0, UTIME_OMIT}, {1293840000, 0}};    // 2011-01-01
  std::string out = "atime " + Result(utimensat(AT_FDCWD, c.At("apart").c_str(), accessOnly, 0));
  out += ", mtime " + Result(utimensat(AT_FDCWD, c.At("apart").c_str(), modifyOnly, 0));
  return out + ", seen " + Finish(StartSelf({"--times", c.At("apart")}));
}

// A time past 2106 (2^32 seconds and more) is kept, or refused: never
// kept as something else. The file is alone in its folder, so that its
// attributes are the only ones that folder writes.
std::string TimeBeyond32Bits(const Context& c) {
  if (mkdir(c.At("far").c_str(), 0755) != 0 || !WriteFile(c.At("far/future"), "x"))
    return "setup " + ErrnoName(errno);
  const struct timespec times[2] = {{4294967303, 0}, {4294967303, 0}};
  std::string out = "utimensat " + Result(utimensat(AT_FDCWD, c.At("far/future").c_str(), times, 0));
  return out + ", seen " + StatInOtherProcess(c.At("far/future"));
}

// A name's number before a rename and the name it has after.
struct RenamedName {
  const char* before;
  const char* after;
};

// The inode number of each name (lstat: a link's own) after the renames,
// beside the one it had before: "kept" or "new". The numbers from before
// are kept in the record file for the read-back.
std::string NumbersAcrossRenames(const Context& c, const std::vector<RenamedName>& names,
                                 const std::vector<std::pair<const char*, const char*>>& renames,
                                 const char* recordFile) {
  std::string record;
  std::vector<ino_t> numbers;
  for (const RenamedName& name : names) {
    struct stat st {};
    if (lstat(c.At(name.before).c_str(), &st) != 0) return std::string("stat ") + name.before + " " + ErrnoName(errno);
    numbers.push_back(st.st_ino);
    record += std::to_string(st.st_ino) + " ";
  }
  for (const auto& [from, to] : renames)
    if (rename(c.At(from).c_str(), c.At(to).c_str()) != 0) return std::string("rename ") + from + " " + ErrnoName(errno);
  if (!WriteFile(c.At(recordFile), record)) return "write " + ErrnoName(errno);
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    struct stat st {};
    const std::string answer = lstat(c.At(names[i].after).c_str(), &st) != 0 ? ErrnoName(errno)
                               : st.st_ino == numbers[i]                      ? "kept"
                                                                              : "new";
    out += std::string(out.empty() ? "" : ", ") + names[i].before + " " + answer;
  }
  return out;
}

// The same comparison by a later process, of the names after the renames.
std::string NumbersAcrossRenamesAgain(const Context& c, const std::vector<RenamedName>& names,
                                      const char* recordFile) {
  const std::string record = ReadFile(c.At(recordFile));
  if (record.rfind("error ", 0) == 0) return record;
  const char* text = record.c_str();
  std::string out;
  for (const RenamedName& name : names) {
    char* end = nullptr;
    const unsigned long long before = std::strtoull(text, &end, 10);
    text = end;
    struct stat st {};
    const std::string answer = lstat(c.At(name.after).c_str(), &st) != 0 ? ErrnoName(errno)
                               : st.st_ino == before                     ? "kept"
                                                                         : "new";
    out += std::string(out.empty() ? "" : ", ") + name.after + " " + answer;
  }
  return out;
}

// A file, a folder with a file inside (a tree move), and a file renamed
// onto another one.
const std::vector<RenamedName> kRenamedFiles = {{"ino-file", "ino-file-moved"},
                                                {"ino-dir", "ino-dir-moved"},
                                                {"ino-dir/inner", "ino-dir-moved/inner"},
                                                {"ino-onto", "ino-onto-taken"}};

std::string InodesAcrossRename(const Context& c) {
  if (!WriteFile(c.At("ino-file"), "x") || mkdir(c.At("ino-dir").c_str(), 0755) != 0 ||
      !WriteFile(c.At("ino-dir/inner"), "y") || !WriteFile(c.At("ino-onto"), "z") ||
      !WriteFile(c.At("ino-onto-taken"), "taken"))
    return "setup " + ErrnoName(errno);
  return NumbersAcrossRenames(c, kRenamedFiles,
                              {{"ino-file", "ino-file-moved"}, {"ino-dir", "ino-dir-moved"},
                               {"ino-onto", "ino-onto-taken"}},
                              "ino-numbers");
}

// A symbolic link, and a further name of a hard-linked file, which keeps
// the number its family shares.
const std::vector<RenamedName> kRenamedLinks = {{"ino-symlink", "ino-symlink-moved"},
                                                {"ino-hard", "ino-hard-moved"}};

std::string LinkInodesAcrossRename(const Context& c) {
  if (symlink("ino-nowhere", c.At("ino-symlink").c_str()) != 0 || !WriteFile(c.At("ino-original"), "x") ||
      link(c.At("ino-original").c_str(), c.At("ino-hard").c_str()) != 0)
    return "setup " + ErrnoName(errno);
  return NumbersAcrossRenames(c, kRenamedLinks,
                              {{"ino-symlink", "ino-symlink-moved"}, {"ino-hard", "ino-hard-moved"}},
                              "ino-link-numbers");
}

// cp into a folder that does not exist yet: where a file may be made
// there at all, the folders made on the way get the mode mkdir would.
std::string FoldersMadeOnTheWay(const Context& c) {
  const std::string created = OpenOutcome(c.At("way/a/b/f"), O_WRONLY | O_CREAT);
  if (created != "ok") return "create " + created;
  const mode_t mask = umask(0);
  umask(mask);
  std::string out = "create ok";
  for (const char* folder : {"way", "way/a", "way/a/b"}) {
    struct stat st {};
    const std::string answer = stat(c.At(folder).c_str(), &st) != 0 ? ErrnoName(errno)
                               : (st.st_mode & 07777) == (0777 & ~mask) ? "as mkdir"
                                                                          : Octal(st.st_mode & 07777);
    out += std::string(", ") + folder + " " + answer;
  }
  return out;
}

// A folder's link count: 2, and 1 more for each sub-folder, once a
// listing has shown them.
std::string FolderLinkCount(const Context& c) {
  if (mkdir(c.At("nlink").c_str(), 0755) != 0 || mkdir(c.At("nlink/x").c_str(), 0755) != 0 ||
      mkdir(c.At("nlink/y").c_str(), 0755) != 0 || !WriteFile(c.At("nlink/f"), "z"))
    return "setup " + ErrnoName(errno);
  const std::string listed = Listing(c.At("nlink"));
  struct stat st {};
  std::string out = "listed [" + listed + "]";
  out += ", nlink " + (stat(c.At("nlink").c_str(), &st) == 0 ? std::to_string(st.st_nlink) : ErrnoName(errno));
  return out + ", empty " + (stat(c.At("nlink/x").c_str(), &st) == 0 ? std::to_string(st.st_nlink) : ErrnoName(errno));
}

// An ordinary extended attribute set and read back, and the names listed.
std::string UserAttribute(const Context& c) {
  if (!WriteFile(c.At("xattr"), "x")) return "write " + ErrnoName(errno);
  std::string out = "set " + Result(setxattr(c.At("xattr").c_str(), "user.comment", "note", 4, 0));
  char value[16] = {};
  const ssize_t length = getxattr(c.At("xattr").c_str(), "user.comment", value, sizeof value);
  out += ", get " + (length < 0 ? ErrnoName(errno) : Quoted(std::string(value, static_cast<size_t>(length))));
  char names[256] = {};
  const ssize_t listed = listxattr(c.At("xattr").c_str(), names, sizeof names);
  return out + ", list " + (listed < 0 ? ErrnoName(errno) : std::to_string(listed) + " bytes");
}

// The access ACL of a file that has none, and one set the way setfacl
// does (version 2; user, group and other entries: 0640).
std::string PosixAcl(const Context& c) {
  if (!WriteFile(c.At("acl"), "x")) return "write " + ErrnoName(errno);
  char buffer[64];
  const ssize_t length = getxattr(c.At("acl").c_str(), "system.posix_acl_access", buffer, sizeof buffer);
  std::string out = "get " + (length < 0 ? ErrnoName(errno) : std::to_string(length) + " bytes");
  const unsigned char acl[] = {2, 0, 0, 0, 1, 0, 6, 0, 0xff, 0xff, 0xff, 0xff, 4, 0, 4, 0,
                               0xff, 0xff, 0xff, 0xff, 0x20, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
  return out + ", set " + Result(setxattr(c.At("acl").c_str(), "system.posix_acl_access", acl, sizeof acl, 0));
}

// Runs a command line; its exit status (-1 when it could not start) and
// its output without trailing line ends.
int RunTool(const std::string& command, std::string* out) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  char buffer[512];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out->append(buffer, n);
  const int status = pclose(pipe);
  while (!out->empty() && out->back() == '\n') out->pop_back();
  return status;
}

// A command line's answer: "ok", or the last part of its message (the
// reason, without the program and path in front of it).
std::string ToolOutcome(const std::string& command) {
  std::string out;
  if (RunTool(command + " 2>&1", &out) == 0) return "ok";
  const size_t colon = out.rfind(": ");
  return "failed (" + (colon == std::string::npos ? out : out.substr(colon + 2)) + ")";
}

// A command line's standard output with its lines joined by blanks, or
// "failed".
std::string ToolOutput(const std::string& command) {
  std::string out;
  if (RunTool(command + " 2>/dev/null", &out) != 0) return "failed";
  std::replace(out.begin(), out.end(), '\n', ' ');
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return Quoted(out);
}

std::string Shell(const std::string& path) { return "'" + path + "'"; }

// make in a folder of the back end: it builds, finds the target up to
// date, and builds again once its source's time is set past the target's,
// as touch of the source does.
std::string MakeAfterTouch(const Context& c) {
  if (mkdir(c.At("mk").c_str(), 0755) != 0 || !WriteFile(c.At("mk/in"), "one") ||
      !WriteFile(c.At("mk/Makefile"), "out: in\n\t@cat in > out\n\t@echo built\n"))
    return "setup " + ErrnoName(errno);
  const std::string make = "make -s -C " + Shell(c.At("mk"));
  std::string out = "first " + ToolOutput(make);
  out += ", again " + ToolOutput(make);
  struct stat built {};
  if (stat(c.At("mk/out").c_str(), &built) != 0) return out + ", stat " + ErrnoName(errno);
  const struct timespec later[2] = {{built.st_mtime + 2, 0}, {built.st_mtime + 2, 0}};
  if (utimensat(AT_FDCWD, c.At("mk/in").c_str(), later, 0) != 0) return out + ", touch " + ErrnoName(errno);
  return out + ", after touch " + ToolOutput(make);
}

// setfattr and getfattr, the programs, on an ordinary attribute name.
std::string AttributeTools(const Context& c) {
  if (!WriteFile(c.At("fattr"), "x")) return "write " + ErrnoName(errno);
  const std::string path = Shell(c.At("fattr"));
  // One statement each: the order of the operands of + is not fixed.
  const std::string set = ToolOutcome("setfattr -n user.note -v kept " + path);
  return "setfattr " + set + ", getfattr " + ToolOutput("getfattr --only-values -n user.note " + path);
}

// setfacl, the program, adding a named user's entry; getfacl shows what
// the file's access ACL is afterwards.
std::string AclTools(const Context& c) {
  if (!WriteFile(c.At("facl"), "x")) return "write " + ErrnoName(errno);
  const std::string path = Shell(c.At("facl"));
  const std::string set = ToolOutcome("setfacl -m u:" + std::to_string(getuid()) + ":r " + path);
  return "setfacl " + set + ", getfacl " + ToolOutput("getfacl --omit-header --numeric " + path);
}

std::string ExclusiveLockFile(const Context& c) {
  // Two processes race to create the same lock file; the kernel (or the
  // store's conditional create) must let exactly one of them win.
  const std::string path = c.At("contest.lck");
  const Helper first = StartSelf({"--create-excl", path});
  const Helper second = StartSelf({"--create-excl", path});
  std::vector<std::string> answers{Finish(first), Finish(second)};
  std::sort(answers.begin(), answers.end());
  return answers[0] + " and " + answers[1];
}

// A program started from inside a folder must find itself there with an
// absolute working directory: git, venv and rsync join names to getcwd's
// answer and refuse or misplace them otherwise.
std::string StartedProgramWorkingDirectory(const Context& c) {
  if (mkdir(c.At("started-in").c_str(), 0755) != 0 || !WriteFile(c.At("started-in/marker"), "here"))
    return "setup " + ErrnoName(errno);
  int back = open(".", O_RDONLY | O_DIRECTORY);
  if (back < 0) return "open . " + ErrnoName(errno);
  std::string out = "chdir " + Result(chdir(c.At("started-in").c_str()));
  out += ", started program: " + Finish(StartSelf({"--where"}));
  if (fchdir(back) != 0) out += ", fchdir back " + ErrnoName(errno);
  close(back);
  return out;
}

// Launchers (Python's subprocess, make, ninja) give a started program its
// standard input and output through posix_spawn's file actions: a copy of
// one of their own descriptors (adddup2) or a file opened for it
// (addopen), by a name relative to the working directory too. The program
// reads its input and writes to its output; a writer that shares the
// output with it writes before and after, each behind the other.
struct SpawnWay {
  const char* name;
  const char* output;  // the file the started program writes
  bool dup2;           // copies of the case's descriptors, else addopen
  bool relative;       // addopen by names relative to the root, started from it
};

std::string SpawnCopyingStdin(const Context& c, const SpawnWay& way) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int in = -1, out = -1;
  if (!way.dup2) {
    const std::string prefix = way.relative ? "" : c.root + "/";
    const std::string input = prefix + "spawn-input", output = prefix + way.output;
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  } else {
    // As Python opens them: closed on exec, so only the copies reach the program.
    in = open(c.At("spawn-input").c_str(), O_RDONLY | O_CLOEXEC);
    out = open(c.At(way.output).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || out < 0 || write(out, "before ", 7) != 7) return "open " + ErrnoName(errno);
    posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  }
  int back = open(".", O_RDONLY | O_DIRECTORY);
  if (way.relative && chdir(c.root.c_str()) != 0) return "chdir " + ErrnoName(errno);
  char* argv[] = {const_cast<char*>("posix_cases_prog"), const_cast<char*>("--copy-stdin"), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (way.relative) (void)fchdir(back);
  close(back);
  int status = 0;
  std::string problem = rc != 0 ? "spawn " + ErrnoName(rc) : "";
  if (rc == 0 && (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0))
    problem = "status " + std::to_string(status);
  if (out >= 0 && write(out, " after", 6) != 6) problem += " write after " + ErrnoName(errno);
  if (in >= 0) close(in);
  if (out >= 0 && close(out) != 0) problem += " close " + ErrnoName(errno);
  return problem.empty() ? Quoted(ReadFile(c.At(way.output))) : problem;
}

const SpawnWay kSpawnWays[] = {
    {"adddup2", "spawn-dup2", true, false},
    {"addopen", "spawn-open", false, false},
    {"addopen relative", "spawn-relative", false, true},
};

std::string SpawnedProgramStdio(const Context& c) {
  if (!WriteFile(c.At("spawn-input"), "input")) return "write " + ErrnoName(errno);
  std::string out;
  for (const SpawnWay& way : kSpawnWays) out += std::string(out.empty() ? "" : ", ") + way.name + " " + SpawnCopyingStdin(c, way);
  return out;
}

std::string SpawnedProgramStdioAgain(const Context& c) {
  std::string out;
  for (const SpawnWay& way : kSpawnWays) out += std::string(out.empty() ? "" : ", ") + way.name + " " + Quoted(ReadFile(c.At(way.output)));
  return out;
}

std::string RenameOverFile(const Context& c) {
  if (!WriteFile(c.At("rename-from"), "new bytes") || !WriteFile(c.At("rename-onto"), "old"))
    return "write " + ErrnoName(errno);
  std::string out = "rename " + Result(rename(c.At("rename-from").c_str(), c.At("rename-onto").c_str()));
  out += ", source " + OpenOutcome(c.At("rename-from"), O_RDONLY);
  return out + ", read " + Quoted(ReadFile(c.At("rename-onto")));
}

std::string RenameFolderIntoItself(const Context& c) {
  if (mkdir(c.At("outer").c_str(), 0755) != 0 || !WriteFile(c.At("outer/f"), "x"))
    return "setup " + ErrnoName(errno);
  return Result(rename(c.At("outer").c_str(), c.At("outer/inner").c_str()));
}

std::string RenameNoReplace(const Context& c) {
  if (!WriteFile(c.At("noreplace-a"), "a") || !WriteFile(c.At("noreplace-b"), "b"))
    return "write " + ErrnoName(errno);
  if (mkdir(c.At("noreplace-dir").c_str(), 0755) != 0) return "mkdir " + ErrnoName(errno);
  const int at = AT_FDCWD;
  std::string out = "file " + Result(renameat2(at, c.At("noreplace-a").c_str(), at, c.At("noreplace-b").c_str(),
                                               RENAME_NOREPLACE));
  out += ", folder " + Result(renameat2(at, c.At("noreplace-a").c_str(), at, c.At("noreplace-dir").c_str(),
                                        RENAME_NOREPLACE));
  return out + ", kept " + Quoted(ReadFile(c.At("noreplace-a"))) + Quoted(ReadFile(c.At("noreplace-b")));
}

std::string ReadRenamedThroughOpenDescriptor(const Context& c) {
  if (!WriteFile(c.At("opened"), "read after rename")) return "write " + ErrnoName(errno);
  int fd = open(c.At("opened").c_str(), O_RDONLY);
  if (fd < 0) return "open " + ErrnoName(errno);
  std::string out = "rename " + Result(rename(c.At("opened").c_str(), c.At("opened-moved").c_str()));
  char buffer[64] = {};
  ssize_t n = read(fd, buffer, sizeof buffer);
  out += ", read " + (n < 0 ? ErrnoName(errno) : Quoted(std::string(buffer, static_cast<size_t>(n))));
  close(fd);
  return out;
}

// Each way of copying a descriptor: the original and the copy close once
// each, and the file stays readable through the copy until it closes.
std::string CopiesCloseOnce(const Context& c) {
  if (!WriteFile(c.At("copied"), "copy")) return "write " + ErrnoName(errno);
  const struct {
    const char* name;
    int (*copy)(int);
  } ways[] = {
      {"dup", [](int fd) { return dup(fd); }},
      {"dup2", [](int fd) { return dup2(fd, 40); }},
      {"dup3", [](int fd) { return dup3(fd, 41, O_CLOEXEC); }},
      {"F_DUPFD", [](int fd) { return fcntl(fd, F_DUPFD, 10); }},
      {"F_DUPFD_CLOEXEC", [](int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 10); }},
  };
  std::string out;
  for (const auto& way : ways) {
    int fd = open(c.At("copied").c_str(), O_RDONLY);
    if (fd < 0) return "open " + ErrnoName(errno);
    int copy = way.copy(fd);
    out += std::string(out.empty() ? "" : ", ") + way.name + " " + (copy < 0 ? ErrnoName(errno) : "ok");
    out += " close " + Result(close(fd));
    if (copy < 0) continue;
    char buffer[16] = {};
    ssize_t n = read(copy, buffer, sizeof buffer);
    out += " read " + (n < 0 ? ErrnoName(errno) : Quoted(std::string(buffer, static_cast<size_t>(n))));
    out += " close " + Result(close(copy));
  }
  return out;
}

// The size an open descriptor reports, as "fstat/lseek(SEEK_END)"; the
// seek leaves its position at the end.
std::string EndOf(int fd) {
  struct stat st {};
  const std::string shown = fstat(fd, &st) == 0 ? std::to_string(st.st_size) : ErrnoName(errno);
  const off_t end = lseek(fd, 0, SEEK_END);
  return shown + "/" + (end < 0 ? ErrnoName(errno) : std::to_string(end));
}

// ftruncate that grows an open file moves its end: lseek(SEEK_END), fstat
// and the writes that follow (at the end, and appending through an
// O_APPEND descriptor) all go by the new size, never the old one.
std::string GrownTruncateMovesTheEnd(const Context& c) {
  const std::string path = c.At("grown");
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return "open " + ErrnoName(errno);
  // One call per statement: the answers are read in the order of the calls.
  std::string out = "write " + Result(static_cast<int>(write(fd, "abc", 3)));
  out += ", grow " + Result(ftruncate(fd, 8));
  out += " end " + EndOf(fd);
  out += ", at the end " + Result(static_cast<int>(write(fd, "de", 2)));
  out += ", grow " + Result(ftruncate(fd, 12));
  out += ", close " + Result(close(fd));
  fd = open(path.c_str(), O_WRONLY | O_APPEND);
  if (fd < 0) return out + ", reopen " + ErrnoName(errno);
  out += ", appending end " + EndOf(fd);
  out += " grow " + Result(ftruncate(fd, 15));
  out += " append " + Result(static_cast<int>(write(fd, "Z", 1)));
  out += " end " + EndOf(fd);
  out += ", close " + Result(close(fd));
  return out + " -> " + Quoted(ReadFile(path));
}

// A 64-bit FNV-1a digest in hex: long contents compared in a short cell.
std::string Digest(const std::string& data) {
  uint64_t hash = 14695981039346656037ULL;
  for (unsigned char c : data) hash = (hash ^ c) * 1099511628211ULL;
  char text[24];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// fsx's mix of operations in small, seeded: writes at random places and
// at the end after lseek(SEEK_END), appends through the file opened again
// with O_APPEND, reads, and truncations that grow and shrink it, each
// checked against a model of the file: the bytes read, and the size fstat
// and lseek(SEEK_END) give after every step. The file stays within 1 MiB.
// TAVO_FSX_STEPS sets the number of operations (1,000 unless set; every
// back end prints it).
std::string FsxWithSizeChecks(const Context& c) {
  constexpr size_t kLimit = 1 << 20, kMaxLength = 16384;
  const char* knob = getenv("TAVO_FSX_STEPS");
  const long steps = knob && atol(knob) > 0 ? atol(knob) : 1000;
  const std::string path = c.At("fsx");
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return "open " + ErrnoName(errno);
  const char* kOps[] = {"pwrite", "write at SEEK_END", "append", "pread", "grow", "shrink"};
  std::string model;
  std::string buffer(kMaxLength, '\0');
  unsigned seed = 61;
  for (long step = 0; step < steps; ++step) {
    const int op = static_cast<int>(rand_r(&seed) % 6);
    size_t at = static_cast<size_t>(rand_r(&seed)) % kLimit;
    size_t n = 1 + static_cast<size_t>(rand_r(&seed)) % kMaxLength;
    const std::string data(n, static_cast<char>('a' + step % 26));
    const size_t size = model.size();
    std::string wrong;  // how the step diverged from the model
    if (op == 0) {
      n = std::min(n, kLimit - at);
      if (pwrite(fd, data.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) wrong = ErrnoName(errno);
      if (at + n > size) model.resize(at + n, '\0');
      model.replace(at, n, data, 0, n);
    } else if (op == 1 || op == 2) {
      n = std::min(n, kLimit - size);
      if (n == 0) continue;
      at = size;
      // Appending: the file is closed and opened again with O_APPEND for
      // the write, then again as before (a second descriptor open at the
      // same time would be a second writer of the object).
      if (op == 2 && (close(fd) != 0 || (fd = open(path.c_str(), O_WRONLY | O_APPEND)) < 0)) {
        wrong = "reopen appending " + ErrnoName(errno);
      } else if (op == 1 && lseek(fd, 0, SEEK_END) != static_cast<off_t>(size)) {
        wrong = "the end was " + EndOf(fd);
      } else if (write(fd, data.data(), n) != static_cast<ssize_t>(n)) {
        wrong = ErrnoName(errno);
      } else if (op == 2 && (close(fd) != 0 || (fd = open(path.c_str(), O_RDWR)) < 0)) {
        wrong = "reopen " + ErrnoName(errno);
      }
      model.append(data, 0, n);
    } else if (op == 3) {
      if (size == 0) continue;
      at %= size;
      n = std::min(n, size - at);
      const ssize_t got = pread(fd, &buffer[0], n, static_cast<off_t>(at));
      if (got != static_cast<ssize_t>(n) || buffer.compare(0, n, model, at, n) != 0)
        wrong = got < 0 ? ErrnoName(errno) : "other bytes (" + std::to_string(got) + " read)";
    } else {
      n = op == 4 ? std::min(kLimit, size + at % 65536 + 1) : at % (size + 1);
      if (ftruncate(fd, static_cast<off_t>(n)) != 0) wrong = ErrnoName(errno);
      model.resize(n, '\0');
    }
    const std::string expected = std::to_string(model.size()) + "/" + std::to_string(model.size());
    if (wrong.empty() && fd >= 0 && EndOf(fd) != expected) wrong = "end " + EndOf(fd) + ", the model's " + expected;
    if (!wrong.empty()) {
      if (fd >= 0) close(fd);
      return "step " + std::to_string(step) + " " + kOps[op] + " " + std::to_string(n) + " at " +
             std::to_string(at) + ": " + wrong;
    }
  }
  if (close(fd) != 0) return "close " + ErrnoName(errno);
  const std::string stored = ReadFile(path);
  if (stored != model)
    return "stored " + std::to_string(stored.size()) + " bytes, the model " + std::to_string(model.size());
  return std::to_string(steps) + " operations agree, " + std::to_string(model.size()) + " bytes " + Digest(model);
}

// A name that is not UTF-8 (a Latin-1 "e acute", a lone 0xff byte). A
// local folder takes any bytes; an object store keeps names as UTF-8 text
// and must refuse such a name before anything is written, or the file is
// lost when the server refuses it later.
std::string NonUtf8Names(const Context& c) {
  std::string out = "create " + std::string(WriteFile(c.At("caf\xe9"), "data") ? "ok" : ErrnoName(errno));
  out += ", mkdir " + Result(mkdir(c.At("dir\xff").c_str(), 0755));
  if (!WriteFile(c.At("utf8-source"), "kept")) return out + ", write " + ErrnoName(errno);
  out += ", rename " + Result(rename(c.At("utf8-source").c_str(), c.At("moved\xe9").c_str()));
  return out;
}

// ---- what a process that did not make them sees of the cases' results ----

std::string StatAgain(const Context& c, const char* name) {
  struct stat st {};
  if (lstat(c.At(name).c_str(), &st) != 0) return ErrnoName(errno);
  return std::string(TypeName(st.st_mode)) + " mode=" + Octal(st.st_mode & 07777) + " owner=" + OwnerText(st) +
         " mtime=" + TimeText(st.st_mtime);
}

std::string UnlinkWhileOpenAgain(const Context& c) { return "[" + Listing(c.At("unlinked-open")) + "]"; }
std::string UnlinkBeforeWritingAgain(const Context& c) { return "[" + Listing(c.At("unlinked-first")) + "]"; }
std::string UnlinkWhileMappedAgain(const Context& c) { return "[" + Listing(c.At("unlinked-mapped")) + "]"; }

std::string RenameWhileOpenAgain(const Context& c) {
  struct stat st {};
  std::string out = "size " + (stat(c.At("renamed-open/after").c_str(), &st) == 0 ? std::to_string(st.st_size)
                                                                                 : ErrnoName(errno));
  const std::string data = ReadFile(c.At("renamed-open/after"));
  out += data == PatternedBytes(kPastOnePart) ? ", same bytes" : ", other bytes";
  return out + ", listing [" + Listing(c.At("renamed-open")) + "]";
}
std::string ContentAgain(const Context& c) { return Quoted(ReadFile(c.At("rw"))); }
std::string ChmodAgain(const Context& c) { return StatAgain(c, "chmod"); }
std::string ChownAgain(const Context& c) { return StatAgain(c, "chown"); }
std::string UtimesAgain(const Context& c) { return StatAgain(c, "utimes"); }
std::string MkdirAgain(const Context& c) { return StatAgain(c, "made"); }

std::string TouchDateAgain(const Context& c) {
  struct stat st {};
  if (stat(c.At("touched").c_str(), &st) != 0) return ErrnoName(errno);
  // The nanoseconds too: touch -d sets them.
  const std::string when = TimeText(st.st_mtim.tv_sec);
  return "mtime=" + (when == "recent" ? when : when + "." + std::to_string(st.st_mtim.tv_nsec));
}

std::string TimesApartAgain(const Context& c) {
  struct stat st {};
  if (stat(c.At("apart").c_str(), &st) != 0) return ErrnoName(errno);
  return "atime=" + TimeText(st.st_atime) + " mtime=" + TimeText(st.st_mtime);
}

std::string TimeBeyond32BitsAgain(const Context& c) { return StatAgain(c, "far/future"); }

std::string InodesAcrossRenameAgain(const Context& c) {
  return NumbersAcrossRenamesAgain(c, kRenamedFiles, "ino-numbers");
}

std::string LinkInodesAcrossRenameAgain(const Context& c) {
  return NumbersAcrossRenamesAgain(c, kRenamedLinks, "ino-link-numbers");
}

std::string FoldersMadeOnTheWayAgain(const Context& c) {
  const mode_t mask = umask(0);
  umask(mask);
  struct stat st {};
  if (stat(c.At("way/a/b").c_str(), &st) != 0) return ErrnoName(errno);
  return (st.st_mode & 07777) == (0777 & ~mask) ? "as mkdir" : Octal(st.st_mode & 07777);
}

std::string FolderLinkCountAgain(const Context& c) {
  const std::string listed = Listing(c.At("nlink"));
  struct stat st {};
  return "listed [" + listed + "], nlink " +
         (stat(c.At("nlink").c_str(), &st) == 0 ? std::to_string(st.st_nlink) : ErrnoName(errno));
}

std::string SymlinkAgain(const Context& c) {
  char text[256] = {};
  ssize_t n = readlink(c.At("symlink").c_str(), text, sizeof text - 1);
  std::string out = "readlink " + (n < 0 ? ErrnoName(errno) : Quoted(std::string(text, static_cast<size_t>(n))));
  return out + ", read " + Quoted(ReadFile(c.At("symlink")));
}

std::string HardLinkAgain(const Context& c) {
  struct stat st {};
  std::string out = "nlink " + (stat(c.At("hardlink").c_str(), &st) == 0 ? std::to_string(st.st_nlink) : ErrnoName(errno));
  return out + ", read " + Quoted(ReadFile(c.At("hardlink")));
}

std::string GrownAgain(const Context& c) { return Quoted(ReadFile(c.At("grown"))); }

std::string FsxAgain(const Context& c) {
  const std::string data = ReadFile(c.At("fsx"));
  return std::to_string(data.size()) + " bytes " + Digest(data);
}

std::string NonUtf8NamesAgain(const Context& c) {
  return "created " + Quoted(ReadFile(c.At("caf\xe9"))) + ", renamed " + Quoted(ReadFile(c.At("moved\xe9"))) +
         ", source " + Quoted(ReadFile(c.At("utf8-source")));
}

struct Case {
  const char* name;
  std::string (*run)(const Context&);
  bool needsPosix;  // links and ownership exist only where POSIX attributes are kept
  // What the case left, as another process sees it later; null when
  // nothing is left worth reading back.
  std::string (*readBack)(const Context&) = nullptr;
};

const Case kCases[] = {
    {"open missing O_RDONLY", OpenMissingReadOnly, false},
    {"open missing O_WRONLY", OpenMissingWriteOnly, false},
    {"open existing O_CREAT|O_EXCL", OpenExclusiveExisting, false},
    {"open folder O_RDONLY", OpenDirectoryReadOnly, false},
    {"open folder O_WRONLY", OpenDirectoryWriteOnly, false},
    {"open folder O_CREAT|O_EXCL", OpenDirectoryCreateExclusive, false},
    {"open under a file", OpenUnderFile, false},
    {"open file O_PATH", OpenPathOfFile, false},
    {"1025-byte name", LongName, false},
    {"create under missing folder", CreateUnderMissingFolder, false},
    {"write then read", WriteThenRead, false, ContentAgain},
    {"pread", PositionedRead, false},
    {"append", Append, false},
    {"truncate", TruncateShrinkAndGrow, false},
    {"sizes the writing process sees", SizesSeenByTheWriter, false},
    {"stat fields", StatFields, false},
    {"lstat fields", LstatFields, false},
    {"fstat fields", FstatFields, false},
    {"stat folder", StatDirectory, false},
    {"stat missing", StatMissing, false},
    {"stat mode", StatMode, false},
    {"stat blocks", StatBlocks, false},
    {"readdir", ReadDirectory, false},
    {"readdir of a folder a new file made, by its writer", NewFolderListedByItsWriter, false},
    {"readdir missing", ReadMissingDirectory, false},
    {"readdir d_type", DirectoryEntryTypes, true},
    {"NAME_MAX", NameMax, false},
    {"entries named s3:, gs:, testLocal:, s3:/x walked by descriptor", NamesThatSpellUris, false},
    {"mkdir existing", MkdirExisting, false},
    {"mkdir missing parent", MkdirUnderMissingParent, false},
    {"mkdir then create", MkdirThenCreateInside, false, MkdirAgain},
    {"unlink missing", UnlinkMissing, false},
    {"unlink folder", UnlinkFolder, false},
    {"unlink then stat", UnlinkThenStat, false},
    {"calls on missing names", CallsOnMissingNames, false},
    {"unlink while open, 10 MB written", UnlinkWhileOpen, false, UnlinkWhileOpenAgain},
    {"unlink right after open, then written", UnlinkBeforeWriting, false, UnlinkBeforeWritingAgain},
    {"unlink while mapped shared", UnlinkWhileMappedShared, false, UnlinkWhileMappedAgain},
    {"rename while open, 10 MB written", RenameWhileOpen, false, RenameWhileOpenAgain},
    {"rmdir file", RmdirFile, false},
    {"rmdir not empty", RmdirNotEmpty, false},
    {"remove a tree", RemoveTree, false},
    {"symlink readlink", SymlinkAndReadlink, true, SymlinkAgain},
    {"link", HardLink, true, HardLinkAgain},
    {"mknod of a regular file", MknodRegular, false},
    {"mkfifo", MakeFifo, false},
    {"EACCES from a parent's permissions, as another user", ParentPermissions, true},
    {"chmod seen by another process", Chmod, false, ChmodAgain},
    {"chown seen by another process", Chown, true, ChownAgain},
    {"utimes seen by another process", Utimes, false, UtimesAgain},
    {"utimensat (touch -d) seen by another process", TouchDate, false, TouchDateAgain},
    {"atime and mtime set apart", TimesApart, false, TimesApartAgain},
    {"time at 2^32 seconds and later", TimeBeyond32Bits, false, TimeBeyond32BitsAgain},
    {"inode numbers across rename", InodesAcrossRename, false, InodesAcrossRenameAgain},
    {"inode numbers of links across rename", LinkInodesAcrossRename, true, LinkInodesAcrossRenameAgain},
    {"folders made on the way", FoldersMadeOnTheWay, false, FoldersMadeOnTheWayAgain},
    {"folder link count", FolderLinkCount, false, FolderLinkCountAgain},
    {"user extended attribute", UserAttribute, false},
    {"POSIX ACL attribute", PosixAcl, false},
    {"setfattr and getfattr", AttributeTools, false},
    {"setfacl", AclTools, false},
    {"make after touch of a source", MakeAfterTouch, false},
    {"O_EXCL lock file, two processes", ExclusiveLockFile, false},
    {"working directory of a started program", StartedProgramWorkingDirectory, false},
    {"posix_spawn stdio from file actions", SpawnedProgramStdio, false, SpawnedProgramStdioAgain},
    {"rename over a file", RenameOverFile, false},
    {"rename a folder into itself", RenameFolderIntoItself, false},
    {"rename RENAME_NOREPLACE", RenameNoReplace, false},
    {"read a renamed file through an open descriptor", ReadRenamedThroughOpenDescriptor, false},
    {"copies of a descriptor close once", CopiesCloseOnce, false},
    {"ftruncate that grows, then SEEK_END and O_APPEND", GrownTruncateMovesTheEnd, false, GrownAgain},
    {"fsx with size checks", FsxWithSizeChecks, false, FsxAgain},
    {"names that are not UTF-8", NonUtf8Names, false, NonUtf8NamesAgain},
    // Last: these ask about a bucket as a whole (its figures, its scheme's
    // root), which starts the bucket's background work; a case above once
    // lost a descriptor it had made with dup2 while that work ran.
    {"statvfs, statfs, pathconf and st_blocks agree", FileSystemFigures, false},
    {"statvfs, fstatvfs, fstatfs and a growing file's blocks agree", DescriptorFigures, false},
    {"listing of the scheme's root", SchemeRootListing, false},
};

// Runs the cases, or with readBack only the read-backs of the cases that
// have one.
int RunCases(const std::string& root, bool posix, bool readBack) {
  Context context{root};
  for (const Case& entry : kCases) {
    if (readBack && !entry.readBack) continue;
    std::string outcome = !posix && entry.needsPosix ? "skip (needs POSIX)"
                          : readBack                 ? entry.readBack(context)
                                                     : entry.run(context);
    std::printf("%s\t%s\n", entry.name, outcome.c_str());
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string form = argc > 1 ? argv[1] : "";
  if (argc == 3 && form == "--probe") {
    struct stat st {};
    std::printf("%s\n", Result(stat(argv[2], &st)).c_str());
    return 0;
  }
  if (argc == 3 && form == "--stat") {
    struct stat st {};
    if (stat(argv[2], &st) != 0) {
      std::printf("%s\n", ErrnoName(errno).c_str());
    } else {
      std::printf("mode=%s owner=%s mtime=%s\n", Octal(st.st_mode & 07777).c_str(), OwnerText(st).c_str(),
                  TimeText(st.st_mtime).c_str());
    }
    return 0;
  }
  if (argc == 3 && form == "--times") {
    struct stat st {};
    if (stat(argv[2], &st) != 0) {
      std::printf("%s\n", ErrnoName(errno).c_str());
    } else {
      std::printf("atime=%s mtime=%s\n", TimeText(st.st_atime).c_str(), TimeText(st.st_mtime).c_str());
    }
    return 0;
  }
  if (argc == 2 && form == "--where") {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) {
      std::printf("getcwd %s\n", ErrnoName(errno).c_str());
    } else {
      std::printf("getcwd %s, marker %s\n", cwd[0] == '/' ? "absolute" : "not absolute",
                  Quoted(ReadFile("marker")).c_str());
    }
    return 0;
  }
  if (argc == 2 && form == "--copy-stdin") {
    std::string data;
    char buffer[4096];
    ssize_t n;
    while ((n = read(STDIN_FILENO, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<size_t>(n));
    std::string text = "got " + (n < 0 ? "error " + ErrnoName(errno) : Quoted(data));
    // One write: what reaches the file is what the program wrote, nothing buffered.
    return write(STDOUT_FILENO, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
  }
  if (argc == 3 && form == "--create-excl") {
    std::printf("%s\n", OpenOutcome(argv[2], O_WRONLY | O_CREAT | O_EXCL).c_str());
    return 0;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool posix = args.empty() || args[0] != "--no-posix";
  if (!posix) args.erase(args.begin());
  const bool readBack = !args.empty() && args[0] == "--read-back";
  if (readBack) args.erase(args.begin());
  if (args.size() == 1) return RunCases(args[0], posix, readBack);
  std::fprintf(stderr, "usage: posix_cases_prog [--no-posix] [--read-back] ROOT | --probe PATH\n");
  return 2;
}
