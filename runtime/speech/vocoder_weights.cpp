// The vocoder's fixed architecture and the reference-counted weight record.
#include <cstdlib>
#include <new>

#include "speech/vocoder.h"

namespace {

// Builds a weight record whose layers have their geometry set but null weight and bias pointers,
// and frees it with the last reference. The shape tables go through conv_of, and same_length
// derives the residual layers from a stage's output channels. A new record holds one reference,
// which vn_vocoder_weights_release gives back.
struct layer_shape {
  int32_t in, out, kernel, step, padding;
};

constexpr layer_shape kConvPre = {80, 128, 7, 1, 3};
// Transposed: upsampling by 8, 5, 2 and 2 to 160 samples per frame.
constexpr layer_shape kUps[kVnVocoderUpsamplers] = {
    {128, 64, 16, 8, 4},
    {64, 32, 11, 5, 3},
    {32, 16, 4, 2, 1},
    {16, 8, 4, 2, 1},
};
constexpr layer_shape kConvPost = {8, 1, 7, 1, 3};

// Block 2s has the first kernel, block 2s + 1 the second.
constexpr int32_t kBlockKernels[2] = {3, 7};
constexpr int32_t kConvs1Dilations[kVnResblockConvs] = {1, 3, 5};

// Every convolution keeps its input's length: padding dilation x (kernel - 1) / 2.
vn_vocoder_conv conv_of(const layer_shape& s) {
  return {s.in, s.out, s.kernel, s.step, s.padding, 0, nullptr, nullptr};
}
// Kernel 7 at dilation 5 spans 30 positions beyond the first, so 15 are padded on each side.
vn_vocoder_conv same_length(int32_t channels, int32_t kernel, int32_t dilation) {
  return conv_of({channels, channels, kernel, dilation, dilation * (kernel - 1) / 2});
}

// A layer that never got its arrays holds nulls, which free ignores; others must come from malloc.
void free_layer(vn_vocoder_conv& c) {
  std::free(c.weight);
  std::free(c.bias);
}

}  // namespace

vn_vocoder_weights* vn_vocoder_weights_new() {
  vn_vocoder_weights* w = new (std::nothrow) vn_vocoder_weights{};
  if (!w) return nullptr;
  w->refs.store(1, std::memory_order_relaxed);
  w->conv_pre = conv_of(kConvPre);
  for (int s = 0; s < kVnVocoderUpsamplers; s++) {
    // Kernel - step = 2 x padding in each row, so n positions become exactly n x step: (n - 1) x 5
    // + 11 - 6 = 5n.
    w->ups[s] = conv_of(kUps[s]);
    for (int b = 0; b < 2; b++) {
      vn_vocoder_block& r = w->resblocks[2 * s + b];
      r.channels = kUps[s].out;
      r.kernel = kBlockKernels[b];
      for (int j = 0; j < kVnResblockConvs; j++) {
        r.convs1[j] = same_length(r.channels, r.kernel, kConvs1Dilations[j]);
        r.convs2[j] = same_length(r.channels, r.kernel, 1);
      }
    }
  }
  w->conv_post = conv_of(kConvPost);
  return w;
}

void vn_vocoder_weights_release(vn_vocoder_weights* w) {
  // fetch_sub returns the count before the decrement, so 1 marks the last holder; acquire-release
  // orders the other holders' accesses before the frees.
  if (!w || w->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  free_layer(w->conv_pre);
  for (vn_vocoder_conv& c : w->ups) free_layer(c);
  for (vn_vocoder_block& r : w->resblocks)
    for (int j = 0; j < kVnResblockConvs; j++) {
      free_layer(r.convs1[j]);
      free_layer(r.convs2[j]);
    }
  free_layer(w->conv_post);
  delete w;
}
