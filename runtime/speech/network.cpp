// The speech network: a two-layer perceptron with its initialisation, its
// forward pass and the Adam training step (the gradient has a file of its
// own).  A step is prepared (everything that
// can fail) before it is applied (nothing can), so a model of two networks
// can move both or neither.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "speech/adam_kernel.h"
#include "speech/speech.h"

// Allocates, evaluates and trains one fully connected network whose parameters, Adam means and
// Adam variances are three arrays of the same length. The forward pass leaves the hidden
// activations in h, and training needs that h again with the same x, plus the output gradients dy.
// Preparing turns them into a gradient held by a vn_speech_mlp_step; applying spends it on the
// parameters and frees it, while discarding only frees it. Initialising overwrites the target
// without freeing it, so a network already holding arrays must be freed first.
int vn_speech_mlp_init(vn_speech_mlp* mlp, int64_t inputs, int64_t hidden, int64_t outputs, uint32_t seed) {
  if (!mlp) return -1;
  if (inputs < 1 || inputs > kVnMlpMaxInputs || hidden < 1 || hidden > kVnMlpMaxHidden || outputs < 1 ||
      outputs > kVnMlpMaxOutputs)
    return -1;
  // Two weight matrices plus two bias vectors: 3 inputs, 4 hidden units and 2 outputs give 4 x 6 +
  // 2 = 26, which is 12 + 4 + 8 + 2.
  const uint64_t count =
      static_cast<uint64_t>(hidden) * static_cast<uint64_t>(inputs + outputs + 1) + static_cast<uint64_t>(outputs);
  if (count > kVnMlpMaxParameters) return -1;
  vn_speech_mlp m{};
  m.inputs = static_cast<int32_t>(inputs);
  m.hidden = static_cast<int32_t>(hidden);
  m.outputs = static_cast<int32_t>(outputs);
  m.parameter_count = count;
  m.parameters = static_cast<float*>(std::calloc(count, sizeof(float)));
  m.adam_m = static_cast<float*>(std::calloc(count, sizeof(float)));
  m.adam_v = static_cast<float*>(std::calloc(count, sizeof(float)));
  if (!m.parameters || !m.adam_m || !m.adam_v) {
    vn_speech_mlp_free(&m);
    *mlp = vn_speech_mlp{};
    return -1;
  }
  // Uniform in +-sqrt(6 / fan_in) from one linear congruential generator,
  // drawn in parameter order; biases stay 0.
  const vn_speech_mlp_layout lay = vn_speech_mlp_layout_of(&m);
  const float limit1 = std::sqrt(6.0f / static_cast<float>(inputs));
  const float limit2 = std::sqrt(6.0f / static_cast<float>(hidden));
  uint32_t s = seed;
  auto draw = [&s](float limit) {
    // The state wraps modulo 2^32. Its top 24 bits fit a float exactly, so u lies in [0, 1) and
    // the result in [-limit, limit); top bits of 0x800000 give u = 0.5 and a weight of 0.
    s = s * 1664525u + 1013904223u;
    const float u = static_cast<float>(s >> 8) * 0x1p-24f;
    return limit * (2.0f * u - 1.0f);
  };
  for (uint64_t i = lay.w1; i < lay.b1; i++) m.parameters[i] = draw(limit1);
  for (uint64_t i = lay.w2; i < lay.b2; i++) m.parameters[i] = draw(limit2);
  *mlp = m;
  return 0;
}

void vn_speech_mlp_free(vn_speech_mlp* mlp) {
  if (!mlp) return;
  std::free(mlp->parameters);
  std::free(mlp->adam_m);
  std::free(mlp->adam_v);
  *mlp = vn_speech_mlp{};
}

int vn_speech_mlp_forward(const vn_speech_mlp* mlp, const float* x, int64_t frames, float* h, float* y) {
  if (!mlp || !mlp->parameters || !x || !h || !y || frames < 1 || frames > kVnMlpMaxFrames) return -1;
  const vn_speech_mlp_layout lay = vn_speech_mlp_layout_of(mlp);
  const float* p = mlp->parameters;
  // The hidden layer alone passes true here; the gradient later takes h <= 0 as a closed unit.
  if (vn_speech_affine_rows(p + lay.w1, p + lay.b1, mlp->hidden, mlp->inputs, x, frames, h, true) != 0) return -1;
  return vn_speech_affine_rows(p + lay.w2, p + lay.b2, mlp->outputs, mlp->hidden, h, frames, y, false);
}

int vn_speech_mlp_step_prepare(const vn_speech_mlp* mlp, const float* x, const float* h, const float* dy,
                               int64_t frames, float learning_rate, vn_speech_mlp_step* step) {
  *step = vn_speech_mlp_step{};
  if (!mlp || !mlp->parameters || !x || !h || !dy || frames < 1 || frames > kVnMlpMaxFrames) return -1;
  if (!std::isfinite(learning_rate) || !(learning_rate > 0.0f) || !(learning_rate <= 0.1f)) return -1;
  const uint64_t count = mlp->parameter_count;
  // Zeroed because the gradient routine adds into this buffer.
  float* grad = static_cast<float*>(std::calloc(count, sizeof(float)));
  if (!grad) return -1;
  if (vn_speech_mlp_gradient(mlp, x, h, dy, frames, grad) != 0) {
    std::free(grad);
    return -1;
  }
  double sq = 0.0;
  for (uint64_t i = 0; i < count; i++) {
    if (!std::isfinite(grad[i])) {
      std::free(grad);
      return -1;
    }
    sq += static_cast<double>(grad[i]) * static_cast<double>(grad[i]);
  }
  // Clipping by the norm over all parameters: a norm of 20 gives a factor of 0.25, one of 3 gives
  // 1.
  const double norm = std::sqrt(sq);
  *step = {grad, norm > 5.0 ? static_cast<float>(5.0 / norm) : 1.0f, learning_rate};
  return 0;
}

void vn_speech_mlp_step_apply(vn_speech_mlp* mlp, vn_speech_mlp_step* step) {
  const uint64_t t = mlp->step_count + 1;
  // The bias corrections count from step 1, where they are 0.1 and 0.001; at step 0 both would be
  // zero.
  const vn_adam::Step s = {step->clip, step->learning_rate, 1.0 - std::pow(0.9, static_cast<double>(t)),
                           1.0 - std::pow(0.999, static_cast<double>(t))};
  vn_adam_kernels_active().update(mlp->parameters, mlp->adam_m, mlp->adam_v, step->gradient, mlp->parameter_count, s);
  mlp->step_count = t;
  vn_speech_mlp_step_discard(step);
}

// Emptying the step makes a second discard harmless, since free accepts null.
void vn_speech_mlp_step_discard(vn_speech_mlp_step* step) {
  std::free(step->gradient);
  *step = vn_speech_mlp_step{};
}

int vn_speech_mlp_train_step(vn_speech_mlp* mlp, const float* x, const float* h, const float* dy, int64_t frames,
                             float learning_rate) {
  vn_speech_mlp_step step;
  if (vn_speech_mlp_step_prepare(mlp, x, h, dy, frames, learning_rate, &step) != 0) return -1;
  vn_speech_mlp_step_apply(mlp, &step);
  return 0;
}
