/* vnrt — calling convention and shared declarations of the exported interface.
 *
 * Compiled programs call the runtime with the Windows x64 convention and pass
 * each of the first four arguments both in the integer and in the floating-point
 * register of its position, so an export may declare an integer, a pointer or a
 * double in any of those positions.  Every export is marked VN_API; functions
 * that the runtime calls back (task entry points, destructors, GPU backend entry
 * points) are declared with VN_CALLBACK.  Calls between our own libraries that
 * programs never see use the normal C convention.
 */
#ifndef VNRT_API_H
#define VNRT_API_H

#include <stddef.h>
#include <stdint.h>

#if !defined(__x86_64__)
#error "vnrt targets x86-64 only"
#endif

#ifdef __cplusplus
#define VN_EXTERN_C extern "C"
#define VN_BEGIN_DECLS extern "C" {
#define VN_END_DECLS }
#else
#define VN_EXTERN_C
#define VN_BEGIN_DECLS
#define VN_END_DECLS
#endif

/* Calling convention of every export and every callback. */
#define VN_CALL __attribute__((ms_abi))

/* An exported function: unmangled, visible, Windows x64 convention. */
#define VN_API VN_EXTERN_C __attribute__((visibility("default"), ms_abi))

/* A pointer to program code that the runtime calls: declare callback types as
 *     typedef int64_t (VN_CALLBACK *vn_name_fn)(void *arg);
 * Callbacks take pointer arguments and return a signed 64-bit result. */
#define VN_CALLBACK VN_CALL

#endif /* VNRT_API_H */
