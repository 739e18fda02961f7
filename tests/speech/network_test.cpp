// vn-sanitize: address
// The two-layer network: shapes, seeded weights, the forward pass against a
// plain loop, the gradient against finite differences, Adam and clipping,
// and its checksummed block.
#include <cmath>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <vector>

#include "core/core.h"
#include "platform/cpu.h"
#include "speech/adam_kernel.h"
#include "speech/affine_rows_kernel.h"
#include "speech/speech.h"

namespace {

// Checks the speech network's functions against slow reference code, comparing raw bytes where
// results must match exactly and using tolerances elsewhere. Net holds a record for one scope, and
// random_floats gives repeatable inputs. A forward call fills h and y, and that h then goes to the
// gradient or training call with the same x and parameters, so the order of calls matters. The
// block helpers pass a record through a temporary file, so that tests can damage its bytes and
// read them back.
struct Net {
  vn_speech_mlp m{};
  Net(int in, int hid, int out, uint32_t seed) { EXPECT_EQ(vn_speech_mlp_init(&m, in, hid, out, seed), 0); }
  ~Net() { vn_speech_mlp_free(&m); }
  float* w1() { return m.parameters; }
  // The parameters lie in one block as w1, b1, w2, b2, each matrix stored one output row after
  // another. With 5 inputs, 7 hidden units and 3 outputs, b1 starts at 35, w2 at 42 and b2 at 63,
  // for 66 floats in all. plain_gradient repeats this layout, so the two must change together.
  float* b1() { return m.parameters + m.hidden * m.inputs; }
  float* w2() { return b1() + m.hidden; }
  float* b2() { return w2() + m.outputs * m.hidden; }
};

std::vector<float> random_floats(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(g);
  return v;
}

// The forward pass written out plainly: each sum from the bias in input order.
void plain_forward(Net& n, const std::vector<float>& x, int frames, std::vector<float>& h, std::vector<float>& y) {
  const int I = n.m.inputs, H = n.m.hidden, O = n.m.outputs;
  h.assign(static_cast<size_t>(frames) * H, 0);
  y.assign(static_cast<size_t>(frames) * O, 0);
  for (int f = 0; f < frames; f++) {
    for (int j = 0; j < H; j++) {
      // Float addition depends on its order, and the results are compared byte by byte. Adding the
      // bias last, or the terms in another order, could round differently.
      float a = n.b1()[j];
      for (int k = 0; k < I; k++) a = a + n.w1()[j * I + k] * x[f * I + k];
      h[f * H + j] = a > 0 ? a : 0;
    }
    for (int j = 0; j < O; j++) {
      float a = n.b2()[j];
      for (int k = 0; k < H; k++) a = a + n.w2()[j * H + k] * h[f * H + k];
      y[f * O + j] = a;
    }
  }
}

// The gradient written out plainly: frame by frame, each sum in order.
std::vector<float> plain_gradient(Net& n, const std::vector<float>& x, const std::vector<float>& h,
                                  const std::vector<float>& dy, int frames) {
  const int I = n.m.inputs, H = n.m.hidden, O = n.m.outputs;
  // g follows the layout of the parameters, so the whole block can be compared at once. It
  // accumulates over frames, while dh holds one frame's gradient at the hidden layer and is
  // cleared each time.
  std::vector<float> g(n.m.parameter_count, 0.0f), dh(H);
  float *gw1 = g.data(), *gb1 = gw1 + H * I, *gw2 = gb1 + H, *gb2 = gw2 + O * H;
  for (int f = 0; f < frames; f++) {
    std::fill(dh.begin(), dh.end(), 0.0f);
    for (int j = 0; j < O; j++) {
      const float d = dy[f * O + j];
      gb2[j] += d;
      for (int k = 0; k < H; k++) {
        gw2[j * H + k] += d * h[f * H + k];
        // Carries each output's error back through its row of w2. dh must have its share from
        // every output before the first layer's loop uses it.
        dh[k] += n.w2()[j * H + k] * d;
      }
    }
    for (int k = 0; k < H; k++) {
      // A unit the ReLU held at zero passes nothing back in this frame. That is read from h, which
      // must therefore come from a forward pass over the same x and parameters.
      if (!(h[f * H + k] > 0)) continue;
      gb1[k] += dh[k];
      for (int i = 0; i < I; i++) gw1[k * I + i] += x[f * I + i] * dh[k];
    }
  }
  return g;
}

// sum of dy * y in double precision with the record's parameters.
double linear_loss(Net& n, const std::vector<float>& x, int frames, const std::vector<float>& dy) {
  const int I = n.m.inputs, H = n.m.hidden, O = n.m.outputs;
  // Double precision keeps rounding small beside the change that a nudge of 1e-3 makes. The loss
  // is linear in y, so its derivative by y is exactly the dy given to the gradient call.
  double loss = 0;
  std::vector<double> h(H);
  for (int f = 0; f < frames; f++) {
    for (int j = 0; j < H; j++) {
      double a = n.b1()[j];
      for (int k = 0; k < I; k++) a += static_cast<double>(n.w1()[j * I + k]) * x[f * I + k];
      h[j] = a > 0 ? a : 0;
    }
    for (int j = 0; j < O; j++) {
      double a = n.b2()[j];
      for (int k = 0; k < H; k++) a += static_cast<double>(n.w2()[j * H + k]) * h[k];
      loss += a * dy[f * O + j];
    }
  }
  return loss;
}

// Writing leaves the stream at the end of the block, so ftell gives its length. The rewind goes
// back to the start, and C also requires a repositioning between writing a stream and reading it.
std::vector<unsigned char> block_bytes(const vn_speech_mlp& m) {
  FILE* f = std::tmpfile();
  EXPECT_EQ(vn_speech_mlp_write(f, &m), 0);
  std::vector<unsigned char> bytes(static_cast<size_t>(std::ftell(f)));
  std::rewind(f);
  EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
  return bytes;
}

int read_block(const std::vector<unsigned char>& bytes, vn_speech_mlp* m, int in, int hid, int out) {
  FILE* f = std::tmpfile();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::rewind(f);
  const int rc = vn_speech_mlp_read(f, m, in, hid, out);
  std::fclose(f);
  return rc;
}

// Recomputes the CRC in the last 4 bytes over all that precede it. Without this an edited block
// would be refused for its checksum, and the checks on the values would go untested. The block
// must hold at least 4 bytes, or the size would wrap round.
void reseal(std::vector<unsigned char>& b) {
  const uint32_t crc = ~vn_speech_crc32(0xFFFFFFFFu, b.data(), b.size() - 4);
  std::memcpy(b.data() + b.size() - 4, &crc, 4);
}

bool is_empty(const vn_speech_mlp& m) {
  const vn_speech_mlp zero{};
  return std::memcmp(&m, &zero, sizeof m) == 0;
}

}  // namespace

TEST(SpeechNetwork, ShapesOutsideTheRangesAreRefusedAndLeaveTheRecord) {
  struct {
    int64_t in, hid, out;
    int rc;
  } cases[] = {{4096, 512, 512, 0}, {1, 1, 1, 0},  {0, 8, 8, -1},   {4097, 8, 8, -1}, {8, 0, 8, -1},
               {8, 513, 8, -1},     {8, 8, 0, -1}, {8, 8, 513, -1}, {-1, 8, 8, -1}};
  for (const auto& c : cases) {
    vn_speech_mlp m;
    // The fill pattern exposes any write by a refused init; a zeroed record would hide one that
    // merely cleared it.
    std::memset(&m, 0x5A, sizeof m);
    const vn_speech_mlp before = m;
    ASSERT_EQ(vn_speech_mlp_init(&m, c.in, c.hid, c.out, 7), c.rc) << c.in << " " << c.hid << " " << c.out;
    if (c.rc != 0) {
      EXPECT_EQ(std::memcmp(&m, &before, sizeof m), 0);
      continue;
    }
    // Each hidden unit has a weight per input, a weight per output and a bias, and each output
    // adds its own bias. The largest shape gives 512 * (4096 + 512 + 1) + 512 = 2360320.
    EXPECT_EQ(m.parameter_count, static_cast<uint64_t>(c.hid * (c.in + c.out + 1) + c.out));
    vn_speech_mlp_free(&m);
    EXPECT_TRUE(is_empty(m));
  }
  vn_speech_mlp big{};
  ASSERT_EQ(vn_speech_mlp_init(&big, 4096, 512, 512, 1), 0);
  EXPECT_EQ(big.parameter_count, 2360320u);
  vn_speech_mlp_free(&big);
  vn_speech_mlp_free(nullptr);
}

TEST(SpeechNetwork, SeededWeightsAreReproducibleAndBiasesStartAtZero) {
  // a and b share a seed and must agree bit for bit; c differs only in its seed, which shows that
  // the seed has an effect.
  Net a(10, 6, 4, 42), b(10, 6, 4, 42), c(10, 6, 4, 43);
  const size_t bytes = a.m.parameter_count * sizeof(float);
  EXPECT_EQ(std::memcmp(a.m.parameters, b.m.parameters, bytes), 0);
  EXPECT_NE(std::memcmp(a.m.parameters, c.m.parameters, bytes), 0);
  // The first weight uses the seed after one generator step.
  const uint32_t s = 42u * 1664525u + 1013904223u;
  // The top 24 bits times 2^-24 lie in [0, 1), are stretched to [-1, 1) and then scaled to the
  // layer's limit, sqrt(6 / inputs), here about 0.775. A float holds 24 bits exactly, so the
  // conversion loses nothing.
  EXPECT_EQ(a.w1()[0], std::sqrt(6.0f / 10.0f) * (2.0f * (static_cast<float>(s >> 8) * 0x1p-24f) - 1.0f));
  for (int j = 0; j < 6; j++) EXPECT_EQ(a.b1()[j], 0.0f);
  for (int j = 0; j < 4; j++) EXPECT_EQ(a.b2()[j], 0.0f);
  for (int i = 0; i < 60; i++) EXPECT_LE(std::fabs(a.w1()[i]), std::sqrt(6.0f / 10.0f));
  // The second layer's inputs are the 6 hidden units, so its limit is sqrt(6 / 6) = 1.
  for (int i = 0; i < 24; i++) EXPECT_LE(std::fabs(a.w2()[i]), std::sqrt(6.0f / 6.0f));
  for (uint64_t i = 0; i < a.m.parameter_count; i++) EXPECT_EQ(a.m.adam_m[i] + a.m.adam_v[i], 0.0f);
  EXPECT_EQ(a.m.step_count, 0u);
}

TEST(SpeechNetwork, ForwardMatchesThePlainLoopBitForBit) {
  // Frame and width counts around the kernel's blocks of frames and 8 units;
  // dense rows and mostly-zero ones.
  const int shapes[][3] = {{1, 1, 1}, {5, 7, 3}, {80, 16, 29}, {33, 9, 29}, {17, 13, 2}};
  for (const auto& s : shapes) {
    for (int frames : {1, 3, 4, 5, 8, 9, 17}) {
      Net n(s[0], s[1], s[2], 9);
      // Init leaves the biases at zero, so random ones go in; otherwise a kernel that ignored them
      // would still pass.
      auto b = random_floats(n.m.hidden + n.m.outputs, 3, -0.5f, 0.5f);
      std::memcpy(n.b1(), b.data(), n.m.hidden * sizeof(float));
      std::memcpy(n.b2(), b.data() + n.m.hidden, n.m.outputs * sizeof(float));
      n.b2()[0] = -0.0f;  // the sign of a zero sum is part of the result
      n.b1()[0] = -0.0f;  // and a ReLU makes it +0
      auto x = random_floats(static_cast<size_t>(frames) * s[0], frames);
      // Mostly-zero rows, as one-hot windows are, every other frame count.
      if (frames % 2)
        for (size_t i = 0; i < x.size(); i++)
          if (i % 9 != 0) x[i] = 0.0f;
      std::vector<float> h(static_cast<size_t>(frames) * s[1]), y(static_cast<size_t>(frames) * s[2]), h0, y0;
      ASSERT_EQ(vn_speech_mlp_forward(&n.m, x.data(), frames, h.data(), y.data()), 0);
      plain_forward(n, x, frames, h0, y0);
      EXPECT_EQ(std::memcmp(h.data(), h0.data(), h.size() * 4), 0) << s[0] << "x" << s[1] << " frames " << frames;
      EXPECT_EQ(std::memcmp(y.data(), y0.data(), y.size() * 4), 0) << s[0] << "x" << s[1] << " frames " << frames;
      // Both kernel widths, whichever one this processor runs.
      std::vector<float> y4(y.size()), y8(y.size());
      // The second layer runs alone on the plain loop's h0, so a mismatch here can't come from the
      // first layer. The AVX2 kernel is called only where the processor has AVX2, since its
      // instructions would fault elsewhere.
      ASSERT_EQ(vn_affine::rows<4>(n.w2(), n.b2(), s[2], s[1], h0.data(), frames, y4.data(), false), 0);
      EXPECT_EQ(std::memcmp(y4.data(), y0.data(), y.size() * 4), 0);
      if (vnp_cpu().avx2) {
        ASSERT_EQ(vn_affine_kernels_avx2.rows(n.w2(), n.b2(), s[2], s[1], h0.data(), frames, y8.data(), false), 0);
        EXPECT_EQ(std::memcmp(y8.data(), y0.data(), y.size() * 4), 0);
      }
    }
  }
}

TEST(SpeechNetwork, GradientMatchesThePlainLoopBitForBit) {
  // Widths around the kernel's tiles of 4 rows by 2 vectors, dense inputs
  // and mostly-zero ones (which take the sparse path), at both levels.
  const int shapes[][3] = {{1, 1, 1}, {5, 7, 3}, {147, 13, 80}, {40, 16, 29}, {33, 9, 17}, {145, 32, 1}};
  const vn_level levels[] = {VN_LEVEL_PORTABLE, VN_LEVEL_AVX2};
  for (const auto& s : shapes)
    for (int frames : {1, 5, 23})
      for (bool sparse : {false, true})
        for (vn_level level : levels) {
          // A returned level other than the one asked for means it isn't in force, so the round is
          // skipped rather than run under the wrong label.
          if (vn_cpu_force_level(level) != level) continue;
          Net n(s[0], s[1], s[2], 4);
          auto x = random_floats(static_cast<size_t>(frames) * s[0], frames + 1);
          if (sparse)
            for (size_t i = 0; i < x.size(); i++)
              if (i % 11 != 0) x[i] = 0.0f;
          std::vector<float> h(static_cast<size_t>(frames) * s[1]), y(static_cast<size_t>(frames) * s[2]);
          ASSERT_EQ(vn_speech_mlp_forward(&n.m, x.data(), frames, h.data(), y.data()), 0);
          const auto dy = random_floats(y.size(), 7, -2.0f, 2.0f);
          std::vector<float> g(n.m.parameter_count, 0.0f);
          ASSERT_EQ(vn_speech_mlp_gradient(&n.m, x.data(), h.data(), dy.data(), frames, g.data()), 0);
          const auto want = plain_gradient(n, x, h, dy, frames);
          EXPECT_EQ(std::memcmp(g.data(), want.data(), g.size() * 4), 0)
              << s[0] << "x" << s[1] << "x" << s[2] << " frames " << frames << (sparse ? " sparse" : "") << " level "
              << level;
        }
  // The forced level would outlast this test, so later ones would otherwise stay at whatever the
  // last round set.
  vn_cpu_force_level(VN_LEVEL_AVX512);
}

TEST(SpeechNetwork, ForwardRefusesBadArgumentsAndOverflow) {
  Net n(4, 3, 2, 1);
  // The buffers have room for 3001 frames, so the frame count alone is the reason for that
  // refusal, and 3000 can run in full.
  std::vector<float> x(4 * 3001, 1.0f), h(3 * 3001), y(2 * 3001);
  EXPECT_EQ(vn_speech_mlp_forward(&n.m, x.data(), 0, h.data(), y.data()), -1);
  EXPECT_EQ(vn_speech_mlp_forward(&n.m, x.data(), 3001, h.data(), y.data()), -1);
  EXPECT_EQ(vn_speech_mlp_forward(&n.m, x.data(), 3000, h.data(), y.data()), 0);
  EXPECT_EQ(vn_speech_mlp_forward(&n.m, nullptr, 1, h.data(), y.data()), -1);
  EXPECT_EQ(vn_speech_mlp_forward(&n.m, x.data(), 1, nullptr, y.data()), -1);
  vn_speech_mlp empty{};
  EXPECT_EQ(vn_speech_mlp_forward(&empty, x.data(), 1, h.data(), y.data()), -1);
  // A sum that overflows is refused, in either layer.
  x[0] = 1e30f;
  // 1e30 * 1e30 is 1e60, far past the float limit of about 3.4e38, so the first hidden unit's sum
  // becomes infinite.
  n.w1()[0] = 1e30f;
  EXPECT_EQ(vn_speech_mlp_forward(&n.m, x.data(), 1, h.data(), y.data()), -1);
  // Both values return to 1, so that only the infinite output bias can cause the next refusal.
  x[0] = 1.0f;
  n.w1()[0] = 1.0f;
  n.b2()[1] = std::numeric_limits<float>::infinity();
  EXPECT_EQ(vn_speech_mlp_forward(&n.m, x.data(), 1, h.data(), y.data()), -1);
}

// Nudges one parameter at a time both ways, takes the slope of linear_loss between the two points
// and compares it with the gradient call's value. The parameter is put back each time, so the
// nudges never add up.
TEST(SpeechNetwork, GradientMatchesFiniteDifferences) {
  const int frames = 3;
  Net n(6, 5, 4, 11);
  auto b = random_floats(9, 5, -0.3f, 0.3f);
  std::memcpy(n.b1(), b.data(), 5 * 4);
  std::memcpy(n.b2(), b.data() + 5, 4 * 4);
  auto x = random_floats(frames * 6, 2);
  auto dy = random_floats(frames * 4, 8);
  std::vector<float> h(frames * 5), y(frames * 4);
  ASSERT_EQ(vn_speech_mlp_forward(&n.m, x.data(), frames, h.data(), y.data()), 0);
  std::vector<float> grad(n.m.parameter_count, 0.0f);
  ASSERT_EQ(vn_speech_mlp_gradient(&n.m, x.data(), h.data(), dy.data(), frames, grad.data()), 0);
  const float eps = 1e-3f;
  int checked = 0;
  for (uint64_t i = 0; i < n.m.parameter_count; i++) {
    const float keep = n.m.parameters[i];
    n.m.parameters[i] = keep + eps;
    const double up = linear_loss(n, x, frames, dy);
    n.m.parameters[i] = keep - eps;
    const double down = linear_loss(n, x, frames, dy);
    n.m.parameters[i] = keep;
    // keep + eps is rounded to a float, so the real step can differ slightly from 2e-3. Dividing
    // by the distance between the stored values keeps that error out of the slope.
    const double fd = (up - down) / (static_cast<double>(keep + eps) - static_cast<double>(keep - eps));
    // A ReLU kink inside the interval makes the difference meaningless.
    std::vector<float> h2(frames * 5), y2(frames * 4);
    n.m.parameters[i] = keep + eps;
    vn_speech_mlp_forward(&n.m, x.data(), frames, h2.data(), y2.data());
    n.m.parameters[i] = keep;
    bool kink = false;
    for (size_t k = 0; k < h.size(); k++) kink |= (h[k] > 0) != (h2[k] > 0);
    if (kink) continue;
    EXPECT_NEAR(grad[i], fd, 2e-3 + 1e-3 * std::fabs(fd)) << "parameter " << i;
    checked++;
  }
  // Stops the test from passing when kinks skip too much. There are 5 * (6 + 4 + 1) + 4 = 59
  // parameters, and 59 * 3 / 4 is 44 in integers, so at least 45 must be compared.
  EXPECT_GT(checked, static_cast<int>(n.m.parameter_count) * 3 / 4);
}

TEST(SpeechNetwork, FirstAdamStepMovesEachParameterByTheLearningRate) {
  Net n(6, 5, 4, 11);
  auto x = random_floats(2 * 6, 2);
  auto dy = random_floats(2 * 4, 8, -0.1f, 0.1f);  // a small gradient: no clipping
  std::vector<float> h(2 * 5), y(2 * 4), grad(n.m.parameter_count, 0.0f);
  ASSERT_EQ(vn_speech_mlp_forward(&n.m, x.data(), 2, h.data(), y.data()), 0);
  ASSERT_EQ(vn_speech_mlp_gradient(&n.m, x.data(), h.data(), dy.data(), 2, grad.data()), 0);
  // Training overwrites the parameters in place, so the copy must be taken first. grad then tells
  // which way each one should have moved: against its sign.
  std::vector<float> before(n.m.parameters, n.m.parameters + n.m.parameter_count);
  ASSERT_EQ(vn_speech_mlp_train_step(&n.m, x.data(), h.data(), dy.data(), 2, 0.01f), 0);
  EXPECT_EQ(n.m.step_count, 1u);
  int moved = 0;
  for (uint64_t i = 0; i < n.m.parameter_count; i++) {
    const double delta = static_cast<double>(n.m.parameters[i]) - before[i];
    // A zero gradient leaves both moments at zero, so the parameter must stay exactly where it
    // was.
    if (grad[i] == 0.0f) {
      EXPECT_EQ(delta, 0.0) << i;
      continue;
    }
    // Bias correction makes m / c1 = g and v / c2 = g squared.
    EXPECT_NEAR(delta, grad[i] > 0 ? -0.01 : 0.01, 1e-5 + 1e-3 * 0.01) << i;
    moved++;
  }
  EXPECT_GT(moved, 0);
}

TEST(SpeechNetwork, AdamUpdateGivesThePlainLoopsBitsAtEveryWidth) {
  const uint64_t count = 1003;  // no multiple of a vector
  const auto p0 = random_floats(count, 1), m0 = random_floats(count, 2, -0.1f, 0.1f),
             v0 = random_floats(count, 3, 0.0f, 0.01f), grad = random_floats(count, 4, -3.0f, 3.0f);
  // The bias corrections are those of step 7: 1 - 0.9^7 is about 0.522 and 1 - 0.999^7 about
  // 0.00698. None of the factors is 1, so a kernel that left one out would give other results.
  const vn_adam::Step step = {0.37f, 0.001, 1.0 - std::pow(0.9, 7.0), 1.0 - std::pow(0.999, 7.0)};
  std::vector<float> p = p0, m = m0, v = v0;
  for (uint64_t i = 0; i < count; i++) {
    const float g = step.clip * grad[i];
    m[i] = 0.9f * m[i] + 0.1f * g;
    // The grouping of this product matters to the last bit, as does the change from float moments
    // to double for the division and root below. A kernel must keep both.
    v[i] = 0.999f * v[i] + (0.001f * g) * g;
    p[i] = p[i] - static_cast<float>(((static_cast<double>(m[i]) / step.c1) * step.rate) /
                                     (std::sqrt(static_cast<double>(v[i]) / step.c2) + 1e-8));
  }
  for (const vn_adam_kernels* k : {&vn_adam_kernels_portable, &vn_adam_kernels_avx2}) {
    if (k == &vn_adam_kernels_avx2 && !vnp_cpu().avx2) continue;
    std::vector<float> pk = p0, mk = m0, vk = v0;
    k->update(pk.data(), mk.data(), vk.data(), grad.data(), count, step);
    EXPECT_EQ(std::memcmp(pk.data(), p.data(), count * 4), 0);
    EXPECT_EQ(std::memcmp(mk.data(), m.data(), count * 4), 0);
    EXPECT_EQ(std::memcmp(vk.data(), v.data(), count * 4), 0);
  }
}

TEST(SpeechNetwork, GradientsAboveNormFiveAreScaledToIt) {
  // Adam's first moment after one step is 0.1 x the (scaled) gradient, so it
  // shows the scaling.
  struct {
    float scale;
    bool clipped;
  } cases[] = {{1.0f, false}, {1000.0f, true}};
  // The h computed with probe also serves the nets made in the loop, because the same shape and
  // seed give them the same weights.
  Net probe(6, 5, 4, 11);
  auto x = random_floats(2 * 6, 2);
  auto dy0 = random_floats(2 * 4, 8, -0.01f, 0.01f);
  std::vector<float> h(2 * 5), y(2 * 4), grad(probe.m.parameter_count, 0.0f);
  ASSERT_EQ(vn_speech_mlp_forward(&probe.m, x.data(), 2, h.data(), y.data()), 0);
  ASSERT_EQ(vn_speech_mlp_gradient(&probe.m, x.data(), h.data(), dy0.data(), 2, grad.data()), 0);
  double n0 = 0;
  for (float g : grad) n0 += static_cast<double>(g) * g;
  n0 = std::sqrt(n0);
  // The gradient is linear in dy, so scaling dy by 1000 scales its norm by 1000. These two checks
  // make sure that the cases fall on opposite sides of the limit of 5.
  ASSERT_LT(n0, 5.0);
  ASSERT_GT(n0 * 1000.0, 5.0);
  for (const auto& c : cases) {
    Net n(6, 5, 4, 11);
    std::vector<float> dy(dy0);
    for (float& v : dy) v *= c.scale;
    ASSERT_EQ(vn_speech_mlp_train_step(&n.m, x.data(), h.data(), dy.data(), 2, 0.001f), 0);
    double norm = 0;
    for (uint64_t i = 0; i < n.m.parameter_count; i++) norm += std::pow(n.m.adam_m[i] / 0.1, 2);
    norm = std::sqrt(norm);
    EXPECT_NEAR(norm, c.clipped ? 5.0 : n0, 1e-4 * norm) << c.scale;
  }
}

TEST(SpeechNetwork, TrainingRefusesBadRatesAndGradientsWithoutChangingAnything) {
  Net n(3, 2, 2, 5);
  std::vector<float> x(3, 1.0f), h(2), y(2), dy = {0.5f, -0.5f};
  ASSERT_EQ(vn_speech_mlp_forward(&n.m, x.data(), 1, h.data(), y.data()), 0);
  std::vector<float> before(n.m.parameters, n.m.parameters + n.m.parameter_count);
  struct {
    float rate;
    int rc;
  } rates[] = {{0.0f, -1}, {-0.01f, -1}, {std::nextafter(0.1f, 1.0f), -1}, {NAN, -1}, {INFINITY, -1}, {0.1f, 0}};
  // nextafter gives the first float above 0.1f, which pins the upper limit: 0.1f itself passes and
  // its neighbour doesn't.
  for (const auto& r : rates) {
    // A new net for each rate keeps the one accepted step from touching the others, and the shared
    // seed keeps h valid for it.
    Net fresh(3, 2, 2, 5);
    EXPECT_EQ(vn_speech_mlp_train_step(&fresh.m, x.data(), h.data(), dy.data(), 1, r.rate), r.rc) << r.rate;
    EXPECT_EQ(fresh.m.step_count, r.rc == 0 ? 1u : 0u);
  }
  std::vector<float> bad = {0.5f, NAN};
  EXPECT_EQ(vn_speech_mlp_train_step(&n.m, x.data(), h.data(), bad.data(), 1, 0.01f), -1);
  EXPECT_EQ(vn_speech_mlp_train_step(&n.m, x.data(), h.data(), dy.data(), 0, 0.01f), -1);
  // The arrays hold a single frame, so this count has to be refused before they are read that far;
  // the address sanitizer would report the overrun.
  EXPECT_EQ(vn_speech_mlp_train_step(&n.m, x.data(), h.data(), dy.data(), 3001, 0.01f), -1);
  EXPECT_EQ(vn_speech_mlp_train_step(&n.m, nullptr, h.data(), dy.data(), 1, 0.01f), -1);
  EXPECT_EQ(std::memcmp(before.data(), n.m.parameters, before.size() * 4), 0);
  EXPECT_EQ(n.m.step_count, 0u);
}

TEST(SpeechNetwork, BlockRoundTripsByteForByte) {
  Net n(7, 3, 5, 21);
  std::vector<float> x(7, 0.5f), h(3), y(5), dy(5, 0.1f);
  ASSERT_EQ(vn_speech_mlp_forward(&n.m, x.data(), 1, h.data(), y.data()), 0);
  // One step makes the moments and the step count nonzero, so losing them on the way through the
  // file would show.
  ASSERT_EQ(vn_speech_mlp_train_step(&n.m, x.data(), h.data(), dy.data(), 1, 0.05f), 0);
  const auto bytes = block_bytes(n.m);
  // A 24-byte header, then parameters, m and v at 4 bytes a value, then the CRC. This shape has 3
  // * (7 + 5 + 1) + 5 = 44 parameters, so the block takes 24 + 528 + 4 = 556 bytes.
  ASSERT_EQ(bytes.size(), 24 + 12 * n.m.parameter_count + 4);
  uint32_t stored;
  std::memcpy(&stored, bytes.data() + bytes.size() - 4, 4);
  EXPECT_EQ(stored, ~vn_speech_crc32(0xFFFFFFFFu, bytes.data(), bytes.size() - 4));
  vn_speech_mlp back{};
  ASSERT_EQ(read_block(bytes, &back, 7, 3, 5), 0);
  EXPECT_EQ(back.step_count, 1u);
  EXPECT_EQ(block_bytes(back), bytes);
  vn_speech_mlp_free(&back);
}

TEST(SpeechNetwork, DamagedOrMismatchedBlocksLeaveAnEmptyRecord) {
  Net n(7, 3, 5, 21);
  const auto good = block_bytes(n.m);
  // With 44 parameters, m starts at byte 200 and v at 376. In the header, the cases below edit the
  // parameter count at byte 12 and the step count at byte 16.
  const size_t params = 24, m_at = 24 + 4 * n.m.parameter_count, v_at = 24 + 8 * n.m.parameter_count;
  auto put_f = [](std::vector<unsigned char>& b, size_t at, float v) { std::memcpy(b.data() + at, &v, 4); };
  struct Case {
    const char* what;
    std::function<void(std::vector<unsigned char>&)> edit;
    // True for edits that must be caught by a check on the value itself; the CRC is redone so that
    // it can't be the cause.
    bool resealed;
  } cases[] = {
      {"flipped parameter byte", [&](auto& b) { b[params + 5] ^= 0x10; }, false},
      {"flipped CRC byte", [&](auto& b) { b[b.size() - 1] ^= 1; }, false},
      {"truncated header", [&](auto& b) { b.resize(20); }, false},
      {"truncated arrays", [&](auto& b) { b.resize(b.size() / 2); }, false},
      {"missing CRC", [&](auto& b) { b.resize(b.size() - 2); }, false},
      {"negative v", [&](auto& b) { put_f(b, v_at, -1.0f); }, true},
      {"v above 1e12", [&](auto& b) { put_f(b, v_at, 2e12f); }, true},
      {"parameter above 1e6", [&](auto& b) { put_f(b, params, 2e6f); }, true},
      {"m above 1e6", [&](auto& b) { put_f(b, m_at, -2e6f); }, true},
      {"NaN parameter", [&](auto& b) { put_f(b, params + 4, NAN); }, true},
      {"step count 1000000001",
       [&](auto& b) {
         uint64_t s = 1000000001;
         std::memcpy(b.data() + 16, &s, 8);
       },
       true},
      {"wrong count",
       [&](auto& b) {
         uint32_t c = 1;
         std::memcpy(b.data() + 12, &c, 4);
       },
       true},
  };
  for (const auto& c : cases) {
    auto b = good;
    c.edit(b);
    if (c.resealed) reseal(b);
    vn_speech_mlp m{};
    EXPECT_EQ(read_block(b, &m, 7, 3, 5), -1) << c.what;
    EXPECT_TRUE(is_empty(m)) << c.what;
  }
  // A step count of exactly 1,000,000,000 is still accepted.
  auto b = good;
  uint64_t s = 1000000000;
  std::memcpy(b.data() + 16, &s, 8);
  reseal(b);
  vn_speech_mlp ok{};
  EXPECT_EQ(read_block(b, &ok, 7, 3, 5), 0);
  vn_speech_mlp_free(&ok);
  // The caller's expected shape must match the stored one.
  const int64_t shapes[][3] = {{8, 3, 5}, {7, 4, 5}, {7, 3, 6}, {0, 3, 5}};
  for (const auto& sh : shapes) {
    vn_speech_mlp m{};
    // The block is undamaged, so only the shape can be at fault. Three of the shapes are off by
    // one in a single dimension, and the last has no inputs at all.
    EXPECT_EQ(read_block(good, &m, sh[0], sh[1], sh[2]), -1);
    EXPECT_TRUE(is_empty(m));
  }
}
