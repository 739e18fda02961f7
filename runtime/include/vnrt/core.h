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
/* Creates or replaces the file: the length on success.  A regular file is
 * replaced only once the new content is whole and on disk (a failure, a
 * full disk or a kill leaves the old file as it was), keeping its rights
 * and owner; a link's target is replaced.  Devices, pipes, files with
 * several hard links, another user's file and files in a directory that
 * takes no new names are written in place. */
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

/* Value kinds: 1-4 signed and 5-8 unsigned integers of 8, 16, 32, 64 bits;
 * 9 E4M3 and 10 E5M2 8-bit floats; 11 half; 12 bfloat16; 13 single;
 * 14 double; 15 boolean; 16 one byte; 17 text (formatting only).
 * Floats are written as the shortest text that parses back to the same bits;
 * no locale of the process changes a conversion. */
/* value: the integer, the float's bit pattern, the boolean, the byte in the
 * low bits, or a text pointer.  New text; null for an unknown kind or a null
 * text. */
VN_API char *vn_text_format(int64_t value, int64_t kind);
/* 0 ok (the value stored in the kind's width at out), 1 syntax, 2 out of
 * range, 3 too long (over 1 MiB) or out of memory. */
VN_API int64_t vn_text_parse(const char *text, int64_t kind, void *out);
/* New text holding both; null when either is null. */
VN_API char *vn_text_concat(const char *first, const char *second);
/* Byte-wise comparison; a null text sorts before any other. */
VN_API int64_t vn_strcmp(const char *first, const char *second);
/* Strict decimal number of `length` bytes (no NUL needed): 0 with the
 * double stored, -1 otherwise. */
VN_API int64_t vn_decimal_f64(const char *text, int64_t length, double *out);

/* ---- Time, date, processes and environment -------------------------------- */

VN_API int64_t vn_time_monotonic_ns(void);
/* Wall clock since 1970-01-01 00:00:00 UTC (0 for a clock set earlier). */
VN_API int64_t vn_time_now(void);
VN_API int64_t vn_time_now_ms(void);
VN_API int64_t vn_time_now_ns(void);
/* New text "YYYY-MM-DD hh:mm:ss" of local or universal time; empty when the
 * time cannot be converted. */
VN_API char *vn_date_now(void);
VN_API char *vn_date_now_utc(void);
/* New copy of the variable's value; null when it is not set. */
VN_API char *vn_getenv_str(const char *name);
/* New text naming the operating system: "linux". */
VN_API char *vn_os_name(void);
/* Runs the command with the system shell: its exit code, 128 + the signal
 * number when a signal ended it, -1 for a null command or no shell. */
VN_API int64_t vn_os_system(const char *command);
/* Ends the process with the C library's exit (handlers run, streams flush). */
VN_API void vn_sys_exit(int64_t code);

/* ---- Bits, vectors and processor queries ---------------------------------- */

VN_API int64_t vn_bit_bswap(int64_t value);
VN_API int64_t vn_bit_clz(int64_t value);  /* 64 for 0 */
VN_API int64_t vn_bit_ctz(int64_t value);  /* 64 for 0 */
VN_API int64_t vn_bit_popcnt(int64_t value);
VN_API int64_t vn_bit_rotl(int64_t value, int64_t count);  /* count mod 64 */
VN_API int64_t vn_bit_rotr(int64_t value, int64_t count);

/* Four 8-byte lanes, any alignment; integer lanes wrap.  0, or -1 for a null
 * pointer.  Strided forms find lane i at base + i * stride * 8 bytes. */
VN_API int64_t vn_simd_v4f_add(double *out, const double *a, const double *b);
VN_API int64_t vn_simd_v4f_sub(double *out, const double *a, const double *b);
VN_API int64_t vn_simd_v4f_mul(double *out, const double *a, const double *b);
VN_API int64_t vn_simd_v4i_add(int64_t *out, const int64_t *a, const int64_t *b);
VN_API int64_t vn_simd_v4i_mul(int64_t *out, const int64_t *a, const int64_t *b);
VN_API int64_t vn_simd_v4f_add_strided(double *out, const double *a, const double *b, int64_t stride);
VN_API int64_t vn_simd_v4f_sub_strided(double *out, const double *a, const double *b, int64_t stride);
VN_API int64_t vn_simd_v4f_mul_strided(double *out, const double *a, const double *b, int64_t stride);
VN_API int64_t vn_simd_v4i_add_strided(int64_t *out, const int64_t *a, const int64_t *b, int64_t stride);
VN_API int64_t vn_simd_v4i_mul_strided(int64_t *out, const int64_t *a, const int64_t *b, int64_t stride);
/* Copy 32 bytes from source to destination. */
VN_API int64_t vn_simd_v4f_load(void *destination, const void *source);
VN_API int64_t vn_simd_v4f_store(void *destination, const void *source);
VN_API int64_t vn_simd_v4i_load(void *destination, const void *source);
VN_API int64_t vn_simd_v4i_store(void *destination, const void *source);
/* ((a1*b1 + a0*b0) + a2*b2) + a3*b3 in exactly this order, returned as the
 * double's bit pattern. */
VN_API int64_t vn_simd_v4f_dot(const double *a, const double *b);

/* 1 when the processor has the feature and the system saves its registers. */
VN_API int64_t vn_cpu_has_avx2(void);
VN_API int64_t vn_cpu_has_fma(void);

/* ---- Constant stubs of absent accelerator backends ------------------------ */

/* Fixed answers whatever the arguments (a caller may pass any). */
/* 0 */
VN_API int64_t vn_cpu_has_neon(void);
VN_API int64_t vn_gpu_has_backend(void);
VN_API int64_t vn_gpu_device_count(void);
VN_API int64_t vn_gpu_alloc(void);
VN_API int64_t vn_gpu_free(void);
VN_API int64_t vn_gpu_shutdown(void);
VN_API int64_t vn_gpu_supports_dxil(void);
VN_API int64_t vn_npu_has_backend(void);
VN_API int64_t vn_npu_device_count(void);
VN_API int64_t vn_npu_alloc(void);
VN_API int64_t vn_npu_free(void);
VN_API int64_t vn_npu_shutdown(void);
VN_API int64_t vn_npu_supports_dxil(void);
VN_API int64_t vn_d3d12_tensor_device_count(void);
VN_API int64_t vn_directml_device_count(void);
VN_API int64_t vn_boot_text(void);
/* 1 */
VN_API int64_t vn_cpu_has_sse2(void);
/* -1 */
VN_API int64_t vn_gpu_init(void);
VN_API int64_t vn_gpu_set_device(void);
VN_API int64_t vn_gpu_launch_1d(void);
VN_API int64_t vn_gpu_launch_dxil_1d(void);
VN_API int64_t vn_gpu_memcpy_to_device(void);
VN_API int64_t vn_gpu_memcpy_to_host(void);
VN_API int64_t vn_gpu_memset(void);
VN_API int64_t vn_npu_init(void);
VN_API int64_t vn_npu_set_device(void);
VN_API int64_t vn_npu_launch_1d(void);
VN_API int64_t vn_npu_launch_dxil_1d(void);
VN_API int64_t vn_npu_memcpy_to_device(void);
VN_API int64_t vn_npu_memcpy_to_host(void);
VN_API int64_t vn_npu_memset(void);
VN_API int64_t vn_npu_model_load(void);
VN_API int64_t vn_npu_model_free(void);
VN_API int64_t vn_npu_model_run_f64_1d(void);
VN_API int64_t vn_d3d12_tensor_begin(void);
VN_API int64_t vn_d3d12_tensor_begin_resident(void);
VN_API int64_t vn_d3d12_tensor_apply(void);
VN_API int64_t vn_d3d12_tensor_cancel(void);
VN_API int64_t vn_d3d12_tensor_commit(void);
VN_API int64_t vn_d3d12_tensor_compute(void);
VN_API int64_t vn_d3d12_tensor_dim(void);
VN_API int64_t vn_d3d12_tensor_download(void);
VN_API int64_t vn_d3d12_tensor_download_format(void);
VN_API int64_t vn_d3d12_tensor_end(void);
VN_API int64_t vn_d3d12_tensor_format(void);
VN_API int64_t vn_d3d12_tensor_free(void);
VN_API int64_t vn_d3d12_tensor_record(void);
VN_API int64_t vn_d3d12_tensor_stat(void);
VN_API int64_t vn_d3d12_tensor_upload(void);
VN_API int64_t vn_d3d12_tensor_upload_format(void);
VN_API int64_t vn_directml_load(void);
VN_API int64_t vn_directml_run(void);
VN_API int64_t vn_directml_free(void);
VN_API int64_t vn_directml_dim(void);
VN_API int64_t vn_directml_rank(void);
/* New text "none". */
VN_API char *vn_gpu_backend_name(void);
VN_API char *vn_npu_backend_name(void);
/* 1 when all sizes are positive, else -1. */
VN_API int64_t vn_d3d12_tensor_begin_auto(int64_t a, int64_t b, int64_t c);
/* 1 when both sizes are positive and the profile holds exactly 8 entries,
 * each 0 or more; else -1. */
VN_API int64_t vn_d3d12_tensor_begin_profile(int64_t a, int64_t b, const int64_t *profile, int64_t count);

/* ---- Image decoding -------------------------------------------------------- */

/* Decodes a JPEG or PNG file into 8-bit pixels, rows top to bottom, on the
 * runtime heap.  channels 1 to 4 asks for grey, grey+alpha, RGB or RGBA;
 * anything else keeps the file's own count.  The outputs (each may be null)
 * are 0 on failure.  Null on failure, also for a truncated JPEG (its coded
 * data ends before the image does) and for a file too small to hold the
 * image its header declares. */
VN_API unsigned char *vn_vlimage_decode_file(const char *path, int64_t channels, int64_t *width, int64_t *height,
                                             int64_t *channels_out);
/* Releases decoded pixels (null allowed); 0. */
VN_API int64_t vn_vlimage_free(void *pixels);

VN_END_DECLS

#endif /* VNRT_CORE_H */
