// The environment map: the library's private, lock-protected copy of the
// process environment. Code inside the library reads variables with
// GetEnv and changes them with SetEnvIfLoaded / UnsetEnvIfLoaded, never
// through the C library: so it never walks environ while the program
// changes it, and variables the library sets for the programs it starts
// stay out of the program's own environment. The program's setenv, putenv
// and unsetenv are mirrored into the map by preload's exports.
//
// Thread-safe (one mutex; fork-safe through its own atfork handlers).
// Values live in the private allocator. A value returned by Get/GetEnv
// stays valid for the life of the process, even after the variable changes
// (superseded values that were handed out are retired, never freed).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Flag bits of an entry.
enum EnvFlags : uint32_t {
  kEnvPositionMask = 0x0000FFFF,  // element position in the array it was loaded from
  kEnvLoaded = 0x00010000,        // loaded from an environment array
  kEnvByProgram = 0x00020000,     // changed by the program's setenv, putenv or unsetenv
  kEnvMayReplace = 0x04000000,    // with kEnvByProgram: the change could replace a value
  kEnvByLibrary = 0x00200000,     // set or removed by the library: imposed on started programs
  kEnvRead = 0x01000000,          // read through Get
  kEnvRemoved = 0x02000000,       // removed; kept so the removal reaches started programs
};

// Pointer array of an environment being built for exec, and the store that
// keeps alive the texts the map creates for it. Both belong to the caller
// and must outlive the exec call that uses the array.
using EnvPointers = std::vector<char*>;
using EnvStore = std::vector<std::string>;

class EnvMap {
 public:
  // An empty, loaded map (tests).
  EnvMap();
  ~EnvMap();
  EnvMap(const EnvMap&) = delete;
  EnvMap& operator=(const EnvMap&) = delete;

  // Insert or replace; value may be NULL (an entry without a value).
  void Set(std::string_view name, const char* value, uint32_t flags);
  // Marks an existing entry removed (keeping its value); unknown names
  // are left alone.
  void Unset(std::string_view name, uint32_t flags);
  // The value, or NULL when unknown or removed. Not loaded: answers from
  // the C library's environ (errno ENOENT when absent, ENODATA without
  // environ).
  [[nodiscard]] const char* Get(std::string_view name);
  [[nodiscard]] std::optional<std::string> GetCopy(std::string_view name);
  // Flags of an entry, or none when unknown.
  [[nodiscard]] std::optional<uint32_t> Flags(std::string_view name);

  // Adds the array's NAME=VALUE elements (count -1: up to the NULL); an
  // element without '=' is skipped; a later duplicate wins.
  void Load(char* const* env, long count, bool clearFirst);

  // Imposes the library-set variables on the array being built (see
  // EnvExec.cpp); returns the element count, the final NULL included.
  size_t AddToExecEnviron(EnvPointers& pointers, EnvStore& store);
  // Fills pointers from env (when given and pointers is empty), imposes,
  // terminates; returns pointers.data(), ready for exec.
  char** BuildExecEnvironment(EnvPointers& pointers, EnvStore& store, char* const* env);
  // Every variable the map holds and has not removed, as NAME=VALUE, into
  // an empty pointers (ended by a NULL): the whole environment of a
  // program the static launcher starts. Returns pointers.data().
  char** BuildFullEnvironment(EnvPointers& pointers, EnvStore& store);
  // Writes the final environment into a process's initial stack (the
  // static launcher's loaded program): the initial variables of env the
  // map did not change or remove, then the changed and new ones, written
  // as pointers from out on, ending with a NULL in auxv[-1] (slots left
  // over repeat the last pointer). When env's strings lie in one block
  // they are compacted to its start and new texts go into the freed room
  // when they fit, else to the heap (never freed: the program keeps them).
  // Variables that find no slot are dropped, each logged as a warning.
  // out may overlap env; auxv must lie above both. Returns how many
  // variables were written.
  size_t WriteToInitialStack(char** out, char** env, char** auxv);

  // Stops serving and empties the map: later calls behave as on a map that
  // is not loaded. Values that were handed out are retired, not freed,
  // since other threads may still use them. Run once, at exit.
  void Shutdown();
  // Shutdown for the process map at exit: the entries are set aside, not
  // freed one by one, since the process is about to end (freeing them cost
  // every process some 14,000 instructions on its way out).
  void ShutdownForExit();

  // Fork handlers of the process map: prepare locks and records the forking
  // thread as owner (whose own calls then skip the lock); resume unlocks.
  void ForkPrepare();
  void ForkResume();

 private:
  struct Entry {
    char* value = nullptr;  // private allocator, NUL-terminated
    uint32_t flags = 0;
    bool lent = false;      // value was handed out by Get: retire, never free
    bool inBlock = false;   // value lives in a load's block: never freed alone
  };
  using Entries = std::map<std::string, Entry, std::less<>>;
  class Lock;

  void ReplaceValue(Entry& entry, const char* value);
  // Lets go of an entry's value: freed, retired when handed out, or left
  // in its load's block.
  void ReleaseValue(const Entry& entry);
  void Record(const char* tag, std::string_view stage, int tid);
  // The first load into an empty map: the elements are copied into one
  // block and left unsorted (pending_) until a variable is needed.
  void LoadPending(char* const* env, long count);
  // The position in pending_ of name's last element, or -1.
  [[nodiscard]] long FindPending(std::string_view name) const;
  // Enters pending element `position` (which has name) into vars_.
  Entry& EnterPending(std::string_view name, long position);
  // Enters every pending element that vars_ lacks; pending_ is empty after.
  void EnterAllPending();

  Entries vars_;
  // Elements of the first load not entered in vars_ yet, in their order:
  // pointers to "NAME=VALUE" copies in that load's block (null for an
  // element without '=') and the length of NAME, so that a look-up passes
  // over the other names without reading them. vars_ wins over them (it
  // holds every variable read, set or removed since). A process reads a
  // handful of its variables and changes fewer, so most are never entered
  // at all.
  struct Pending {
    const char* text;
    size_t nameLength;
  };
  std::vector<Pending> pending_;
  // Two bits of each pending name's hash: a look-up of a name the
  // environment does not hold (most at start, TAVO_ settings unset) is
  // answered without passing over the elements. Bits are only ever added,
  // so a cleared or entered element costs a pass, never a wrong answer.
  uint64_t pendingNameBits_[4] = {};
  // The two bits of name's hash in pendingNameBits_.
  [[nodiscard]] static std::pair<unsigned, unsigned> NameBits(std::string_view name);
  [[nodiscard]] bool HasNameBit(unsigned bit) const {
    return (pendingNameBits_[bit / 64] >> (bit % 64)) & 1;
  }
  // What ShutdownForExit took out of vars_.
  Entries setAside_;
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  // Debug record of the last operation, for inspecting a hung process;
  // written under the mutex, never read by the code.
  const char* debugTag_ = "";
  char debugStage_[64] = {};
  int debugTid_ = 0;
  std::atomic<int> owner_{-1};
  std::atomic<bool> loaded_{true};
  // Superseded values that Get had handed out: kept for the process's life.
  std::vector<char*> retired_;
  // The texts of each loaded array, copied in one allocation per load.
  std::vector<char*> blocks_;
};

// The process map: built on first use from the C library's environ, with
// its fork handlers registered and its shutdown run at exit.
EnvMap& GetEnvMap();

const char* GetEnv(const char* name);
// The same as GetEnv; the fallback of the real getenv stub.
const char* EnvMapGetenv(const char* name);
// Library-side changes (flag kEnvByLibrary), imposed on started programs.
// The overwrite argument has no effect: the value is always stored.
int SetEnvIfLoaded(const char* name, const char* value, int overwrite);
int UnsetEnvIfLoaded(const char* name);
// The C library's environ.
char** GetEnviron();
