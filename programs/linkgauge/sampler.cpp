// Turning successive interface samples into send and receive rates.
#include "linkgauge/gauge.h"

GEN_FN int64_t gen_net_interface_sample(int64_t* stats, char* name, int64_t capacity) {
  if (stats == nullptr || name == nullptr || capacity < 1) return -1;
  vn_net_interface_stats local = {0, 0, 0};
  const int64_t r = vn_net_interface_sample(&local, name, capacity);
  if (r == 1) {
    stats[0] = static_cast<int64_t>(local.identity);
    stats[1] = static_cast<int64_t>(local.received_octets);
    stats[2] = static_cast<int64_t>(local.sent_octets);
  }
  return r;
}

GEN_FN int64_t gauge_sample_rates(gauge_sampler* sampler, int64_t now_us) {
  int64_t sample[3] = {0, 0, 0};  // identity, received, sent
  const int64_t r = gen_net_interface_sample(sample, sampler->name, gauge_name_capacity);
  const int64_t elapsed = now_us - sampler->last_us;
  sampler->last_us = now_us;
  const int64_t had = sampler->have_rates;
  if (r != 1) {
    // A window that showed rates is redrawn with dashes.
    sampler->have_previous = 0;
    sampler->have_rates = 0;
    return had;
  }
  // A new interface, a counter reset or a long gap gives no rate for one
  // interval rather than a wrong one.
  if (sampler->have_previous == 0 || sample[0] != sampler->identity || elapsed <= 0 ||
      elapsed > 3 * gauge_sample_interval_us || sample[1] < sampler->received || sample[2] < sampler->sent) {
    sampler->identity = sample[0];
    sampler->received = sample[1];
    sampler->sent = sample[2];
    sampler->have_previous = 1;
    sampler->have_rates = 0;
    return had;
  }
  // Octets times eight per microsecond are megabits per second.
  const double received = static_cast<double>(sample[1] - sampler->received) * 8.0 / static_cast<double>(elapsed);
  const double sent = static_cast<double>(sample[2] - sampler->sent) * 8.0 / static_cast<double>(elapsed);
  const int64_t changed =
      had == 0 || sent != gen_double(sampler->sent_rate) || received != gen_double(sampler->received_rate) ? 1 : 0;
  sampler->identity = sample[0];
  sampler->received = sample[1];
  sampler->sent = sample[2];
  sampler->have_rates = 1;
  sampler->received_rate = gen_bits(received);
  sampler->sent_rate = gen_bits(sent);
  return changed;
}
