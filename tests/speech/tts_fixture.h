// Text-to-speech test material: tone utterances whose symbols last given
// numbers of frames, with the alignment their tones define, and models
// trained on them or given fixed durations.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "speech/speech.h"
#include "speech/tone_mel.h"

namespace tts_fixture {

// Mel frames (as bits) of a text whose symbol j sounds its tone for
// frames[j] hops back to back, one frame per hop, and the alignment of each
// frame to the symbol sounding at its centre.
struct Utterance {
  std::vector<int64_t> symbols, mel, alignment;
  int64_t frames() const { return static_cast<int64_t>(alignment.size()); }
  int64_t count() const { return static_cast<int64_t>(symbols.size()); }
  // Frames per symbol as the alignment gives them.
  std::vector<int64_t> lengths() const {
    std::vector<int64_t> n(symbols.size(), 0);
    for (int64_t a : alignment) n[static_cast<size_t>(a)]++;
    return n;
  }
};

inline Utterance utterance(const std::string& text, const std::vector<int>& frames) {
  Utterance u;
  u.symbols = tone_mel::symbols_of(text);
  std::vector<double> samples;
  std::vector<int64_t> owner;  // symbol of each hop
  for (size_t j = 0; j < u.symbols.size(); j++) {
    const double hz = tone_mel::tone_hz(u.symbols[j]);
    for (int i = 0; i < frames.at(j) * tone_mel::kHop; i++)
      samples.push_back(0.5 * std::sin(2 * M_PI * hz * static_cast<double>(samples.size()) / tone_mel::kRate));
    owner.insert(owner.end(), static_cast<size_t>(frames[j]), static_cast<int64_t>(j));
  }
  // The window of the last frame reaches 240 samples past its hop.
  samples.insert(samples.end(), tone_mel::kWindow - tone_mel::kHop, 0.0);
  u.mel = tone_mel::bits_of(tone_mel::frames_of(samples));
  // A frame's centre lies 200 samples into it: in the hop after its own.
  for (size_t f = 0; f < owner.size(); f++) u.alignment.push_back(owner[std::min(f + 1, owner.size() - 1)]);
  return u;
}

// A short text with durations of 3 to 10 frames.
inline Utterance speech() { return utterance("speech", {5, 8, 3, 10, 6, 4}); }

inline int64_t train(int64_t h, const Utterance& u, int64_t rate, double* loss) {
  return vn_speech_tts_train(h, u.mel.data(), u.frames(), u.symbols.data(), u.count(), u.alignment.data(), rate, loss);
}

// Gives every symbol the same duration output, log(frames) / 4, so that each
// lasts `frames` frames at the normal rate, and marks both networks trained;
// false when the model cannot be had.
inline bool fix_durations(int64_t h, int64_t frames) {
  vn_tts_model* m = vn_tts_lookup(h);
  if (!m) return false;
  vn_speech_mlp& d = m->duration;
  float* w2 = d.parameters + d.hidden * d.inputs + d.hidden;
  std::memset(w2, 0, static_cast<size_t>(d.hidden) * sizeof(float));
  w2[d.hidden] = static_cast<float>(std::log(static_cast<double>(frames)) / 4);
  d.step_count = m->acoustic.step_count = 1;
  vn_tts_release(m);
  return true;
}

inline std::vector<double> doubles_of(const std::vector<int64_t>& bits) {
  std::vector<double> v(bits.size());
  std::memcpy(v.data(), bits.data(), bits.size() * sizeof(double));
  return v;
}

}  // namespace tts_fixture
