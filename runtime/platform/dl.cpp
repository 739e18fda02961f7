// Libraries opened by full path with dlopen, and the paths they are found by.
#include "platform/dl.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/fs.h"
#include "platform/sync.h"

// Wraps dlopen, works out where libraries lie, and fills tables of function pointers by name. Path
// builders write into the caller's buffer and return the length, with 0 for failure, so one step's
// result feeds the next: vnp_beside_open opens what vnp_beside_path built from an override or the
// runtime's own location. Binding is all or nothing, and vnp_library_load_once keeps one outcome
// for later callers.
void* vnp_library_open(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }

void* vnp_library_symbol(void* library, const char* name) { return library ? dlsym(library, name) : nullptr; }

void vnp_library_close(void* library) {
  if (library) dlclose(library);
}

size_t vnp_program_path(char* buf, size_t cap) {
  if (cap < 2) return 0;
  ssize_t n = readlink("/proc/self/exe", buf, cap);
  // A result that fills the buffer may have been cut short.
  if (n <= 0 || static_cast<size_t>(n) >= cap) return 0;
  // readlink does not terminate its result; the check above leaves room for the NUL.
  buf[n] = '\0';
  return static_cast<size_t>(n);
}

size_t vnp_object_path(const void* address, char* buf, size_t cap) {
  Dl_info info;
  if (!dladdr(address, &info) || !info.dli_fname) return 0;
  size_t n = std::strlen(info.dli_fname);
  if (n == 0 || n >= cap) return 0;
  std::memcpy(buf, info.dli_fname, n + 1);
  return n;
}

void* vnp_library_load_once(vnp_library_once* once, void* (*load)(void* arg), void* arg) {
  if (vnp_once_begin(&once->state)) {
    void* handle = load(arg);
    // Stored before the state is published, since other callers read the handle once
    // vnp_once_ready says so.
    once->handle = handle;
    if (handle)
      vnp_once_done(&once->state);
    else
      vnp_once_fail(&once->state);
    return handle;
  }
  return vnp_once_ready(&once->state) ? once->handle : nullptr;
}

bool vnp_library_loaded(const vnp_library_once* once) { return vnp_once_ready(&once->state); }

namespace {

// Appends "/name" to the directory in buf (of length n).
size_t join(char* buf, size_t n, size_t cap, const char* name) {
  size_t len = std::strlen(name);
  // Room is needed for the slash, the name and the NUL: n = 8 with a 9-character name gives length
  // 18 and needs cap of at least 19.
  if (n + 1 + len >= cap) return 0;
  buf[n] = '/';
  std::memcpy(buf + n + 1, name, len + 1);
  return n + 1 + len;
}

// The environment's value made absolute against the current directory.
size_t absolute(const char* value, char* buf, size_t cap) {
  if (value[0] == '/') {
    size_t len = std::strlen(value);
    if (len >= cap) return 0;
    std::memcpy(buf, value, len + 1);
    return len;
  }
  if (!vnp_getcwd(buf, cap)) return 0;
  return join(buf, std::strlen(buf), cap, value);
}

}  // namespace

size_t vnp_beside_path(const vnp_beside_library& lib, char* buf, size_t cap) {
  const char* value = lib.override != VNP_OVERRIDE_NONE ? getenv(lib.env) : nullptr;
  // An empty variable counts as unset. A set one decides alone: if its path does not fit, 0 is
  // returned without trying the runtime's directory.
  if (value != nullptr && *value != '\0') {
    size_t n = absolute(value, buf, cap);
    if (n == 0 || lib.override == VNP_OVERRIDE_FILE) return n;
    return join(buf, n, cap, lib.name);
  }
  // Any function of ours names the runtime's own file.
  size_t n = vnp_object_path(reinterpret_cast<const void*>(&vnp_beside_path), buf, cap);
  char* slash = n != 0 ? std::strrchr(buf, '/') : nullptr;
  // The object's name may carry no directory, and then there is nowhere to look.
  if (slash == nullptr) return 0;
  // The length stops before the slash, which join writes again.
  return join(buf, static_cast<size_t>(slash - buf), cap, lib.name);
}

void* vnp_beside_open(const vnp_beside_library& lib) {
  char path[kPathMax];
  return vnp_beside_path(lib, path, sizeof path) != 0 ? vnp_library_open(path) : nullptr;
}

bool vnp_library_bind_from(void* library, const vnp_symbol_slot* slots, size_t count) {
  for (size_t i = 0; i < count; i++) {
    *slots[i].slot = vnp_library_symbol(library, slots[i].name);
    if (*slots[i].slot == nullptr) {
      // Clears the slots already filled too, so a caller never sees a partial table; the library
      // stays open, as it was not opened here.
      for (size_t k = 0; k < count; k++) *slots[k].slot = nullptr;
      return false;
    }
  }
  return true;
}

// Walks the entries in order, each function being looked up in the library named last before it,
// so the first entry must name a library. Needing more than max libraries fails like a missing
// one. On success the handles stay open for the caller, since the slots point into them.
bool vnp_library_bind(const vnp_symbol_slot* slots, size_t count, void** handles, size_t max) {
  size_t opened = 0;
  bool complete = true;
  void* lib = nullptr;
  for (size_t i = 0; i < count && complete; i++) {
    if (slots[i].slot == nullptr) {
      lib = opened < max ? vnp_library_open(slots[i].name) : nullptr;
      complete = lib != nullptr;
      if (complete) handles[opened++] = lib;
    } else {
      *slots[i].slot = vnp_library_symbol(lib, slots[i].name);
      complete = *slots[i].slot != nullptr;
    }
  }
  if (complete) return true;
  for (size_t i = 0; i < count; i++)
    if (slots[i].slot != nullptr) *slots[i].slot = nullptr;
  while (opened > 0) vnp_library_close(handles[--opened]);
  return false;
}
