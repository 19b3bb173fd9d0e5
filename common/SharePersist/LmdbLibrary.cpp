// LMDB, loaded when the shared store first opens. The store calls the
// library by its own names; the definitions below take those names and
// forward to liblmdb.so.0, opened with dlopen on the first call, so that
// preload does not record the library as needed and a process that never
// opens the store never maps it. When the library cannot be loaded, calls
// that return a code return ELIBACC (mdb_env_create first, so the store
// reports a failed start-up) and the others do nothing.
//
// A damaged file can trip one of the library's own assertions, which
// aborts the program. Every environment gets an assertion callback that
// jumps back out of the call in progress instead, which then answers
// MDB_CORRUPTED (a pointer result answers null, a void call just
// returns): the store treats that as any other failed call, and the
// program goes on without it. What the library held for that call (a
// write transaction's lock) is released by the abort that follows.
#include <errno.h>
#include <lmdb.h>
#include <setjmp.h>

#include <atomic>
#include <type_traits>

#include "common/CloudLog.h"
#include "common/LazyLibrary.h"
#include "common/PrivateRange.h"

namespace {

// The environment whose file tripped an assertion: the tree a write was
// changing when it jumped out is half made, so no write transaction of
// it commits again (the first one is enough to know the file is damaged).
std::atomic<MDB_env*> g_trippedEnv{nullptr};

// The way out of the library call this thread is in; null outside one.
constinit thread_local sigjmp_buf* t_lmdbEscape [[gnu::tls_model("initial-exec")]] = nullptr;

void EscapeAssertion(MDB_env* env, const char* message) {
  g_trippedEnv.store(env, std::memory_order_release);
  CloudLogPrintf(LOG_ERROR, "LMDB assertion failed, the call answers MDB_CORRUPTED: %s\n", message);
  // Outside a forwarded call there is nowhere to return to: the library aborts.
  if (sigjmp_buf* escape = t_lmdbEscape) siglongjmp(*escape, 1);
}

constinit LazyLibrary g_lmdb{"liblmdb.so.0"};

// Calls the library's definition of the function whose own definition is
// Declared, looked up once.
template <auto Declared, typename... Args>
auto Forward(const char* name, Args... args) {
  using Result = std::invoke_result_t<decltype(Declared), Args...>;
  const auto real = g_lmdb.Function<Declared>(name);
  if (!real) {
    if constexpr (std::is_void_v<Result>) {
      return;
    } else if constexpr (std::is_pointer_v<Result>) {
      return Result{};
    } else {
      return Result{ELIBACC};
    }
  }
  sigjmp_buf escape;
  sigjmp_buf* const outer = t_lmdbEscape;
  if (sigsetjmp(escape, 0) != 0) {
    t_lmdbEscape = outer;
    if constexpr (std::is_same_v<Result, int>) {
      return MDB_CORRUPTED;
    } else if constexpr (!std::is_void_v<Result>) {
      return Result{};
    } else {
      return;
    }
  }
  t_lmdbEscape = &escape;
  if constexpr (std::is_void_v<Result>) {
    real(args...);
    t_lmdbEscape = outer;
  } else {
    Result result = real(args...);
    t_lmdbEscape = outer;
    return result;
  }
}

}  // namespace

#define TAVO_LMDB_FORWARD(name, ...) Forward<&name>(#name, __VA_ARGS__)

int mdb_env_create(MDB_env** env) {
  int rc = TAVO_LMDB_FORWARD(mdb_env_create, env);
  if (rc == 0) (void)mdb_env_set_assert(*env, &EscapeAssertion);
  return rc;
}
int mdb_env_set_assert(MDB_env* env, MDB_assert_func* func) {
  return TAVO_LMDB_FORWARD(mdb_env_set_assert, env, func);
}
int mdb_env_open(MDB_env* env, const char* path, unsigned int flags, mdb_mode_t mode) {
  // The environment keeps its files open for the process's life: at low
  // numbers a program's dup2 onto one ("exec 7>log") would send the
  // store's pages into the program's file.
  PrivateOpensScope privateFiles;
  return TAVO_LMDB_FORWARD(mdb_env_open, env, path, flags, mode);
}
void mdb_env_close(MDB_env* env) {
  MDB_env* closing = env;
  (void)g_trippedEnv.compare_exchange_strong(closing, nullptr);  // a new one may get its address
  // The engine closes the files it opened privately: its closes are the
  // library's own and must reach them.
  PrivateOpensScope privateFiles;
  TAVO_LMDB_FORWARD(mdb_env_close, env);
}
int mdb_env_set_mapsize(MDB_env* env, size_t size) {
  return TAVO_LMDB_FORWARD(mdb_env_set_mapsize, env, size);
}
int mdb_env_set_maxreaders(MDB_env* env, unsigned int readers) {
  return TAVO_LMDB_FORWARD(mdb_env_set_maxreaders, env, readers);
}
int mdb_env_get_maxreaders(MDB_env* env, unsigned int* readers) {
  return TAVO_LMDB_FORWARD(mdb_env_get_maxreaders, env, readers);
}
int mdb_env_set_maxdbs(MDB_env* env, MDB_dbi dbs) {
  return TAVO_LMDB_FORWARD(mdb_env_set_maxdbs, env, dbs);
}
int mdb_env_get_fd(MDB_env* env, mdb_filehandle_t* fd) {
  return TAVO_LMDB_FORWARD(mdb_env_get_fd, env, fd);
}
int mdb_env_info(MDB_env* env, MDB_envinfo* info) {
  return TAVO_LMDB_FORWARD(mdb_env_info, env, info);
}
int mdb_env_stat(MDB_env* env, MDB_stat* stat) {
  return TAVO_LMDB_FORWARD(mdb_env_stat, env, stat);
}
int mdb_reader_check(MDB_env* env, int* dead) {
  return TAVO_LMDB_FORWARD(mdb_reader_check, env, dead);
}
int mdb_reader_list(MDB_env* env, MDB_msg_func* func, void* ctx) {
  return TAVO_LMDB_FORWARD(mdb_reader_list, env, func, ctx);
}
int mdb_txn_begin(MDB_env* env, MDB_txn* parent, unsigned int flags, MDB_txn** txn) {
  if (!(flags & MDB_RDONLY) && env && env == g_trippedEnv.load(std::memory_order_acquire)) return MDB_CORRUPTED;
  return TAVO_LMDB_FORWARD(mdb_txn_begin, env, parent, flags, txn);
}
int mdb_txn_commit(MDB_txn* txn) {
  MDB_env* tripped = g_trippedEnv.load(std::memory_order_acquire);
  if (tripped && txn && mdb_txn_env(txn) == tripped) {
    mdb_txn_abort(txn);
    return MDB_CORRUPTED;
  }
  return TAVO_LMDB_FORWARD(mdb_txn_commit, txn);
}
void mdb_txn_abort(MDB_txn* txn) { TAVO_LMDB_FORWARD(mdb_txn_abort, txn); }
MDB_env* mdb_txn_env(MDB_txn* txn) { return TAVO_LMDB_FORWARD(mdb_txn_env, txn); }
int mdb_dbi_open(MDB_txn* txn, const char* name, unsigned int flags, MDB_dbi* dbi) {
  return TAVO_LMDB_FORWARD(mdb_dbi_open, txn, name, flags, dbi);
}
void mdb_dbi_close(MDB_env* env, MDB_dbi dbi) { TAVO_LMDB_FORWARD(mdb_dbi_close, env, dbi); }
int mdb_stat(MDB_txn* txn, MDB_dbi dbi, MDB_stat* stat) {
  return TAVO_LMDB_FORWARD(mdb_stat, txn, dbi, stat);
}
int mdb_get(MDB_txn* txn, MDB_dbi dbi, MDB_val* key, MDB_val* data) {
  return TAVO_LMDB_FORWARD(mdb_get, txn, dbi, key, data);
}
// Writes go through a cursor of our own on the heap: the library's own
// put and del link a cursor on their stack into the transaction, which
// an assertion's jump out would leave dangling for the abort to free.
int mdb_put(MDB_txn* txn, MDB_dbi dbi, MDB_val* key, MDB_val* data, unsigned int flags) {
  MDB_cursor* cursor = nullptr;
  if (int rc = mdb_cursor_open(txn, dbi, &cursor)) return rc;
  int rc = mdb_cursor_put(cursor, key, data, flags);
  mdb_cursor_close(cursor);
  return rc;
}
int mdb_del(MDB_txn* txn, MDB_dbi dbi, MDB_val* key, MDB_val* data) {
  MDB_cursor* cursor = nullptr;
  if (int rc = mdb_cursor_open(txn, dbi, &cursor)) return rc;
  MDB_val found{};
  int rc = mdb_cursor_get(cursor, key, data ? data : &found, data ? MDB_GET_BOTH : MDB_SET);
  if (rc == 0) rc = mdb_cursor_del(cursor, 0);
  mdb_cursor_close(cursor);
  return rc;
}
int mdb_cursor_put(MDB_cursor* cursor, MDB_val* key, MDB_val* data, unsigned int flags) {
  return TAVO_LMDB_FORWARD(mdb_cursor_put, cursor, key, data, flags);
}
int mdb_cursor_del(MDB_cursor* cursor, unsigned int flags) {
  return TAVO_LMDB_FORWARD(mdb_cursor_del, cursor, flags);
}
int mdb_cursor_open(MDB_txn* txn, MDB_dbi dbi, MDB_cursor** cursor) {
  return TAVO_LMDB_FORWARD(mdb_cursor_open, txn, dbi, cursor);
}
void mdb_cursor_close(MDB_cursor* cursor) { TAVO_LMDB_FORWARD(mdb_cursor_close, cursor); }
int mdb_cursor_get(MDB_cursor* cursor, MDB_val* key, MDB_val* data, MDB_cursor_op op) {
  return TAVO_LMDB_FORWARD(mdb_cursor_get, cursor, key, data, op);
}
