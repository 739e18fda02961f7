// (reactor comes next)
#include "scheduler.h"
void vn_reactor_wake_locked() {}
void vn_reactor_task_cancelled_locked(vn_task*) {}
void vn_reactor_task_done(vn_task*) {}
void vn_reactor_stop() {}
void vn_resolver_stop_locked() {}
void vn_resolver_join() {}
int64_t vn_reactor_wait(vn_reactor_waiter*) { return -1; }
