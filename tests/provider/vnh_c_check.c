/* The provider's header is shared with the runtime and must stay plain C:
 * this file only has to compile, as strict C11, with every warning an error. */
#include "vnh.h"

int vnh_c_check(void) { return (int)sizeof(vn_http_listener_request) + (int)sizeof(vh_listener_options); }
