// A character 4-gram count model: one fixed block of rows [total, count of
// symbol 1..28] for every context of orders 0..3, so a probability is four
// row lookups and one logarithm.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "speech/speech.h"

namespace {

constexpr int64_t kFirstRow[4] = {0, 1, 30, 871};
constexpr int32_t kCellCount = static_cast<int32_t>(kVnLmCells);
constexpr double kFloorMass = 10.0;  // interpolation weight of the lower order

// Cell index of the row for the `order` symbols before `position`; positions
// before the start read as symbol 0.
template <typename Symbol>
int64_t row_cell(const Symbol* symbols, int64_t position, int order) {
  int64_t context = 0;
  for (int i = order; i >= 1; i--) {
    const int64_t at = position - i;
    context = context * 29 + (at >= 0 ? static_cast<int64_t>(symbols[at]) : 0);
  }
  return (kFirstRow[order] + context) * kVnLmRowCells;
}

}  // namespace

vn_char_lm* vn_char_lm_new() { return static_cast<vn_char_lm*>(std::calloc(1, sizeof(vn_char_lm))); }

uint64_t vn_char_lm_total(const vn_char_lm* lm) { return lm ? lm->total : 0; }

int vn_char_lm_train(vn_char_lm* lm, const int64_t* symbols, int64_t count) {
  if (!lm || !symbols || count < 1 || count > kVnLmMaxBatch) return -1;
  for (int64_t i = 0; i < count; i++)
    if (symbols[i] < 1 || symbols[i] > kVnLmSymbols) return -1;
  if (lm->total > kVnLmMaxTotal || static_cast<uint64_t>(count) > kVnLmMaxTotal - lm->total) return -1;
  // Context never reaches back into an earlier batch.
  for (int64_t i = 0; i < count; i++) {
    for (int order = 0; order < 4; order++) {
      uint32_t* row = lm->cells + row_cell(symbols, i, order);
      row[0] += 1;
      row[symbols[i]] += 1;
    }
  }
  lm->total += static_cast<uint64_t>(count);
  return 0;
}

double vn_char_lm_log_prob(const vn_char_lm* lm, const uint16_t* symbols, int64_t count, int64_t next) {
  constexpr double kNone = -std::numeric_limits<double>::infinity();
  if (!lm || lm->total == 0 || count < 0 || count > 3000 || (!symbols && count > 0)) return kNone;
  if (next < 1 || next > kVnLmSymbols) return kNone;
  for (int64_t i = count > 3 ? count - 3 : 0; i < count; i++)
    if (symbols[i] < 1 || symbols[i] > kVnLmSymbols) return kNone;
  double p = 0.0;
  for (int order = 0; order < 4; order++) {
    const uint32_t* row = lm->cells + row_cell(symbols, count, order);
    // The floor is 10/28 itself: 10 x (1/28) rounds differently.
    const double prior = order == 0 ? kFloorMass / kVnLmSymbols : kFloorMass * p;
    p = (static_cast<double>(row[next]) + prior) / (static_cast<double>(row[0]) + kFloorMass);
  }
  return std::log(p);
}

int vn_char_lm_write(FILE* stream, const vn_char_lm* lm) {
  if (!stream || !lm || lm->total < 1 || lm->total > kVnLmMaxTotal) return -1;
  uint32_t crc = vn_speech_crc32(0xFFFFFFFFu, &kCellCount, 4);
  crc = vn_speech_crc32(crc, &lm->total, 8);
  crc = ~vn_speech_crc32(crc, lm->cells, sizeof lm->cells);
  if (std::fwrite(&kCellCount, 1, 4, stream) != 4 || std::fwrite(&lm->total, 1, 8, stream) != 8 ||
      std::fwrite(lm->cells, 1, sizeof lm->cells, stream) != sizeof lm->cells ||
      std::fwrite(&crc, 1, 4, stream) != 4)
    return -1;
  return 0;
}

vn_char_lm* vn_char_lm_read(FILE* stream) {
  if (!stream) return nullptr;
  vn_char_lm* lm = vn_char_lm_new();
  if (!lm) return nullptr;
  int32_t cells = 0;
  uint32_t stored = 0;
  bool ok = std::fread(&cells, 1, 4, stream) == 4 && cells == kCellCount;
  ok = ok && std::fread(&lm->total, 1, 8, stream) == 8 && lm->total >= 1 && lm->total <= kVnLmMaxTotal;
  ok = ok && std::fread(lm->cells, 1, sizeof lm->cells, stream) == sizeof lm->cells &&
       std::fread(&stored, 1, 4, stream) == 4;
  if (ok) {
    uint32_t crc = vn_speech_crc32(0xFFFFFFFFu, &cells, 4);
    crc = vn_speech_crc32(crc, &lm->total, 8);
    ok = stored == ~vn_speech_crc32(crc, lm->cells, sizeof lm->cells);
  }
  // The counts must be consistent, whatever the checksum says: the
  // probabilities assume every row sums to its total.
  ok = ok && lm->cells[0] == lm->total;
  for (int64_t r = 0; ok && r < kVnLmRows; r++) {
    const uint32_t* row = lm->cells + r * kVnLmRowCells;
    uint64_t sum = 0;
    for (int s = 1; s <= kVnLmSymbols; s++) sum += row[s];
    ok = sum == row[0] && row[0] <= lm->total;
  }
  if (!ok) {
    vn_native_free(lm);
    return nullptr;
  }
  return lm;
}
