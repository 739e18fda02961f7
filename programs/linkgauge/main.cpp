// The process entry of linkgauge.
#include "linkgauge/gauge.h"

int main() { gen_entry(gauge_main); }
