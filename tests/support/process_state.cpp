// The test process's own mappings and descriptor limit.
#include <sys/resource.h>

#include <cstdio>

#include "vn_test.h"

namespace vn_test {

int64_t mapping_count() {
  // The kernel prints one line per mapping, so newlines are counted; -1 means the list could not
  // be opened.
  FILE* f = fopen("/proc/self/maps", "re");
  if (f == nullptr) return -1;
  int64_t lines = 0;
  for (int c; (c = fgetc(f)) != EOF;) lines += c == '\n';
  fclose(f);
  return lines;
}

int64_t raise_descriptor_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  // Raising the soft limit to the hard one needs no privilege.
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  getrlimit(RLIMIT_NOFILE, &rl);
  return static_cast<int64_t>(rl.rlim_cur);
}

}  // namespace vn_test
