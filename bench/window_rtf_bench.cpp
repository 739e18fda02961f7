// RTF exchange of a generated 1 MB document (20,000 paragraphs of mixed
// runs: bold, italic, colour, size and face, with \uN and \'hh text).
// Import against its outside anchor in the same run: `unrtf --text` on the
// same file, timed from its start to the end of its output (goal: 1.0x the
// anchor's time or less).  Export of the document read: the measuring call
// and the filling call an exporter makes (goal: 50 ms or less).  Medians of
// the rounds.
#include <unistd.h>

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "anchor.h"
#include "platform/clock.h"
#include "desktop/headless.h"
#include "vnrt/window.h"
#include "window/rtf.h"

namespace {

constexpr int kParagraphs = 20000;
constexpr size_t kBytes = 1u << 20;
constexpr int kRounds = 9;

// What a paragraph is made of, drawn at random.
constexpr const char* kPieces[] = {
    "lorem ipsum dolor ",
    "sit amet, ",
    "{\\b bold words} ",
    "{\\i italic} ",
    "\\b\\i both\\b0\\i0  ",
    "\\cf1 red\\cf0  ",
    "{\\cf3\\ul blue underlined} ",
    "{\\fs32 big} ",
    "{\\fs16\\strike small struck} ",
    "{\\f1 serif face} ",
    "{\\f2\\cf2 green code} ",
    "caf\\'e9 cr\\'e8me ",
    "\\u1055?\\u1088?\\u1080?\\u1074?\\u1077?\\u1090?  ",
    "\\u8364?5 ",
    "{\\b\\i\\cf3\\fs20\\f2 mixed} ",
};

constexpr char kHeader[] =
    "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fnil Segoe UI;}{\\f1\\froman Times New Roman;}"
    "{\\f2\\fmodern Courier New;}}{\\colortbl ;\\red200\\green0\\blue0;\\red0\\green128\\blue0;"
    "\\red0\\green0\\blue255;}\\uc1\\pard\\plain\\f0\\fs24 ";

// kParagraphs paragraphs filling kBytes, each of pieces up to its share of
// what is left.
const std::string& document() {
  static const std::string doc = [] {
    std::string s = kHeader;
    unsigned seed = 7;
    for (int p = 0; p < kParagraphs; p++) {
      const int64_t left = static_cast<int64_t>(kBytes) - static_cast<int64_t>(s.size());
      const int64_t share = std::max<int64_t>(left, 0) / (kParagraphs - p), start = static_cast<int64_t>(s.size());
      do {
        seed = seed * 1103515245u + 12345u;
        s += kPieces[(seed >> 8) % (sizeof kPieces / sizeof kPieces[0])];
      } while (static_cast<int64_t>(s.size()) - start + 6 < share);
      s += "\\par\n";
    }
    s += "}";
    return s;
  }();
  return doc;
}

// The import a rich edit makes of outside RTF; the one place it is called.
int32_t import_rtf(const std::string& rtf, vn_rtf_doc* out) {
  size_t n = 0;
  if (vn_rtf_import_check(rtf.data(), static_cast<int64_t>(rtf.size()), &n) != 0) return -1;
  const vn_rtf_format base = vn_rtf_default_format();
  return vn_rtf_read(rtf.data(), n, &base, INT32_MAX, out);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(int64_t start) { return static_cast<double>(vnp_monotonic_ns() - start) / 1e6; }

// The document's paragraphs as read: one CR each.
int paragraphs(const vn_rtf_doc& d) { return static_cast<int>(std::count(d.text, d.text + d.length, u'\r')); }

// unrtf's median milliseconds over the document written to a file; -1
// when it is missing, fails or shows fewer lines than there are paragraphs.
double unrtf_ms(const std::string& rtf) {
  char path[] = "/tmp/vn_rtf_bench_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return -1;
  const bool written = write(fd, rtf.data(), rtf.size()) == static_cast<ssize_t>(rtf.size());
  close(fd);
  std::vector<double> rounds;
  for (int i = 0; i < kRounds && written; i++) {
    const int64_t start = vnp_monotonic_ns();
    const vn_bench::child_run r = vn_bench::run_program(VN_UNRTF, {"--text", path}, {});
    if (!r.ok || std::count(r.out.begin(), r.out.end(), '\n') < kParagraphs) break;
    rounds.push_back(ms_since(start));
  }
  unlink(path);
  return rounds.size() == static_cast<size_t>(kRounds) ? median(rounds) : -1;
}

void BM_import_1mb_rtf_vs_unrtf(benchmark::State& state) {
  const std::string& rtf = document();
  double ours = -1, anchor = -1;
  int read_paragraphs = 0;
  for (auto _ : state) {
    anchor = unrtf_ms(rtf);
    std::vector<double> rounds;
    for (int i = 0; i < kRounds; i++) {
      vn_rtf_doc d;
      const int64_t start = vnp_monotonic_ns();
      const int32_t r = import_rtf(rtf, &d);
      rounds.push_back(ms_since(start));
      read_paragraphs = r == 0 ? paragraphs(d) : -1;
      if (r == 0) vn_rtf_doc_free(&d);
    }
    ours = median(rounds);
  }
  if (read_paragraphs != kParagraphs) return state.SkipWithError("our import did not read every paragraph");
  if (anchor < 0) return state.SkipWithError("unrtf is missing or failed");
  state.counters["bytes"] = static_cast<double>(rtf.size());
  state.counters["ours_ms"] = ours;
  state.counters["unrtf_ms"] = anchor;
  state.counters["ratio"] = ours / anchor;
}
BENCHMARK(BM_import_1mb_rtf_vs_unrtf)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_export_1mb_rtf_document(benchmark::State& state) {
  vn_rtf_doc d;
  if (import_rtf(document(), &d) != 0) return state.SkipWithError("the document did not import");
  std::vector<double> rounds;
  int64_t length = -1;
  for (auto _ : state) {
    for (int i = 0; i < kRounds; i++) {
      const int64_t start = vnp_monotonic_ns();
      const int64_t need = vn_rtf_export(&d, nullptr, 0);
      char* buffer = need >= 0 ? static_cast<char*>(malloc(static_cast<size_t>(need) + 1)) : nullptr;
      length = buffer != nullptr ? vn_rtf_export(&d, buffer, need + 1) : -1;
      rounds.push_back(ms_since(start));
      free(buffer);
    }
  }
  const int32_t runs = d.count;
  vn_rtf_doc_free(&d);
  if (length < 0) return state.SkipWithError("the export failed");
  state.counters["bytes"] = static_cast<double>(length);
  state.counters["runs"] = runs;
  state.counters["ours_ms"] = median(rounds);
  state.counters["goal_ms"] = 50;
}
BENCHMARK(BM_export_1mb_rtf_document)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same through the exports a program calls, on the headless desktop: a
// rich edit takes the document (the import builds, lays out and swaps in a
// new control) and gives it back as RTF.  The anchor is unrtf again.
void BM_rich_edit_import_and_export_1mb(benchmark::State& state) {
  const std::string& rtf = document();
  if (!vnp_headless_select() || vn_fb_init_ex("RTF", 640, 480) != 0) return state.SkipWithError("no headless desktop");
  const int64_t id = vn_fb_edit_add(0, 0, 640, 480, 9, 1 << 24);
  std::vector<double> in, out;
  int64_t length = -1;
  double anchor = -1;
  for (auto _ : state) {
    anchor = unrtf_ms(rtf);
    for (int i = 0; i < kRounds && id > 0; i++) {
      int64_t start = vnp_monotonic_ns();
      if (vn_fb_edit_import_rtf(id, rtf.data(), static_cast<int64_t>(rtf.size())) != 0) break;
      in.push_back(ms_since(start));
      start = vnp_monotonic_ns();
      const int64_t need = vn_fb_edit_export_rtf(id, nullptr, 0);
      std::string buffer(static_cast<size_t>(need > 0 ? need + 1 : 1), '\0');
      length = need > 0 ? vn_fb_edit_export_rtf(id, buffer.data(), need + 1) : -1;
      out.push_back(ms_since(start));
    }
  }
  vn_fb_close();
  if (in.size() != static_cast<size_t>(kRounds) || length <= 0) return state.SkipWithError("the rich edit failed");
  if (anchor < 0) return state.SkipWithError("unrtf is missing or failed");
  state.counters["import_ms"] = median(in);
  state.counters["unrtf_ms"] = anchor;
  state.counters["ratio"] = median(in) / anchor;
  state.counters["export_ms"] = median(out);
  state.counters["goal_export_ms"] = 50;
}
BENCHMARK(BM_rich_edit_import_and_export_1mb)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
