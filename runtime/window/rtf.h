// RTF from outside and the rich edit exports: the filter every outside RTF
// passes before the reader sees it, and the export's length protocol.  The
// document, its reader and writer are the rich edit control's own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "desktop/rich_doc.h"
#include "window/window.h"

// Whether outside RTF is one well-formed group that embeds nothing.
bool vn_fb_rtf_is_safe(const char* data, size_t n);
constexpr int64_t kVnRtfMaxImport = 33554432;  // bytes of RTF an import takes
// Outside RTF checked for import: one trailing NUL, then trailing blanks,
// are dropped (*n is what remains) and the rest must pass the filter.  0;
// -2 longer than an import takes; -1 missing, empty or refused.
int32_t vn_rtf_import_check(const char* data, int64_t length, size_t* n);

// The document as RTF into a caller's buffer through the bounded write
// callback: with no buffer (size 0) the length it needs less the NUL;
// otherwise the RTF NUL-terminated and its length; -2 when it does not fit
// (the buffer then empty); -1 for bad arguments or no memory.
int64_t vn_rtf_export(const vn_rtf_doc* d, char* buffer, int64_t size);

// Has a rich edit control paste clipboard RTF only once it passed the
// import check, as an import does.
void vn_fb_rich_paste_check(vnp_hwnd control);
