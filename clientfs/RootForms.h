// The names the router knows beside URIs: the virtual root ("tavo", as
// configured and as the local file system resolves it, and the mount points
// that hold them), the mapped local folder and its resolved form, the Twine
// pair's second folder and the cloud folder they map to. RootFormTable is
// the view of those names that the router and the walk match paths against:
// one entry per distinct name, keyed by a flag byte. Plain values; no locks,
// no C library calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Where the router reads the program's cloud working directory. The owner
// changes it on chdir while other threads route paths, so the router never
// holds a reference into it: read returns a copy made under the owner's
// guard. An empty source reads "".
struct CloudCwdSource {
  std::string (*read)(const void* owner) = nullptr;
  // Whether a relative "s3:" is a plain name here rather than the scheme's
  // root: true in a local folder the program entered by fchdir or by a
  // relative chdir, as mkdir -p and tree walks do on the way down to an
  // entry called "s3:". A program that names "s3:" from where it started
  // (mkdir -p s3://b/x makes "s3:" first) still reaches the scheme.
  bool (*bareSchemeIsName)(const void* owner) = nullptr;
  const void* owner = nullptr;
  [[nodiscard]] std::string Read() const { return read ? read(owner) : std::string(); }
  [[nodiscard]] bool BareSchemeIsName() const { return bareSchemeIsName && bareSchemeIsName(owner); }
};

struct VirtualRootNames {
  static constexpr int kCount = 12;
  bool enabled = false;
  // 0 root as configured, 1 root as resolved ("" when equal to 0), 2 and 3
  // their mount points, 4 mapped local folder, 5 its realpath, 6 and 7 their
  // mount points, 8 second Twine folder, 9 its realpath, 10 cloud folder,
  // 11 unused.
  std::string names[kCount];
  CloudCwdSource cloudCwd;  // owned by the interposition context
  int32_t mappingMode = 0;
};

// Bits of a table entry's flag byte.
enum RootFormBits : uint8_t {
  kFormSecondFolder = 0x01,
  kFormFolder = 0x02,
  kFormCloudFolder = 0x04,
  kFormMountPoint = 0x08,
  kFormResolved = 0x10,
  kFormConfigured = 0x20,
  kFormVirtualRoot = 0x40,
  kFormMapped = 0x80,
};

class RootFormTable {
 public:
  struct Entry {
    uint8_t flags;
    std::string text;  // absolute, without a trailing "/" (except "/")
  };
  struct Match {
    size_t length = 0;
    uint8_t flags = 0;
    const Entry* counterpart = nullptr;  // the entry itself when it has none
  };

  explicit RootFormTable(const VirtualRootNames& names);

  [[nodiscard]] bool empty() const { return entries_.empty(); }
  [[nodiscard]] const std::vector<Entry>& entries() const { return entries_; }
  [[nodiscard]] const Entry* Find(uint8_t flags) const;

  // First entry (among those whose flags hold every bit of mask) equal to
  // the path or a prefix of it followed by "/"; a mount-point prefix counts
  // only when nothing else matches.
  [[nodiscard]] std::optional<Match> MatchPrefix(std::string_view path, uint8_t mask) const;
  // The entry's other form (configured <-> resolved, folder <-> mount point
  // or cloud folder), or the entry itself.
  [[nodiscard]] const Entry* Counterpart(uint8_t flags) const;
  // The path (one trailing "/" ignored) equal to an entry: its counterpart's
  // text with the "/" put back, and the entry's flags.
  [[nodiscard]] std::optional<std::pair<std::string, uint8_t>> MatchExact(
      std::string_view path) const;
  // Replaces a matched prefix by its counterpart. True when it changed.
  bool Rewrite(std::string& path) const;
  [[nodiscard]] std::string FirstWithFlags(uint8_t mask) const;
  // For the first `length` bytes of the path: the flags of an entry that
  // ends there, the group bits of one that continues with "/", else 0.
  [[nodiscard]] uint8_t PrefixFlags(std::string_view path, uint8_t mask, size_t length) const;

 private:
  std::vector<Entry> entries_;  // by flag byte, ascending
};
