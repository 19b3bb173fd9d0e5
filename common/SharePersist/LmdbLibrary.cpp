// LMDB, loaded when the shared store first opens. The store calls the
// library by its own names; the definitions below take those names and
// forward to liblmdb.so.0, opened with dlopen on the first call, so that
// preload does not record the library as needed and a process that never
// opens the store never maps it. When the library cannot be loaded, calls
// that return a code return ELIBACC (mdb_env_create first, so the store
// reports a failed start-up) and the others do nothing.
#include <dlfcn.h>
#include <errno.h>
#include <lmdb.h>

#include <type_traits>

namespace {

void* LmdbSymbol(const char* name) {
  static void* library = dlopen("liblmdb.so.0", RTLD_NOW | RTLD_LOCAL);
  return library ? dlsym(library, name) : nullptr;
}

// Calls the library's definition of the function whose own definition is
// Declared, looked up once.
template <auto Declared, typename... Args>
auto Forward(const char* name, Args... args) {
  using Function = decltype(Declared);
  using Result = std::invoke_result_t<Function, Args...>;
  static const Function real = reinterpret_cast<Function>(LmdbSymbol(name));
  if (!real) {
    if constexpr (std::is_void_v<Result>) {
      return;
    } else if constexpr (std::is_pointer_v<Result>) {
      return Result{};
    } else {
      return Result{ELIBACC};
    }
  }
  return real(args...);
}

}  // namespace

#define TAVO_LMDB_FORWARD(name, ...) Forward<&name>(#name, __VA_ARGS__)

int mdb_env_create(MDB_env** env) { return TAVO_LMDB_FORWARD(mdb_env_create, env); }
int mdb_env_open(MDB_env* env, const char* path, unsigned int flags, mdb_mode_t mode) {
  return TAVO_LMDB_FORWARD(mdb_env_open, env, path, flags, mode);
}
void mdb_env_close(MDB_env* env) { TAVO_LMDB_FORWARD(mdb_env_close, env); }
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
  return TAVO_LMDB_FORWARD(mdb_txn_begin, env, parent, flags, txn);
}
int mdb_txn_commit(MDB_txn* txn) { return TAVO_LMDB_FORWARD(mdb_txn_commit, txn); }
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
int mdb_put(MDB_txn* txn, MDB_dbi dbi, MDB_val* key, MDB_val* data, unsigned int flags) {
  return TAVO_LMDB_FORWARD(mdb_put, txn, dbi, key, data, flags);
}
int mdb_del(MDB_txn* txn, MDB_dbi dbi, MDB_val* key, MDB_val* data) {
  return TAVO_LMDB_FORWARD(mdb_del, txn, dbi, key, data);
}
int mdb_cursor_open(MDB_txn* txn, MDB_dbi dbi, MDB_cursor** cursor) {
  return TAVO_LMDB_FORWARD(mdb_cursor_open, txn, dbi, cursor);
}
void mdb_cursor_close(MDB_cursor* cursor) { TAVO_LMDB_FORWARD(mdb_cursor_close, cursor); }
int mdb_cursor_get(MDB_cursor* cursor, MDB_val* key, MDB_val* data, MDB_cursor_op op) {
  return TAVO_LMDB_FORWARD(mdb_cursor_get, cursor, key, data, op);
}
