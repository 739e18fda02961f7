// The text-to-speech model file: magic "VNTTS01", the analysis header with
// the acoustic network's hidden width, the acoustic network block and the
// duration network block.
#include <cstdlib>
#include <cstring>

#include "speech/speech.h"

namespace {

constexpr char kMagic[8] = {'V', 'N', 'T', 'T', 'S', '0', '1', '\0'};

// The eight values after the magic; a reader requires them exactly, hidden
// within 8..256.
struct Header {
  int32_t version, bom, rate, window, fft, hop, bins, hidden;
};
constexpr Header kAnalysis = {1, 0x01020304, 16000, 400, 512, 160, 80, 0};

bool header_ok(const Header& h) {
  return h.version == kAnalysis.version && h.bom == kAnalysis.bom && h.rate == kAnalysis.rate &&
         h.window == kAnalysis.window && h.fft == kAnalysis.fft && h.hop == kAnalysis.hop && h.bins == kAnalysis.bins &&
         h.hidden >= 8 && h.hidden <= 256;
}

}  // namespace

int vn_tts_write(FILE* f, const vn_tts_model* m) {
  Header h = kAnalysis;
  h.hidden = m->acoustic.hidden;
  if (std::fwrite(kMagic, 1, 8, f) != 8 || std::fwrite(&h, 1, sizeof h, f) != sizeof h) return -1;
  if (vn_speech_mlp_write(f, &m->acoustic) != 0) return -1;
  return vn_speech_mlp_write(f, &m->duration);
}

vn_tts_model* vn_tts_read(FILE* f) {
  char magic[8];
  Header h;
  if (std::fread(magic, 1, 8, f) != 8 || std::memcmp(magic, kMagic, 8) != 0) return nullptr;
  if (std::fread(&h, 1, sizeof h, f) != sizeof h || !header_ok(h)) return nullptr;
  vn_tts_model* m = static_cast<vn_tts_model*>(std::calloc(1, sizeof(vn_tts_model)));
  if (!m) return nullptr;
  // The two networks train together: a model whose step counts differ (or
  // that never trained) is not one this runtime wrote.
  bool ok = vn_speech_mlp_read(f, &m->acoustic, kVnTtsAcousticInputs, h.hidden, kVnMelBins) == 0 &&
            vn_speech_mlp_read(f, &m->duration, kVnTtsWindow, kVnTtsDurationHidden, 1) == 0 &&
            m->acoustic.step_count > 0 && m->acoustic.step_count == m->duration.step_count;
  // Nothing may follow: a longer file is not one this reader understands.
  ok = ok && std::fgetc(f) == EOF && std::feof(f) && !std::ferror(f);
  if (!ok) {
    vn_tts_destroy(m);
    return nullptr;
  }
  return m;
}

namespace {

int write_model(FILE* f, const void* m) { return vn_tts_write(f, static_cast<const vn_tts_model*>(m)); }
void* read_model(FILE* f) { return vn_tts_read(f); }

}  // namespace

VN_API int64_t vn_speech_tts_save(int64_t handle, const char* path) {
  if (!vn_speech_model_path_ok(path)) return -1;
  vn_tts_model* m = vn_tts_lookup(handle);
  if (!m) return -1;
  const int64_t rc =
      m->acoustic.step_count > 0 && m->duration.step_count > 0 ? vn_speech_model_save(path, m, write_model) : -1;
  vn_tts_release(m);
  return rc;
}

VN_API int64_t vn_speech_tts_load(const char* path) {
  vn_tts_model* m = static_cast<vn_tts_model*>(vn_speech_model_load(path, read_model));
  if (!m) return 0;
  const int64_t handle = vn_tts_register(m);
  if (!handle) vn_tts_destroy(m);
  return handle;
}
