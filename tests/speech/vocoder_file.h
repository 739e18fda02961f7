// Vocoder weights files for the tests: the header and tensor records byte by
// byte, and whole files of seeded random weights for every tensor of the
// architecture.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace vocoder_file {

using Bytes = std::string;

inline void put_i32(Bytes& b, int32_t v) { b.append(reinterpret_cast<const char*>(&v), 4); }

// Magic and the eight header values (read and ignored).
inline Bytes header() {
  Bytes b("VNVOC01\0", 8);
  for (int32_t i = 0; i < 8; i++) put_i32(b, 100 + i);
  return b;
}

// A record whose size field and payload are given as they are.
inline Bytes raw_record(const std::string& name, const std::vector<int32_t>& dims, int32_t size, const Bytes& payload) {
  Bytes b;
  put_i32(b, static_cast<int32_t>(name.size()));
  b += name;
  put_i32(b, static_cast<int32_t>(dims.size()));
  for (int32_t d : dims) put_i32(b, d);
  put_i32(b, size);
  return b + payload;
}

inline Bytes record(const std::string& name, const std::vector<int32_t>& dims, const std::vector<float>& data) {
  return raw_record(name, dims, static_cast<int32_t>(data.size() * 4),
                    Bytes(reinterpret_cast<const char*>(data.data()), data.size() * 4));
}

struct Tensor {
  std::string name;
  std::vector<int32_t> shape;
  int32_t fan_in;  // inputs behind each output
  int64_t count() const {
    int64_t n = 1;
    for (int32_t d : shape) n *= d;
    return n;
  }
};

// Every tensor of the generator, weights then bias of each layer.
inline std::vector<Tensor> architecture() {
  std::vector<Tensor> t;
  auto conv = [&](const std::string& name, int32_t in, int32_t out, int32_t kernel) {
    t.push_back({name + ".weight", {out, in, kernel}, in * kernel});
    t.push_back({name + ".bias", {out}, in * kernel});
  };
  conv("conv_pre", 80, 128, 7);
  const int32_t ups[4][3] = {{128, 16, 8}, {64, 11, 5}, {32, 4, 2}, {16, 4, 2}};  // in, kernel, stride
  for (int s = 0; s < 4; s++) {
    const int32_t in = ups[s][0], out = in / 2, kernel = ups[s][1], fan_in = in * kernel / ups[s][2];
    const std::string name = "ups." + std::to_string(s);
    t.push_back({name + ".weight", {in, out, kernel}, fan_in});
    t.push_back({name + ".bias", {out}, fan_in});
    for (int b = 0; b < 2; b++)
      for (int stage = 1; stage <= 2; stage++)
        for (int j = 0; j < 3; j++)
          conv("resblocks." + std::to_string(2 * s + b) + ".convs" + std::to_string(stage) + "." + std::to_string(j),
               out, out, b == 0 ? 3 : 7);
  }
  conv("conv_post", 8, 1, 7);
  return t;
}

// Values uniform in [-bound, bound) from a seeded generator.
inline std::vector<float> uniform(uint32_t* state, int64_t n, double bound) {
  std::vector<float> v(static_cast<size_t>(n));
  for (float& x : v) {
    *state = *state * 1664525u + 1013904223u;
    x = static_cast<float>(((*state >> 8) * 0x1p-24 * 2.0 - 1.0) * bound);
  }
  return v;
}

// A complete file: weights uniform within scale / sqrt(fan-in), biases within
// a tenth of that; optionally without biases or without one named tensor.
inline Bytes random_weights(uint32_t seed, double scale = 1.0, bool biases = true, const std::string& leave_out = "") {
  Bytes b = header();
  uint32_t state = seed;
  for (const Tensor& t : architecture()) {
    const bool bias = t.shape.size() == 1;
    if (bias && !biases) continue;
    const double bound = scale / std::sqrt(static_cast<double>(t.fan_in)) * (bias ? 0.1 : 1.0);
    const std::vector<float> values = uniform(&state, t.count(), bound);
    if (t.name != leave_out) b += record(t.name, t.shape, values);
  }
  return b;
}

}  // namespace vocoder_file
