#include "clientfs/RootForms.h"

#include <algorithm>

namespace {

constexpr uint8_t kFlagOfName[VirtualRootNames::kCount] = {0x62, 0x52, 0x68, 0x58, 0xa2, 0x92,
                                                           0xa8, 0x98, 0xa1, 0x91, 0xa4, 0x94};

std::string Absolute(const std::string& name) {
  std::string text = name[0] == '/' ? name : "/" + name;
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool HasAll(uint8_t flags, uint8_t mask) { return (flags & mask) == mask; }

}  // namespace

RootFormTable::RootFormTable(const VirtualRootNames& names) {
  std::vector<std::string> seen;
  for (int i = 0; i < VirtualRootNames::kCount; ++i) {
    if (names.names[i].empty()) continue;
    std::string text = Absolute(names.names[i]);
    if (i < 8) {
      if (std::find(seen.begin(), seen.end(), text) != seen.end()) continue;
      seen.push_back(text);
    }
    entries_.push_back({kFlagOfName[i], std::move(text)});
  }
  std::sort(entries_.begin(), entries_.end(),
            [](const Entry& a, const Entry& b) { return a.flags < b.flags; });
}

const RootFormTable::Entry* RootFormTable::Find(uint8_t flags) const {
  for (const Entry& e : entries_)
    if (e.flags == flags) return &e;
  return nullptr;
}

const RootFormTable::Entry* RootFormTable::Counterpart(uint8_t flags) const {
  bool configured = flags & kFormConfigured, folder = flags & kFormFolder;
  const uint8_t candidates[] = {
      static_cast<uint8_t>(configured && folder ? flags ^ 0x33 : 0),
      static_cast<uint8_t>(folder ? flags ^ 0x03 : 0),
      static_cast<uint8_t>(configured ? flags ^ 0x30 : 0),
      static_cast<uint8_t>(configured && folder ? flags ^ 0x36 : 0),
      static_cast<uint8_t>(folder ? flags ^ 0x06 : 0),
  };
  for (uint8_t c : candidates)
    if (c != 0)
      if (const Entry* e = Find(c)) return e;
  return Find(flags);
}

std::optional<RootFormTable::Match> RootFormTable::MatchPrefix(std::string_view path,
                                                               uint8_t mask) const {
  const Entry* mountPrefix = nullptr;
  for (const Entry& e : entries_) {
    if (!HasAll(e.flags, mask)) continue;
    bool equal = path == e.text;
    bool prefix = path.size() > e.text.size() && path.substr(0, e.text.size()) == e.text &&
                  (path[e.text.size()] == '/' || e.text == "/");
    if (!equal && !prefix) continue;
    if (!equal && (e.flags & kFormMountPoint)) {
      if (!mountPrefix) mountPrefix = &e;
      continue;
    }
    return Match{e.text.size(), e.flags, Counterpart(e.flags)};
  }
  if (mountPrefix)
    return Match{mountPrefix->text.size(), mountPrefix->flags, Counterpart(mountPrefix->flags)};
  return std::nullopt;
}

std::optional<std::pair<std::string, uint8_t>> RootFormTable::MatchExact(
    std::string_view path) const {
  bool slash = path.size() > 1 && path.back() == '/';
  std::string_view bare = slash ? path.substr(0, path.size() - 1) : path;
  for (const Entry& e : entries_) {
    if (bare != e.text) continue;
    const Entry* other = Counterpart(e.flags);
    return std::make_pair(other->text + (slash ? "/" : ""), e.flags);
  }
  return std::nullopt;
}

bool RootFormTable::Rewrite(std::string& path) const {
  auto m = MatchPrefix(path, 0);
  if (!m || !m->counterpart || m->counterpart->flags == m->flags) return false;
  path.replace(0, m->length, m->counterpart->text);
  return true;
}

std::string RootFormTable::FirstWithFlags(uint8_t mask) const {
  for (const Entry& e : entries_)
    if (HasAll(e.flags, mask)) return e.text;
  return {};
}

uint8_t RootFormTable::PrefixFlags(std::string_view path, uint8_t mask, size_t length) const {
  if (length > path.size()) return 0;
  std::string_view head = path.substr(0, length);
  for (const Entry& e : entries_) {
    if (!HasAll(e.flags, mask) || e.text.size() < length || e.text.compare(0, length, head) != 0)
      continue;
    if (e.text.size() == length) return e.flags;
    if (e.text[length] == '/') return e.flags & 0xf0;
  }
  return 0;
}
