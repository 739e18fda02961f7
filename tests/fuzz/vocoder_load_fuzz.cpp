// The vocoder's weights reader on arbitrary bytes: it must never crash, leak
// or read out of bounds, and whatever it accepts has every weight with its
// layer's size.  Each input is also read after a valid header, so the record
// parser is reached without the fuzzer having to find the magic first.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "speech/vocoder.h"

namespace {

void try_read(const uint8_t* data, size_t size) {
  FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (!in) return;
  vn_vocoder_weights* w = vn_vocoder_read(in);
  std::fclose(in);
  if (!w) return;
  // Touch the last float of every weight: a short tensor faults here under ASan.
  volatile float sink = w->conv_pre.weight[80 * 128 * 7 - 1] + w->conv_post.weight[8 * 7 - 1];
  for (const vn_vocoder_conv& c : w->ups) sink = sink + c.weight[c.in * c.out * c.kernel - 1];
  for (const vn_vocoder_block& b : w->resblocks)
    for (int j = 0; j < kVnResblockConvs; j++)
      sink = sink + b.convs1[j].weight[b.channels * b.channels * b.kernel - 1] +
             b.convs2[j].weight[b.channels * b.channels * b.kernel - 1];
  vn_vocoder_weights_release(w);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  try_read(data, size);
  std::vector<uint8_t> b(40, 0);
  std::memcpy(b.data(), "VNVOC01", 8);
  b.insert(b.end(), data, data + size);
  try_read(b.data(), b.size());
  return 0;
}
