// Files, directories, pipes and mappings over the Linux system calls.
#include "platform/fs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"

namespace {

// The first n bytes of a path in the kernel's form, every `\` turned into
// `/`, and a NUL after them.
void copy_kernel_form(char* to, const char* from, size_t n) {
  for (size_t i = 0; i < n; i++) to[i] = from[i] == '\\' ? '/' : from[i];
  to[n] = '\0';
}

// A path as the kernel gets it: a copy with every `\` turned into `/`.
// Short paths stay on the stack.
class KernelPath {
 public:
  explicit KernelPath(const char* path) {
    if (!path) path = "";
    size_t n = std::strlen(path);
    text_ = n < sizeof small_ ? small_ : static_cast<char*>(std::malloc(n + 1));
    if (!text_) {
      errno = ENOMEM;
      return;
    }
    copy_kernel_form(text_, path, n);
  }
  ~KernelPath() {
    if (text_ && text_ != small_) {
      int saved = errno;
      std::free(text_);
      errno = saved;
    }
  }
  KernelPath(const KernelPath&) = delete;
  KernelPath& operator=(const KernelPath&) = delete;

  // Null when the copy could not be made (errno is ENOMEM then).
  const char* get() const { return text_; }

 private:
  char small_[512];
  char* text_ = nullptr;
};

bool fd_is_dir(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

void close_keep_errno(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
}

void unlink_keep_errno(const char* path) {
  int saved = errno;
  unlink(path);
  errno = saved;
}

// Tells apart the names of replacement files made in the same nanosecond.
std::atomic<uint64_t> g_replace_serial{0};

// A nameless file in the temporary directory; where the file system has no
// nameless files, a named one with the prefix, unlinked at once.
int temp_file_anonymous(const char* prefix) {
  int fd = open(vnp_temp_dir(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  char path[kPathMax];
  fd = vnp_temp_file_named(prefix, "", path, sizeof path);
  if (fd >= 0) unlink(path);
  return fd;
}

}  // namespace

FILE* vnp_fopen(const char* path, const char* mode) {
  KernelPath kp(path);
  if (!kp.get()) return nullptr;
  // The C library reads its flags from the characters after the first one;
  // "e" right after it asks for O_CLOEXEC without disturbing the rest.
  size_t n = std::strlen(mode);
  char* m = static_cast<char*>(std::malloc(n + 2));
  if (!m) {
    errno = ENOMEM;
    return nullptr;
  }
  m[0] = mode[0];
  m[1] = 'e';
  std::memcpy(m + 2, mode + 1, n);  // the rest and its NUL
  FILE* f = fopen(kp.get(), m);
  int saved = errno;
  std::free(m);
  errno = saved;
  if (f && fd_is_dir(fileno(f))) {
    fclose(f);
    errno = EISDIR;
    return nullptr;
  }
  return f;
}

FILE* vnp_fopen_new(const char* path) {
  KernelPath kp(path);
  if (!kp.get()) return nullptr;
  int fd = open(kp.get(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "wb");
  if (!f) {
    close_keep_errno(fd);
    unlink_keep_errno(kp.get());  // the file is ours: it did not exist
  }
  return f;
}

int vnp_open_read(const char* path) {
  KernelPath kp(path);
  if (!kp.get()) return -1;
  int fd = open(kp.get(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0 && fd_is_dir(fd)) {
    close(fd);
    errno = EISDIR;
    return -1;
  }
  return fd;
}

int vnp_open_write(const char* path) {
  KernelPath kp(path);
  if (!kp.get()) return -1;
  return open(kp.get(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

int64_t vnp_fd_read(int fd, void* buf, size_t len) {
  for (;;) {
    ssize_t r = read(fd, buf, len);
    if (r >= 0 || errno != EINTR) return r;
  }
}

int64_t vnp_fd_write(int fd, const void* buf, size_t len) {
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  // One write call for a length of 0 too, so a bad descriptor still fails.
  do {
    ssize_t w = write(fd, p + done, len - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return done ? static_cast<int64_t>(done) : -1;
    }
    done += static_cast<size_t>(w);
  } while (done < len);
  return static_cast<int64_t>(done);
}

int vnp_fd_close(int fd) { return close(fd); }

int64_t vnp_fd_seek(int fd, int64_t offset, int origin) {
  static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  if (origin < 0 || origin > 2) {
    errno = EINVAL;
    return -1;
  }
  return lseek(fd, offset, kWhence[origin]);
}

int vnp_remove_file(const char* path) {
  KernelPath kp(path);
  if (!kp.get()) return -1;
  return unlink(kp.get());  // EISDIR for a directory
}

int vnp_rename_noreplace(const char* from, const char* to) {
  KernelPath kf(from), kt(to);
  if (!kf.get() || !kt.get()) return -1;
  return renameat2(AT_FDCWD, kf.get(), AT_FDCWD, kt.get(), RENAME_NOREPLACE);
}

namespace {

// The directory part of a path in the kernel's form ("." for none) into dir
// (kPathMax bytes); false when it does not fit.
bool directory_of(const char* path, char* dir) {
  const char* slash = std::strrchr(path, '/');
  const size_t n = !slash ? 0 : slash == path ? 1 : static_cast<size_t>(slash - path);
  if (n >= kPathMax) {
    errno = ENAMETOOLONG;
    return false;
  }
  if (n)
    copy_kernel_form(dir, path, n);
  else
    std::strcpy(dir, ".");
  return true;
}

// Puts the directory's entries on disk (a rename in it survives a power cut).
int sync_directory_of(const char* path) {
  char dir[kPathMax];
  if (!directory_of(path, dir)) return -1;
  int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return -1;
  const int rc = fsync(dfd);
  close_keep_errno(dfd);
  return rc;
}

// ---- Names of new files, and the leftovers of killed writers ----
//
// A new file's temporary name is ".vn<16 hex>.tmp" beside the target, and a
// kill between its naming and its rename leaves it there (on a file system
// without nameless files, a kill at any moment of the write).  Each write
// removes such leftovers from its directory, never a live writer's:
//
// - Ownership is a lock, not a process id.  A writer holds an exclusive
//   flock on its new file from before the file has a name until after the
//   name is gone (renamed over the target, or removed), and the kernel drops
//   the lock however the writer ends.  A temporary whose lock can be taken
//   therefore has no writer: this holds for writers in this process (flock
//   locks of two opens conflict, unlike POSIX record locks), in other
//   processes, and in other PID namespaces or containers sharing the
//   directory, where a process id would name someone else or nobody.  Where
//   the file system has no locks (ENOLCK), nothing is ever judged a leftover.
// - The hex is a slot number, and a writer takes the lowest slot that is
//   free or held by a leftover (removing it), so the names in use are few
//   and found by looking them up, without reading a directory that may hold
//   millions of entries.  After taking its slot the writer looks at the
//   slots above it up to kSlotsSwept and on while they are taken, removing
//   the leftovers among them.  A leftover escapes only above a free slot
//   past kSlotsSwept, which takes more writers at once in one directory than
//   that; it goes once that many write there again.
// - A writer that finds its fresh file locked, or unlinked once it holds the
//   lock, lost it to a sweep in the moment between creating and locking it
//   (only a named new file has that moment) and takes another slot.  A
//   writer removes a failed new file before it lets the lock go, since the
//   name may be another writer's as soon as the lock is free.
//
// A write into a directory without leftovers pays kSlotsSwept - 1 failed
// lookups and one flock.
constexpr uint64_t kSlotsSwept = 4;
// Past this many slots (another user filling a shared directory with them)
// a writer takes a random name above every slot, which no sweep looks for.
constexpr uint64_t kSlotsMax = 4096;

// The temporary name of a slot beside r's target, into out (kPathMax bytes).
bool slot_path(const vnp_replacement* r, uint64_t slot, char* out) {
  const char* slash = std::strrchr(r->target, '/');
  const int dir_length = slash ? static_cast<int>(slash - r->target + 1) : 0;
  int len = snprintf(out, kPathMax, "%.*s.vn%016llx.tmp", dir_length, r->target, static_cast<unsigned long long>(slot));
  if (len < 0 || static_cast<size_t>(len) >= kPathMax) {
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

// A name above every slot, for when all slots are taken.
uint64_t random_slot() {
  return ((static_cast<uint64_t>(vnp_monotonic_ns()) << 8) ^ g_replace_serial.fetch_add(1) ^
          (static_cast<uint64_t>(getpid()) << 40)) |
         (uint64_t{1} << 63);
}

// Takes the lock that marks a new file as its writer's.  False when a sweep
// holds it; a file system without locks counts as taken (nothing is swept
// there).
bool lock_new_file(int fd) { return flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK; }

// Removes the temporary at path when no writer holds it: true when nothing
// is there any more, false while it is a live writer's (or not a file this
// can judge).
bool reclaim(const char* path) {
  const int saved = errno;
  const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = open(path, O_RDONLY | flags);
  if (fd < 0 && errno == EACCES) fd = open(path, O_WRONLY | flags);  // a write-only file's rights
  bool gone = fd < 0 && errno == ENOENT;
  struct stat held, named;
  if (fd >= 0 && fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // Nobody writes it.  The name is removed only while it still leads to
    // this file: another sweep may have removed it and a writer taken the
    // slot anew between the open and the lock.
    if (lstat(path, &named) != 0)
      gone = errno == ENOENT;
    else if (named.st_dev == held.st_dev && named.st_ino == held.st_ino)
      gone = unlink(path) == 0 || errno == ENOENT;
  }
  if (fd >= 0) close(fd);
  errno = saved;
  return gone;
}

// Gives the new file a temporary name with name_at (0, or -1 with errno
// EEXIST when the name is taken), in the lowest slot that is free or held
// by a leftover; the slot, or -1 with errno.
template <typename NameAt>
int64_t take_slot(vnp_replacement* r, NameAt name_at) {
  for (uint64_t slot = 0; slot < kSlotsMax + 16; slot++) {
    const bool numbered = slot < kSlotsMax;
    if (!slot_path(r, numbered ? slot : random_slot(), r->temp)) break;
    // A leftover's slot is taken over; a slot lost to another writer
    // meanwhile is passed.
    for (int attempt = 0; attempt < 2; attempt++) {
      if (name_at(r->temp) == 0) return numbered ? static_cast<int64_t>(slot) : kSlotsMax;
      if (errno != EEXIST || !numbered || !reclaim(r->temp)) break;
    }
    if (errno != EEXIST) break;
  }
  r->temp[0] = '\0';
  return -1;
}

// Removes the leftovers in the slots above the writer's own (see above).
void sweep_above(const vnp_replacement* r, int64_t own) {
  char path[kPathMax];
  for (uint64_t slot = static_cast<uint64_t>(own) + 1; slot < kSlotsMax; slot++)
    if (!slot_path(r, slot, path) || (reclaim(path) && slot + 1 >= kSlotsSwept)) break;
}

// Where to write: the target, or for a link the file it leads to (a link
// that leads nowhere is written through, creating its file).  false when
// the path does not fit.
bool resolve_target(const char* path, vnp_replacement* r, struct stat* st, bool* exists) {
  const size_t n = path ? strnlen(path, kPathMax) : 0;
  if (n == 0 || n == kPathMax) {
    errno = n ? ENAMETOOLONG : ENOENT;
    return false;
  }
  copy_kernel_form(r->target, path, n);
  *exists = lstat(r->target, st) == 0;
  if (*exists && S_ISLNK(st->st_mode)) {
    char* real = realpath(r->target, nullptr);
    if (real != nullptr) {
      const size_t m = std::strlen(real);
      if (m >= kPathMax) {
        std::free(real);
        errno = ENAMETOOLONG;
        return false;
      }
      std::memcpy(r->target, real, m + 1);
      std::free(real);
      *exists = lstat(r->target, st) == 0;
    }
  }
  return true;
}

bool open_in_place(vnp_replacement* r) {
  r->stream = vnp_fopen(r->target, "wb");
  return r->stream != nullptr;
}

// The new file, nameless where the file system allows (O_TMPFILE: a kill
// leaves nothing behind), else under a temporary name: its descriptor,
// locked (see above), or -1 with errno.
int open_new_file(vnp_replacement* r) {
  char dir[kPathMax];
  if (!directory_of(r->target, dir)) return -1;
  int fd = open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd >= 0) {
    // Locked before it has a name, so no sweep ever finds it unlocked.
    lock_new_file(fd);
    r->nameless = true;
    return fd;
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
  const int64_t slot = take_slot(r, [&fd](const char* path) {
    fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    // A sweep that opened it before this lock removes it: another slot.
    struct stat st;
    if (lock_new_file(fd) && fstat(fd, &st) == 0 && st.st_nlink > 0) return 0;
    close(fd);
    fd = -1;
    errno = EEXIST;
    return -1;
  });
  if (slot < 0) return -1;
  sweep_above(r, slot);
  return fd;
}

// Gives the nameless new file (locked since its opening) a temporary name
// beside the target: the slot, or -1.
int64_t name_new_file(vnp_replacement* r, int fd) {
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  return take_slot(r, [&](const char* path) {
    return linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0 ||
                   linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0
               ? 0
               : -1;
  });
}

}  // namespace

int vnp_replace_file(const char* from, const char* to) {
  KernelPath kf(from), kt(to);
  if (!kf.get() || !kt.get()) return -1;
  // rename(2) would put a directory over an empty one.
  struct stat st;
  if (lstat(kt.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return -1;
  }
  int fd = open(kf.get(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (fsync(fd) != 0) {
    close_keep_errno(fd);
    return -1;
  }
  close(fd);
  if (rename(kf.get(), kt.get()) != 0) return -1;
  return sync_directory_of(kt.get());
}

bool vnp_replace_open(const char* path, vnp_replacement* r) {
  r->stream = nullptr;
  r->temp[0] = '\0';
  r->target[0] = '\0';
  r->nameless = false;
  struct stat st;
  bool exists;
  if (!resolve_target(path, r, &st, &exists)) return false;
  // What cannot be replaced is written in place: a device or a pipe, a file
  // whose other links would keep the old content, a directory's name.
  if (exists && (!S_ISREG(st.st_mode) || st.st_nlink > 1)) return open_in_place(r);
  int fd = open_new_file(r);
  if (fd < 0) {
    // A directory that takes no new names may still hold a file the
    // caller can write.
    return (errno == EACCES || errno == EROFS || errno == EPERM) && open_in_place(r);
  }
  if (exists) {
    // The new file keeps the old one's rights and owner; where the owner
    // cannot be kept (another user's file), the file is written in place.
    struct stat mine;
    const bool owner_kept = fstat(fd, &mine) == 0 && ((mine.st_uid == st.st_uid && mine.st_gid == st.st_gid) ||
                                                      fchown(fd, st.st_uid, st.st_gid) == 0);
    if (!owner_kept || fchmod(fd, st.st_mode & 07777) != 0) {
      if (r->temp[0]) unlink(r->temp);  // before the lock goes with the descriptor
      close(fd);
      r->temp[0] = '\0';
      r->nameless = false;
      return open_in_place(r);
    }
  }
  r->stream = fdopen(fd, "wb");
  if (!r->stream) {
    if (r->temp[0]) unlink_keep_errno(r->temp);
    close_keep_errno(fd);
    r->temp[0] = '\0';
    return false;
  }
  return true;
}

int vnp_replace_commit(vnp_replacement* r) {
  if (!r->stream) return -1;
  FILE* f = r->stream;
  r->stream = nullptr;
  if (!r->nameless && !r->temp[0]) return fclose(f) == 0 ? 0 : -1;
  // The data is on disk before the new file takes the target's name, and
  // the name change is on disk before this returns.  A nameless file gets
  // its temporary name right before the rename, nothing between them: a
  // kill there is the only one that leaves it beside the target (whole).
  const int fd = fileno(f);
  bool ok = fflush(f) == 0 && fsync(fd) == 0;
  int64_t slot = -1;
  if (ok && r->nameless) ok = (slot = name_new_file(r, fd)) >= 0;
  const bool renamed = ok && rename(r->temp, r->target) == 0;
  // The sweep above a nameless file's slot waits until after the rename,
  // so that it does not widen the moment a kill leaves a leftover in.
  if (slot >= 0) sweep_above(r, slot);
  // A new file that failed goes while it is still locked: once the lock is
  // free, its name may be another writer's.
  if (!renamed && r->temp[0]) unlink_keep_errno(r->temp);
  const int saved = errno;
  const bool closed = fclose(f) == 0;
  if (renamed) return closed && sync_directory_of(r->target) == 0 ? 0 : -1;
  errno = saved;
  return -1;
}

void vnp_replace_abort(vnp_replacement* r) {
  if (!r->stream) return;
  if (r->temp[0]) unlink(r->temp);  // while still locked (see the sweep)
  fclose(r->stream);
  r->stream = nullptr;
}

void vnp_sigpipe_ignore() {
  static std::atomic<bool> done{false};
  if (done.load(std::memory_order_acquire)) return;
  // Only a default disposition is changed: a handler the program installed
  // itself stays.
  struct sigaction old;
  if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL && !(old.sa_flags & SA_SIGINFO)) {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGPIPE, &ign, nullptr);
  }
  done.store(true, std::memory_order_release);
}

int vnp_pipe(int fds[2], int capacity) {
  vnp_sigpipe_ignore();
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  // The kernel rounds up to a page and refuses nothing at or above one page.
  if (capacity > 0) fcntl(fds[1], F_SETPIPE_SZ, capacity);
  return 0;
}

void* vnp_map_file(const char* path, int64_t* size) {
  int fd = vnp_open_read(path);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close_keep_errno(fd);
    return nullptr;
  }
  if (size) *size = st.st_size;
  if (st.st_size <= 0) {
    close(fd);
    errno = EINVAL;
    return nullptr;
  }
  void* view = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  close_keep_errno(fd);  // the view keeps the file
  return view == MAP_FAILED ? nullptr : view;
}

void* vnp_map_pages(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void* vnp_map_pages_resident(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

int vnp_unmap(void* view, size_t len) { return munmap(view, len); }

const char* vnp_temp_dir() {
  // Only an absolute directory: a relative one would move with the current
  // directory between calls.
  const char* dir = getenv("TMPDIR");
  struct stat st;
  if (dir && dir[0] == '/' && stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) return dir;
  return "/tmp";
}

int vnp_temp_file_anonymous() { return temp_file_anonymous("vn"); }

int vnp_temp_file_named(const char* prefix, const char* suffix, char* path, size_t cap) {
  int n = snprintf(path, cap, "%s/%sXXXXXX%s", vnp_temp_dir(), prefix, suffix);
  if (n < 0 || static_cast<size_t>(n) >= cap) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return mkostemps(path, static_cast<int>(std::strlen(suffix)), O_CLOEXEC);  // mode 0600, O_EXCL
}

void* vnp_temp_mapping_create(int64_t bytes) {
  if (bytes <= 0) {
    errno = EINVAL;
    return nullptr;
  }
  int fd = temp_file_anonymous("vnm");
  if (fd < 0) return nullptr;
  int err;
  do err = posix_fallocate(fd, 0, bytes);
  while (err == EINTR);
  void* view = MAP_FAILED;
  if (err == 0)
    view = mmap(nullptr, static_cast<size_t>(bytes), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  else
    errno = err;
  close_keep_errno(fd);  // the view keeps the file
  return view == MAP_FAILED ? nullptr : view;
}

struct vnp_dir {
  DIR* d;
};

vnp_dir* vnp_dir_open(const char* path, bool follow_link) {
  KernelPath kp(path);
  if (!kp.get()) return nullptr;
  int fd = open(kp.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW));
  if (fd < 0) return nullptr;
  auto* dir = static_cast<vnp_dir*>(std::malloc(sizeof(vnp_dir)));
  if (!dir) {
    close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  dir->d = fdopendir(fd);
  if (!dir->d) {
    close_keep_errno(fd);
    std::free(dir);
    return nullptr;
  }
  return dir;
}

bool vnp_dir_next(vnp_dir* dir, const char** name, size_t* name_len, bool* is_dir) {
  for (;;) {
    struct dirent* e = readdir(dir->d);
    if (!e) return false;
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      // Some file systems leave the type to a stat of the entry itself.
      struct stat st;
      if (fstatat(dirfd(dir->d), n, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) type = DT_DIR;
    }
    *name = n;
    *name_len = std::strlen(n);
    *is_dir = type == DT_DIR;
    return true;
  }
}

void vnp_dir_close(vnp_dir* dir) {
  if (!dir) return;
  closedir(dir->d);
  std::free(dir);
}

int vnp_mkdir(const char* path) {
  KernelPath kp(path);
  return kp.get() ? mkdir(kp.get(), 0777) : -1;
}

int vnp_rmdir(const char* path) {
  KernelPath kp(path);
  return kp.get() ? rmdir(kp.get()) : -1;
}

int vnp_chdir(const char* path) {
  KernelPath kp(path);
  return kp.get() ? chdir(kp.get()) : -1;
}

bool vnp_getcwd(char* buf, size_t cap) { return getcwd(buf, cap) != nullptr; }

bool vnp_path_exists(const char* path) {
  KernelPath kp(path);
  return kp.get() && access(kp.get(), F_OK) == 0;
}

bool vnp_path_is_dir(const char* path) {
  KernelPath kp(path);
  struct stat st;
  return kp.get() && stat(kp.get(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool vnp_real_path(const char* path, char* buf) {
  KernelPath kp(path);
  return kp.get() && realpath(kp.get(), buf) != nullptr;
}
