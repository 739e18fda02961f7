/* vnrt — the native runtime of the language.
 *
 * One header per family; every export of libvnrt.so is declared in exactly one
 * of them.  Every text or buffer that an export returns as new memory belongs to
 * the caller and is released with vn_native_free.
 */
#ifndef VNRT_H
#define VNRT_H

#include "vnrt/api.h"
#include "vnrt/core.h"
#include "vnrt/net.h"
#include "vnrt/speech.h"
#include "vnrt/tensor.h"
#include "vnrt/window.h"

#endif /* VNRT_H */
