// Libraries loaded by full path at run time, the directories they are
// looked for in, and the one-time rule every optional library follows.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

void* vnp_library_open(const char* path);  // null when it cannot be loaded
void* vnp_library_symbol(void* library, const char* name);
void vnp_library_close(void* library);

// Full path of the running program (not of a library), NUL-terminated in
// `buf`.  Returns its length, or 0 when it does not fit or cannot be read.
size_t vnp_program_path(char* buf, size_t cap);
// Full path of the shared object that contains `address` (the runtime's own
// file when given one of its functions); 0 when unknown or too long.
size_t vnp_object_path(const void* address, char* buf, size_t cap);

// A library loaded once per process: the first caller runs `load`, callers
// racing with it wait for its outcome, and the outcome is final (a failed
// load is never retried).  Zero-filled is the initial state.
struct vnp_library_once {
  std::atomic<int32_t> state{0};  // the one-time rule's word (platform/sync.h)
  void* handle = nullptr;
};

// Returns the handle, or null when the library is unavailable.
void* vnp_library_load_once(vnp_library_once* once, void* (*load)(void* arg), void* arg);
// Whether the load has happened and succeeded, without starting it.
bool vnp_library_loaded(const vnp_library_once* once);

// A library that ships beside the runtime: `name` in the runtime's own
// directory (that of libvnrt.so, or of the program it is linked into).  An
// environment variable may name another place, read at each lookup: the
// file itself or the directory to look in.  A relative value is taken from
// the current directory, and an override that names nothing loadable is
// not replaced by the default: the user asked for that copy.
enum vnp_override : int32_t {
  VNP_OVERRIDE_NONE,
  VNP_OVERRIDE_FILE,  // the variable names the library's file
  VNP_OVERRIDE_DIR,   // the variable names the directory that holds `name`
};
struct vnp_beside_library {
  const char* name;  // the file's name, e.g. "libz.so.1"
  const char* env;   // the variable (null with VNP_OVERRIDE_NONE)
  vnp_override override;
};
// Its full path, NUL-terminated in `buf`: the length, or 0 when the path
// does not fit or a directory it needs cannot be read.
size_t vnp_beside_path(const vnp_beside_library& lib, char* buf, size_t cap);
// Opens it by that path; null when it cannot be loaded.
void* vnp_beside_open(const vnp_beside_library& lib);

// Functions looked up by name in libraries opened by soname: an entry with
// a null slot names a library, and the entries after it are its functions.
struct vnp_symbol_slot {
  const char* name;
  void** slot;
};
// Opens each named library (the handles in order, at most max) and fills
// the slots; false when a library or a function is missing, with every
// slot cleared and nothing left open.
bool vnp_library_bind(const vnp_symbol_slot* slots, size_t count, void** handles, size_t max);
template <size_t N, size_t M>
inline bool vnp_library_bind(const vnp_symbol_slot (&slots)[N], void* (&handles)[M]) {
  return vnp_library_bind(slots, N, handles, M);
}
// Fills the slots from one open library; false, with every slot cleared,
// when a function is missing.
bool vnp_library_bind_from(void* library, const vnp_symbol_slot* slots, size_t count);
template <size_t N>
inline bool vnp_library_bind_from(void* library, const vnp_symbol_slot (&slots)[N]) {
  return vnp_library_bind_from(library, slots, N);
}
// The slot of field `name` of a table of function pointers.
#define VNP_SYMBOL_SLOT(table, name) {#name, reinterpret_cast<void**>(&(table).name)},
