// The network's parameter block inside the model files: a 24-byte header,
// parameters, Adam m and v, then the complemented CRC-32 of all of it.
#include <cmath>
#include <cstring>

#include "speech/speech.h"

namespace {

// Saves a network to an open stream and restores it with its training state, so Adam can resume
// where it stopped. Both directions fold each piece into a running checksum, so the order of the
// put and get calls is part of the format. Reading fills a local network and hands it over only
// after the values and the checksum pass. Values are raw memory bytes, so the block follows the
// machine's byte order.
constexpr uint64_t kMaxStoredSteps = 1000000000;

struct Writer {
  FILE* stream;
  uint32_t crc = 0xFFFFFFFFu;
  bool put(const void* p, size_t n) {
    crc = vn_speech_crc32(crc, p, n);
    return std::fwrite(p, 1, n, stream) == n;
  }
};

struct Reader {
  FILE* stream;
  uint32_t crc = 0xFFFFFFFFu;
  bool get(void* p, size_t n) {
    if (std::fread(p, 1, n, stream) != n) return false;
    crc = vn_speech_crc32(crc, p, n);
    return true;
  }
};

bool shape_ok(int64_t inputs, int64_t hidden, int64_t outputs) {
  if (inputs < 1 || inputs > kVnMlpMaxInputs || hidden < 1 || hidden > kVnMlpMaxHidden || outputs < 1 ||
      outputs > kVnMlpMaxOutputs)
    return false;
  return static_cast<uint64_t>(hidden) * static_cast<uint64_t>(inputs + outputs + 1) +
             static_cast<uint64_t>(outputs) <=
         kVnMlpMaxParameters;
}

}  // namespace

int vn_speech_mlp_write(FILE* stream, const vn_speech_mlp* mlp) {
  if (!stream || !mlp || !mlp->parameters || !mlp->adam_m || !mlp->adam_v) return -1;
  Writer w{stream};
  const int32_t shape[3] = {mlp->inputs, mlp->hidden, mlp->outputs};
  const uint32_t count32 = static_cast<uint32_t>(mlp->parameter_count);
  const uint64_t steps = mlp->step_count;
  const size_t bytes = mlp->parameter_count * sizeof(float);
  if (!w.put(shape, sizeof shape) || !w.put(&count32, 4) || !w.put(&steps, 8) || !w.put(mlp->parameters, bytes) ||
      !w.put(mlp->adam_m, bytes) || !w.put(mlp->adam_v, bytes))
    return -1;
  // Written without put, since the checksum covers only what precedes it.
  const uint32_t crc = ~w.crc;
  return std::fwrite(&crc, 1, 4, stream) == 4 ? 0 : -1;
}

int vn_speech_mlp_read(FILE* stream, vn_speech_mlp* mlp, int64_t inputs, int64_t hidden, int64_t outputs) {
  if (!stream || !mlp) return -1;
  Reader r{stream};
  int32_t shape[3];
  uint32_t count32;
  uint64_t steps;
  if (!r.get(shape, sizeof shape) || !r.get(&count32, 4) || !r.get(&steps, 8)) return -1;
  if (!shape_ok(inputs, hidden, outputs)) return -1;
  const uint64_t count = static_cast<uint64_t>(hidden) * static_cast<uint64_t>(inputs + outputs + 1) +
                         static_cast<uint64_t>(outputs);
  // The caller's shape, not the file's, decides how much is allocated; a block of another shape is
  // refused here with *mlp untouched.
  if (shape[0] != inputs || shape[1] != hidden || shape[2] != outputs || count32 != count ||
      steps > kMaxStoredSteps)
    return -1;
  vn_speech_mlp m{};
  // Called for its allocation; the weights it draws are overwritten by the reads below.
  if (vn_speech_mlp_init(&m, inputs, hidden, outputs, 0) != 0) return -1;
  const size_t bytes = count * sizeof(float);
  bool ok = r.get(m.parameters, bytes) && r.get(m.adam_m, bytes) && r.get(m.adam_v, bytes);
  for (uint64_t i = 0; ok && i < count; i++) {
    // Adam takes the square root of v, so a negative one is refused even if the checksum would
    // match.
    const float p = m.parameters[i], mo = m.adam_m[i], v = m.adam_v[i];
    ok = std::isfinite(p) && std::isfinite(mo) && std::isfinite(v) && std::fabs(p) <= 1e6f &&
         std::fabs(mo) <= 1e6f && v >= 0.0f && v <= 1e12f;
  }
  uint32_t stored = 0;
  ok = ok && std::fread(&stored, 1, 4, stream) == 4 && stored == ~r.crc;
  if (!ok) {
    vn_speech_mlp_free(&m);
    *mlp = vn_speech_mlp{};
    return -1;
  }
  // Init left this at 0; the next training step computes its bias correction from steps + 1.
  m.step_count = steps;
  *mlp = m;
  return 0;
}
