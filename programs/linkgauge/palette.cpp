// The four palettes, by the overlay's appearance (bit 0 dark, bit 1 opaque,
// bit 2 high contrast).
#include "linkgauge/gauge.h"

namespace {

struct PaletteRow {
  int64_t appearance, also;  // the appearances that take this row
  int64_t colours[GAUGE_PALETTE_SIZE];
};

// Looked up in this order; an appearance that no row names is light.
constexpr PaletteRow kPalettes[] = {
    {5, 5, {0x000000, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF}},  // high contrast, dark
    {4, 4, {0xFFFFFF, 0x000000, 0x000000, 0x000000, 0x000000}},  // high contrast, light
    {1, 3, {0x121627, 0x536272, 0xF8F9FF, 0xC4D6FF, 0x8AEED1}},  // dark, translucent or opaque
};
constexpr int64_t kLight[GAUGE_PALETTE_SIZE] = {0xEEF7F9, 0x91A7B0, 0x121E3D, 0x28417B, 0x135D50};

}  // namespace

GEN_FN int64_t* gauge_palette_for(int64_t* destination, int64_t appearance) {
  const int64_t* colours = kLight;
  for (const PaletteRow& row : kPalettes) {
    if (row.appearance == appearance || row.also == appearance) {
      colours = row.colours;
      break;
    }
  }
  gen_mem_copy(destination, colours, GAUGE_PALETTE_SIZE * 8);
  return destination;
}
