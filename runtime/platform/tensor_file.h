// Anonymous temporary files mapped into memory (file-backed tensors).
#pragma once

#include <cstdint>

// A read-write shared mapping of `bytes` over a new file in the temporary
// directory ($TMPDIR, else /tmp).  The file has no name from the start (it is
// unlinked at once), so nothing is left behind however the process ends, and
// its space is reserved up front: a full disk fails here instead of faulting
// on a later write.  Null on failure.
void* vnp_temp_mapping_create(int64_t bytes);
void vnp_temp_mapping_release(void* view, int64_t bytes);
