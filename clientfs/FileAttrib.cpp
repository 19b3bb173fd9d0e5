#include "clientfs/FileAttrib.h"

namespace {

// ((st_mode & S_IFMT) - S_IFCHR) rotated right by 13 bits maps the five NFS
// kinds onto 0..4 (character device, directory, block device, regular file,
// symbolic link); every other kind lands far above 4.
constexpr uint32_t kTypeByIndex[] = {NFS_CHR, NFS_DIR, NFS_BLK, NFS_REG, NFS_LNK};

uint32_t TypeIndex(mode_t mode) {
  uint32_t v = static_cast<uint32_t>(mode & S_IFMT) - static_cast<uint32_t>(S_IFCHR);
  return (v >> 13) | (v << 19);
}

}  // namespace

NFSFileAttrib NFSFileAttrib::FromStat(const struct stat& st) {
  NFSFileAttrib a;
  uint32_t index = TypeIndex(st.st_mode);
  if (index <= 4) {
    a.type = kTypeByIndex[index];
    a.mode = st.st_mode & S_IFMT;
  }
  a.mode |= st.st_mode & 0777;
  a.mode |= st.st_mode & (S_ISUID | S_ISGID);  // the sticky bit is not carried
  a.nlink = static_cast<uint32_t>(st.st_nlink);
  a.uid = st.st_uid;
  a.gid = st.st_gid;
  a.size = static_cast<uint64_t>(st.st_size);
  a.used = a.size;
  a.blocksize = static_cast<uint32_t>(st.st_blksize);
  a.device = static_cast<uint32_t>(st.st_dev);
  a.blocks = static_cast<uint32_t>(st.st_blocks);
  a.fileid = st.st_ino;
  a.atime = {st.st_atim.tv_sec, static_cast<uint32_t>(st.st_atim.tv_nsec)};
  a.mtime = {st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec)};
  a.ctime = {st.st_ctim.tv_sec, static_cast<uint32_t>(st.st_ctim.tv_nsec)};
  return a;
}

NFSFileAttrib NFSFileAttrib::DefaultDirectory() {
  NFSFileAttrib a;
  a.type = NFS_DIR;
  a.mode = 0xdf4;
  a.nlink = 0x7fff;
  a.size = 0x10000000000ULL;
  a.fsid = 0x20100701;
  return a;
}
