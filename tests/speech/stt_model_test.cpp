// vn-sanitize: address
// Speech-to-text models through their exports: handles, settings, training
// on tone "speech" until it transcribes its text, alignment and decoding.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "speech/speech.h"
#include "speech/tone_mel.h"
#include "support/vn_test.h"

namespace {

// The tests drive speech-to-text models through the exported functions and use vn_stt_lookup to
// see settings the exports do not return. Mel input is a flat vector of 80 values per frame, from
// which frames_of gets the frame count. Labels are symbol numbers: 0 is the blank, 1 the space, 2
// the apostrophe and 3 to 28 the letters a to z. A lookup is paired with a release before the next
// export uses the handle. Some expected handle values depend on which slots the process has used
// before.
int64_t frames_of(const std::vector<int64_t>& mel) { return static_cast<int64_t>(mel.size()) / 80; }

std::string predict(int64_t h, const std::vector<int64_t>& mel, int64_t capacity = 256) {
  // The buffer starts without a NUL, so the length check below depends on the terminator the
  // export writes.
  std::vector<char> text(static_cast<size_t>(capacity), 'x');
  const int64_t n = vn_speech_stt_predict(h, mel.data(), frames_of(mel), text.data(), capacity);
  // The angle brackets cannot occur in a transcript, so a failure stays distinct from an empty
  // transcript.
  if (n < 0) return "<failed>";
  EXPECT_EQ(static_cast<int64_t>(std::strlen(text.data())), n);
  return std::string(text.data());
}

// Trains on one utterance until it transcribes its text; the losses seen.
std::vector<double> train_until_transcribed(int64_t h, const std::string& text, const std::vector<int64_t>& mel,
                                            int max_steps) {
  const auto labels = tone_mel::symbols_of(text);
  std::vector<double> losses;
  for (int step = 0; step < max_steps; step++) {
    double loss = 0;
    EXPECT_EQ(vn_speech_stt_train(h, mel.data(), frames_of(mel), labels.data(), static_cast<int64_t>(labels.size()),
                                  20000, &loss),
              0);
    losses.push_back(loss);
    // The transcript is tried after steps 10, 20, 30 and so on, so training can run up to nine
    // steps past the first correct one. When max_steps runs out the function returns all the same,
    // and the caller has to check the transcript itself.
    if (step % 10 == 9 && predict(h, mel) == text) break;
  }
  return losses;
}

}  // namespace

// A handle is generation * 256 + slot: 1 * 256 + 1 = 257, and once the slot is freed and taken
// again 2 * 256 + 1 = 513. The new generation is what makes the old handle invalid.
TEST(SttModel, HandlesCarryTheSlotAndAGeneration) {
  const int64_t first = vn_speech_stt_create(8, 0, 1);
  EXPECT_EQ(first, 257);  // slot 1, generation 1, in a fresh process
  EXPECT_EQ(vn_speech_stt_free(first), 0);
  const int64_t second = vn_speech_stt_create(8, 0, 1);
  EXPECT_EQ(second, 513);  // the same slot, generation 2
  EXPECT_EQ(vn_speech_stt_steps(first), -1);
  EXPECT_EQ(vn_speech_stt_free(first), -1);
  EXPECT_EQ(vn_speech_stt_steps(second), 0);
  // Slots run from 1 to 16. 513 + 16 = 529 has slot byte 17, and 17 | 256 = 273 names the same
  // slot with generation 1. Bit 40 lies in the generation part, which has to be compared in full
  // and not cut to fewer bits.
  for (int64_t bogus : {int64_t{0}, int64_t{-1}, int64_t{513 + 16}, int64_t{513 | (int64_t{1} << 40)}, int64_t{17 | 256}})
    EXPECT_EQ(vn_speech_stt_steps(bogus), -1) << bogus;
  EXPECT_EQ(vn_speech_stt_free(second), 0);
}

TEST(SttModel, SixteenLiveModelsAtMost) {
  std::vector<int64_t> handles;
  for (int i = 0; i < 16; i++) {
    handles.push_back(vn_speech_stt_create(8, 0, i));
    ASSERT_NE(handles.back(), 0);
  }
  // With all 16 slots taken, create answers 0, the value that is never a valid handle.
  EXPECT_EQ(vn_speech_stt_create(8, 0, 99), 0);
  EXPECT_EQ(vn_speech_stt_free(handles[5]), 0);
  const int64_t again = vn_speech_stt_create(8, 0, 99);
  // handles[5] came from the sixth create and sits in slot 6, now the only free one. Generation 2
  // is right only if this process had not used slot 6 before the test.
  EXPECT_EQ(again & 0xFF, 6);
  EXPECT_EQ(again >> 8, 2);
  handles[5] = again;
  for (int64_t h : handles) EXPECT_EQ(vn_speech_stt_free(h), 0);
}

TEST(SttModel, CreateChecksItsSettings) {
  // Hidden sizes 8 and 256 and contexts 0 and 10 are accepted, the values just outside them
  // refused.
  struct {
    int64_t hidden, context;
    bool ok;
  } cases[] = {{8, 0, true}, {256, 10, true}, {7, 0, false}, {257, 0, false}, {-8, 0, false}, {8, -1, false}, {8, 11, false}};
  for (const auto& c : cases) {
    const int64_t h = vn_speech_stt_create(c.hidden, c.context, 5);
    EXPECT_EQ(h != 0, c.ok) << c.hidden << " " << c.context;
    if (!h) continue;
    vn_stt_model* m = vn_stt_lookup(h);
    ASSERT_NE(m, nullptr);
    // The network sees a frame together with context frames on either side, so context 0 gives 80
    // inputs.
    EXPECT_EQ(m->network.inputs, (2 * c.context + 1) * 80);  // context 10: 1680
    // One output for each of the 28 symbols and one for the blank.
    EXPECT_EQ(m->network.outputs, 29);
    EXPECT_EQ(m->beam, 16);
    vn_stt_release(m);
    EXPECT_EQ(vn_speech_stt_free(h), 0);
  }
}

TEST(SttModel, SymbolsBecomeTextWithoutStraySpaces) {
  // Capacity counts the terminating NUL. In {1, 3, 1, 1, 4, 1} the outer spaces vanish and the
  // double one becomes single, which leaves "a b" with length 3. {3, 1, 4} gives the same text and
  // fails with capacity 3, as it needs 4 bytes.
  struct {
    std::vector<int32_t> symbols;
    int64_t capacity;
    const char* want;
    int64_t result;
  } cases[] = {
      {{1, 3, 1, 1, 4, 1}, 16, "a b", 3},
      {{2, 20, 21, 1, 3}, 16, "'rs a", 5},
      {{1, 1}, 16, "", 0},
      {{}, 1, "", 0},
      {{3}, 1, "", -1},  // capacity 1 only fits the empty text
      {{3, 4}, 2, "", -1},
      {{3, 4}, 3, "ab", 2},
      {{3, 4, 1}, 3, "ab", 2},  // a trailing space never needs room
      {{3, 1, 4}, 3, "", -1},
      {{28, 1, 3}, 4, "z a", 3},
  };
  for (const auto& c : cases) {
    char text[16];
    // With no NUL in the buffer beforehand, an expected "" shows that even a failing call has
    // terminated it.
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(vn_stt_text_from_symbols(c.symbols.data(), static_cast<int64_t>(c.symbols.size()), text, c.capacity),
              c.result);
    EXPECT_STREQ(text, c.want);
  }
}

TEST(SttModel, TrainsOnToneSpeechUntilItTranscribesTheText) {
  const std::string text = "hello world";
  const auto mel = tone_mel::mel_for(text);
  const int64_t h = vn_speech_stt_create(32, 2, 7);
  ASSERT_NE(h, 0);
  EXPECT_EQ(predict(h, mel), "<failed>");  // untrained models do not predict
  const auto losses = train_until_transcribed(h, text, mel, 400);
  // Checked again because the training loop also ends when its 400 steps are used up.
  EXPECT_EQ(predict(h, mel), text);
  EXPECT_LT(losses.back(), losses.front() * 0.2) << losses.front() << " -> " << losses.back();
  // One train call counts as one step, so the number of losses is the step count.
  EXPECT_EQ(vn_speech_stt_steps(h), static_cast<int64_t>(losses.size()));
  // The loss call gives the current loss per label without training.
  const auto labels = tone_mel::symbols_of(text);
  double loss = 0, again = 0;
  ASSERT_EQ(vn_speech_stt_loss(h, mel.data(), frames_of(mel), labels.data(), 11, &loss), 0);
  ASSERT_EQ(vn_speech_stt_loss(h, mel.data(), frames_of(mel), labels.data(), 11, &again), 0);
  // Exact equality is intended: computing the loss must not change the model.
  EXPECT_EQ(loss, again);
  EXPECT_LT(loss, losses.front());
  EXPECT_EQ(vn_speech_stt_steps(h), static_cast<int64_t>(losses.size()));
  // Alignment: label indices that never go back, from the first label to the last.
  std::vector<int64_t> align(static_cast<size_t>(frames_of(mel)), -1);
  ASSERT_EQ(vn_speech_stt_align(h, mel.data(), frames_of(mel), labels.data(), 11, align.data(), &loss), 0);
  EXPECT_EQ(align.front(), 0);
  EXPECT_EQ(align.back(), 10);
  for (size_t t = 1; t < align.size(); t++) EXPECT_LE(align[t - 1], align[t]);
  // A shorter capacity than the text fails with an empty buffer.
  EXPECT_EQ(predict(h, mel, 11), "<failed>");
  // "hello world" has 11 characters and needs a twelfth byte for the NUL.
  EXPECT_EQ(predict(h, mel, 12), text);
  EXPECT_EQ(vn_speech_stt_free(h), 0);
}

TEST(SttModel, DecoderSettingsNeedATrainedLanguageModelForAlpha) {
  const int64_t h = vn_speech_stt_create(8, 0, 3);
  ASSERT_NE(h, 0);
  EXPECT_EQ(vn_speech_stt_decoder(h, 8, 1000000, 0), -1);
  // Beta is accepted without a language model; only a non-zero alpha depends on one.
  EXPECT_EQ(vn_speech_stt_decoder(h, 8, 0, 2000000), 0);
  const int64_t one[] = {3};
  // A single symbol is enough for the language model to count as trained.
  EXPECT_EQ(vn_speech_stt_text_train(h, one, 1), 0);
  EXPECT_EQ(vn_speech_stt_decoder(h, 8, 1000000, 0), 0);
  // Each case breaks one limit: beam 0, 129 and -8, alpha above 2000000, beta above 5000000, or a
  // negative weight.
  struct {
    int64_t beam, alpha, beta;
  } refused[] = {{0, 0, 0}, {129, 0, 0}, {8, 2000001, 0}, {8, 0, 5000001}, {8, -1, 0}, {8, 0, -1}, {-8, 0, 0}};
  for (const auto& r : refused) EXPECT_EQ(vn_speech_stt_decoder(h, r.beam, r.alpha, r.beta), -1) << r.alpha << " " << r.beta;
  vn_stt_model* m = vn_stt_lookup(h);
  ASSERT_NE(m, nullptr);
  // The refused calls changed nothing, so alpha is still that of the last accepted call.
  EXPECT_EQ(m->alpha, 1000000);
  vn_stt_release(m);
  // Reset drops the model and both weights; the beam stays.
  EXPECT_EQ(vn_speech_stt_text_reset(h), 0);
  m = vn_stt_lookup(h);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->lm, nullptr);
  EXPECT_EQ(m->alpha, 0);
  EXPECT_EQ(m->beta, 0);
  EXPECT_EQ(m->beam, 8);
  vn_stt_release(m);
  // Even an alpha of 1 is refused again after the reset, as it would be on a new model.
  EXPECT_EQ(vn_speech_stt_decoder(h, 8, 1, 0), -1);
  // Text training checks its batch.
  const int64_t bad[] = {3, 29};
  std::vector<int64_t> many(513, 3);
  EXPECT_EQ(vn_speech_stt_text_train(h, bad, 2), -1);
  EXPECT_EQ(vn_speech_stt_text_train(h, many.data(), 513), -1);
  EXPECT_EQ(vn_speech_stt_text_train(h, many.data(), 0), -1);
  EXPECT_EQ(vn_speech_stt_text_train(h, nullptr, 1), -1);
  // 512 symbols are the largest batch, one fewer than the refused 513.
  EXPECT_EQ(vn_speech_stt_text_train(h, many.data(), 512), 0);
  EXPECT_EQ(vn_speech_stt_free(h), 0);
}

TEST(SttModel, RefusedCallsLeaveTheModelUsable) {
  const int64_t h = vn_speech_stt_create(8, 1, 3);
  ASSERT_NE(h, 0);
  const auto mel = tone_mel::mel_for("ab");
  const int64_t T = frames_of(mel);
  const auto labels = tone_mel::symbols_of("ab");
  auto nan_mel = mel;
  const double nan = NAN;
  // Mel values are doubles kept bit for bit in int64_t elements, hence the memcpy. Element 85 = 80
  // + 5 lies in the second frame.
  std::memcpy(&nan_mel[85], &nan, 8);
  const int64_t blank_label[] = {0, 3};
  double loss = -5;
  std::vector<int64_t> align(static_cast<size_t>(T));
  // The calls run in the order written while the table is being filled; the loop afterwards only
  // checks their results. The cases with 3001 frames and 513 labels pass counts larger than their
  // buffers, so a count has to be refused before the data is read.
  struct {
    const char* what;
    int64_t rc;
  } cases[] = {
      {"null mel", vn_speech_stt_train(h, nullptr, T, labels.data(), 2, 1000, &loss)},
      {"NaN in the mel frames", vn_speech_stt_train(h, nan_mel.data(), T, labels.data(), 2, 1000, &loss)},
      {"no frames", vn_speech_stt_train(h, mel.data(), 0, labels.data(), 2, 1000, &loss)},
      {"3001 frames", vn_speech_stt_loss(h, mel.data(), 3001, labels.data(), 2, &loss)},
      {"no labels", vn_speech_stt_loss(h, mel.data(), T, labels.data(), 0, &loss)},
      {"513 labels", vn_speech_stt_loss(h, mel.data(), T, labels.data(), 513, &loss)},
      {"blank label", vn_speech_stt_loss(h, mel.data(), T, blank_label, 2, &loss)},
      {"null labels", vn_speech_stt_loss(h, mel.data(), T, nullptr, 2, &loss)},
      {"null loss", vn_speech_stt_loss(h, mel.data(), T, labels.data(), 2, nullptr)},
      {"rate 0", vn_speech_stt_train(h, mel.data(), T, labels.data(), 2, 0, &loss)},
      {"negative rate", vn_speech_stt_train(h, mel.data(), T, labels.data(), 2, -5, &loss)},
      {"rate 100001", vn_speech_stt_train(h, mel.data(), T, labels.data(), 2, 100001, &loss)},
      {"null alignment", vn_speech_stt_align(h, mel.data(), T, labels.data(), 2, nullptr, &loss)},
      {"too few frames", vn_speech_stt_loss(h, mel.data(), 1, labels.data(), 2, &loss)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rc, -1) << c.what;
  // -5 is the starting value: a refused call must not write the loss.
  EXPECT_EQ(loss, -5);
  EXPECT_EQ(vn_speech_stt_steps(h), 0);
  char text[8] = "xxxxxxx";
  EXPECT_EQ(vn_speech_stt_predict(h, mel.data(), T, nullptr, 8), -1);
  EXPECT_EQ(vn_speech_stt_predict(h, mel.data(), T, text, 0), -1);
  EXPECT_EQ(vn_speech_stt_predict(h, mel.data(), T, text, 65537), -1);
  EXPECT_EQ(vn_speech_stt_predict(h, mel.data(), 0, text, 8), -1);
  EXPECT_EQ(vn_speech_stt_predict(h, mel.data(), T, text, 8), -1);  // untrained
  // The buffer was full of x, so a refused prediction with a usable buffer has to leave an empty
  // text in it.
  EXPECT_STREQ(text, "");
  // The learning-rate limits themselves are accepted, and every refused call
  // above released the model.
  EXPECT_EQ(vn_speech_stt_train(h, mel.data(), T, labels.data(), 2, 1, &loss), 0);
  EXPECT_EQ(vn_speech_stt_train(h, mel.data(), T, labels.data(), 2, 100000, &loss), 0);
  EXPECT_EQ(vn_speech_stt_steps(h), 2);
  // After two steps the transcript is not predictable, so any length counts as success, 0
  // included.
  EXPECT_GE(vn_speech_stt_predict(h, mel.data(), T, text, 8), 0);
  EXPECT_EQ(vn_speech_stt_predict(h, nullptr, T, text, 8), -1);
  EXPECT_EQ(vn_speech_stt_free(h), 0);
}

TEST(SttModel, ExportsTakeTheProgramCallingConvention) {
  // Arguments in both register files, as compiled programs pass them.
  const auto call = [](auto fn, uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
    return vn_test_dual_call(reinterpret_cast<const void*>(fn), a, b, c, d);
  };
  const int64_t h = call(&vn_speech_stt_create, 16, 2, 77, 0);
  ASSERT_NE(h, 0);
  EXPECT_EQ(call(&vn_speech_stt_decoder, static_cast<uint64_t>(h), 32, 0, 4000000), 0);
  // -1 travels as the unsigned value 2^64 - 1 and has to arrive as a negative alpha, which is
  // refused.
  EXPECT_EQ(call(&vn_speech_stt_decoder, static_cast<uint64_t>(h), 32, static_cast<uint64_t>(-1), 0), -1);
  EXPECT_EQ(call(&vn_speech_stt_steps, static_cast<uint64_t>(h), 0, 0, 0), 0);
  vn_stt_model* m = vn_stt_lookup(h);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->network.hidden, 16);
  EXPECT_EQ(m->context, 2);
  EXPECT_EQ(m->beam, 32);
  // The refused call carried beta 0, so 4000000 shows that it stored nothing.
  EXPECT_EQ(m->beta, 4000000);
  vn_stt_release(m);
  EXPECT_EQ(call(&vn_speech_stt_free, static_cast<uint64_t>(h), 0, 0, 0), 0);
}
