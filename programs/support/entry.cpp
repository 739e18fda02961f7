// The process entry and the module initialiser.
#include "support/gen.h"

namespace {

// Set by the first gen_module_init; a module word of the program's data.
int64_t g_module_once = 0;

}  // namespace

GEN_FN void gen_entry(gen_main_fn main) {
  gen_sys_start();
  gen_sys_exit(main());
}

GEN_FN int64_t gen_module_init(void) {
  if (g_module_once != 0) return 0;
  g_module_once = 1;
  // The modules linked into the programs built here have no variable
  // without a constant initial value: there is nothing more to assign.
  return 0;
}
