// The speech-to-text model file: magic "VNSTT02" (version 1 files are read
// too), the analysis header, the network block, the decoder settings with
// their CRC, and the language-model block when there is one.
#include <cstdlib>
#include <cstring>

#include "speech/speech.h"

namespace {

// Moves a model between a live handle and a file. Saving looks the handle up, which takes the
// model's busy byte, streams the blocks through the shared replace-once-complete helper and then
// releases the byte. Loading builds a model from the stream, checks it as it goes and registers it
// for a new handle only when the whole file was accepted. Writer and reader must keep the same
// block order.
constexpr char kMagic[8] = {'V', 'N', 'S', 'T', 'T', '0', '2', '\0'};
constexpr int32_t kByteOrderMark = 0x01020304;

// The fixed analysis settings every file carries after its version.
struct Header {
  int32_t version, bom, rate, window, fft, hop, bins, context, hidden;
};
constexpr Header kAnalysis = {2, kByteOrderMark, 16000, 400, 512, 160, 80, 0, 0};

// Context 3 gives 7 frames of 80 values, so 560 inputs.
int64_t network_inputs(int64_t context) { return (2 * context + 1) * kVnMelBins; }

}  // namespace

int vn_stt_write(FILE* f, const vn_stt_model* m) {
  Header h = kAnalysis;
  h.context = m->context;
  h.hidden = m->network.hidden;
  // A language model whose total is 0 is stored as absent: flag 0 and no block.
  const bool with_lm = vn_char_lm_total(m->lm) > 0;
  vn_stt_decoder_settings d{static_cast<uint32_t>(m->beam), static_cast<uint32_t>(m->alpha),
                            static_cast<uint32_t>(m->beta), with_lm ? 1u : 0u, 0};
  d.crc = vn_stt_decoder_crc(&d);
  if (std::fwrite(kMagic, 1, 8, f) != 8 || std::fwrite(&h, 1, sizeof h, f) != sizeof h) return -1;
  if (vn_speech_mlp_write(f, &m->network) != 0) return -1;
  if (std::fwrite(&d, 1, sizeof d, f) != sizeof d) return -1;
  return with_lm ? vn_char_lm_write(f, m->lm) : 0;
}

// A whole model from the stream, or null.
vn_stt_model* vn_stt_read(FILE* f) {
  char magic[8];
  Header h;
  // Only the six bytes before the digit are shared by both versions; the digit must then agree
  // with the header's version field.
  if (std::fread(magic, 1, 8, f) != 8 || std::memcmp(magic, kMagic, 6) != 0 || (magic[6] != '1' && magic[6] != '2') ||
      magic[7] != '\0')
    return nullptr;
  if (std::fread(&h, 1, sizeof h, f) != sizeof h) return nullptr;
  if (h.version != magic[6] - '0' || h.bom != kAnalysis.bom || h.rate != kAnalysis.rate ||
      h.window != kAnalysis.window || h.fft != kAnalysis.fft || h.hop != kAnalysis.hop || h.bins != kAnalysis.bins ||
      h.context < 0 || h.context > 10 || h.hidden < 8 || h.hidden > 256)
    return nullptr;
  // Zeroed memory leaves the network empty and the language model null, so vn_stt_destroy can take
  // a half-read model. A version 1 file keeps these zero weights and the default beam.
  vn_stt_model* m = static_cast<vn_stt_model*>(std::calloc(1, sizeof(vn_stt_model)));
  if (!m) return nullptr;
  m->context = h.context;
  m->beam = kVnSttDefaultBeam;
  bool ok = vn_speech_mlp_read(f, &m->network, network_inputs(h.context), h.hidden, kVnSpeechClasses) == 0 &&
            m->network.step_count > 0;
  if (ok && h.version == 2) {
    vn_stt_decoder_settings d;
    // The fields are unsigned, so a stored -1 reads as 4294967295 and fails the upper bounds.
    ok = std::fread(&d, 1, sizeof d, f) == sizeof d && d.crc == vn_stt_decoder_crc(&d) && d.beam >= 1 &&
         d.beam <= kVnCtcMaxBeam && d.alpha <= 2000000 && d.beta <= 5000000 && d.lm_flag <= 1;
    if (ok) {
      m->beam = static_cast<int32_t>(d.beam);
      m->alpha = static_cast<int32_t>(d.alpha);
      m->beta = static_cast<int32_t>(d.beta);
      if (d.lm_flag) ok = (m->lm = vn_char_lm_read(f)) != nullptr;
    }
    // The same rule as vn_speech_stt_decoder: a positive alpha needs a language model with counts.
    ok = ok && (m->alpha == 0 || vn_char_lm_total(m->lm) > 0);
  }
  // Nothing may follow: a longer file is not one this reader understands.
  ok = ok && std::fgetc(f) == EOF && std::feof(f) && !std::ferror(f);
  if (!ok) {
    vn_stt_destroy(m);
    return nullptr;
  }
  return m;
}

uint32_t vn_stt_decoder_crc(const vn_stt_decoder_settings* record) {
  // Covers the four settings of 4 bytes each and stops before the crc field itself.
  return ~vn_speech_crc32(0xFFFFFFFFu, record, 16);
}

namespace {

int write_model(FILE* f, const void* m) { return vn_stt_write(f, static_cast<const vn_stt_model*>(m)); }
void* read_model(FILE* f) { return vn_stt_read(f); }

}  // namespace

VN_API int64_t vn_speech_stt_save(int64_t handle, const char* path) {
  if (!vn_speech_model_path_ok(path)) return -1;
  vn_stt_model* m = vn_stt_lookup(handle);
  if (!m) return -1;
  // An untrained network is refused because vn_stt_read rejects a step count of 0. The busy byte
  // stays held while writing, so no training step can change the parameters midway.
  const int64_t rc = m->network.step_count > 0 ? vn_speech_model_save(path, m, write_model) : -1;
  vn_stt_release(m);
  return rc;
}

VN_API int64_t vn_speech_stt_load(const char* path) {
  vn_stt_model* m = static_cast<vn_stt_model*>(vn_speech_model_load(path, read_model));
  if (!m) return 0;
  const int64_t handle = vn_stt_register(m);
  // Without a slot nothing else owns the model, so it is destroyed here.
  if (!handle) vn_stt_destroy(m);
  return handle;
}
