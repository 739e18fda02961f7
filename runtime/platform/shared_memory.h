// Memory segments shared with another process by id (System V shared
// memory), as a display server's MIT-SHM extension asks for them.
#pragma once

#include <cstddef>

// A new private segment of `bytes`, readable and writable by its owner
// only: its id, or -1 when it cannot be had.
int vnp_shared_segment_create(size_t bytes);
// Maps the segment into this process; null when it cannot be.
void* vnp_shared_segment_attach(int id);
void vnp_shared_segment_detach(void* at);
// Marks the segment for removal: it goes once every process has let go of it.
void vnp_shared_segment_remove(int id);
