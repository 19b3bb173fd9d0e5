#include "common/EnvMap.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

std::vector<char*> Array(std::vector<std::string>& texts) {
  std::vector<char*> array;
  for (auto& t : texts) array.push_back(t.data());
  array.push_back(nullptr);
  return array;
}

TEST(EnvMap, LoadSkipsElementsWithoutEqualsAndKeepsTheLastDuplicate) {
  std::vector<std::string> texts = {"A=1", "junk", "B=", "A=3"};
  std::vector<char*> env = Array(texts);
  EnvMap map;
  map.Load(env.data(), -1, true);
  EXPECT_STREQ(map.Get("A"), "3");
  EXPECT_STREQ(map.Get("B"), "");
  EXPECT_EQ(map.Get("junk"), nullptr);
  EXPECT_EQ(*map.Flags("A") & ~kEnvRead, kEnvLoaded | 3u);
  EXPECT_EQ(*map.Flags("B"), kEnvLoaded | 2u | kEnvRead);
}

// A loaded variable is entered in the map's index only when first read or
// changed; before that every call must answer as it does after.
TEST(EnvMap, LoadedVariablesAnswerAlikeBeforeAndAfterTheyAreRead) {
  for (bool readFirst : {false, true}) {
    SCOPED_TRACE(readFirst ? "read first" : "never read");
    std::vector<std::string> texts = {"A=1", "B=2", "A=3", "C=x"};
    std::vector<char*> env = Array(texts);
    EnvMap map;
    map.Load(env.data(), -1, true);
    if (readFirst) {
      for (const char* name : {"A", "B", "C"}) ASSERT_NE(map.Get(name), nullptr);
    }
    EXPECT_EQ(map.GetCopy("A"), "3");
    EXPECT_EQ(*map.Flags("B") & ~kEnvRead, kEnvLoaded | 1u);
    EXPECT_EQ(map.Flags("AB"), std::nullopt);
    map.Unset("B", kEnvByLibrary);
    EXPECT_EQ(map.Get("B"), nullptr);
    EXPECT_EQ(*map.Flags("B"), kEnvByLibrary | kEnvRemoved);
    map.Set("C", "y", kEnvByLibrary);
    EXPECT_STREQ(map.Get("C"), "y");
    EXPECT_STREQ(map.Get("A"), "3");
  }
}

// Names of every length around the eight bytes the look-up's filter reads,
// and names that share a head or a tail with a loaded one.
TEST(EnvMap, LoadedNamesOfEveryLengthAreFoundAndTheirNeighboursAreNot) {
  std::vector<std::string> texts;
  std::vector<std::string> names;
  for (size_t length = 1; length <= 20; ++length) {
    names.push_back(std::string(length, 'N') + std::to_string(length % 10));
    texts.push_back(names.back() + "=" + std::to_string(length));
  }
  std::vector<char*> env = Array(texts);
  EnvMap map;
  map.Load(env.data(), -1, true);
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_STREQ(map.Get(names[i]), std::to_string(i + 1).c_str()) << names[i];
    EXPECT_EQ(map.Get(names[i] + "X"), nullptr) << names[i];
    EXPECT_EQ(map.Get("X" + names[i]), nullptr) << names[i];
  }
}

TEST(EnvMap, SetUnsetAndGet) {
  EnvMap map;
  map.Set("V", "one", kEnvByLibrary);
  const char* first = map.Get("V");
  ASSERT_STREQ(first, "one");
  EXPECT_EQ(*map.Flags("V"), kEnvByLibrary | kEnvRead);

  // The same value with other flags replaces only the flags.
  map.Set("V", "one", kEnvByProgram);
  EXPECT_EQ(map.Get("V"), first);
  EXPECT_EQ(*map.Flags("V") & ~kEnvRead, kEnvByProgram);

  // Unset keeps the value but hides it, without touching errno.
  map.Unset("V", kEnvByLibrary);
  errno = 1234;
  EXPECT_EQ(map.Get("V"), nullptr);
  EXPECT_EQ(errno, 1234);
  EXPECT_EQ(map.GetCopy("V"), std::nullopt);
  EXPECT_EQ(*map.Flags("V"), kEnvByLibrary | kEnvRemoved);

  // Unset of an unknown name records nothing.
  map.Unset("NONE", kEnvByLibrary);
  EXPECT_EQ(map.Flags("NONE"), std::nullopt);

  map.Set("V", "two", kEnvByLibrary);
  EXPECT_EQ(map.GetCopy("V"), "two");
}

// A value handed out by Get must outlive a later change of the variable:
// another thread may still be reading it. (Freed at once, it was a
// use-after-free that the sanitizer build reports here.)
TEST(EnvMap, HandedOutValueSurvivesReplacement) {
  EnvMap map;
  map.Set("V", "old value", 0);
  const char* old = map.Get("V");
  map.Set("V", "new value", 0);
  map.Set("V", "newer value", 0);
  EXPECT_STREQ(old, "old value");
  EXPECT_STREQ(map.Get("V"), "newer value");
}

// Loaded values are the map's own copies, and a loaded value that was
// handed out stays readable whatever replaces it: a Set, a load of the
// same name, a load that clears the map first.
TEST(EnvMap, LoadedValueIsACopyThatSurvivesReplacement) {
  enum class Then { kSet, kLoad, kClearingLoad };
  for (Then then : {Then::kSet, Then::kLoad, Then::kClearingLoad}) {
    SCOPED_TRACE(static_cast<int>(then));
    std::vector<std::string> texts = {"A=first", "B=second value", "C=third"};
    std::vector<char*> env = Array(texts);
    EnvMap map;
    map.Load(env.data(), -1, true);
    const char* b = map.Get("B");
    texts[1].replace(2, 6, "SECOND");  // the program rewrites its own text
    EXPECT_STREQ(map.Get("B"), "second value");
    std::vector<std::string> later = {"B=reloaded", "D=more"};
    std::vector<char*> laterEnv = Array(later);
    if (then == Then::kSet) map.Set("B", "set", 0);
    else map.Load(laterEnv.data(), -1, then == Then::kClearingLoad);
    EXPECT_STREQ(b, "second value");
    EXPECT_STREQ(map.Get("B"), then == Then::kSet ? "set" : "reloaded");
    EXPECT_STREQ(map.Get("C"), then == Then::kClearingLoad ? nullptr : "third");
  }
}

// Both ways of shutting down (the one at exit sets the entries aside rather
// than freeing them): later calls answer from the C library, and a value
// handed out before stays readable.
TEST(EnvMap, AfterShutdownAnswersFromTheCLibrary) {
  const struct {
    const char* name;
    void (EnvMap::*shutdown)();
  } cases[] = {{"Shutdown", &EnvMap::Shutdown}, {"ShutdownForExit", &EnvMap::ShutdownForExit}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(setenv("TAVO_TEST_SHUTDOWN", "real", 1), 0);
    EnvMap map;
    map.Set("TAVO_TEST_SHUTDOWN", "mapped", 0);
    const char* handedOut = map.Get("TAVO_TEST_SHUTDOWN");
    (map.*c.shutdown)();
    EXPECT_STREQ(handedOut, "mapped");
    EXPECT_STREQ(map.Get("TAVO_TEST_SHUTDOWN"), "real");
    map.Set("TAVO_TEST_SHUTDOWN", "ignored", 0);
    EXPECT_STREQ(map.Get("TAVO_TEST_SHUTDOWN"), "real");
    EXPECT_FALSE(map.Flags("TAVO_TEST_SHUTDOWN").has_value());
    errno = 0;
    EXPECT_EQ(map.Get("TAVO_TEST_NEVER_SET"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    unsetenv("TAVO_TEST_SHUTDOWN");
  }
}

TEST(EnvMap, LibraryValuesStayOutOfTheProgramsEnvironment) {
  ASSERT_EQ(setenv("TAVO_TEST_OWN", "program", 1), 0);
  GetEnvMap().Set("TAVO_TEST_OWN", "program", kEnvByProgram);  // the mirror of the export
  EXPECT_EQ(SetEnvIfLoaded("TAVO_TEST_LIB", "library", 0), 0);
  EXPECT_EQ(SetEnvIfLoaded("TAVO_TEST_OWN", "library", 0), 0);
  EXPECT_STREQ(GetEnv("TAVO_TEST_LIB"), "library");
  EXPECT_STREQ(GetEnv("TAVO_TEST_OWN"), "library");
  EXPECT_EQ(getenv("TAVO_TEST_LIB"), nullptr);
  EXPECT_STREQ(getenv("TAVO_TEST_OWN"), "program");
  EXPECT_EQ(UnsetEnvIfLoaded("TAVO_TEST_LIB"), 0);
  EXPECT_EQ(GetEnv("TAVO_TEST_LIB"), nullptr);
  EXPECT_STREQ(EnvMapGetenv("TAVO_TEST_OWN"), "library");
  unsetenv("TAVO_TEST_OWN");
}

struct ExecCase {
  const char* what;
  std::vector<std::string> loaded;      // the map's initial environment
  std::vector<std::string> librarySet;  // NAME=VALUE set by the library
  std::vector<std::string> libraryUnset;
  std::vector<std::string> programSet;  // mirrored program changes: not imposed
  std::vector<std::string> passed;      // what the program hands to exec
  std::vector<std::string> expected;    // before the final NULL
};

TEST(EnvMap, ExecEnvironmentComposition) {
  const ExecCase cases[] = {
      {"library value replaces the last occurrence only", {}, {"X=lib"}, {}, {},
       {"A=1", "X=p", "B=2", "X=q"}, {"A=1", "X=p", "B=2", "X=lib"}},
      {"absent variable is inserted before the NULL", {}, {"X=lib", "W=w"}, {}, {},
       {"A=1"}, {"A=1", "W=w", "X=lib"}},
      {"empty environment, nothing imposed", {}, {}, {}, {}, {}, {}},
      {"a name that only begins another, or lacks '=', is not the variable", {}, {"X=lib"}, {},
       {}, {"XY=1", "X"}, {"XY=1", "X", "X=lib"}},
      {"library removal of LD_PRELOAD drops the program's", {"LD_PRELOAD=/lib/x.so"}, {},
       {"LD_PRELOAD"}, {}, {"LD_PRELOAD=/other.so", "A=1"}, {"A=1"}},
      {"removal of a name the map lacks passes it through", {}, {}, {"Z"}, {}, {"Z=1"}, {"Z=1"}},
      {"program changes are not imposed", {}, {}, {}, {"P=v"}, {"A=1"}, {"A=1"}},
      {"library value set back after removal", {"Y=old"}, {"Y=new"}, {}, {}, {"Y=p"}, {"Y=new"}},
  };
  for (const ExecCase& c : cases) {
    SCOPED_TRACE(c.what);
    EnvMap map;
    std::vector<std::string> loaded = c.loaded;
    std::vector<char*> loadedArray = Array(loaded);
    map.Load(loadedArray.data(), -1, true);
    for (const std::string& kv : c.librarySet) {
      size_t eq = kv.find('=');
      map.Set(kv.substr(0, eq), kv.c_str() + eq + 1, kEnvByLibrary);
    }
    for (const std::string& name : c.libraryUnset) map.Unset(name, kEnvByLibrary);
    for (const std::string& kv : c.programSet) {
      size_t eq = kv.find('=');
      map.Set(kv.substr(0, eq), kv.c_str() + eq + 1, kEnvByProgram | kEnvMayReplace);
    }
    std::vector<std::string> passed = c.passed;
    std::vector<char*> passedArray = Array(passed);
    EnvPointers pointers;
    EnvStore store;
    char** result = map.BuildExecEnvironment(pointers, store, passedArray.data());
    std::vector<std::string> got;
    size_t n = 0;
    for (; result[n]; ++n) got.emplace_back(result[n]);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(pointers.size(), n + 1);  // exactly one terminating NULL
  }
}

// The launcher's case: the strings lie in one block above the array, the
// output starts two slots lower (the two launcher arguments removed).
TEST(EnvMap, WriteToInitialStackInPlace) {
  struct Stack {
    char* slots[6];
    char block[12];
  } stack;
  memcpy(stack.block, "A=1\0B=2\0C=3\0", 12);
  char** env = &stack.slots[2];
  env[0] = stack.block;
  env[1] = stack.block + 4;
  env[2] = stack.block + 8;
  env[3] = nullptr;
  char** end = &stack.slots[6];

  EnvMap map;
  map.Load(env, -1, true);
  map.Set("B", "lib", kEnvByLibrary);
  map.Set("NEW", "v", kEnvByLibrary);
  map.Unset("C", kEnvByLibrary);
  map.WriteToInitialStack(stack.slots, env, end);

  EXPECT_EQ(stack.slots[0], stack.block);
  EXPECT_STREQ(stack.slots[0], "A=1");
  EXPECT_EQ(stack.slots[1], stack.block + 4);  // fits in the freed room
  EXPECT_STREQ(stack.slots[1], "B=lib");
  EXPECT_STREQ(stack.slots[2], "NEW=v");  // no room left: moved to the heap
  EXPECT_FALSE(stack.slots[2] >= stack.block && stack.slots[2] < stack.block + 12);
  EXPECT_EQ(stack.slots[3], stack.slots[2]);  // free slots repeat the last pointer
  EXPECT_EQ(stack.slots[4], stack.slots[2]);
  EXPECT_EQ(stack.slots[5], nullptr);
  EXPECT_EQ(stack.block[10], '\0');
  EXPECT_EQ(stack.block[11], '\0');
}

TEST(EnvMap, WriteToInitialStackDropsWhatDoesNotFit) {
  std::string a = "A=1";
  char* env[3] = {a.data(), nullptr, nullptr};
  EnvMap map;
  map.Set("X", "x", kEnvByLibrary);
  map.Set("Y", "y", kEnvByLibrary);
  map.WriteToInitialStack(env, env, env + 2);  // one slot before the NULL
  EXPECT_EQ(env[0], a.data());  // pointer mode: strings not in one block
  EXPECT_EQ(env[1], nullptr);
}

// An initial stack as the kernel lays it out for the launcher: two
// launcher argument slots above the environment (the program's array
// starts there), the environment pointers, their NULL, the auxiliary
// vector, and the strings in one block (or, for `scattered`, each string
// in its own buffer).
struct InitialStack {
  char* slots[16] = {};
  char block[256] = {};
  std::vector<std::string> scattered;
  char** env = nullptr;
  char** auxv = nullptr;

  InitialStack(const std::vector<std::string>& vars, bool contiguous) {
    env = &slots[2];
    char* at = block;
    scattered.reserve(vars.size());
    for (size_t i = 0; i < vars.size(); ++i) {
      if (contiguous) {
        memcpy(at, vars[i].c_str(), vars[i].size() + 1);
        env[i] = at;
        at += vars[i].size() + 1;
      } else {
        scattered.push_back(vars[i]);
        env[i] = scattered.back().data();
      }
    }
    env[vars.size()] = nullptr;
    auxv = env + vars.size() + 1;
  }
  bool InBlock(const char* p) const { return p >= block && p < block + sizeof block; }
};

// The program's environment written back into its initial stack: what it
// keeps, where the texts live, and that the array ends right below the
// auxiliary vector whatever changed.
TEST(EnvMap, WriteToInitialStackCases) {
  struct Case {
    const char* what;
    std::vector<std::string> initial;
    bool contiguous;
    std::vector<std::pair<const char*, const char*>> set;  // null value: removed
    std::vector<std::string> expected;
    size_t inBlock;  // how many of the final texts lie in the string block
  };
  const Case cases[] = {
      {"removed variables are compacted away",
       {"A=1", "LD_PRELOAD=/x/preload.so", "B=2"}, true, {{"LD_PRELOAD", nullptr}},
       {"A=1", "B=2"}, 2},
      {"a changed value that fits the freed room stays on the stack",
       {"A=1", "B=2", "C=333333"}, true, {{"C", "4"}}, {"A=1", "B=2", "C=4"}, 3},
      {"a longer value goes to the heap", {"A=1", "B=2"}, true, {{"A", "longer"}},
       {"B=2", "A=longer"}, 1},
      {"two new variables take the two spare slots", {"A=1", "B=2"}, true,
       {{"X", "1"}, {"Y", "2"}}, {"A=1", "B=2", "X=1", "Y=2"}, 2},
      {"new ones beyond the spare slots are dropped", {"A=1"}, true,
       {{"X", "1"}, {"Y", "2"}, {"Z", "3"}}, {"A=1", "X=1", "Y=2"}, 1},
      {"scattered strings keep their pointers, new texts on the heap", {"A=1", "B=2"}, false,
       {{"B", nullptr}, {"N", "v"}}, {"A=1", "N=v"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InitialStack stack(c.initial, c.contiguous);
    EnvMap map;
    map.Load(stack.env, -1, true);
    for (auto& [name, value] : c.set) {
      if (value)
        map.Set(name, value, kEnvByLibrary);
      else
        map.Unset(name, kEnvByLibrary);
    }
    char** out = stack.env - 2;
    map.WriteToInitialStack(out, stack.env, stack.auxv);

    EXPECT_EQ(stack.auxv[-1], nullptr);
    std::vector<std::string> got;
    size_t inBlock = 0;
    for (char** p = out; *p && p < stack.auxv; ++p) {
      if (p > out && *p == p[-1]) continue;  // a spare slot repeats the last pointer
      got.emplace_back(*p);
      inBlock += stack.InBlock(*p);
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(inBlock, c.inBlock);
    if (c.contiguous) {
      // Texts kept on the stack are packed from the block's start.
      const char* at = stack.block;
      for (char** p = out; p < stack.auxv - 1 && stack.InBlock(*p); ++p) {
        if (p > out && *p == p[-1]) break;
        EXPECT_EQ(*p, at);
        at += strlen(*p) + 1;
      }
      while (at < stack.block + sizeof stack.block) EXPECT_EQ(*at++, '\0');
    }
  }
}

}  // namespace

namespace {

std::string g_read_in_prepare;
void ReadInPrepare() {
  const char* home = GetEnv("TAVO_TEST_FORKVAR");
  g_read_in_prepare = home ? home : "<null>";
}

// A fork handler registered before the map's runs after the map's prepare
// handler has locked it, in the same thread: it still reads the map. In
// the child the map is unlocked again.
TEST(EnvMapFork, HandlersAroundTheMapsOwnKeepWorking) {
  alarm(20);  // a deadlock ends the test instead of hanging it
  pthread_atfork(ReadInPrepare, nullptr, nullptr);
  SetEnvIfLoaded("TAVO_TEST_FORKVAR", "set", 1);  // builds the map: its handlers come later
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    SetEnvIfLoaded("TAVO_TEST_FORKVAR", "child", 1);
    _exit(strcmp(GetEnv("TAVO_TEST_FORKVAR"), "child") == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(g_read_in_prepare, "set");
  EXPECT_STREQ(GetEnv("TAVO_TEST_FORKVAR"), "set");
  alarm(0);
}

}  // namespace
