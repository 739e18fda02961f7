// The rich document's undo and redo: bounded lists of steps, each the range
// an edit replaced and what stood there, with typing merged into one step
// per word.
#include <cstring>

#include "desktop/rich_doc.h"

namespace {

bool is_blank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\v'; }

void drop(vn_rtf_step* steps, int32_t* count) {
  while (*count > 0) vn_rtf_doc_free(&steps[--(*count)].old);
}

// Pushes a step, forgetting the oldest when full.
void push(vn_rtf_step* steps, int32_t* count, const vn_rtf_step& s) {
  if (*count == kVnRtfSteps) {
    vn_rtf_doc_free(&steps[0].old);
    memmove(steps, steps + 1, (kVnRtfSteps - 1) * sizeof(vn_rtf_step));
    (*count)--;
  }
  steps[(*count)++] = s;
}

// Takes the last step of from back out of d and files the reverse in to.
int32_t reverse(vn_rtf_step* from, int32_t* from_count, vn_rtf_step* to, int32_t* to_count, vn_rtf_doc* d) {
  if (*from_count == 0) return 0;
  vn_rtf_step& s = from[*from_count - 1];
  vn_rtf_step back{s.start, s.old.length, {}, false};
  if (!vn_rtf_doc_slice(d, s.start, s.start + s.length, &back.old)) return -1;
  if (!vn_rtf_doc_splice(d, s.start, s.start + s.length, &s.old)) {
    vn_rtf_doc_free(&back.old);
    return -1;
  }
  vn_rtf_doc_free(&s.old);
  (*from_count)--;
  push(to, to_count, back);
  return 1;
}

}  // namespace

bool vn_rtf_history_record(vn_rtf_history* h, const vn_rtf_doc* d, int32_t start, int32_t end, int32_t new_length,
                           char16_t typed) {
  drop(h->redo, &h->redos);
  bool typing = typed != 0 && start == end && new_length == 1;
  if (typing && !is_blank(typed) && h->undos > 0) {
    vn_rtf_step& last = h->undo[h->undos - 1];
    if (last.typing && last.start + last.length == start) {
      last.length++;
      return true;
    }
  }
  vn_rtf_step s{start, new_length, {}, typing};
  if (!vn_rtf_doc_slice(d, start, end, &s.old)) {
    vn_rtf_history_clear(h);
    return false;
  }
  push(h->undo, &h->undos, s);
  return true;
}

int32_t vn_rtf_history_undo(vn_rtf_history* h, vn_rtf_doc* d) {
  return reverse(h->undo, &h->undos, h->redo, &h->redos, d);
}

int32_t vn_rtf_history_redo(vn_rtf_history* h, vn_rtf_doc* d) {
  return reverse(h->redo, &h->redos, h->undo, &h->undos, d);
}

void vn_rtf_history_clear(vn_rtf_history* h) {
  drop(h->undo, &h->undos);
  drop(h->redo, &h->redos);
}
