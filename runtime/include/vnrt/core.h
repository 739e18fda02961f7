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

/* Entry points and argument destructors that tasks call back. */
typedef int64_t (VN_CALLBACK *vn_task_fn0)(void);
typedef int64_t (VN_CALLBACK *vn_task_fn1)(void *arg);
typedef int64_t (VN_CALLBACK *vn_task_fn2)(void *first, void *second);
typedef int64_t (VN_CALLBACK *vn_task_dtor)(void *arg);

/* Spawns run their entry on a fiber of a worker thread.  Null when the entry
 * is null or the spawn is refused (after shutdown).  The caller owns the task
 * until exactly one of vn_async_await or vn_async_detach. */
VN_API vn_task *vn_async_spawn(vn_task_fn0 entry);
VN_API vn_task *vn_async_spawn1(vn_task_fn1 entry, void *arg);
VN_API vn_task *vn_async_spawn_ptr(vn_task_fn1 entry, void *arg);
VN_API vn_task *vn_async_spawn2(vn_task_fn2 entry, void *first, void *second);
/* destructor(arg) runs exactly once: as the task's cleanup, or at once when
 * the spawn fails.  Null argument or destructor: null, nothing is called. */
VN_API vn_task *vn_async_spawn_ptr_owned(vn_task_fn1 entry, void *arg, vn_task_dtor destructor);
/* 0 queued, 1 running, 2 done, 3 cancelled; -1 for null. */
VN_API int64_t vn_async_status(vn_task *task);
VN_API int64_t vn_async_pending(void);
VN_API int64_t vn_async_workers(void);
VN_API int64_t vn_async_yield(void);

/* The task's result (-125 when it ended cancelled); frees the task. */
VN_API int64_t vn_async_await(vn_task *task);
/* 1 requested, 0 already done, -1 null. */
VN_API int64_t vn_async_cancel(vn_task *task);
VN_API int64_t vn_async_cancelled(void);
VN_API int64_t vn_async_detach(vn_task *task);
/* 1 done, 0 not done in time (0 to 2147483647 ms), -1 refused or failed. */
VN_API int64_t vn_async_wait_timeout(vn_task *task, int64_t ms);
/* Drains every queue and stops the scheduler for good; -1 from task code. */
VN_API int64_t vn_async_shutdown(void);
VN_API int64_t vn_async_shutdown_cancel(void);

/* ---- Reactor, name lookups and sleeping ---------------------------------- */

/* Inside a task the fiber parks for `ms` milliseconds (0 or less: at once;
 * above 2147483647: -1) and gives 0, or -125 when the task is cancelled.
 * Elsewhere the thread sleeps, keeping its windows responsive, and gives 0. */
VN_API int64_t vn_sleep_ms(int64_t ms);

/* ---- Blocking pool, task frames, asynchronous files and shell commands ---- */

/* Tasks for work that blocks its thread: they run on the blocking pool's
 * threads (VN_BLOCKING_THREADS, 1 to 32, default 2), without fibers. */
VN_API vn_task *vn_blocking_spawn_ptr(vn_task_fn1 entry, void *arg);
VN_API vn_task *vn_blocking_spawn_ptr_owned(vn_task_fn1 entry, void *arg, vn_task_dtor destructor);

/* Task frames: a zero-filled payload bound to a task under an id (1 and up).
 * control operations: 1 status, 2 cancel, 3 timed wait of `argument` ms.
 * A join waits for the task and, when it returned 0, copies the first
 * result-size bytes of the payload to `out` (out_size must equal it). */
VN_API void *vn_task_frame_new(int64_t size, int64_t result_size);
VN_API uint64_t vn_task_frame_bind(void *payload, vn_task *task);
VN_API int64_t vn_task_frame_control(uint64_t id, int64_t operation, int64_t argument);
VN_API int64_t vn_task_frame_join(uint64_t id, void *out, int64_t out_size);

/* Transfers of a file range on the blocking pool; the task's result is the
 * number of bytes moved or -1.  A write at offset 0 creates or replaces the
 * file; at another offset the file must exist.  Keep the buffer untouched
 * until the task has been awaited. */
VN_API vn_task *vn_aio_read_start(const char *path, void *buffer, int64_t length, int64_t offset);
VN_API vn_task *vn_aio_write_start(const char *path, const void *buffer, int64_t length, int64_t offset);

/* Shell commands.  proc_run gives the exit code (128 + signal when a signal
 * ended it), -125 when the calling task is cancelled.  proc_out gives all
 * the command's standard output as new text ("" when there is none or it
 * cannot run), released with vn_native_free. */
VN_API int64_t proc_run(const char *command);
VN_API char *proc_out(const char *command);

/* ---- Files, descriptors and pipes ---------------------------------------- */

/* ---- Directories, glob and paths ----------------------------------------- */

/* ---- Text conversions and formatting -------------------------------------- */

/* ---- Time, date, processes and environment -------------------------------- */

/* ---- Bits, vectors and processor queries ---------------------------------- */

/* ---- Constant stubs of absent accelerator backends ------------------------ */

/* ---- Image decoding -------------------------------------------------------- */

VN_END_DECLS

#endif /* VNRT_CORE_H */
