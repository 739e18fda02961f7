/* The public headers are the contract with compiled programs and with C:
 * this file only has to compile, as strict C11, with every warning an error. */
#include "vnrt.h"

int vn_c_api_check(void) { return (int)len("c"); }
