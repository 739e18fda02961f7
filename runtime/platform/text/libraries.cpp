// fontconfig, FreeType and HarfBuzz, opened by name once per process.
#include "platform/dl.h"
#include "platform/text/engine.h"

constinit vnp_text_api vnp_t{};

namespace {

constinit vnp_library_once g_libraries{};
constinit void* g_handles[3]{};  // open for the life of the process

void* load_all(void*) {
#define VNP_SLOT(name) VNP_SYMBOL_SLOT(vnp_t, name)
#define VNP_LIBRARY_SLOTS(entries, soname) {soname, nullptr}, entries(VNP_SLOT)
  const vnp_symbol_slot slots[] = {VNP_TEXT_LIBRARIES(VNP_LIBRARY_SLOTS)};
#undef VNP_LIBRARY_SLOTS
#undef VNP_SLOT
  return vnp_library_bind(slots, g_handles) ? g_handles[0] : nullptr;
}

}  // namespace

bool vnp_text_libraries_load() { return vnp_library_load_once(&g_libraries, load_all, nullptr) != nullptr; }
