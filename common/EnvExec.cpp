// The environments of started programs: the environment the program
// passes, with the variables that the library itself set or removed
// imposed on it.
#include <cstring>
#include <new>

#include "common/CloudLog.h"
#include "common/EnvMap.h"
#include "common/EnvMapLock.h"
#include "libc/PrivateAlloc.h"

namespace {

// A text for the pointer array. Its buffer is on the heap (more than the
// string's inline capacity), so it stays put when the store grows and
// moves its string objects.
char* StoreText(EnvStore& store, std::string_view name, const char* value) {
  std::string text;
  size_t n = name.size() + 1 + strlen(value);
  text.reserve(n < 24 ? 24 : n);
  text.append(name).append(1, '=').append(value);
  store.push_back(std::move(text));
  return store.back().data();
}

// The position of name's last NAME=VALUE element among the first count
// elements of env (up to a NULL), or -1: the element a loaded map would
// keep, since a later duplicate wins. Only the few variables the library
// set are looked up, so a scan per name costs less than loading the
// program's whole environment into a map at every exec.
long LastPositionOf(char* const* env, size_t count, std::string_view name) {
  if (name.find('=') != std::string_view::npos) return -1;
  long found = -1;
  for (size_t i = 0; i < count && env[i]; ++i) {
    if (strncmp(env[i], name.data(), name.size()) == 0 && env[i][name.size()] == '=')
      found = static_cast<long>(i);
  }
  return found;
}

}  // namespace

size_t EnvMap::AddToExecEnviron(EnvPointers& pointers, EnvStore& store) {
  bool terminated = !pointers.empty() && pointers.back() == nullptr;
  std::vector<bool> dropped(pointers.size(), false);

  Lock lock(*this);
  Record("AddToExecEnviron", "", lock.tid());
  for (auto& [name, entry] : vars_) {
    if (!(entry.flags & kEnvByLibrary)) continue;
    bool removed = entry.flags & kEnvRemoved;
    long position = LastPositionOf(pointers.data(), pointers.size(), name);
    if (position >= 0) {
      if (removed) {
        dropped[position] = true;
      } else if (entry.value) {
        pointers[position] = StoreText(store, name, entry.value);
      }
    } else if (!removed && entry.value) {
      // No caller stores a library variable without a value; such an entry
      // imposes nothing.
      char* text = StoreText(store, name, entry.value);
      if (terminated) {
        pointers.insert(pointers.end() - 1, text);
        dropped.insert(dropped.end() - 1, false);
      } else {
        pointers.push_back(text);
        dropped.push_back(false);
      }
    }
  }
  size_t kept = 0;
  for (size_t i = 0; i < pointers.size(); ++i) {
    if (!dropped[i]) pointers[kept++] = pointers[i];
  }
  pointers.resize(kept);
  if (!pointers.empty() && pointers.back() != nullptr) pointers.push_back(nullptr);
  Record("AddToExecEnviron", "<done>", lock.tid());
  return pointers.size();
}

char** EnvMap::BuildExecEnvironment(EnvPointers& pointers, EnvStore& store, char* const* env) {
  if (env && pointers.empty()) {
    for (char* const* p = env; *p; ++p) pointers.push_back(*p);
  }
  AddToExecEnviron(pointers, store);
  if (pointers.empty() || pointers.back() != nullptr) pointers.push_back(nullptr);
  return pointers.data();
}

char** EnvMap::BuildFullEnvironment(EnvPointers& pointers, EnvStore& store) {
  Lock lock(*this);
  Record("BuildFullEnvironment", "", lock.tid());
  EnterAllPending();
  pointers.clear();
  for (auto& [name, entry] : vars_) {
    if ((entry.flags & kEnvRemoved) || !entry.value) continue;
    pointers.push_back(StoreText(store, name, entry.value));
  }
  pointers.push_back(nullptr);
  return pointers.data();
}

size_t EnvMap::WriteToInitialStack(char** out, char** env, char** auxv) {
  if (!out || !env || !auxv || auxv <= out) return 0;
  std::vector<char*> orig;
  for (char** p = env; *p; ++p) orig.push_back(*p);
  size_t n = orig.size();

  // In place mode when the strings form one contiguous block just above
  // the array, as the kernel lays out a new program's stack.
  bool inPlace = n > 0 && orig[0] > reinterpret_cast<char*>(env) &&
                 orig[0] < reinterpret_cast<char*>(auxv) + 1024;
  for (size_t i = 1; inPlace && i < n; ++i) {
    inPlace = orig[i] == orig[i - 1] + strlen(orig[i - 1]) + 1;
  }
  char* blockEnd = inPlace ? orig[n - 1] + strlen(orig[n - 1]) + 1 : nullptr;
  char* freePos = inPlace ? orig[0] : nullptr;

  std::vector<bool> kept(n, true);
  std::vector<std::string> texts;
  {
    Lock lock(*this);
    for (auto& [name, entry] : vars_) {
      if (!(entry.flags & kEnvByLibrary)) continue;
      bool removed = entry.flags & kEnvRemoved;
      long position = LastPositionOf(env, n, name);
      if (position >= 0) kept[position] = false;
      if (!removed && entry.value) texts.push_back(std::string(name) + "=" + entry.value);
    }
  }

  // A dropped variable is one the program will not see: say which.
  auto dropped = [](const char* text) {
    const char* eq = strchr(text, '=');
    int nameLength = eq ? static_cast<int>(eq - text) : static_cast<int>(strlen(text));
    CloudLogPrintf(LOG_WARNING,
                   "Environment variable %.*s does not fit the program's initial stack: not "
                   "passed on",
                   nameLength, text);
  };
  size_t slots = static_cast<size_t>(auxv - 1 - out);
  size_t w = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!kept[i]) continue;
    if (w >= slots) {
      dropped(orig[i]);
      continue;
    }
    if (inPlace) {
      // Strings only move down, over dropped or already moved ones.
      size_t len = strlen(orig[i]) + 1;
      memmove(freePos, orig[i], len);
      out[w++] = freePos;
      freePos += len;
    } else {
      out[w++] = orig[i];
    }
  }
  for (const std::string& text : texts) {
    if (w >= slots) {
      dropped(text.c_str());
      continue;
    }
    if (inPlace && text.size() < static_cast<size_t>(blockEnd - freePos)) {
      memcpy(freePos, text.c_str(), text.size() + 1);
      out[w++] = freePos;
      freePos += text.size() + 1;
    } else {
      // The loaded program keeps using this text: never freed.
      char* copy = static_cast<char*>(PrivateMalloc(text.size() + 1));
      if (!copy) throw std::bad_alloc();
      memcpy(copy, text.c_str(), text.size() + 1);
      out[w++] = copy;
    }
  }
  if (inPlace) memset(freePos, 0, blockEnd - freePos);
  size_t written = w;
  char* last = w > 0 ? out[w - 1] : nullptr;
  while (w < slots) out[w++] = last;
  auxv[-1] = nullptr;
  return written;
}
