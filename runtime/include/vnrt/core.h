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

/* ---- Directories, glob and paths ----------------------------------------- */

/* ---- Text conversions and formatting -------------------------------------- */

/* ---- Time, date, processes and environment -------------------------------- */

/* ---- Bits, vectors and processor queries ---------------------------------- */

/* ---- Constant stubs of absent accelerator backends ------------------------ */

/* ---- Image decoding -------------------------------------------------------- */

VN_END_DECLS

#endif /* VNRT_CORE_H */
