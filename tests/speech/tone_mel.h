// Mel frames of synthetic tones, one tone per speech symbol, for the speech
// tests and the benchmark: 16 kHz samples, a Hann window of 400, hop 160, a
// 512-point power spectrum and 80 triangular mel filters from 20 to 8000 Hz.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tone_mel {

constexpr int kRate = 16000, kWindow = 400, kHop = 160, kFft = 512, kBins = 80;

inline double hz_to_mel(double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); }
inline double mel_to_hz(double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); }

// 80 log-mel values per frame, frame-major.
inline std::vector<double> frames_of(const std::vector<double>& samples) {
  const int count = samples.size() < static_cast<size_t>(kWindow) ? 0 : 1 + (static_cast<int>(samples.size()) - kWindow) / kHop;
  const int spectrum = kFft / 2 + 1;
  double edges[kBins + 2];
  for (int i = 0; i < kBins + 2; i++)
    edges[i] = mel_to_hz(hz_to_mel(20.0) + (hz_to_mel(8000.0) - hz_to_mel(20.0)) * i / (kBins + 1));
  std::vector<double> cos_t(kFft), sin_t(kFft), power(spectrum), out(static_cast<size_t>(count) * kBins);
  for (int n = 0; n < kFft; n++) {
    cos_t[n] = std::cos(2 * M_PI * n / kFft);
    sin_t[n] = std::sin(2 * M_PI * n / kFft);
  }
  std::vector<double> w(kWindow);
  for (int f = 0; f < count; f++) {
    for (int n = 0; n < kWindow; n++)
      w[n] = samples[static_cast<size_t>(f) * kHop + n] * (0.5 - 0.5 * std::cos(2 * M_PI * n / kWindow));
    for (int k = 0; k < spectrum; k++) {
      double re = 0, im = 0;
      for (int n = 0; n < kWindow; n++) {
        const int a = (k * n) % kFft;
        re += w[n] * cos_t[a];
        im -= w[n] * sin_t[a];
      }
      power[k] = re * re + im * im;
    }
    for (int b = 0; b < kBins; b++) {
      double e = 0;
      for (int k = 0; k < spectrum; k++) {
        const double hz = static_cast<double>(k) * kRate / kFft;
        double weight = 0;
        if (hz > edges[b] && hz <= edges[b + 1]) weight = (hz - edges[b]) / (edges[b + 1] - edges[b]);
        else if (hz > edges[b + 1] && hz < edges[b + 2]) weight = (edges[b + 2] - hz) / (edges[b + 2] - edges[b + 1]);
        e += weight * power[k];
      }
      out[static_cast<size_t>(f) * kBins + b] = std::log(e + 1e-10);
    }
  }
  return out;
}

// Tones evenly spaced on the mel scale from 300 to 7000 Hz, about three
// filters apart.
inline double tone_hz(int64_t symbol) {
  return mel_to_hz(hz_to_mel(300.0) + static_cast<double>(symbol - 1) * (hz_to_mel(7000.0) - hz_to_mel(300.0)) / 27.0);
}

// Each symbol sounds for `per_symbol` frames, then `gap` frames of near
// silence; the utterance starts and ends with a little silence.
inline std::vector<double> utterance(const std::vector<int64_t>& symbols, int per_symbol = 4, int gap = 2) {
  std::vector<double> s;
  uint32_t noise = 12345;
  auto quiet = [&](int frames) {
    for (int i = 0; i < frames * kHop; i++) {
      noise = noise * 1664525u + 1013904223u;
      s.push_back(((noise >> 8) * 0x1p-24 - 0.5) * 1e-4);
    }
  };
  quiet(3);
  for (int64_t sym : symbols) {
    const double hz = tone_hz(sym);
    for (int i = 0; i < per_symbol * kHop; i++)
      s.push_back(0.5 * std::sin(2 * M_PI * hz * static_cast<double>(s.size()) / kRate));
    quiet(gap);
  }
  quiet(3 + kWindow / kHop);
  return s;
}

// Symbols of a text: space 1, apostrophe 2, a..z 3..28.
inline std::vector<int64_t> symbols_of(const std::string& text) {
  std::vector<int64_t> out;
  for (char c : text) out.push_back(c == ' ' ? 1 : c == '\'' ? 2 : 3 + (c - 'a'));
  return out;
}

// Doubles as the 64-bit patterns the export interface passes.
inline std::vector<int64_t> bits_of(const std::vector<double>& v) {
  std::vector<int64_t> out(v.size());
  std::memcpy(out.data(), v.data(), v.size() * sizeof(double));
  return out;
}

inline std::vector<int64_t> mel_for(const std::string& text, int per_symbol = 4, int gap = 2) {
  return bits_of(frames_of(utterance(symbols_of(text), per_symbol, gap)));
}

}  // namespace tone_mel
