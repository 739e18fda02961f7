/* vnrt/core.h — console, arguments, memory, tasks, files, paths, text, time,
 * processes, bits, vectors, processor queries, backend stubs, images.
 *
 * Results: a signed 64-bit integer, zero or a count on success and a negative
 * code on failure (-1, or -125 when the current task was cancelled).  Texts are
 * NUL-terminated UTF-8; a null text reads as empty unless stated otherwise.
 */
#ifndef VNRT_CORE_H
#define VNRT_CORE_H

#include "api.h"

VN_BEGIN_DECLS

/* Opaque records handed to programs. */
typedef struct vn_task vn_task;

/* ---- Console builtins ---------------------------------------------------- */

/* Each say call prints one line on standard output, coloured when colour is
 * on (VN_COLOR, else exactly when standard output is a console).  The result
 * is that of the line end: 0, or the flush result when VN_STDOUT_FLUSH is on. */
VN_API int64_t say(int64_t value);
VN_API int64_t say_f(double value);
VN_API int64_t say_str(const char *text);
/* kinds: 1 double (bit pattern), 2 text, 3 boolean, anything else integer. */
VN_API int64_t say_multi(const int64_t *values, const int64_t *kinds, int64_t count);
VN_API int64_t input_i64(void);
VN_API char *input_line(void);
VN_API int64_t len(const char *text);
VN_API int64_t vn_color_is_tty_stdout(void);
/* The C library's standard streams, as handles for the stream functions. */
VN_API void *vn_stdin(void);
VN_API void *vn_stdout(void);
VN_API void *vn_stderr(void);

/* ---- Program arguments --------------------------------------------------- */

/* The C library's own arguments; index 0 is the program name. */
VN_API const char *arg(int64_t index);
VN_API int64_t args_count(void);
/* UTF-8 arguments without the program name, owned by the runtime. */
VN_API const char *vn_arg(int64_t index);
VN_API int64_t vn_args_count(void);

/* ---- Native memory ------------------------------------------------------- */

VN_API void *vn_native_malloc(int64_t size);
VN_API void vn_native_free(void *block);

/* ---- Tasks ---------------------------------------------------------------- */

/* ---- Reactor, name lookups and sleeping ---------------------------------- */

/* ---- Blocking pool, task frames, asynchronous files and shell commands ---- */

/* ---- Files, descriptors and pipes ---------------------------------------- */

/* Refused arguments set the error number (vn_io_err) to 22, or 9 for a
 * descriptor outside 0 to 2147483647.  The open, size and whole-file
 * functions take strict UTF-8 paths; the others pass path bytes unchecked.
 * Both `/` and `\` separate path components. */

/* Streams: the C library's own; mode as for fopen ("rb", "wb", "a+" ...). */
VN_API void *vn_fopen(const char *path, const char *mode);
VN_API int64_t vn_fclose(void *stream);
/* A null stream flushes every output stream. */
VN_API int64_t vn_fflush(void *stream);
/* Byte counts, not element counts. */
VN_API int64_t vn_fread(void *buf, int64_t size, int64_t count, void *stream);
VN_API int64_t vn_fwrite(const void *buf, int64_t size, int64_t count, void *stream);
/* origin: 0 start, 1 current position, 2 end. */
VN_API int64_t vn_fseek(void *stream, int64_t offset, int64_t origin);
VN_API int64_t vn_ftell(void *stream);
/* Non-zero at the end of the stream; 1 for null. */
VN_API int64_t vn_io_eof(void *stream);
/* The calling thread's C library error number. */
VN_API int64_t vn_io_err(void);
VN_API int64_t vn_read_bytes(void *stream, void *buf, int64_t count);
/* The next line without its end (LF, CR or CRLF); an empty text at the end. */
VN_API char *vn_read_line(void *stream);
VN_API int64_t vn_write_line(void *stream, const char *text);

/* Whole files. */
VN_API int64_t vn_file_size(const char *path);
/* The whole file followed by a NUL byte. */
VN_API void *vn_read_file(const char *path);
/* Creates or truncates; the length on success. */
VN_API int64_t vn_write_file(const char *path, const void *data, int64_t length);
/* Deletes a file, never a directory. */
VN_API int64_t vn_remove(const char *path);
/* Never replaces an existing target. */
VN_API int64_t vn_rename(const char *from, const char *to);

/* Descriptors and pipes (descriptors are close-on-exec). */
VN_API int64_t vn_io_fd_read(int64_t fd, void *buf, int64_t len);
VN_API int64_t vn_io_fd_write(int64_t fd, const void *buf, int64_t len);
VN_API int64_t vn_io_fd_close(int64_t fd);
VN_API int64_t vn_io_pipe_create(int64_t *read_fd, int64_t *write_fd);

/* A read-only view of the whole file; *size (when given) receives the size
 * once known, also when mapping fails.  An empty file cannot be mapped. */
VN_API void *vn_mmap_file(const char *path, int64_t *size);
VN_API void vn_munmap_file(void *view);

/* ---- Directories, glob and paths ----------------------------------------- */

/* Listings: one path per line, sorted by byte value, no final line feed; an
 * empty text when nothing is found.  Recursive listings never enter a
 * symbolic link. */
VN_API char *vn_list_dir(const char *dir);
VN_API char *vn_list_dir_recursive(const char *dir);
/* `*` any run of bytes, `?` one byte, in the last component only. */
VN_API char *vn_glob(const char *pattern);
VN_API int64_t vn_mkdir(const char *path);
VN_API int64_t vn_rmdir(const char *path);
VN_API int64_t vn_chdir(const char *path);
VN_API char *vn_get_cwd(void);

/* Path texts: both separators are read, `\` is written. */
VN_API char *vn_path_join(const char *base, const char *name);
VN_API char *vn_path_basename(const char *path);
VN_API char *vn_path_dirname(const char *path);
VN_API int64_t vn_path_exists(const char *path);
VN_API int64_t vn_path_is_dir(const char *path);
VN_API char *vn_path_normalize(const char *path);
/* options: 1 keep the path's own separator, 2 lower-case, 4 absolute first. */
VN_API char *vn_path_normalize_opts(const char *path, int64_t options);
/* 92, the backslash. */
VN_API int64_t vn_path_sep(void);

/* ---- Text conversions and formatting -------------------------------------- */

/* ---- Time, date, processes and environment -------------------------------- */

/* ---- Bits, vectors and processor queries ---------------------------------- */

/* ---- Constant stubs of absent accelerator backends ------------------------ */

/* ---- Image decoding -------------------------------------------------------- */

VN_END_DECLS

#endif /* VNRT_CORE_H */
