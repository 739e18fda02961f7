// System V shared memory segments.
#include "platform/shared_memory.h"

#include <sys/ipc.h>
#include <sys/shm.h>

int vnp_shared_segment_create(size_t bytes) { return shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600); }

void* vnp_shared_segment_attach(int id) {
  void* at = shmat(id, nullptr, 0);
  // shmat signals failure with the address -1, not null; passed on unchanged, it would get past a
  // caller's null check.
  return at == reinterpret_cast<void*>(-1) ? nullptr : at;
}

void vnp_shared_segment_detach(void* at) { shmdt(at); }

void vnp_shared_segment_remove(int id) { shmctl(id, IPC_RMID, nullptr); }
