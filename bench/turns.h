// Figures from runs that take turns with their anchor (ours, the anchor,
// ours, the anchor, ...): the machine's load moves during a table, so a
// ratio is taken within each pair of neighbouring runs and the median of
// those ratios is reported, beside the medians of each side and the load
// average at the time.
#pragma once

#include <algorithm>
#include <cstdio>
#include <vector>

namespace vn_bench {

inline double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The one-minute load average, -1 when unknown.
inline double load_now() {
  double load = -1;
  if (FILE* f = fopen("/proc/loadavg", "re")) {
    if (fscanf(f, "%lf", &load) != 1) load = -1;
    fclose(f);
  }
  return load;
}

// Pairs of figures, ours and the anchor's, from runs taking turns.  A pair
// counts only when both sides gave a figure.
struct turns {
  std::vector<double> ours, anchor, ratios, loads;
  void add(double o, double a) {
    loads.push_back(load_now());
    if (o <= 0 || a <= 0) return;
    ours.push_back(o);
    anchor.push_back(a);
    ratios.push_back(o / a);
  }
  double ours_median() const { return median(ours); }
  double anchor_median() const { return median(anchor); }
  double ratio() const { return median(ratios); }
  double load_min() const { return loads.empty() ? -1 : *std::min_element(loads.begin(), loads.end()); }
  double load_max() const { return loads.empty() ? -1 : *std::max_element(loads.begin(), loads.end()); }
  size_t runs() const { return ratios.size(); }
};

}  // namespace vn_bench
