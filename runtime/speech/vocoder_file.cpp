// The vocoder's weights file: magic "VNVOC01", eight header values that say
// nothing the architecture does not fix, then named tensor records until the
// end of the file.  Records of names the architecture does not know are
// skipped; every weight must arrive with exactly its layer's size.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "speech/vocoder.h"

namespace {

constexpr char kMagic[8] = {'V', 'N', 'V', 'O', 'C', '0', '1', '\0'};
constexpr int32_t kMaxNameLength = 255;
constexpr int32_t kMaxDimensions = 8;

// Where a record's floats go and how many it must hold.
struct tensor_slot {
  float** data;
  int64_t floats;
};

tensor_slot weight_of(vn_vocoder_conv& c) { return {&c.weight, int64_t{c.in} * c.out * c.kernel}; }
tensor_slot bias_of(vn_vocoder_conv& c) { return {&c.bias, c.out}; }

// ".weight" anywhere in the rest of the name, else ".bias".
tensor_slot weight_or_bias(vn_vocoder_conv& c, std::string_view rest) {
  if (rest.find(".weight") != std::string_view::npos) return weight_of(c);
  if (rest.find(".bias") != std::string_view::npos) return bias_of(c);
  return {nullptr, 0};
}

// The index digit at `at`, 0..max, followed by '.', else -1: "resblocks.10."
// is no block 1.
int index_at(std::string_view name, size_t at, int max) {
  if (name.size() <= at + 1 || name[at] < '0' || name[at] > '0' + max || name[at + 1] != '.') return -1;
  return name[at] - '0';
}

tensor_slot slot_named(vn_vocoder_weights& w, std::string_view name) {
  struct fixed_name {
    const char* name;
    vn_vocoder_conv vn_vocoder_weights::*layer;
    bool bias;
  };
  static constexpr fixed_name kFixed[] = {
      {"conv_pre.weight", &vn_vocoder_weights::conv_pre, false},
      {"conv_pre.bias", &vn_vocoder_weights::conv_pre, true},
      {"conv_post.weight", &vn_vocoder_weights::conv_post, false},
      {"conv_post.bias", &vn_vocoder_weights::conv_post, true},
  };
  for (const fixed_name& f : kFixed)
    if (name == f.name) return f.bias ? bias_of(w.*f.layer) : weight_of(w.*f.layer);

  constexpr std::string_view kUps = "ups.", kBlocks = "resblocks.";
  if (name.starts_with(kUps)) {
    const int s = index_at(name, kUps.size(), kVnVocoderUpsamplers - 1);
    if (s >= 0) return weight_or_bias(w.ups[s], name.substr(kUps.size() + 1));
  } else if (name.starts_with(kBlocks)) {
    const int b = index_at(name, kBlocks.size(), kVnVocoderResblocks - 1);
    if (b < 0) return {nullptr, 0};
    vn_vocoder_block& block = w.resblocks[b];
    size_t at = name.find("convs1.");
    vn_vocoder_conv* stage = block.convs1;
    if (at == std::string_view::npos) {
      at = name.find("convs2.");
      stage = block.convs2;
    }
    if (at == std::string_view::npos) return {nullptr, 0};
    const size_t digit = at + 7;
    const int j = index_at(name, digit, kVnResblockConvs - 1);
    if (j >= 0) return weight_or_bias(stage[j], name.substr(digit + 1));
  }
  return {nullptr, 0};
}

bool read_i32(FILE* f, int32_t* v) { return std::fread(v, 1, 4, f) == 4; }

// Reads past `bytes` bytes without keeping them.
bool skip(FILE* f, int64_t bytes) {
  char scratch[4096];
  while (bytes > 0) {
    const size_t part = bytes < static_cast<int64_t>(sizeof scratch) ? static_cast<size_t>(bytes) : sizeof scratch;
    if (std::fread(scratch, 1, part, f) != part) return false;
    bytes -= static_cast<int64_t>(part);
  }
  return true;
}

// The floats of a known tensor, all finite: a NaN weight would reach the
// samples' rounding.
float* read_floats(FILE* f, int64_t count) {
  float* data = static_cast<float*>(std::malloc(static_cast<size_t>(count) * sizeof(float)));
  if (!data) return nullptr;
  bool ok = std::fread(data, sizeof(float), static_cast<size_t>(count), f) == static_cast<size_t>(count);
  for (int64_t i = 0; ok && i < count; i++) ok = std::isfinite(data[i]);
  if (!ok) {
    std::free(data);
    return nullptr;
  }
  return data;
}

// One record after its name length; false ends the load.
bool read_record(FILE* f, vn_vocoder_weights& w, int32_t name_length) {
  char name[kMaxNameLength];
  int32_t dimensions, size;
  if (name_length < 1 || name_length > kMaxNameLength) return false;
  if (std::fread(name, 1, static_cast<size_t>(name_length), f) != static_cast<size_t>(name_length)) return false;
  if (!read_i32(f, &dimensions) || dimensions < 0 || dimensions > kMaxDimensions) return false;
  if (!skip(f, int64_t{dimensions} * 4)) return false;  // the sizes: the architecture fixes them
  if (!read_i32(f, &size) || size < 0) return false;
  const tensor_slot slot = slot_named(w, std::string_view(name, static_cast<size_t>(name_length)));
  if (!slot.data) return skip(f, size);
  if (size != slot.floats * static_cast<int64_t>(sizeof(float))) return false;
  float* data = read_floats(f, slot.floats);
  if (!data) return false;
  std::free(*slot.data);  // a later record of the same name wins
  *slot.data = data;
  return true;
}

bool every_weight_present(const vn_vocoder_weights& w) {
  bool ok = w.conv_pre.weight && w.conv_post.weight;
  for (const vn_vocoder_conv& c : w.ups) ok = ok && c.weight;
  for (const vn_vocoder_block& r : w.resblocks)
    for (int j = 0; j < kVnResblockConvs; j++) ok = ok && r.convs1[j].weight && r.convs2[j].weight;
  return ok;
}

}  // namespace

vn_vocoder_weights* vn_vocoder_read(FILE* f) {
  char magic[8];
  int32_t header[8];
  if (std::fread(magic, 1, 8, f) != 8 || std::memcmp(magic, kMagic, 8) != 0) return nullptr;
  if (std::fread(header, 1, sizeof header, f) != sizeof header) return nullptr;
  vn_vocoder_weights* w = vn_vocoder_weights_new();
  if (!w) return nullptr;
  bool ok = true;
  for (;;) {
    int32_t name_length;
    const size_t got = std::fread(&name_length, 1, 4, f);
    // Only a clean end of file ends the records: a partial length or a
    // stream error is a damaged file.
    if (got == 0 && std::feof(f) && !std::ferror(f)) break;
    if (got != 4 || !read_record(f, *w, name_length)) {
      ok = false;
      break;
    }
  }
  // Biases may be missing (they read as zeros); weights may not.
  if (!ok || !every_weight_present(*w)) {
    vn_vocoder_weights_release(w);
    return nullptr;
  }
  return w;
}
