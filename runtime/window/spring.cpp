// A damped spring for animations in whole units.
#include <cmath>

#include "window/window.h"

namespace {

constexpr int64_t kMaxStepMs = 100;
constexpr int64_t kDefaultStiffness = 180;
constexpr int64_t kMaxCoefficient = 20000;
constexpr double kTwo63 = 9223372036854775808.0;

// Rounds half away from zero and saturates: a double beyond the 64-bit
// range has no integer to convert to.
int64_t to_int(double v) {
  const double r = std::round(v);
  if (r != r) return 0;
  if (r >= kTwo63) return INT64_MAX;
  if (r < -kTwo63) return INT64_MIN;
  return static_cast<int64_t>(r);
}

int64_t add_saturated(int64_t a, int64_t b) {
  int64_t s;
  if (!__builtin_add_overflow(a, b, &s)) return s;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

}  // namespace

VN_API int64_t vn_fb_spring_step(int64_t position, int64_t target, int64_t* velocity, int64_t stiffness,
                                 int64_t damping, int64_t step_ms) {
  if (velocity == nullptr || step_ms < 1) return position;
  const int64_t step = step_ms > kMaxStepMs ? kMaxStepMs : step_ms;
  const int64_t n = (step + 3) / 4;
  const double dt = static_cast<double>(step) / static_cast<double>(n * 1000);
  const double k = static_cast<double>(stiffness < 1                 ? kDefaultStiffness
                                       : stiffness > kMaxCoefficient ? kMaxCoefficient
                                                                     : stiffness);
  const double c = static_cast<double>(damping < 0 ? 0 : damping > kMaxCoefficient ? kMaxCoefficient : damping);
  const double g = static_cast<double>(static_cast<__int128>(position) - target);
  const double h = 1 + c * dt;
  double o = 0, s = static_cast<double>(*velocity);
  // Damping implicit, position semi-implicit: stable at any stiffness.
  for (int64_t i = 0; i < n; i++) {
    s = (s - (o + g) * k * dt) / h;
    o = o + s * dt;
  }
  int64_t next = add_saturated(position, to_int(o));
  const int64_t old_velocity = *velocity, new_velocity = to_int(s);
  *velocity = new_velocity;
  // A spring that would stall short of its target still creeps toward it.
  const bool toward = target > position ? s >= 0 : s <= 0;
  if (next == position && new_velocity == old_velocity && position != target && toward)
    next = target > position ? position + 1 : position - 1;
  return next;
}
