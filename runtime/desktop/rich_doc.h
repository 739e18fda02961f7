// Rich text as the rich edit holds it, and its exchange as RTF: a document
// of UTF-16 text (a paragraph ends with one CR) in runs of one character
// format, its history, and the reader and writer between it and RTF.  Pure
// functions: no window is needed.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int32_t kVnRtfFace = 32;    // face name units with the NUL
constexpr int32_t kVnRtfDepth = 256;  // nested groups the reader follows

// Effect bits, as the format exports count them; with the HAS bits, which
// parts of a format a change sets or a query found uniform.
enum : uint8_t {
  VN_RTF_BOLD = 1,
  VN_RTF_ITALIC = 2,
  VN_RTF_UNDERLINE = 4,
  VN_RTF_STRIKE = 8,
  VN_RTF_HAS_COLOUR = 16,
  VN_RTF_HAS_SIZE = 32,
  VN_RTF_HAS_FACE = 64,
  VN_RTF_HAS_ALL = 127
};

struct vn_rtf_format {
  uint8_t effects;
  int32_t colour;             // 0xRRGGBB, or -1 for automatic
  int32_t twips;              // character height
  char16_t face[kVnRtfFace];  // NUL-terminated, zero after the NUL
};

struct vn_rtf_run {
  int32_t length;  // UTF-16 units, at least 1
  vn_rtf_format format;
};

struct vn_rtf_doc {
  char16_t* text;
  int32_t length, text_cap;
  vn_rtf_run* runs;
  int32_t count, run_cap;
};

// "Segoe UI" 12 pt, automatic colour, no effects.
vn_rtf_format vn_rtf_default_format();
bool vn_rtf_format_equal(const vn_rtf_format* a, const vn_rtf_format* b);
// Appends text in a format, joining the last run when the format is the
// same; false when memory runs out (the document is then as before).
bool vn_rtf_doc_append(vn_rtf_doc* d, const char16_t* text, int32_t n, const vn_rtf_format* f);
void vn_rtf_doc_free(vn_rtf_doc* d);
// Replaces units start to end (clipped to the text) by n units of text in
// format f; false when memory runs out, the document then as before.
bool vn_rtf_doc_replace(vn_rtf_doc* d, int32_t start, int32_t end, const char16_t* text, int32_t n,
                        const vn_rtf_format* f);
// Grows a malloc'd array of cap items of unit bytes to hold need (doubling,
// at most INT32_MAX items); false when it cannot, the array then as before.
bool vn_rtf_grow(void** p, int32_t* cap, int64_t need, size_t unit);
// Adds length units in format f to a run list, joining the last run when
// alike (room for one more run is the caller's).
void vn_rtf_runs_add(vn_rtf_run* runs, int32_t* count, int32_t length, const vn_rtf_format* f);

// A hash index over the items of a table (fonts, colours), so that finding
// one by its key costs the same however many there are.  Open addressing:
// a slot holds an item + 1, 0 when empty; at most half the slots are used.
struct vn_rtf_index {
  int32_t* slots;
  uint32_t mask;  // slots less one (a power of two less one)
};

// Empty slots for items (any held before are dropped); false when memory
// runs out, the index then as before.
bool vn_rtf_index_reset(vn_rtf_index* x, int64_t items);
void vn_rtf_index_free(vn_rtf_index* x);
uint32_t vn_rtf_hash(const void* bytes, size_t n);

// The slot of the item under hash for which same(item) holds, else the
// empty slot where such an item goes.
template <typename Same>
int32_t* vn_rtf_index_slot(const vn_rtf_index* x, uint32_t hash, Same same) {
  for (uint32_t i = hash & x->mask;; i = (i + 1) & x->mask)
    if (x->slots[i] == 0 || same(x->slots[i] - 1)) return &x->slots[i];
}

// Reads RTF into an empty document, starting from the base format.  0; -1
// malformed or out of memory; -2 more than limit UTF-16 units of text.  On
// failure the document is freed.
int32_t vn_rtf_read(const char* data, size_t n, const vn_rtf_format* base, int32_t limit, vn_rtf_doc* out);

// The document as RTF, NUL-terminated, in malloc'd memory (length without
// the NUL); null when memory runs out.
char* vn_rtf_write(const vn_rtf_doc* d, size_t* length);

// The rich edit's streaming callbacks: cookie points at the state below; 0
// goes on, anything else stops the stream.
typedef uint32_t (*vn_fb_stream_fn)(uintptr_t cookie, uint8_t* bytes, int32_t count, int32_t* done);

struct vn_fb_memory_stream {
  const uint8_t* at;
  int64_t left;
};

// Output of an export: buffer may be null to measure.
struct vn_fb_bounded_out {
  char* buffer;
  int64_t written, capacity;
  bool overflow;
};

uint32_t vn_fb_stream_read_memory(uintptr_t cookie, uint8_t* bytes, int32_t count, int32_t* done);
uint32_t vn_fb_stream_write_bounded(uintptr_t cookie, uint8_t* bytes, int32_t count, int32_t* done);

// Sets the masked parts of f on units start to end (end exclusive, clipped
// to the text); neighbouring runs that come out alike are joined.  False
// when memory runs out, the document then as before.
bool vn_rtf_doc_set_format(vn_rtf_doc* d, int32_t start, int32_t end, const vn_rtf_format* f, uint32_t mask);
// The format of the first unit of start to end in out, and the mask of the
// parts every unit there shares.  An empty range reports the unit before
// start (else the first, else the base) as uniform throughout.
uint32_t vn_rtf_doc_get_format(const vn_rtf_doc* d, int32_t start, int32_t end, const vn_rtf_format* base,
                               vn_rtf_format* out);

// A copy of units start to end (clipped) with their runs into an empty
// document; false when memory runs out (out then empty).
bool vn_rtf_doc_slice(const vn_rtf_doc* d, int32_t start, int32_t end, vn_rtf_doc* out);
// Replaces units start to end by a piece, runs and all; false when memory
// runs out, the document then as before.
bool vn_rtf_doc_splice(vn_rtf_doc* d, int32_t start, int32_t end, const vn_rtf_doc* piece);

// Undo and redo of a rich document: each step holds the range a change
// made (start, length) and the piece it replaced.  Typing joins the last
// step until a blank starts the next word.
constexpr int32_t kVnRtfSteps = 100;

struct vn_rtf_step {
  int32_t start, length;
  vn_rtf_doc old;
  bool typing;
};

struct vn_rtf_history {
  vn_rtf_step undo[kVnRtfSteps], redo[kVnRtfSteps];
  int32_t undos, redos;
};

// Called before units start to end of d become new_length units; typed is
// the unit typed, 0 for any other change.  False when memory runs out (the
// history is then emptied, as nothing older can be undone rightly).
bool vn_rtf_history_record(vn_rtf_history* h, const vn_rtf_doc* d, int32_t start, int32_t end, int32_t new_length,
                           char16_t typed);
// 1 when a step was undone or redone, 0 when there was none, -1 when memory
// ran out (the document and the history then as before).
int32_t vn_rtf_history_undo(vn_rtf_history* h, vn_rtf_doc* d);
int32_t vn_rtf_history_redo(vn_rtf_history* h, vn_rtf_doc* d);
void vn_rtf_history_clear(vn_rtf_history* h);
