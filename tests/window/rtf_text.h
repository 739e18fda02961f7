// The RTF the rich edit's writer makes of one run of text in the default
// format, for tests that look at how characters are written.
#pragma once

#include <cstdlib>
#include <string>

#include "desktop/rich_doc.h"

// False when the document or the writer fails.
inline bool rtf_of_text(const std::u16string& text, std::string* rtf) {
  vn_rtf_doc doc{};
  const vn_rtf_format f = vn_rtf_default_format();
  if (!vn_rtf_doc_append(&doc, text.data(), static_cast<int32_t>(text.size()), &f)) {
    vn_rtf_doc_free(&doc);
    return false;
  }
  size_t n = 0;
  char* written = vn_rtf_write(&doc, &n);
  vn_rtf_doc_free(&doc);
  if (written == nullptr) return false;
  rtf->assign(written, n);
  free(written);
  return true;
}
