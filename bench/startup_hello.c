/* The smallest program that prints hello, in the forms the start-up
 * benchmark compares: through the runtime's console export (VN_SAY), or with
 * the C library's printf, alone or with a library linked in that it never
 * calls (to tell loading apart from running). */
#ifdef VN_SAY
#include "vnrt/core.h"

int main(void) {
  say_str("hello");
  return 0;
}
#else
#include <stdio.h>

int main(void) {
  printf("hello\n");
  return 0;
}
#endif
