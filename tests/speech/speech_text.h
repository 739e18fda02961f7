// Test and benchmark support for synthesis by rule: English text to phone
// codes (words through vn_speech_word_phones, blanks between words, the
// punctuation the synthesiser pauses on) and mono 16-bit WAVE files.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "vnrt/speech.h"

namespace vn_speech_test {

// Codes for a sentence; words the rules refuse are skipped.  Returns false
// when nothing could be spoken.
inline bool text_codes(const std::string& text, std::vector<int64_t>* codes) {
  codes->clear();
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    int64_t buf[1024];
    int64_t n = vn_speech_word_phones(word.data(), static_cast<int64_t>(word.size()), buf, 1024);
    if (n > 0) {
      if (!codes->empty() && (codes->back() & 0xFF) != ' ') codes->push_back(' ');
      codes->insert(codes->end(), buf, buf + n);
    }
    word.clear();
  };
  for (char c : text) {
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '\'') {
      word += c;
      continue;
    }
    flush();
    if (c == ',' || c == '.' || c == '!' || c == '?' || c == ':' || c == ';') {
      if (!codes->empty() && (codes->back() & 0xFF) == ' ') codes->pop_back();
      codes->push_back(c == ';' ? ',' : c);
    }
  }
  flush();
  return !codes->empty();
}

// Renders codes at normal rate, pitch and volume; empty on failure.
inline std::vector<int64_t> render(const std::vector<int64_t>& codes, int64_t rate = 1000000,
                                   int64_t pitch = 1000000, int64_t volume = 1000000) {
  const int64_t cap = 6615000;
  int64_t n = vn_speech_formant_pcm(codes.data(), static_cast<int64_t>(codes.size()), nullptr, cap, rate, pitch, volume);
  if (n <= 0) return {};
  std::vector<int64_t> pcm(static_cast<size_t>(n));
  if (vn_speech_formant_pcm(codes.data(), static_cast<int64_t>(codes.size()), pcm.data(), n, rate, pitch, volume) != n)
    return {};
  return pcm;
}

inline void put_le(std::string* s, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; i++) s->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A mono 16-bit PCM WAVE file at 22,050 Hz.
inline bool write_wav(const std::string& path, const std::vector<int64_t>& pcm) {
  std::string d;
  const uint32_t bytes = static_cast<uint32_t>(pcm.size() * 2);
  d += "RIFF";
  put_le(&d, 36 + bytes, 4);
  d += "WAVEfmt ";
  put_le(&d, 16, 4);
  put_le(&d, 1, 2);
  put_le(&d, 1, 2);
  put_le(&d, 22050, 4);
  put_le(&d, 44100, 4);
  put_le(&d, 2, 2);
  put_le(&d, 16, 2);
  d += "data";
  put_le(&d, bytes, 4);
  for (int64_t v : pcm) put_le(&d, static_cast<uint32_t>(static_cast<uint16_t>(static_cast<int16_t>(v))), 2);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(d.data(), 1, d.size(), f) == d.size();
  return std::fclose(f) == 0 && ok;
}

// Samples of a file written by write_wav (or any mono 16-bit PCM file with a
// 44-byte header); empty when it cannot be read.
inline std::vector<int64_t> read_wav(const std::string& path) {
  std::vector<int64_t> pcm;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return pcm;
  unsigned char h[44];
  if (std::fread(h, 1, 44, f) == 44) {
    unsigned char s[2];
    while (std::fread(s, 1, 2, f) == 2) pcm.push_back(static_cast<int16_t>(s[0] | (s[1] << 8)));
  }
  std::fclose(f);
  return pcm;
}

}  // namespace vn_speech_test
