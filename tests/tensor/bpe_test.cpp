// vn-sanitize: address
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tensor/bpe.h"
#include "vnrt/tensor.h"

namespace {

using Rule = std::vector<int32_t>;  // {left, right, merged}

// unique_ptr runs its deleter only for a non-null pointer, so a table that was refused at creation
// never reaches vn_bpe_free through here. The null call is tested directly instead.
struct TableDeleter {
  void operator()(vn_bpe_table* t) const { vn_bpe_free(t); }
};
using Table = std::unique_ptr<vn_bpe_table, TableDeleter>;

// Flattens the rules into consecutive left, right, merged triples. A rule's place in the list,
// counted from 1, is its rank, so the order of the list is the order of merging. The returned
// Table owns the result and is null when vn_bpe_new refuses the rules or the vocabulary size.
Table make_table(const std::vector<Rule>& rules, int64_t vocab = 1000) {
  std::vector<int32_t> flat;
  for (const Rule& r : rules) flat.insert(flat.end(), r.begin(), r.end());
  // The count is in rules, not integers: two rules make six entries in flat and pass 2.
  return Table(vn_bpe_new(flat.data(), int64_t(rules.size()), vocab));
}

// Byte ids of a vocabulary whose single-byte tokens are 1000 + the byte, so
// that the tests see which entry each byte went through.
std::vector<int32_t> shifted_byte_ids() {
  std::vector<int32_t> ids(256);
  for (int b = 0; b < 256; b++) ids[b] = 1000 + b;
  return ids;
}

// With every byte as its own id, expected results can be written as character literals. Merged ids
// then have to start at 256 or above to stay distinct from bytes.
std::vector<int32_t> identity_byte_ids() {
  std::vector<int32_t> ids(256);
  for (int b = 0; b < 256; b++) ids[b] = b;
  return ids;
}

// Decodes the text into characters that remember their byte offsets, then asks vn_bpe_next_piece
// for one end index after another. Those indices count characters, while the pieces are cut from
// the text by byte offset.
std::vector<std::string> pieces(const std::string& text) {
  std::vector<vn_bpe_char> c;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  for (int64_t at = 0; at < int64_t(text.size());) {
    uint32_t cp;
    int len = vn_utf8_next(s + at, text.size() - size_t(at), &cp);
    // A byte that does not decode becomes one U+FFFD of length 1. This keeps the loop moving and
    // gives each bad byte its own character, so "\xE2\x82!" yields three characters at offsets 0,
    // 1 and 2.
    if (len == 0) cp = 0xFFFD, len = 1;
    c.push_back(vn_bpe_char{cp, int32_t(at), vn_bpe_char_class(cp)});
    at += len;
  }
  int64_t n = int64_t(c.size());
  // The extra entry at index n holds the byte length of the text, because the last piece ends at n
  // and its end offset is read from there. For "x123", n is 4 and the last piece is one byte from
  // offset 3, since 4 - 3 = 1.
  c.push_back(vn_bpe_char{0, int32_t(text.size()), 0});
  std::vector<std::string> out;
  for (int64_t i = 0; i < n;) {
    // e is the index just past the piece. The loop relies on it being greater than i, as nothing
    // else moves it forward.
    int64_t e = vn_bpe_next_piece(c.data(), i, n);
    out.push_back(text.substr(c[i].offset, c[e].offset - c[i].offset));
    i = e;
  }
  return out;
}

// Encodes with room for one id per byte, which is enough because a merge only shortens the
// sequence. A refused call and an empty text both come back as an empty vector; pass result to
// tell -1 from 0.
std::vector<int32_t> encode(const vn_bpe_table* t, const std::vector<int32_t>& byte_ids, const std::string& text,
                            int64_t* result = nullptr) {
  // The additional entry keeps the buffer non-empty for an empty text, so its data pointer still
  // refers to real storage.
  std::vector<int32_t> out(text.size() + 1, -7);
  int64_t n = vn_bpe_encode_qwen2(t, byte_ids.data(), text.data(), int64_t(text.size()), out.data(),
                                  int64_t(out.size()));
  if (result) *result = n;
  // A negative count has to be caught before the cast, since -1 as size_t would ask for an
  // enormous vector.
  out.resize(n < 0 ? 0 : size_t(n));
  return out;
}

// Merging by the definition: apply the lowest-ranked adjacent pair, the
// leftmost among equal ranks, until no pair has a rule.
std::vector<int32_t> naive_merge(std::vector<int32_t> ids, const std::map<std::pair<int32_t, int32_t>, Rule>& by_pair,
                                 const std::map<std::pair<int32_t, int32_t>, int32_t>& rank) {
  // One merge per round, each after a full scan. Ranks count from 1, which leaves 0 free to mean
  // that no pair has a rule yet.
  for (;;) {
    int32_t best = 0;
    size_t at = 0;
    for (size_t i = 0; i + 1 < ids.size(); i++) {
      auto it = rank.find({ids[i], ids[i + 1]});
      // The strict comparison keeps the earlier position on a tie. For a, a, a with one rule for
      // (a, a), positions 0 and 1 tie and 0 is kept.
      if (it != rank.end() && (best == 0 || it->second < best)) best = it->second, at = i;
    }
    if (best == 0) return ids;
    // The pair is looked up while both ids are still in place; then the merged id replaces the
    // left one and the right one is erased. The sequence loses one id per round, so the loop must
    // end.
    ids[at] = by_pair.at({ids[at], ids[at + 1]})[2];
    ids.erase(ids.begin() + at + 1);
  }
}

}  // namespace

// ---- Merge table -----------------------------------------------------------------

TEST(Bpe, NewRefusesBadRuleListsAndSizes) {
  struct Case {
    const char* what;
    std::vector<Rule> rules;
    int64_t vocab;
  };
  // Each list is meant to fail for one reason. In the 255 case, for instance, the ids 97, 98 and
  // 200 all lie below the vocabulary size, which leaves only that size to object to.
  const Case cases[] = {
      {"same pair twice", {{97, 98, 300}, {1, 2, 301}, {97, 98, 302}}, 1000},
      {"merged equals left", {{97, 98, 97}}, 1000},
      {"merged equals right", {{97, 98, 98}}, 1000},
      {"id equal to the vocabulary size", {{97, 98, 300}, {300, 99, 1000}}, 1000},
      {"left at the vocabulary size", {{1000, 98, 300}}, 1000},
      {"negative id", {{97, -1, 300}}, 1000},
      {"vocabulary below 256", {{97, 98, 200}}, 255},
      {"vocabulary above 262144", {{97, 98, 300}}, 262145},
  };
  for (const Case& c : cases) EXPECT_EQ(make_table(c.rules, c.vocab), nullptr) << c.what;

  int32_t rule[3] = {1, 2, 300};
  EXPECT_EQ(vn_bpe_new(nullptr, 1, 1000), nullptr);
  EXPECT_EQ(vn_bpe_new(rule, 0, 1000), nullptr);
  EXPECT_EQ(vn_bpe_new(rule, -1, 1000), nullptr);
  EXPECT_EQ(vn_bpe_new(rule, 1048577, 1000), nullptr);  // refused before reading
  // These two sit on the accepted side of the limits: 999 is the last id of a vocabulary of 1000,
  // and 262143 the last id of the largest vocabulary allowed.
  EXPECT_NE(make_table({{97, 98, 999}}, 1000), nullptr);
  EXPECT_NE(make_table({{97, 98, 262143}}, 262144), nullptr);
  EXPECT_EQ(vn_bpe_free(nullptr), 0);
}

// The slot count is the smallest power of two that is at least twice the number of rules: 3 rules
// need 6 and get 8, 5 need 10 and get 16, 1000 need 2000 and get 2048. The mask is one less than
// that count.
TEST(Bpe, TableIsAtMostHalfFullAndFindsEveryRule) {
  struct Case {
    int64_t rules;
    uint64_t slots;
  };
  for (Case c : {Case{1, 2}, Case{2, 4}, Case{3, 8}, Case{4, 8}, Case{5, 16}, Case{1000, 2048}}) {
    std::vector<Rule> rules;
    // Remainder and quotient together identify r, so no pair repeats; r = 100 gives (3, 1). Merged
    // ids start at 5000, far above either side, so no rule yields one of its own operands.
    for (int32_t r = 0; r < c.rules; r++) rules.push_back({r % 97, r / 97, 5000 + r});
    Table t = make_table(rules, 10000);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->mask + 1, c.slots) << c.rules;
    for (int32_t r = 0; r < c.rules; r++) {
      const vn_bpe_slot* s = vn_bpe_find_slot(t.get(), r % 97, r / 97);
      EXPECT_EQ(s->rank, r + 1);
      EXPECT_EQ(s->merged, 5000 + r);
    }
    // Left ids are remainders below 97, so 98 belongs to no rule. A rank of 0 is how a lookup
    // reports an absent pair.
    EXPECT_EQ(vn_bpe_find_slot(t.get(), 98, 0)->rank, 0);
  }
}

// ---- Pre-tokenisation --------------------------------------------------------------

TEST(Bpe, PiecesFollowTheQwen2Pattern) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // White space before a word gives up its last blank to that word, but a digit takes none. Hence
  // "a  b" ends in " b", while "   12" leaves that last blank as a piece of its own. Literals such
  // as "a\xFF" "b" are split because a hex escape would otherwise swallow the b as another digit.
  const Case cases[] = {
      {"don't", {"don", "'t"}},
      {"DON'T", {"DON", "'T"}},
      {"we'Re they'VE I'll he'd I'm", {"we", "'Re", " they", "'VE", " I", "'ll", " he", "'d", " I", "'m"}},
      {"'r", {"'r"}},                         // too short for 're: a word led by the apostrophe
      {"'x '", {"'x", " '"}},
      {"a  b", {"a", " ", " b"}},
      {"a\n\nb", {"a", "\n\n", "b"}},
      {"a \n \tb", {"a", " \n", " ", "\tb"}},  // white space up to the last line break
      {"a\r\n\r\n  ", {"a", "\r\n\r\n", "  "}},
      {"x123", {"x", "1", "2", "3"}},
      {" !!\n", {" !!\n"}},
      {"hi!!\r\n\r\nyo", {"hi", "!!\r\n\r\n", "yo"}},
      {"  !", {" ", " !"}},
      {"   12", {"  ", " ", "1", "2"}},
      {"a\xFF" "b", {"a", "\xFF" "b"}},
      {"\xE2\x82!", {"\xE2\x82!"}},         // a cut-short character: two invalid bytes, both punctuation
      {"$a \xC3\xA9t\xC3\xA9 \xD9\xA3", {"$a", " \xC3\xA9t\xC3\xA9", " ", "\xD9\xA3"}},  // été, Arabic-Indic 3
      {"\xE3\x80\x80\xE4\xB8\xAD", {"\xE3\x80\x80\xE4\xB8\xAD"}},  // ideographic space leads 中
      {"\n\nx", {"\n\n", "x"}},
      {"\nx", {"\n", "x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(pieces(c.text), c.want) << c.text;
}

// A row is an inclusive range of code points with its class. Other tests probe single characters;
// this one checks the shape of the whole table, so a wrongly generated row shows up even where no
// probe lands.
TEST(Bpe, GeneratedClassTableHasTheUnicode16Rows) {
  struct Row {
    uint32_t first, last, cls;
    bool operator==(const Row&) const = default;
  };
  static constexpr Row rows[] = {
#include "tensor/unicode_classes.inc"
  };
  const size_t n = sizeof rows / sizeof rows[0];
  ASSERT_EQ(n, 831u);
  size_t per_class[4] = {};
  for (size_t i = 0; i < n; i++) {
    per_class[rows[i].cls]++;
    EXPECT_LE(rows[i].first, rows[i].last) << i;
    // Sorted, disjoint and maximal: a row never touches one of its own class.
    if (i > 0) {
      EXPECT_LT(rows[i - 1].last, rows[i].first) << i;
      // Neighbouring rows may touch when their classes differ, since joining them would lose the
      // boundary.
      EXPECT_FALSE(rows[i - 1].last + 1 == rows[i].first && rows[i - 1].cls == rows[i].cls) << i;
    }
  }
  // Class 0 is whatever no row covers, such as 14, which lies between the rows ending at 13 and
  // starting at 32. The other classes account for the full table: 677 + 144 + 10 = 831.
  EXPECT_EQ(per_class[0], 0u);
  EXPECT_EQ(per_class[1], 677u);
  EXPECT_EQ(per_class[2], 144u);
  EXPECT_EQ(per_class[3], 10u);
  const Row first[] = {{9, 13, 3},    {32, 32, 3},   {48, 57, 2},   {65, 90, 1},  {97, 122, 1},
                       {133, 133, 3}, {160, 160, 3}, {170, 170, 1}, {178, 179, 2}};
  for (size_t i = 0; i < 9; i++) EXPECT_EQ(rows[i], first[i]) << i;
  EXPECT_EQ(rows[n - 1], (Row{0x31350, 0x323AF, 1}));
  // Both ends of each white-space row are listed, so a row of a single code point appears twice,
  // as 0x20 does. Ten rows give twenty numbers.
  std::vector<uint32_t> spaces;
  for (const Row& r : rows)
    if (r.cls == 3) spaces.push_back(r.first), spaces.push_back(r.last);
  EXPECT_EQ(spaces, (std::vector<uint32_t>{0x09, 0x0D, 0x20, 0x20, 0x85, 0x85, 0xA0, 0xA0, 0x1680, 0x1680, 0x2000,
                                           0x200A, 0x2028, 0x2029, 0x202F, 0x202F, 0x205F, 0x205F, 0x3000, 0x3000}));
}

TEST(Bpe, CharacterClassesComeFromTheUnicode16Table) {
  struct Case {
    uint32_t cp;
    int32_t cls;
  };
  // Many of these sit at the ends of rows or just past them: 0x0D and 0x0E, 0x200A and 0x200B,
  // 0x323AF and 0x323B0. An off-by-one in the range search would change one of each pair.
  const Case cases[] = {
      {0x09, 3},    {0x0D, 3},    {0x0E, 0},     {' ', 3},      {'0', 2},     {'A', 1},     {'z', 1},
      {'_', 0},     {0x85, 3},    {0xA0, 3},     {0xAA, 1},     {0xB2, 2},    {0x1680, 3},  {0x200A, 3},
      {0x200B, 0},  {0x2028, 3},  {0x3000, 3},   {0x4E2D, 1},   {0x0663, 2},  {0x2160, 2},  {0x1F600, 0},
      {0x31350, 1}, {0x323AF, 1}, {0x323B0, 0},  {0x10FFFF, 0}, {0xFFFD, 0},
      {0x1C89, 1},  // CYRILLIC CAPITAL LETTER TJE, new in Unicode 16.0
  };
  for (Case c : cases) EXPECT_EQ(vn_bpe_char_class(c.cp), c.cls) << std::hex << c.cp;
}

// ---- Encoding ------------------------------------------------------------------------

TEST(Bpe, EncodeMergesEachPieceAndUsesTheByteIds) {
  const auto ids = shifted_byte_ids();
  // t+h -> 2000, th+e -> 2001, ' '+the -> 2002 would cross pieces only with a leading space.
  Table t = make_table({{1000 + 't', 1000 + 'h', 2000}, {2000, 1000 + 'e', 2001}, {1000 + ' ', 2001, 2002}}, 3000);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(encode(t.get(), ids, "the"), (std::vector<int32_t>{2001}));
  // The pieces are "the" and " the". The first stops at 2001; the second reaches 2001 as well and
  // then joins its leading space to become 2002.
  EXPECT_EQ(encode(t.get(), ids, "the the"), (std::vector<int32_t>{2001, 2002}));
  EXPECT_EQ(encode(t.get(), ids, "3the"), (std::vector<int32_t>{1000 + '3', 2001}));
  // Contraction pieces never merge with the word before them.
  Table ap = make_table({{1000 + 'n', 1000 + '\'', 2000}}, 3000);
  EXPECT_EQ(encode(ap.get(), ids, "n't"), (std::vector<int32_t>{1000 + 'n', 1000 + '\'', 1000 + 't'}));
  // An invalid byte goes through its own byte id and joins the letters after it.
  Table ff = make_table({{1255, 1000 + 'b', 2000}}, 3000);
  // 1255 is 1000 + 0xFF. Had the byte been replaced by the UTF-8 bytes of U+FFFD, the ids 1239,
  // 1191 and 1189 would appear here and the rule could not apply.
  EXPECT_EQ(encode(ff.get(), ids, "a\xFF" "b"), (std::vector<int32_t>{1000 + 'a', 2000}));
}

TEST(Bpe, EqualRanksMergeLeftmostFirst) {
  const auto ids = identity_byte_ids();
  Table t = make_table({{'a', 'a', 300}});
  EXPECT_EQ(encode(t.get(), ids, "aaa"), (std::vector<int32_t>{300, 'a'}));
  // Merging from the right would give 'a', 300, 300 instead.
  EXPECT_EQ(encode(t.get(), ids, "aaaaa"), (std::vector<int32_t>{300, 300, 'a'}));
  // A lower rank made later wins over a higher one that was there first.
  Table u = make_table({{'b', 'c', 300}, {'a', 'b', 301}, {'a', 300, 302}});
  // Both (a, b) and (b, c) are on offer at the start. Rank 1 takes (b, c) although it lies further
  // right, which uses up the b that (a, b) needed, and then (a, 300) gives 302. Taking the left
  // pair first would end in 301, 'c'.
  EXPECT_EQ(encode(u.get(), ids, "abc"), (std::vector<int32_t>{302}));
}

TEST(Bpe, EncodeArgumentsAndOutputSpace) {
  const auto ids = identity_byte_ids();
  Table t = make_table({{'a', 'b', 300}});
  int32_t out[8];
  const char* text = "ab cd";
  EXPECT_EQ(vn_bpe_encode_qwen2(nullptr, ids.data(), text, 5, out, 8), -1);
  EXPECT_EQ(vn_bpe_encode_qwen2(t.get(), nullptr, text, 5, out, 8), -1);
  EXPECT_EQ(vn_bpe_encode_qwen2(t.get(), ids.data(), nullptr, 5, out, 8), -1);
  EXPECT_EQ(vn_bpe_encode_qwen2(t.get(), ids.data(), text, 5, nullptr, 8), -1);
  EXPECT_EQ(vn_bpe_encode_qwen2(t.get(), ids.data(), text, -1, out, 8), -1);
  EXPECT_EQ(vn_bpe_encode_qwen2(t.get(), ids.data(), text, 5, out, -1), -1);
  // An empty text needs no room, so a capacity of 0 succeeds here, while one character with no
  // room is refused further down.
  EXPECT_EQ(vn_bpe_encode_qwen2(t.get(), ids.data(), text, 0, out, 0), 0);
  std::string big(16385, 'a');
  std::vector<int32_t> room(big.size());
  EXPECT_EQ(vn_bpe_encode_qwen2(t.get(), ids.data(), big.data(), 16385, room.data(), 16385), -1);
  // 16384 bytes is the longest text accepted. The only rule is for (a, b), so no pair of a's
  // merges and the result has one id per byte.
  EXPECT_EQ(vn_bpe_encode_qwen2(t.get(), ids.data(), big.data(), 16384, room.data(), 16384), 16384);

  // "ab cd" is {300, ' ', 'c', 'd'}... as pieces "ab", " cd".
  EXPECT_EQ(vn_bpe_encode_qwen2(t.get(), ids.data(), text, 5, out, 4), 4);
  EXPECT_EQ((std::vector<int32_t>(out, out + 4)), (std::vector<int32_t>{300, ' ', 'c', 'd'}));
  // -7 is no id in these tests, so an entry that still holds it was not written.
  std::fill(std::begin(out), std::end(out), -7);
  EXPECT_EQ(vn_bpe_encode_qwen2(t.get(), ids.data(), text, 5, out, 3), -1);
  EXPECT_EQ(out[0], 300);  // what fitted stays written
  EXPECT_EQ(out[3], -7);
  EXPECT_EQ(vn_bpe_encode_qwen2(t.get(), ids.data(), "x", 1, out, 0), -1);

  // A repeated piece that no longer fits leaves the same partial output as
  // the first time it was merged would have.
  Table xy = make_table({{'x', 'y', 300}});
  // The pieces are "xyz", " xyz" and " xyz", so the third repeats the second exactly.
  const std::string rep = "xyz xyz xyz";
  const std::vector<int32_t> all = {300, 'z', ' ', 300, 'z', ' ', 300, 'z'};
  // Each capacity cuts the output at a different id. The first two pieces take 2 + 3 = 5 ids, so
  // capacities 6 and 7 run out inside the repeated third piece.
  for (int64_t cap = 0; cap <= 8; cap++) {
    std::fill(std::begin(out), std::end(out), -7);
    EXPECT_EQ(vn_bpe_encode_qwen2(xy.get(), ids.data(), rep.data(), int64_t(rep.size()), out, cap), cap == 8 ? 8 : -1);
    for (int64_t i = 0; i < 8; i++) EXPECT_EQ(out[i], i < cap ? all[i] : -7) << cap << " " << i;
  }
}

TEST(Bpe, MergingAgreesWithTheDefinitionOnRandomTables) {
  std::mt19937 rng(42);
  const auto ids = identity_byte_ids();
  for (int round = 0; round < 60; round++) {
    // Rules over a small alphabet so that pairs recur and ranks compete.
    std::vector<int32_t> tokens{'a', 'b', 'c', 'd'};
    std::vector<Rule> rules;
    std::map<std::pair<int32_t, int32_t>, Rule> by_pair;
    std::map<std::pair<int32_t, int32_t>, int32_t> rank;
    int wanted = 5 + int(rng() % 60);
    for (int tries = 0; int(rules.size()) < wanted && tries < 1000; tries++) {
      int32_t l = tokens[rng() % tokens.size()], r = tokens[rng() % tokens.size()];
      // A second rule for the same pair would make vn_bpe_new refuse the whole table.
      if (by_pair.count({l, r})) continue;
      // Each merged id is new: it is above every byte and differs from both operands. With at most
      // 64 rules the highest is 319, well inside the vocabulary of 4096.
      Rule rule{l, r, int32_t(256 + rules.size())};
      rules.push_back(rule);
      by_pair[{l, r}] = rule;
      // Taken after the push, so the first rule gets rank 1 and agrees with the table's own
      // numbering.
      rank[{l, r}] = int32_t(rules.size());
      // Results become possible operands, so later rules can build on earlier ones and merges
      // chain.
      tokens.push_back(rule[2]);
    }
    Table t = make_table(rules, 4096);
    ASSERT_NE(t, nullptr);
    for (int s = 0; s < 20; s++) {
      // Only the letters a to d occur, so the whole text is one piece and can be compared with a
      // merge that knows nothing of pieces.
      std::string text(1 + rng() % 200, 'a');
      for (char& ch : text) ch = char('a' + rng() % 4);
      std::vector<int32_t> bytes(text.begin(), text.end());
      EXPECT_EQ(encode(t.get(), ids, text), naive_merge(bytes, by_pair, rank)) << "round " << round << " " << text;
    }
  }
}

TEST(Bpe, LongestTextWithMergesThatEachOfferTwoPairs) {
  // "abab...": every (a, b) merges before anything else, and each merge
  // offers both of its new neighbour pairs while the (b, a) entries wait, so
  // the heap grows to about one and a half entries per byte.
  const auto ids = identity_byte_ids();
  // The text shrinks from 8192 pairs of bytes to 8192 ids of 300, then 4096 of 301, then 2048 of
  // 304. The rules for (300, a) and (b, a) are offered along the way but never win, since every a
  // is consumed at rank 1.
  std::vector<Rule> rules = {{'a', 'b', 300}, {300, 300, 301}, {300, 'a', 302}, {'b', 'a', 303}, {301, 301, 304}};
  Table t = make_table(rules);
  std::string text;
  // 8192 repeats of two bytes make 16384, the longest text the encoder takes.
  for (int i = 0; i < 8192; i++) text += "ab";
  std::map<std::pair<int32_t, int32_t>, Rule> by_pair;
  std::map<std::pair<int32_t, int32_t>, int32_t> rank;
  for (size_t r = 0; r < rules.size(); r++) {
    by_pair[{rules[r][0], rules[r][1]}] = rules[r];
    rank[{rules[r][0], rules[r][1]}] = int32_t(r + 1);
  }
  int64_t n = 0;
  auto got = encode(t.get(), ids, text, &n);
  EXPECT_EQ(n, 2048);
  EXPECT_EQ(got, naive_merge(std::vector<int32_t>(text.begin(), text.end()), by_pair, rank));
}

// ---- Byte-level alphabet -------------------------------------------------------------

TEST(Bpe, BaseByteOfSingleCharacters) {
  struct Case {
    std::string text;
    int64_t want;
  };
  // Bytes 33 to 126, 161 to 172 and 174 to 255 stand for themselves. The other 68 take code points
  // from U+0100 upwards in byte order: 0 to 32 end at U+0120, 127 to 160 at U+0142, and 173 gets
  // U+0143.
  const Case cases[] = {
      {"\xC4\xA0", 32},     // U+0120
      {"A", 65},
      {"!", 33},
      {"~", 126},
      {"\xC4\x80", 0},      // U+0100
      {"\xC5\x83", 173},    // U+0143
      {"\xC2\xAD", -1},     // U+00AD stands for nothing: byte 173 is U+0143
      {"\xC2\xA1", 161},
      {"\xC3\xBF", 255},
      {"\xC4\xA1", 127},    // U+0121
      {"\xC5\x82", 160},    // U+0142
      {" ", -1},            // byte 32 is U+0120, not itself
      {"\x7F", -1},
      {"\xC5\x84", -1},     // U+0144, past the alphabet
      {"\xC0\x80", -1},     // overlong
      {"AB", -1},           // two characters
      {"", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(vn_bpe_base_byte(c.text.data(), int64_t(c.text.size())), c.want) << c.text;
  EXPECT_EQ(vn_bpe_base_byte("\xE4\xB8\xAD", 3), -1);  // three bytes are never a byte-level character
  EXPECT_EQ(vn_bpe_base_byte(nullptr, 1), -1);
}

TEST(Bpe, DecodeMapsTheAlphabetBackToEveryByte) {
  std::string text;
  for (int b = 0; b < 256; b++) {
    uint32_t cp = vn_bpe_byte_to_char(uint8_t(b));
    EXPECT_EQ(vn_bpe_char_to_byte(cp), b);
    // The alphabet ends at U+0143, so one or two UTF-8 bytes are enough for any of its characters.
    if (cp < 0x80) {
      text += char(cp);
    } else {
      text += char(0xC0 | (cp >> 6));
      text += char(0x80 | (cp & 0x3F));
    }
  }
  uint8_t out[256];
  ASSERT_EQ(vn_bpe_decode(text.data(), int64_t(text.size()), out, 256), 256);
  for (int b = 0; b < 256; b++) EXPECT_EQ(out[b], b);
  EXPECT_EQ(vn_bpe_decode(text.data(), int64_t(text.size()), out, 255), -1);  // one byte short
}

TEST(Bpe, DecodeRefusals) {
  uint8_t out[16];
  struct Case {
    const char* what;
    std::string text;
    int64_t want;
  };
  // The wanted value is the number of bytes decoded, or -1. An empty text therefore gives 0, which
  // is not a refusal.
  const Case cases[] = {
      {"U+0100 is byte 0", "\xC4\x80", 1},
      {"above U+0143", "a\xC5\x84", -1},
      {"CJK", "\xE4\xB8\xAD", -1},
      {"invalid UTF-8", "a\xFF", -1},
      {"cut short", "a\xC4", -1},
      {"soft hyphen itself", "\xC2\xAD", -1},
      {"plain space", "a b", -1},
      {"empty", "", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vn_bpe_decode(c.text.data(), int64_t(c.text.size()), out, 16), c.want) << c.what;
  EXPECT_EQ(vn_bpe_decode(nullptr, 1, out, 16), -1);
  EXPECT_EQ(vn_bpe_decode("a", 1, nullptr, 16), -1);
  EXPECT_EQ(vn_bpe_decode("a", 1, out, -1), -1);
  EXPECT_EQ(vn_bpe_decode("a", -1, out, 16), -1);
  EXPECT_EQ(vn_bpe_decode("a", 1, out, 0), -1);
  std::string big(16385, 'a');
  std::vector<uint8_t> room(big.size());
  EXPECT_EQ(vn_bpe_decode(big.data(), 16385, room.data(), 16385), -1);
  // The limit applies to the encoded text, as in the encoder: 16384 bytes pass and one more does
  // not.
  EXPECT_EQ(vn_bpe_decode(big.data(), 16384, room.data(), 16384), 16384);
}
