// Files, directories, pipes and mappings as the kernel sees them.
//
// Paths cross into the kernel here and only here.  The runtime's path texts
// use both `\` and `/` as separators, so each `\` becomes `/` on the way in;
// a name that itself holds a backslash therefore cannot be reached.  Every
// descriptor is opened close-on-exec, so a child process started by the
// runtime inherits none of them.  Failures return -1 (or null) with errno set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The longest path the kernel accepts, its NUL included.
constexpr size_t kPathMax = 4096;

// ---- Files ----

// A stdio stream.  The mode goes to the C library as given (plus its
// close-on-exec flag).  A directory is never opened as a file: Linux would let
// a read-only open succeed and fail each read.
FILE* vnp_fopen(const char* path, const char* mode);

// A new file for binary writing; EEXIST when anything is at the path already,
// so nothing is ever overwritten (nor a link followed).
FILE* vnp_fopen_new(const char* path);

int vnp_open_read(const char* path);   // read-only; directories refused (EISDIR)
int vnp_open_write(const char* path);  // write-only, created or truncated
int64_t vnp_fd_read(int fd, void* buf, size_t len);          // one read, EINTR retried
int64_t vnp_fd_write(int fd, const void* buf, size_t len);   // writes everything unless an error stops it
int vnp_fd_close(int fd);
// Moves to offset from the start (0), the current position (1) or the end (2);
// the new position, or -1.
int64_t vnp_fd_seek(int fd, int64_t offset, int origin);

// Deletes a file; a directory is never deleted this way.
int vnp_remove_file(const char* path);
// Renames; an existing target is never replaced (EEXIST).
int vnp_rename_noreplace(const char* from, const char* to);
// Moves `from` over `to`, replacing a file there, durably: from's data is on
// disk before the move (else nothing moves), and the move is on disk when
// this returns 0 (-1 after the move means its directory could not be synced).
// A directory is never replaced (EISDIR).
int vnp_replace_file(const char* from, const char* to);

// ---- Replacing a file ----

// A new file written beside its target that takes the target's place only
// once it is complete and on disk, so a failed write, a full disk or a kill
// never destroys the file that was there before and never leaves it torn.
// The new file is nameless while it is written (O_TMPFILE) where the file
// system allows, so a kill leaves nothing behind but in the moment between
// its naming and the rename (then it stays whole under its temporary name);
// elsewhere it has a short name of its own (".vn<hex>.tmp", removed on
// failure).  What a killed writer left under such a name is removed by the
// next replacement in that directory, a live writer's never (fs.cpp says
// how).  The new file takes the access rights and owner of the file it
// replaces.  A symbolic link is
// followed and the file it leads to is replaced.  What cannot be replaced is
// written in place, as the caller named it: a device or a pipe, a file with
// several hard links (the others would keep the old content), another
// user's file whose owner could not be kept, and a file in a directory that
// takes no new names.
struct vnp_replacement {
  FILE* stream;           // binary, write-only
  char temp[kPathMax];    // the new file's name; empty while nameless or writing in place
  char target[kPathMax];  // the path it will take, in the kernel's form, links resolved
  bool nameless;          // the new file has no name until the commit
};
// Creates the new file; false on failure (nothing to commit or abort then).
bool vnp_replace_open(const char* path, vnp_replacement* r);
// Flushes the new file to disk, puts it in the target's place and syncs the
// directory: 0, or -1 when a step failed (the new file is removed then, and
// the target is as it was unless the rename itself was done).
int vnp_replace_commit(vnp_replacement* r);
// Closes the stream and removes the new file; the target stays as it was
// unless it was being written in place.
void vnp_replace_abort(vnp_replacement* r);

// ---- Pipes ----

// An anonymous pipe whose buffer holds `capacity` bytes where the kernel
// allows it.  SIGPIPE is ignored first (once per process), so writing to a
// pipe whose reader has gone fails with EPIPE instead of ending the process.
int vnp_pipe(int fds[2], int capacity);
void vnp_sigpipe_ignore();

// ---- Mappings ----

// A read-only shared view of the whole file; *size receives the file's size as
// soon as it is known, also when the mapping then fails (an empty file cannot
// be mapped: EINVAL).
void* vnp_map_file(const char* path, int64_t* size);
// Private zero-filled pages of memory, not taken from the heap: they cost
// nothing until written and go back to the system at vnp_unmap.  Null when
// they cannot be had.
void* vnp_map_pages(size_t bytes);
// The same with every page made resident at once, for memory that is about
// to be written in full: one system call where the writes would fault once
// per page.
void* vnp_map_pages_resident(size_t bytes);
int vnp_unmap(void* view, size_t len);

// ---- Temporary files ----

// The directory for temporary files, read at each call: TMPDIR when it is an
// absolute path naming a directory, else /tmp.
const char* vnp_temp_dir();
// A file without a name that is gone once its descriptor is closed or the
// process ends; readable and writable.
int vnp_temp_file_anonymous();
// A new file "<temp dir>/<prefix>XXXXXX<suffix>", created exclusively and
// readable only by its owner; its path goes to `path` (cap bytes).
int vnp_temp_file_named(const char* prefix, const char* suffix, char* path, size_t cap);
// A read-write shared mapping of `bytes` over a nameless temporary file (on a
// file system without nameless files, a "vnm" file unlinked at once), so
// nothing is left behind however the process ends.  Its space is reserved up
// front: a full disk fails here instead of faulting on a later write.
// Released with vnp_unmap; the file goes with the mapping.
void* vnp_temp_mapping_create(int64_t bytes);

// ---- Directories ----

struct vnp_dir;

// With follow_link false a symbolic link in the last component is refused
// (ELOOP or ENOTDIR), so a walk stays in its tree even when an entry is
// swapped for a link after it was read.
vnp_dir* vnp_dir_open(const char* path, bool follow_link);
// The next entry other than "." and ".."; false at the end.  `is_dir` is true
// for a directory itself, never for a symbolic link to one, so that walking a
// tree never leaves it or loops.  The name stays valid until the next call.
bool vnp_dir_next(vnp_dir* dir, const char** name, size_t* name_len, bool* is_dir);
void vnp_dir_close(vnp_dir* dir);

int vnp_mkdir(const char* path);
int vnp_rmdir(const char* path);
int vnp_chdir(const char* path);
// The current directory into buf (NUL-terminated); false when it cannot be
// read or does not fit.
bool vnp_getcwd(char* buf, size_t cap);
bool vnp_path_exists(const char* path);  // anything there (links followed)
bool vnp_path_is_dir(const char* path);  // a directory (links followed)
// The canonical absolute path of something that exists, every link, "." and
// ".." resolved, into buf (kPathMax bytes); false when it does not exist or
// cannot be resolved.
bool vnp_real_path(const char* path, char* buf);
