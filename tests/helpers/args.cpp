// Prints what the runtime makes of its own command line: the C library's
// arguments, then the UTF-8 list, one per line, framed so that spaces show.
#include <cstdio>

#include "vnrt.h"

int main() {
  std::printf("args_count=%lld\n", static_cast<long long>(args_count()));
  for (int64_t i = 1; i < args_count(); i++) std::printf("arg[%lld]=[%s]\n", static_cast<long long>(i), arg(i));
  std::printf("arg_oob=%d\n", arg(-1) == nullptr && arg(args_count()) == nullptr);
  std::printf("vn_args_count=%lld\n", static_cast<long long>(vn_args_count()));
  for (int64_t i = 0; i < vn_args_count(); i++) std::printf("vn_arg[%lld]=[%s]\n", static_cast<long long>(i), vn_arg(i));
  std::printf("vn_arg_oob=%d\n", vn_arg(-1) == nullptr && vn_arg(vn_args_count()) == nullptr);
  return 0;
}
