#include "interpose/context/attributes/AttributeStore.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>

#include "clientfs/ClientFS.h"
#include "common/CacheHome.h"
#include "common/GlobalOptions.h"
#include "libc/RealFunctions.h"

namespace {

constexpr mode_t kMasterFolderMode = 0740;

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The whole attribute file as lines, each with its newline (the last one
// may lack it) and its offset; false when it cannot be opened.
struct Line {
  std::string_view text;
  long offset;
};

bool ReadWholeFile(const std::string& path, std::string* contents) {
  int fd = real_open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return false;
  char chunk[8192];
  for (;;) {
    ssize_t n = real_read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    contents->append(chunk, static_cast<size_t>(n));
  }
  real_close(fd);
  return true;
}

std::vector<Line> SplitLines(std::string_view all) {
  std::vector<Line> lines;
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find('\n', at);
    size_t next = end == std::string_view::npos ? all.size() : end + 1;
    lines.push_back({all.substr(at, next - at), static_cast<long>(at)});
    at = next;
  }
  return lines;
}

std::string_view WithoutNewline(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return line;
}

// An integer of `width` bytes (little-endian, truncated); ERANGE when the
// value does not fit [-2^(8w-1), 2^(8w)-1].
int StoreInteger(std::string_view text, void* buffer, size_t* size) {
  std::string digits(WithoutNewline(text));
  if (digits.empty()) return EILSEQ;
  char* end = nullptr;
  errno = 0;
  bool negative = digits[0] == '-';
  int64_t signedValue = 0;
  uint64_t value = 0;
  if (negative) {
    signedValue = strtoll(digits.c_str(), &end, 0);
    value = static_cast<uint64_t>(signedValue);
  } else {
    value = strtoull(digits.c_str(), &end, 0);
  }
  bool overflow = errno == ERANGE;
  if (end == digits.c_str() || *end != '\0') return EILSEQ;
  size_t width = *size;
  if (width == 0) {
    *size = 8;
    return 0;
  }
  if (width != 1 && width != 2 && width != 4 && width != 8) return ERANGE;
  memcpy(buffer, &value, width);  // x86-64: the low bytes come first
  if (overflow) return ERANGE;
  if (width == 8) return 0;
  int bits = static_cast<int>(width * 8);
  bool fits = negative ? signedValue >= -(int64_t(1) << (bits - 1))
                       : value <= (uint64_t(1) << bits) - 1;
  return fits ? 0 : ERANGE;
}

int StoreText(std::string_view text, void* buffer, size_t* size) {
  if (*size == 0) {
    *size = text.size();
    return 0;
  }
  if (*size < text.size()) return ERANGE;
  memcpy(buffer, text.data(), text.size());
  *size = text.size();
  return 0;
}

std::string DirectoryPart(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string LastPart(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool BeginsWithScheme(const std::string& path) {
  size_t colon = path.find(':');
  return colon != std::string::npos && colon < path.find('/');
}

}  // namespace

void AttributeWriteTiming::Mark(uint32_t stage) {
  if (!(requested & stage)) return;
  at[stage] = std::chrono::steady_clock::now();
  recorded |= stage;
}

bool AttributeStore::UsesMasterFolder() const {
  return !settings_.xattrDir && settings_.xattrMaster;
}

std::string AttributeStore::AttributeFileFor(const AttributeTarget& file, std::string* key) {
  const GlobalOptions& o = settings_;
  const std::string& name = o.xattrName;
  if (name.empty() || file.path.empty() || !(o.xattrDir || o.xattrMaster || o.xattrFile)) {
    return {};
  }
  int64_t size = file.size;
  if (size < 0) {
    struct stat st;
    if (!fs_ || fs_->stat(file.path.c_str(), &st, true, nullptr) != 0) return {};
    size = st.st_size;
  }
  const std::string& f = file.path;
  const std::string directory = DirectoryPart(f);
  const std::string base = LastPart(f);
  const std::string sizeText = std::to_string(size);
  if (o.xattrDir) {
    *key = base + ":" + sizeText;
    return directory + "/" + name;
  }
  if (o.xattrMaster) {
    std::string master = name;
    if (master[0] != '/') {
      // Never a shared folder: the cache home, or our own temporary one.
      std::string home = CacheBaseFolder(kMasterFolderMode);
      if (home.empty()) return {};
      master = home + name;
    }
    if (master.size() > 1 && master.back() == '/') master.pop_back();
    std::string tail;
    if (f[0] == '/') tail = "";
    else if (BeginsWithScheme(f)) tail = "/cloud/";
    else if (!directory.empty()) tail = "/rel-bad/";
    else tail = "/rel-bad-no-path";
    *key = base + ":" + sizeText;
    return master + tail + directory;
  }
  *key = "<self>:" + sizeText;
  return directory + "/" + name + "." + base + name;
}

int AttributeStore::ListNames(const AttributeTarget& file, std::vector<std::string>* names) {
  names->clear();
  std::string key;
  std::string path = AttributeFileFor(file, &key);
  std::string contents;
  if (path.empty() || !ReadWholeFile(path, &contents)) return EOPNOTSUPP;
  const std::string prefix = key + ":";
  const std::string terminator = key + ":DONE\n";
  std::set<std::string> found;
  for (const Line& line : SplitLines(contents)) {
    if (line.text == terminator) {
      names->assign(found.begin(), found.end());
      return 0;
    }
    if (!StartsWith(line.text, prefix)) continue;
    std::string_view rest = line.text.substr(prefix.size());
    size_t equals = rest.find('=');
    if (StartsWith(rest, "KILL:") || equals == std::string_view::npos) continue;
    found.insert(std::string(rest.substr(0, equals)));
  }
  // A record that was never terminated is not current.
  return found.empty() ? 0 : ENODATA;
}

int AttributeStore::GetValue(const AttributeTarget& file, const std::string& name, void* buffer,
                             size_t* size) {
  if (!StartsWith(name, "user.")) return ENODATA;
  std::string key;
  std::string path = AttributeFileFor(file, &key);
  std::string contents;
  if (path.empty() || !ReadWholeFile(path, &contents)) return EOPNOTSUPP;
  const std::string keyPrefix = key + ":";
  const std::string valuePrefix = keyPrefix + name + "=";
  const std::string terminator = keyPrefix + "DONE\n";
  const size_t callerSize = *size;
  int result = ENODATA;
  std::vector<Line> lines = SplitLines(contents);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i].text;
    if (line == terminator) return result;
    if (!StartsWith(line, valuePrefix) || line.size() == valuePrefix.size()) continue;
    char type = line[valuePrefix.size()];
    std::string_view rest = line.substr(valuePrefix.size() + 1);
    *size = callerSize;  // a later line of the name replaces an earlier one
    switch (type) {
      case 'C': case 'S': case 'T': case 'U':
        result = StoreText(WithoutNewline(rest), buffer, size);
        break;
      case 'M': {
        // The text runs on to the next line of any attribute of this key.
        size_t begin = static_cast<size_t>(lines[i].offset) + valuePrefix.size() + 1;
        size_t end = contents.size();
        while (i + 1 < lines.size() && !StartsWith(lines[i + 1].text, keyPrefix)) ++i;
        if (i + 1 < lines.size()) end = static_cast<size_t>(lines[i + 1].offset);
        std::string_view text = std::string_view(contents).substr(begin, end - begin);
        result = StoreText(WithoutNewline(text), buffer, size);
        break;
      }
      case 'I': case 'D':
        result = StoreInteger(rest, buffer, size);
        if (result == EILSEQ) return EILSEQ;
        break;
      default:
        result = ENOPROTOOPT;
        break;
    }
  }
  return ENODATA;
}

int EnsureAttributeDirectory(const std::string& attributeFile, mode_t mode, bool master) {
  if (!master) return 0;
  std::string folder = DirectoryPart(attributeFile);
  return folder.empty() ? 0 : MakeFolders(folder, mode);
}

int AttributeStore::SetValue(const AttributeTarget& file,
                             const std::map<std::string, AttributeValue>& attributes,
                             int64_t waitUs, mode_t mode, AttributeWriteTiming* timing) {
  AttributeWriteTiming unused;
  AttributeWriteTiming& t = timing ? *timing : unused;
  t.Mark(AttributeWriteTiming::kStart);
  std::string key;
  std::string path = AttributeFileFor(file, &key);
  if (path.empty()) return EOPNOTSUPP;
  if (int error = EnsureAttributeDirectory(path, kMasterFolderMode, UsesMasterFolder())) {
    return error;
  }
  t.Mark(AttributeWriteTiming::kFoldersReady);

  int fd = real_open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  FILE* stream = real_fdopen(fd, "r+");
  if (!stream) {
    int error = errno;
    real_close(fd);
    return error;
  }
  auto fail = [&](int error) {
    real_fclose(stream);
    return error;
  };
  if (int error = LockAttributeFile(path, stream, waitUs)) return fail(error);
  t.Mark(AttributeWriteTiming::kLocked);

  // Every terminator of the key becomes "MORE" once the new one is
  // written; a writer that died between the two steps may have left more
  // than one.
  const std::string terminator = key + ":DONE\n";
  std::vector<long> older;
  std::string contents;
  if (ReadWholeFile(path, &contents)) {
    for (const Line& line : SplitLines(contents)) {
      if (line.text == terminator) older.push_back(line.offset);
    }
  }
  t.Mark(AttributeWriteTiming::kTerminatorFound);

  t.Mark(AttributeWriteTiming::kWriting);
  if (real_fseek(stream, 0, SEEK_END) != 0 || real_fputs("\n", stream) < 0) return fail(errno);
  for (const auto& [name, value] : attributes) {
    std::string encoded = value.text;
    if (int error = EncodeAttributeValue(value.type, &encoded)) {
      real_fprintf(stderr, "failed to convert content for tag %s:%s type %c errno %i\n",
                   key.c_str(), name.c_str(), value.type, error);
      continue;
    }
    if (real_fprintf(stream, "%s:%s=%s\n", key.c_str(), name.c_str(), encoded.c_str()) < 0) {
      int error = errno;
      real_fprintf(stderr, "failed to write all attributes to attrib file (at %s:%s) errno %i\n",
                   key.c_str(), name.c_str(), error);
      return fail(error);
    }
  }
  if (real_fprintf(stream, "%s:DONE\n", key.c_str()) < 0 || real_fflush(stream) != 0) {
    int error = errno;
    real_fprintf(stderr, "failed to write DONE attribute to attrib file (%s) errno %i\n",
                 terminator.c_str(), error);
    return fail(error);
  }
  for (long offset : older) {
    if (real_fseek(stream, offset, SEEK_SET) != 0 ||
        real_fprintf(stream, "%s:MORE\n", key.c_str()) < 0 || real_fflush(stream) != 0) {
      int error = errno;
      real_fprintf(stderr,
                   "failed to modify DONE attribute to MORE to attrib file  (have 2 %s) errno %i\n",
                   terminator.c_str(), error);
      return fail(error);
    }
  }
  t.Mark(AttributeWriteTiming::kWritten);
  real_fclose(stream);  // releases the lock
  t.Mark(AttributeWriteTiming::kClosed);
  return 0;
}
