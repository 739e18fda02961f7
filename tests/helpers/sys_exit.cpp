// Writes to standard output without a line end, registers an exit handler
// and ends through vn_sys_exit with the code given as argument.
#include <cstdio>
#include <cstdlib>

#include "vnrt.h"

int main(int argc, char** argv) {
  std::atexit([] { std::fputs(" handler", stdout); });
  std::fputs("buffered", stdout);  // left in the stream's buffer: a pipe is not a terminal
  vn_sys_exit(argc > 1 ? std::atoll(argv[1]) : 0);
  return 99;
}
