#include "common/EnvMap.h"

#include "common/EnvMapLock.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "libc/PrivateAlloc.h"
#include "libc/RealFunctions.h"

namespace {

char* CopyValue(const char* value) {
  if (!value) return nullptr;
  size_t n = strlen(value) + 1;
  char* copy = static_cast<char*>(PrivateMalloc(n));
  if (!copy) throw std::bad_alloc();
  memcpy(copy, value, n);
  return copy;
}

bool SameValue(const char* a, const char* b) {
  if (!a || !b) return a == b;
  return strcmp(a, b) == 0;
}

}  // namespace

EnvMap::EnvMap() = default;

EnvMap::~EnvMap() {
  Shutdown();
  // A private map (not the process one) owns its handed-out values too:
  // nobody outlives it but its owner.
  for (char* value : retired_) PrivateFree(value);
  for (const Entries* entries : {&vars_, &setAside_})
    for (auto& [name, entry] : *entries)
      if (!entry.inBlock) PrivateFree(entry.value);
  for (char* block : blocks_) PrivateFree(block);
}

void EnvMap::Record(const char* tag, std::string_view stage, int tid) {
  debugTag_ = tag;
  size_t n = stage.size() < sizeof debugStage_ - 1 ? stage.size() : sizeof debugStage_ - 1;
  memcpy(debugStage_, stage.data(), n);
  debugStage_[n] = '\0';
  debugTid_ = tid;
}

void EnvMap::ReleaseValue(const Entry& entry) {
  if (!entry.value || entry.inBlock) return;
  if (entry.lent) {
    retired_.push_back(entry.value);  // another thread may still read it
  } else {
    PrivateFree(entry.value);
  }
}

void EnvMap::ReplaceValue(Entry& entry, const char* value) {
  char* copy = CopyValue(value);
  ReleaseValue(entry);
  entry.value = copy;
  entry.lent = false;
  entry.inBlock = false;
}

void EnvMap::Set(std::string_view name, const char* value, uint32_t flags) {
  if (!loaded_.load(std::memory_order_acquire)) return;
  Lock lock(*this);
  Record("SetEnv", name, lock.tid());
  auto it = vars_.find(name);
  if (it == vars_.end()) {
    // A pending element of the name is shadowed by the new entry.
    Entry entry;
    entry.value = CopyValue(value);
    entry.flags = flags;
    vars_.emplace(std::string(name), entry);
  } else {
    if (!SameValue(it->second.value, value)) ReplaceValue(it->second, value);
    it->second.flags = flags;
  }
  Record("SetEnv", "<done>", lock.tid());
}

void EnvMap::Unset(std::string_view name, uint32_t flags) {
  if (!loaded_.load(std::memory_order_acquire)) return;
  Lock lock(*this);
  Record("UnSetEnv", name, lock.tid());
  auto it = vars_.find(name);
  if (it != vars_.end()) {
    it->second.flags = flags | kEnvRemoved;
  } else if (long position = FindPending(name); position >= 0) {
    EnterPending(name, position).flags = flags | kEnvRemoved;
  }
  Record("UnSetEnv", "<done>", lock.tid());
}

const char* EnvMap::Get(std::string_view name) {
  if (!loaded_.load(std::memory_order_acquire)) {
    char** env = environ;
    if (!env) {
      errno = ENODATA;
      return nullptr;
    }
    for (; *env; ++env) {
      if (strncmp(*env, name.data(), name.size()) == 0 && (*env)[name.size()] == '=') {
        return *env + name.size() + 1;
      }
    }
    errno = ENOENT;
    return nullptr;
  }
  Lock lock(*this);
  Record("GetEnv", name, lock.tid());
  auto it = vars_.find(name);
  long position = it == vars_.end() ? FindPending(name) : -1;
  if (it == vars_.end() && position < 0) {
    Record("GetEnv", "<not found>", lock.tid());
    return nullptr;
  }
  Entry& entry = it != vars_.end() ? it->second : EnterPending(name, position);
  if (entry.flags & kEnvRemoved) {
    Record("GetEnv", "<deleted>", lock.tid());
    return nullptr;
  }
  entry.flags |= kEnvRead;
  entry.lent = true;
  Record("GetEnv", "<found>", lock.tid());
  return entry.value;
}

std::optional<std::string> EnvMap::GetCopy(std::string_view name) {
  if (!loaded_.load(std::memory_order_acquire)) return std::nullopt;
  Lock lock(*this);
  Record("getEnvCopy", name, lock.tid());
  std::optional<std::string> copy;
  auto it = vars_.find(name);
  if (it != vars_.end() && !(it->second.flags & kEnvRemoved) && it->second.value) {
    copy = it->second.value;
  } else if (long position = it == vars_.end() ? FindPending(name) : -1; position >= 0) {
    copy = pending_[position].text + name.size() + 1;
  }
  Record("getEnvCopy", "<done>", lock.tid());
  return copy;
}

std::optional<uint32_t> EnvMap::Flags(std::string_view name) {
  Lock lock(*this);
  auto it = vars_.find(name);
  if (it != vars_.end()) return it->second.flags;
  long position = FindPending(name);
  if (position < 0) return std::nullopt;
  return (static_cast<uint32_t>(position) & kEnvPositionMask) | kEnvLoaded;
}

std::pair<unsigned, unsigned> EnvMap::NameBits(std::string_view name) {
  // The length and the first and last eight bytes, mixed by one multiply:
  // every start hashes each of its variables' names, so it must be cheap.
  uint64_t first = 0, last = 0;
  if (name.size() >= 8) {
    memcpy(&first, name.data(), 8);
    memcpy(&last, name.data() + name.size() - 8, 8);
  } else {
    for (char c : name) first = first << 8 | static_cast<unsigned char>(c);
  }
  uint64_t hash = (first ^ (last << 1) ^ name.size()) * 0x9e3779b97f4a7c15u;
  return {static_cast<unsigned>(hash >> 56), static_cast<unsigned>((hash >> 48) & 255)};
}

long EnvMap::FindPending(std::string_view name) const {
  auto [first, second] = NameBits(name);
  if (!HasNameBit(first) || !HasNameBit(second)) return -1;
  if (name.find('=') != std::string_view::npos) return -1;
  for (size_t i = pending_.size(); i-- > 0;) {
    const Pending& element = pending_[i];
    if (element.text && element.nameLength == name.size() &&
        memcmp(element.text, name.data(), name.size()) == 0)
      return static_cast<long>(i);
  }
  return -1;
}

EnvMap::Entry& EnvMap::EnterPending(std::string_view name, long position) {
  Entry& entry = vars_[std::string(name)];
  entry.value = const_cast<char*>(pending_[position].text) + name.size() + 1;
  entry.inBlock = true;
  entry.lent = false;
  entry.flags = (static_cast<uint32_t>(position) & kEnvPositionMask) | kEnvLoaded;
  return entry;
}

void EnvMap::EnterAllPending() {
  // From the last element back: a later duplicate wins, and so does any
  // entry vars_ already holds, being newer than every pending element.
  for (size_t i = pending_.size(); i-- > 0;) {
    const char* text = pending_[i].text;
    if (!text) continue;
    std::string_view name(text, pending_[i].nameLength);
    if (vars_.find(name) == vars_.end()) (void)EnterPending(name, static_cast<long>(i));
  }
  pending_.clear();
}

void EnvMap::LoadPending(char* const* env, long count) {
  size_t elements = 0;
  size_t bytes = 0;
  for (long i = 0; env && i != count && env[i]; ++i, ++elements) bytes += strlen(env[i]) + 1;
  if (elements == 0) return;
  char* block = static_cast<char*>(PrivateMalloc(bytes));
  if (!block) throw std::bad_alloc();
  blocks_.push_back(block);
  pending_.reserve(elements);
  char* text = block;
  char* const end = block + bytes;
  for (size_t i = 0; i != elements && env[i]; ++i) {
    // Bounded by what the first pass measured, a byte kept for each
    // element still to come: another thread may have changed one since.
    size_t length = strnlen(env[i], size_t(end - text) - (elements - i));
    memcpy(text, env[i], length);
    text[length] = '\0';
    const char* eq = static_cast<const char*>(memchr(text, '=', length));
    pending_.push_back({eq ? text : nullptr, eq ? static_cast<size_t>(eq - text) : 0});
    if (eq) {
      auto [first, second] = NameBits(std::string_view(text, static_cast<size_t>(eq - text)));
      pendingNameBits_[first / 64] |= uint64_t{1} << (first % 64);
      pendingNameBits_[second / 64] |= uint64_t{1} << (second % 64);
    }
    text += length + 1;
  }
}

void EnvMap::Load(char* const* env, long count, bool clearFirst) {
  Lock lock(*this);
  Record("LoadEnvMap", "", lock.tid());
  if (clearFirst) {
    for (auto& [name, entry] : vars_) ReleaseValue(entry);
    vars_.clear();
    pending_.clear();
  }
  if (vars_.empty() && pending_.empty()) {
    // Every process loads its whole environment at start.
    LoadPending(env, count);
    Record("LoadEnvMap", "<done>", lock.tid());
    return;
  }
  // A later load's values win over everything before them.
  EnterAllPending();
  // The values go into
  // one block (a byte for each element and the text of each value) rather
  // than one allocation each.
  size_t elements = 0;
  size_t bytes = 0;
  for (long i = 0; env && i != count && env[i]; ++i, ++elements) {
    const char* eq = strchr(env[i], '=');
    bytes += 1 + (eq ? strlen(eq + 1) : 0);
  }
  char* block = nullptr;
  if (elements != 0) {
    block = static_cast<char*>(PrivateMalloc(bytes));
    if (!block) throw std::bad_alloc();
    blocks_.push_back(block);
  }
  char* text = block;
  char* const end = block + bytes;
  for (size_t i = 0; i != elements && env[i]; ++i) {
    const char* eq = strchr(env[i], '=');
    if (!eq) continue;
    std::string_view name(env[i], eq - env[i]);
    auto [it, added] = vars_.try_emplace(std::string(name));
    (void)added;  // a later duplicate wins
    Entry& entry = it->second;
    ReleaseValue(entry);
    // Bounded by what the first pass measured, a byte kept for each
    // element still to come: another thread may have changed one since.
    size_t length = strnlen(eq + 1, size_t(end - text) - (elements - i));
    memcpy(text, eq + 1, length);
    text[length] = '\0';
    entry.value = text;
    entry.inBlock = true;
    entry.lent = false;
    text += length + 1;
    entry.flags = (static_cast<uint32_t>(i) & kEnvPositionMask) | kEnvLoaded;
  }
  Record("LoadEnvMap", "<done>", lock.tid());
}

void EnvMap::Shutdown() {
  if (!loaded_.exchange(false)) return;
  Lock lock(*this);
  for (auto it = vars_.begin(); it != vars_.end();) {
    ReleaseValue(it->second);
    it = vars_.erase(it);
  }
  pending_.clear();
}

void EnvMap::ShutdownForExit() {
  if (!loaded_.exchange(false)) return;
  Lock lock(*this);
  setAside_.swap(vars_);
  pending_.clear();  // the texts stay in their block
}

void EnvMap::ForkPrepare() {
  if (!loaded_.load(std::memory_order_acquire)) return;
  pthread_mutex_lock(&mutex_);
  owner_.exchange(EnvMap::Lock::ThreadId());
}

void EnvMap::ForkResume() {
  if (owner_.load(std::memory_order_acquire) == -1) return;
  owner_.exchange(-1);
  pthread_mutex_unlock(&mutex_);
}

namespace {

void EnvMapForkPrepare() { GetEnvMap().ForkPrepare(); }
void EnvMapForkResume() { GetEnvMap().ForkResume(); }
void EnvMapAtExit() { GetEnvMap().ShutdownForExit(); }

// The process map is never destroyed: after Shutdown at exit it answers
// from environ, which late callers (other threads, exit handlers) rely on.
EnvMap* CreateProcessEnvMap() {
  alignas(EnvMap) static unsigned char storage[sizeof(EnvMap)];
  EnvMap* map = new (storage) EnvMap;
  map->Load(environ, -1, false);
  pthread_atfork(EnvMapForkPrepare, EnvMapForkResume, EnvMapForkResume);
  atexit(EnvMapAtExit);
  return map;
}

}  // namespace

EnvMap& GetEnvMap() {
  static EnvMap* map = CreateProcessEnvMap();
  return *map;
}

const char* GetEnv(const char* name) { return name ? GetEnvMap().Get(name) : nullptr; }

const char* EnvMapGetenv(const char* name) { return GetEnv(name); }

int SetEnvIfLoaded(const char* name, const char* value, int /*overwrite*/) {
  if (name) GetEnvMap().Set(name, value, kEnvByLibrary);
  return 0;
}

int UnsetEnvIfLoaded(const char* name) {
  if (name) GetEnvMap().Unset(name, kEnvByLibrary);
  return 0;
}

char** GetEnviron() { return environ; }
