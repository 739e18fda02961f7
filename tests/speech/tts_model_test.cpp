// vn-sanitize: address
// Text-to-speech models through their exports: training on tone speech until
// each symbol lasts its frames and each frame sounds its tone, mel
// generation, and every refused call leaving the model as it was.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <vector>

#include "core/files_fixture.h"
#include "speech/numpy_reference.h"
#include "speech/speech.h"
#include "speech/tts_fixture.h"
#include "support/vn_test.h"

using tts_fixture::Utterance;

namespace {

// Trains text-to-speech models on synthetic tones and checks them from outside, through the
// exports, and from inside, by looking a model up and reading or setting its networks. A lookup
// holds the model until it is released, and exports refuse a held model, so each test releases
// before its next export call. Expected durations and training results come from numpy scripts
// that get their input through temporary files. The TtsTrained tests share one model trained in
// the suite setup and must not train it further; the others create their own.
constexpr int64_t kNormal = 1000000;  // rate 1.0

// Mel frames of a text, or nothing when generation fails.
std::vector<double> mel_of(int64_t h, const std::vector<int64_t>& symbols, int64_t capacity = 3000,
                           int64_t rate = kNormal) {
  // The export writes each double as a 64-bit pattern, 80 per frame. The buffer has room for the
  // full capacity and is cut to the frames actually produced.
  std::vector<int64_t> out(static_cast<size_t>(capacity * 80));
  const int64_t n =
      vn_speech_tts_mel(h, symbols.data(), static_cast<int64_t>(symbols.size()), out.data(), capacity, rate);
  // A failure becomes an empty vector, which callers can tell from success because a spoken text
  // has at least one frame per symbol.
  if (n < 0) return {};
  out.resize(static_cast<size_t>(n * 80));
  return tts_fixture::doubles_of(out);
}

// Frames per symbol of a text, as the numpy transcription counts them from
// the duration network's parameters; empty when it cannot run.
std::vector<int64_t> durations(int64_t h, const std::vector<int64_t>& symbols, int64_t rate = kNormal) {
  // Must not be called while the caller holds the model, as the lookup would then fail.
  vn_tts_model* m = vn_tts_lookup(h);
  EXPECT_NE(m, nullptr);
  if (m == nullptr) return {};
  // The script's input is three 64-bit numbers (hidden width, symbol count, rate), then the
  // symbols as 64-bit integers and the parameters as floats.
  const std::vector<int64_t> head = {m->duration.hidden, static_cast<int64_t>(symbols.size()), rate};
  const std::vector<float> parameters(m->duration.parameters, m->duration.parameters + m->duration.parameter_count);
  // The parameters have been copied by now, so the model need not stay held while Python runs.
  vn_tts_release(m);
  vn_test::TempDir dir;
  const std::string in = dir.write("in.bin", numpy_reference::bytes_of(head) + numpy_reference::bytes_of(symbols) +
                                                 numpy_reference::bytes_of(parameters));
  if (!numpy_reference::run_python(
          {std::string(VN_SOURCE_DIR) + "/tests/speech/tts_durations_numpy.py", in, dir / "out.bin"}))
    return {};
  return numpy_reference::array_in<int64_t>(dir / "out.bin");
}

int64_t sum(const std::vector<int64_t>& v) {
  int64_t s = 0;
  for (int64_t x : v) s += x;
  return s;
}

// Squared distance between two frames of 80 mel values; the root is not needed, as results are
// only compared with each other.
double distance(const double* a, const double* b) {
  double d = 0;
  for (int i = 0; i < 80; i++) d += (a[i] - b[i]) * (a[i] - b[i]);
  return d;
}

// One model trained once for the suite.
class TtsTrained : public ::testing::Test {
 protected:
  // The rate 30000 is a learning rate of 0.03. The loss of each step is kept, so that a test can
  // compare the last with the first.
  static void SetUpTestSuite() {
    u_ = new Utterance(tts_fixture::speech());
    h_ = vn_speech_tts_create(32, 5);
    ASSERT_NE(h_, 0);
    for (int step = 0; step < kSteps; step++) {
      double loss = -1;
      ASSERT_EQ(tts_fixture::train(h_, *u_, 30000, &loss), 0);
      losses_.push_back(loss);
    }
  }
  static void TearDownTestSuite() {
    vn_speech_tts_free(h_);
    delete u_;
  }
  static constexpr int kSteps = 600;
  // Raw pointer, so that the utterance is built in the suite setup and deleted in the teardown
  // instead of living as a global object.
  static inline Utterance* u_;
  static inline int64_t h_;
  static inline std::vector<double> losses_;
};

}  // namespace

TEST(TtsModel, WindowsMarkEachNeighbourAndTheEnds) {
  const std::vector<int64_t> text = {3, 28, 1};
  // Each window holds five groups of 29 floats, one group per neighbour, with a single 1 in each.
  // For i = 0 the ones are at 0 and 29 (no neighbour), 61 (symbol 3), 115 (symbol 28) and 117
  // (symbol 1).
  struct Case {
    int64_t i;
    int64_t neighbours[5];  // symbols i-2 .. i+2, 0 past either end
  } cases[] = {{0, {0, 0, 3, 28, 1}}, {1, {0, 3, 28, 1, 0}}, {2, {3, 28, 1, 0, 0}}};
  for (const Case& c : cases) {
    float w[kVnTtsWindow];
    // Filling with 7 first shows that the function writes the zeros too and does not count on a
    // cleared buffer.
    std::fill(w, w + kVnTtsWindow, 7.0f);
    vn_tts_symbol_window(text.data(), 3, c.i, w);
    for (int o = 0; o < 5; o++)
      for (int s = 0; s < 29; s++) EXPECT_EQ(w[o * 29 + s], s == c.neighbours[o] ? 1.0f : 0.0f) << c.i << " " << o;
  }
}

TEST(TtsModel, CreateChecksTheHiddenWidthAndSeedsBothNetworks) {
  // Accepted widths run from 8 to 256: 7 and 257 lie just outside, and both ends are created
  // below.
  for (int64_t hidden : {7, 257, -8, 0}) EXPECT_EQ(vn_speech_tts_create(hidden, 1), 0) << hidden;
  // The second seed is 42 plus 2 to the 32nd, so its low 32 bits equal the first seed.
  const int64_t a = vn_speech_tts_create(8, 42), b = vn_speech_tts_create(256, 0x100000000 + 42);
  ASSERT_NE(a, 0);
  ASSERT_NE(b, 0);
  vn_tts_model* m = vn_tts_lookup(a);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->acoustic.inputs, 147);
  EXPECT_EQ(m->acoustic.hidden, 8);
  EXPECT_EQ(m->acoustic.outputs, 80);
  EXPECT_EQ(m->duration.inputs, 145);
  EXPECT_EQ(m->duration.hidden, 32);
  EXPECT_EQ(m->duration.outputs, 1);
  // The duration network takes the next seed; only the low 32 bits count.
  vn_speech_mlp acoustic{}, duration{};
  // Builds the expected networks directly, with seed 42 for the acoustic one and 43 for the
  // duration one.
  ASSERT_EQ(vn_speech_mlp_init(&acoustic, 147, 8, 80, 42), 0);
  ASSERT_EQ(vn_speech_mlp_init(&duration, 145, 32, 1, 43), 0);
  EXPECT_EQ(std::memcmp(m->acoustic.parameters, acoustic.parameters, acoustic.parameter_count * 4), 0);
  EXPECT_EQ(std::memcmp(m->duration.parameters, duration.parameters, duration.parameter_count * 4), 0);
  vn_tts_release(m);
  m = vn_tts_lookup(b);
  ASSERT_NE(m, nullptr);
  // Only the duration networks of the two models can be compared: they are 32 wide in both, while
  // the acoustic widths are 8 and 256.
  EXPECT_EQ(std::memcmp(m->duration.parameters, duration.parameters, duration.parameter_count * 4), 0);
  vn_tts_release(m);
  vn_speech_mlp_free(&acoustic);
  vn_speech_mlp_free(&duration);
  EXPECT_EQ(vn_speech_tts_steps(a), 0);
  EXPECT_EQ(vn_speech_tts_free(a), 0);
  EXPECT_EQ(vn_speech_tts_free(b), 0);
}

TEST_F(TtsTrained, LossFallsAndEachSymbolLastsItsFrames) {
  // The last loss must be below a fiftieth of the first.
  EXPECT_LT(losses_.back(), losses_.front() * 0.02) << losses_.front() << " -> " << losses_.back();
  EXPECT_EQ(vn_speech_tts_steps(h_), kSteps);
  // The alignment goes by frame centres, one hop late, so the hops 5, 8, 3, 10, 6, 4 become
  // lengths of 4, 8, 3, 10, 6, 5: the first symbol loses a frame and the last gains one.
  const std::vector<int64_t> want = u_->lengths(), got = durations(h_, u_->symbols);
  ASSERT_EQ(got.size(), want.size());
  for (size_t j = 0; j < want.size(); j++) EXPECT_LE(std::llabs(got[j] - want[j]), 1) << "symbol " << j;
  // The loss export reports the trained model's loss and trains nothing.
  double loss = -1;
  ASSERT_EQ(vn_speech_tts_loss(h_, u_->mel.data(), u_->frames(), u_->symbols.data(), u_->count(), u_->alignment.data(),
                               &loss),
            0);
  EXPECT_LT(loss, losses_.front() * 0.02);
  EXPECT_EQ(vn_speech_tts_steps(h_), kSteps);
}

TEST_F(TtsTrained, GeneratedFramesSoundTheirSymbolsTones) {
  const std::vector<double> mel = mel_of(h_, u_->symbols);
  const std::vector<int64_t> lengths = durations(h_, u_->symbols);
  ASSERT_EQ(static_cast<int64_t>(mel.size()), sum(lengths) * 80);
  // Frame by frame, where the durations agree with the target's.
  ASSERT_EQ(lengths, u_->lengths());
  const std::vector<double> target = tts_fixture::doubles_of(u_->mel);
  double mean = 0, spread = 0, error = 0;
  for (double v : target) mean += v / static_cast<double>(target.size());
  for (size_t i = 0; i < target.size(); i++) {
    spread += (target[i] - mean) * (target[i] - mean);
    error += (mel[i] - target[i]) * (mel[i] - target[i]);
  }
  // The error is squared, so 0.02 corresponds to a ratio of about 0.14 between the deviations
  // themselves.
  EXPECT_LT(error, spread * 0.02) << "within a seventh of the targets' spread";
  // The target frame nearest to each generated frame carries the same tone.
  for (int64_t i = 0; i < u_->frames(); i++) {
    // Searches all target frames; on a tie the earlier one stays.
    int64_t nearest = 0;
    for (int64_t t = 1; t < u_->frames(); t++)
      if (distance(&mel[i * 80], &target[t * 80]) < distance(&mel[i * 80], &target[nearest * 80])) nearest = t;
    // Compares symbols and not positions, because "speech" has two e's with the same tone and a
    // frame of one may lie nearest to a frame of the other.
    EXPECT_EQ(u_->symbols[u_->alignment[nearest]], u_->symbols[u_->alignment[i]]) << "frame " << i;
  }
  // Written as a positive range test so that a NaN fails it as well.
  for (double v : mel) ASSERT_TRUE(v >= -30 && v <= 20);
}

TEST_F(TtsTrained, RateScalesTheDurationsAndCapacityMustHoldThem) {
  const int64_t total = sum(durations(h_, u_->symbols));
  const std::vector<int64_t> normal = durations(h_, u_->symbols), fast = durations(h_, u_->symbols, 2000000);
  // Whole frames cannot always be halved: 5 at the normal rate may become 2 or 3 at double speed,
  // and either is off by one after doubling.
  for (size_t j = 0; j < normal.size(); j++) EXPECT_LE(std::llabs(2 * fast[j] - normal[j]), 1) << j;
  EXPECT_EQ(static_cast<int64_t>(mel_of(h_, u_->symbols, 3000, 2000000).size()), sum(fast) * 80);
  // A capacity of exactly the total is enough; one frame less is refused below, with no shortened
  // output.
  EXPECT_EQ(static_cast<int64_t>(mel_of(h_, u_->symbols, total).size()), total * 80);
  std::vector<int64_t> out(static_cast<size_t>(total * 80), 12345);
  EXPECT_EQ(vn_speech_tts_mel(h_, u_->symbols.data(), u_->count(), out.data(), total - 1, kNormal), -1);
  // The slowest rate makes each symbol ten times longer.
  const std::vector<int64_t> slow = durations(h_, u_->symbols, 100000);
  // At a tenth of the speed the text needs some 360 frames, still well within the capacity of
  // 3000.
  EXPECT_EQ(static_cast<int64_t>(mel_of(h_, u_->symbols, 3000, 100000).size()), sum(slow) * 80);
}

TEST(TtsModel, DurationsComeFromTheDurationOutput) {
  const int64_t h = vn_speech_tts_create(8, 1);
  ASSERT_NE(h, 0);
  const std::vector<int64_t> text = {3, 4, 5};
  EXPECT_TRUE(mel_of(h, text).empty()) << "an untrained model speaks nothing";
  // An output of 0 or below lasts one frame; one of log(3000) / 4 or more
  // lasts 3000, more than any capacity below it allows.
  struct Case {
    // Results are for three symbols. 8 frames at double rate give 4 each, 12 in all; 3000 at rate
    // 10 give 300 each, 900 in all; 1 frame at rate 10 would be a tenth but still counts as one, 3
    // in all.
    int64_t frames, capacity, rate, result;
  } cases[] = {
      {1, 3, kNormal, 3},          {1, 2, kNormal, -1},         {1, 30, 100000, 30},
      {7, 21, kNormal, 21},        {7, 20, kNormal, -1},        {8, 3000, 2000000, 12},
      {1000, 3000, kNormal, 3000}, {3000, 3000, 10000000, 900}, {1, 3000, 10000000, 3},
  };
  for (const Case& c : cases) {
    // Sets the durations without training and also raises both step counts to 1, without which
    // generation would refuse the model.
    ASSERT_TRUE(tts_fixture::fix_durations(h, c.frames));
    std::vector<int64_t> out(static_cast<size_t>(c.capacity * 80));
    EXPECT_EQ(vn_speech_tts_mel(h, text.data(), 3, out.data(), c.capacity, c.rate), c.result)
        << c.frames << " frames, capacity " << c.capacity << ", rate " << c.rate;
  }
  ASSERT_TRUE(tts_fixture::fix_durations(h, 3000));
  vn_tts_model* m = vn_tts_lookup(h);
  ASSERT_NE(m, nullptr);
  // The last parameter is the output bias. fix_durations has zeroed the output weights, so this
  // value alone is the output for every symbol; four times it is the logarithm of the frames.
  m->duration.parameters[m->duration.parameter_count - 1] = 3.0f;  // e^12, clamped to 3000
  vn_tts_release(m);
  std::vector<int64_t> out(3000 * 80);
  // One symbol is spoken here, so its 3000 frames fill the capacity exactly.
  EXPECT_EQ(vn_speech_tts_mel(h, text.data(), 1, out.data(), 3000, kNormal), 3000);
  EXPECT_EQ(vn_speech_tts_mel(h, text.data(), 1, out.data(), 2999, kNormal), -1);
  m = vn_tts_lookup(h);
  ASSERT_NE(m, nullptr);
  // e^-20 is far below one frame, yet each of the three symbols still gets one.
  m->duration.parameters[m->duration.parameter_count - 1] = -5.0f;
  vn_tts_release(m);
  EXPECT_EQ(vn_speech_tts_mel(h, text.data(), 3, out.data(), 3, kNormal), 3);
  EXPECT_EQ(vn_speech_tts_free(h), 0);
}

TEST(TtsModel, RefusedCallsLeaveTheModelAsItWas) {
  const int64_t h = vn_speech_tts_create(8, 3);
  ASSERT_NE(h, 0);
  const Utterance u = tts_fixture::speech();
  const int64_t F = u.frames(), S = u.count();
  // Returns a copy of the good mel with one value replaced, stored as its bit pattern, so that
  // each case differs from valid input in one place.
  auto with_mel = [&](size_t at, double v) {
    std::vector<int64_t> m = u.mel;
    std::memcpy(&m[at], &v, 8);
    return m;
  };
  auto with_alignment = [&](size_t at, int64_t a) {
    std::vector<int64_t> al = u.alignment;
    al[at] = a;
    return al;
  };
  // Frames 3 and 4 belong to symbols 0 and 1: frame 5 going back to 0, and
  // symbol 0 left without frames.
  std::vector<int64_t> skips = u.alignment;
  // Frames of symbol 0 go to symbol 1. The alignment still never goes back and stays in range, so
  // the missing symbol is the only fault in it.
  std::replace(skips.begin(), skips.end(), int64_t{0}, int64_t{1});
  // The last frame moves from 5 to 6, a step forward that is wrong only because the text has 6
  // symbols, numbered 0 to 5.
  const std::vector<int64_t> goes_back = with_alignment(5, 0), beyond = with_alignment(F - 1, S),
                             negative = with_alignment(0, -1);
  const std::vector<int64_t> loud = with_mel(7, 100.5), nan = with_mel(80, NAN), inf = with_mel(3, INFINITY);
  // These two checks pin the boundary between symbols 0 and 1 on which the edited alignments above
  // depend.
  ASSERT_EQ(u.alignment[3], 0);
  ASSERT_EQ(u.alignment[4], 1);
  std::vector<int64_t> bad_symbols[] = {u.symbols, u.symbols};
  // Valid symbols are 1 to 28, so 0 and 29 are the nearest values outside.
  bad_symbols[0][2] = 0;
  bad_symbols[1][5] = 29;
  // All-zero bits are the double 0.0, a valid mel value, and every frame belongs to symbol 0, so
  // the 3001-frame case is over the limit only in its length.
  std::vector<int64_t> many(3001 * 80), many_alignment(3001, 0);
  const int64_t* mel = u.mel.data();
  const int64_t* sym = u.symbols.data();
  const int64_t* al = u.alignment.data();
  // The value -5 is a marker: if it is still there after the refused calls, none of them wrote a
  // loss.
  double loss = -5;
  struct Case {
    const char* what;
    std::function<int64_t()> call;
  } cases[] = {
      {"alignment going back", [&] { return vn_speech_tts_train(h, mel, F, sym, S, goes_back.data(), 1000, &loss); }},
      {"a symbol without frames", [&] { return vn_speech_tts_train(h, mel, F, sym, S, skips.data(), 1000, &loss); }},
      {"alignment past the text", [&] { return vn_speech_tts_train(h, mel, F, sym, S, beyond.data(), 1000, &loss); }},
      {"negative alignment", [&] { return vn_speech_tts_loss(h, mel, F, sym, S, negative.data(), &loss); }},
      {"fewer frames than symbols", [&] { return vn_speech_tts_loss(h, mel, S - 1, sym, S, al, &loss); }},
      {"3001 frames",
       [&] { return vn_speech_tts_train(h, many.data(), 3001, sym, 1, many_alignment.data(), 1000, &loss); }},
      {"symbol 0", [&] { return vn_speech_tts_train(h, mel, F, bad_symbols[0].data(), S, al, 1000, &loss); }},
      {"symbol 29", [&] { return vn_speech_tts_train(h, mel, F, bad_symbols[1].data(), S, al, 1000, &loss); }},
      {"no symbols", [&] { return vn_speech_tts_train(h, mel, F, sym, 0, al, 1000, &loss); }},
      {"513 symbols", [&] { return vn_speech_tts_loss(h, many.data(), 3000, many.data(), 513, al, &loss); }},
      {"mel 100.5", [&] { return vn_speech_tts_train(h, loud.data(), F, sym, S, al, 1000, &loss); }},
      {"mel NaN", [&] { return vn_speech_tts_train(h, nan.data(), F, sym, S, al, 1000, &loss); }},
      {"mel infinite", [&] { return vn_speech_tts_loss(h, inf.data(), F, sym, S, al, &loss); }},
      {"rate 0", [&] { return vn_speech_tts_train(h, mel, F, sym, S, al, 0, &loss); }},
      {"negative rate", [&] { return vn_speech_tts_train(h, mel, F, sym, S, al, -1000, &loss); }},
      {"rate 100001", [&] { return vn_speech_tts_train(h, mel, F, sym, S, al, 100001, &loss); }},
      {"null mel", [&] { return vn_speech_tts_train(h, nullptr, F, sym, S, al, 1000, &loss); }},
      {"null symbols", [&] { return vn_speech_tts_train(h, mel, F, nullptr, S, al, 1000, &loss); }},
      {"null alignment", [&] { return vn_speech_tts_train(h, mel, F, sym, S, nullptr, 1000, &loss); }},
      {"null loss", [&] { return vn_speech_tts_train(h, mel, F, sym, S, al, 1000, nullptr); }},
      {"dead handle", [&] { return vn_speech_tts_train(h + 256, mel, F, sym, S, al, 1000, &loss); }},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), -1) << c.what;
  EXPECT_EQ(loss, -5);
  EXPECT_EQ(vn_speech_tts_steps(h), 0);
  // Mel generation checks its arguments, then needs a trained model.
  std::vector<int64_t> out(3001 * 80);
  // The first case has good arguments and fails because the model has no steps; the same text is
  // spoken near the end of the test, after training.
  struct Mel {
    const int64_t* symbols;
    int64_t count;
    int64_t* out;
    int64_t capacity, rate;
  } mel_cases[] = {
      {sym, S, out.data(), 3000, kNormal},
      {nullptr, S, out.data(), 3000, kNormal},
      {sym, 0, out.data(), 3000, kNormal},
      {many.data(), 513, out.data(), 3000, kNormal},
      {bad_symbols[1].data(), S, out.data(), 3000, kNormal},
      {sym, S, nullptr, 3000, kNormal},
      {sym, S, out.data(), 0, kNormal},
      {sym, S, out.data(), 3001, kNormal},
      {sym, S, out.data(), 3000, 99999},
      {sym, S, out.data(), 3000, 10000001},
  };
  for (const Mel& c : mel_cases) EXPECT_EQ(vn_speech_tts_mel(h, c.symbols, c.count, c.out, c.capacity, c.rate), -1);
  // The limits themselves are accepted, and every refused call above
  // released the model.
  const std::vector<int64_t> hundred = with_mel(7, 100.0), minus = with_mel(9, -100.0);
  // Computing a loss adds no step, so the two training calls that follow, at the lowest and the
  // highest rate, bring the count to 2.
  EXPECT_EQ(vn_speech_tts_loss(h, hundred.data(), F, sym, S, al, &loss), 0);
  EXPECT_EQ(vn_speech_tts_train(h, minus.data(), F, sym, S, al, 1, &loss), 0);
  EXPECT_EQ(vn_speech_tts_train(h, mel, F, sym, S, al, 100000, &loss), 0);
  EXPECT_EQ(vn_speech_tts_steps(h), 2);
  const std::vector<int64_t> one_symbol(3000, 0);
  EXPECT_EQ(vn_speech_tts_loss(h, many.data(), 3000, sym, 1, one_symbol.data(), &loss), 0);
  EXPECT_GT(vn_speech_tts_mel(h, sym, S, out.data(), 3000, 10000000), 0);
  EXPECT_EQ(vn_speech_tts_free(h), 0);
}

TEST(TtsModel, APairStepThatCannotFinishMovesNeitherNetwork) {
  const int64_t h = vn_speech_tts_create(8, 9);
  ASSERT_NE(h, 0);
  const Utterance u = tts_fixture::speech();
  double loss;
  // One real step first, so that the Adam moments and step counts being compared are those of a
  // model already in training.
  ASSERT_EQ(tts_fixture::train(h, u, 5000, &loss), 0);
  const int64_t F = 4, S = 2;
  // Made-up inputs, hidden activations and output gradients for 4 frames and 2 symbols, sized to
  // the two networks: 147, 8 and 80 values per frame, and 145, 32 and 1 per symbol.
  std::vector<float> ax(F * 147, 0.5f), ah(F * 8, 1.0f), ady(F * 80, 0.01f);
  std::vector<float> dx(S * 145, 0.5f), dh(S * 32, 1.0f), ddy(S, 0.01f);
  struct Case {
    const char* what;
    std::vector<float>* dy;
    size_t at;
    float value;
  } cases[] = {
      {"NaN duration gradient", &ddy, 1, NAN},
      {"infinite duration gradient", &ddy, 0, INFINITY},
      {"duration gradient overflowing its sum", &ddy, 0, 3e38f},
      {"NaN acoustic gradient", &ady, 17, NAN},
  };
  // Parameters and Adam moments of a network, in one array.
  auto state_of = [](const vn_speech_mlp& n) {
    // The moments are included because a step that changed only them would go unnoticed now and
    // bend every later step.
    std::vector<float> v;
    for (const float* a : {n.parameters, n.adam_m, n.adam_v}) v.insert(v.end(), a, a + n.parameter_count);
    return v;
  };
  // Held for the whole loop, since vn_tts_step takes the model itself and not a handle.
  vn_tts_model* m = vn_tts_lookup(h);
  ASSERT_NE(m, nullptr);
  const std::vector<float> acoustic = state_of(m->acoustic), duration = state_of(m->duration);
  for (const Case& c : cases) {
    const float keep = (*c.dy)[c.at];
    (*c.dy)[c.at] = c.value;
    // In this case every single value is finite, but the product of gradient and input, 3e38 times
    // 3e38, is far beyond the float maximum of about 3.4e38.
    if (c.value == 3e38f) std::fill(dx.begin(), dx.end(), 3e38f);
    EXPECT_EQ(vn_tts_step(m, ax.data(), ah.data(), ady.data(), F, dx.data(), dh.data(), ddy.data(), S, 0.01f), -1)
        << c.what;
    (*c.dy)[c.at] = keep;
    // Puts the inputs back, so that each case has only its own bad value.
    std::fill(dx.begin(), dx.end(), 0.5f);
    // A NaN never equals itself, so this comparison also fails if one got into the parameters or
    // moments.
    EXPECT_EQ(state_of(m->acoustic), acoustic) << c.what;
    EXPECT_EQ(state_of(m->duration), duration) << c.what;
    EXPECT_EQ(m->acoustic.step_count, 1u);
    EXPECT_EQ(m->duration.step_count, 1u);
  }
  vn_tts_release(m);
  // The model is still one a file can hold.
  vn_test::TempDir dir;
  // Works only after the release above. Loading refuses files whose two step counts differ, so a
  // half-finished pair step would show here too.
  ASSERT_EQ(vn_speech_tts_save(h, (dir / "m.bin").c_str()), 0);
  const int64_t back = vn_speech_tts_load((dir / "m.bin").c_str());
  EXPECT_NE(back, 0);
  EXPECT_EQ(vn_speech_tts_free(back), 0);
  m = vn_tts_lookup(h);
  ASSERT_NE(m, nullptr);
  // The same arrays without a bad value are accepted, so the refusals above were due to the values
  // put in.
  EXPECT_EQ(vn_tts_step(m, ax.data(), ah.data(), ady.data(), F, dx.data(), dh.data(), ddy.data(), S, 0.01f), 0);
  EXPECT_EQ(m->acoustic.step_count, 2u);
  EXPECT_EQ(m->duration.step_count, 2u);
  EXPECT_NE(state_of(m->acoustic), acoustic);
  EXPECT_NE(state_of(m->duration), duration);
  vn_tts_release(m);
  EXPECT_EQ(vn_speech_tts_free(h), 0);
}

TEST(TtsModel, ExportsTakeTheProgramCallingConvention) {
  // Passes any export as a plain address with four 64-bit arguments; those it does not take are
  // filled with 0.
  const auto call = [](auto fn, uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
    return vn_test_dual_call(reinterpret_cast<const void*>(fn), a, b, c, d);
  };
  const int64_t h = call(&vn_speech_tts_create, 16, 77, 0, 0);
  ASSERT_NE(h, 0);
  EXPECT_EQ(call(&vn_speech_tts_steps, static_cast<uint64_t>(h), 0, 0, 0), 0);
  vn_tts_model* m = vn_tts_lookup(h);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->acoustic.hidden, 16);
  vn_tts_release(m);
  EXPECT_EQ(call(&vn_speech_tts_free, static_cast<uint64_t>(h), 0, 0, 0), 0);
  // The second free must fail: the handle died with the first.
  EXPECT_EQ(call(&vn_speech_tts_free, static_cast<uint64_t>(h), 0, 0, 0), -1);
}

TEST(TtsModel, TrainingStepsMatchTheNumpyTranscription) {
  const Utterance u = tts_fixture::speech();
  constexpr int kSteps = 5;
  constexpr int64_t kRate = 10000;
  // The script reads the frame count, the symbol count, then mel bits, symbols and alignment, all
  // as 64-bit values.
  std::vector<int64_t> input = {u.frames(), u.count()};
  for (const auto* part : {&u.mel, &u.symbols, &u.alignment}) input.insert(input.end(), part->begin(), part->end());
  vn_test::TempDir dir;
  ASSERT_TRUE(numpy_reference::run_reference(
      "tts_train_numpy.py", {dir.write("in.bin", numpy_reference::bytes_of(input)), dir / "out.bin", "--hidden", "16",
                             "--seed", "3", "--rate", std::to_string(kRate), "--steps", std::to_string(kSteps)}));
  const std::string out = vn_test::read_file(dir / "out.bin");
  // The output starts with one double per step, the losses; the rest is the final parameters as
  // floats.
  ASSERT_GT(out.size(), kSteps * sizeof(double));
  std::vector<double> ref(kSteps);
  std::memcpy(ref.data(), out.data(), sizeof(double) * kSteps);
  // Width and seed must match the script's arguments, or the two runs would start from different
  // weights.
  const int64_t h = vn_speech_tts_create(16, 3);
  ASSERT_NE(h, 0);
  for (int i = 0; i < kSteps; i++) {
    double loss = 0;
    ASSERT_EQ(tts_fixture::train(h, u, kRate, &loss), 0);
    // The tolerance is relative, one millionth of the reference loss, so it stays equally strict
    // as the loss falls.
    EXPECT_NEAR(loss, ref[static_cast<size_t>(i)], 1e-6 * ref[static_cast<size_t>(i)]) << "step " << i;
  }
  std::vector<float> theirs((out.size() - sizeof(double) * kSteps) / sizeof(float));
  std::memcpy(theirs.data(), out.data() + sizeof(double) * kSteps, theirs.size() * sizeof(float));
  vn_tts_model* m = vn_tts_lookup(h);
  ASSERT_NE(m, nullptr);
  // Same order as in the script's output: acoustic parameters first, then those of the duration
  // network.
  std::vector<float> ours(m->acoustic.parameters, m->acoustic.parameters + m->acoustic.parameter_count);
  ours.insert(ours.end(), m->duration.parameters, m->duration.parameters + m->duration.parameter_count);
  vn_tts_release(m);
  ASSERT_EQ(ours.size(), theirs.size());
  // Both networks moved alike: a parameter stepped the wrong way would be a
  // learning rate (0.01) away.
  double worst = 0;
  for (size_t i = 0; i < ours.size(); i++) worst = std::max(worst, std::fabs(static_cast<double>(ours[i]) - theirs[i]));
  // The limit is a thousandth of the learning rate, which leaves room for rounding but not for a
  // step in the wrong direction.
  EXPECT_LT(worst, 1e-5);
  EXPECT_EQ(vn_speech_tts_free(h), 0);
}
