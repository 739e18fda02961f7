// vn-sanitize: address
// The support code of compiled programs: number and text conversions, memory
// moves, and the entry and print builtins as a program sees them, run in a
// child process of their own.
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <gtest/gtest.h>
#include <string>

#include "support/gen.h"

namespace {

// A text made by the support code, as a string; the block is released.
std::string take(char* text) {
  // A null text fails the test here but still comes back as an empty string, so the caller's own
  // comparison runs too.
  EXPECT_NE(text, nullptr);
  std::string s = text != nullptr ? text : "";
  gen_free(text);
  return s;
}

// exit_code stays -1 when the pipe could not be made or a signal ended the child.
struct ProgramRun {
  int exit_code = -1;
  std::string out;
};

// Runs main as a program does, through gen_entry, in a child whose standard
// output is a pipe; without a reader, one whose reading end is closed.
ProgramRun run_program(gen_main_fn main, bool reader = true) {
  ProgramRun r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  // Empties the stdio buffers before the fork; otherwise the child would hold a copy of pending
  // test output and could write it a second time.
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // The parent keeps the first pipe's reading end open, so the child makes a second pipe that it
    // alone holds. Closing that reading end below leaves its standard output without a reader.
    if (!reader && pipe(fds) != 0) _exit(99);
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    // Has to end the process itself: a return would send the child on into the parent's half of
    // this function.
    gen_entry(main);
  }
  // While the parent holds a writing end, read never reports the end of the output and the loop
  // below would not finish.
  close(fds[1]);
  char buffer[65536];
  // Only a read of 0 ends the loop; a negative result adds nothing and is tried again. Draining
  // before waitpid matters, since a child with more output than the pipe holds blocks until
  // someone reads.
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) != 0;)
    if (n > 0) r.out.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

}  // namespace

TEST(Support, IntegersBecomeDecimalTexts) {
  struct Case {
    int64_t value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-1, "-1"},
      {7, "7"},
      {-1234567890123, "-1234567890123"},
      {INT64_MAX, "9223372036854775807"},
      {INT64_MIN, "-9223372036854775808"},
  };
  for (const Case& c : cases) EXPECT_EQ(take(gen_int_to_str(c.value)), c.text) << c.value;
}

TEST(Support, DoublesTruncateTowardsZeroAndOutOfRangeIsTheSmallestValue) {
  struct Case {
    double value;
    int64_t result;
  } cases[] = {
      {2.9, 2},
      {-2.9, -2},
      {0.99, 0},
      {-0.0, 0},
      {NAN, INT64_MIN},
      {1e19, INT64_MIN},
      {-1e19, INT64_MIN},
      {9223372036854775808.0, INT64_MIN},            // 2^63
      {-9223372036854775808.0, INT64_MIN},           // -2^63 itself fits
      {9223372036854774784.0, 9223372036854774784},  // the largest double below 2^63
      {INFINITY, INT64_MIN},
  };
  // The support code takes a double as the 64-bit integer that gen_bits makes of it.
  for (const Case& c : cases) EXPECT_EQ(gen_f64_to_i64(gen_bits(c.value)), c.result) << c.value;
}

TEST(Support, TextsReadNullAsEmptyAndAreNewBlocks) {
  EXPECT_EQ(take(gen_str_concat3(nullptr, "a", nullptr)), "a");
  EXPECT_EQ(take(gen_str_concat3("ab", "", "cde")), "abcde");
  // Joining nulls gives an empty block, while duplicating null, below, gives null.
  EXPECT_EQ(take(gen_str_concat2(nullptr, nullptr)), "");
  EXPECT_EQ(take(gen_str_concat2("up ", "1.0")), "up 1.0");
  EXPECT_EQ(gen_str_dup(nullptr), nullptr);
  const char* original = "xyz";
  char* copy = gen_str_dup(original);
  EXPECT_NE(copy, original);
  EXPECT_EQ(take(copy), "xyz");
  EXPECT_EQ(gen_str_len(nullptr), 0);
  EXPECT_EQ(gen_str_len("four"), 4);
}

TEST(Support, AllocationsRefuseImpossibleSizes) {
  EXPECT_EQ(gen_alloc(0), nullptr);
  EXPECT_EQ(gen_alloc(-5), nullptr);
  EXPECT_EQ(gen_str_alloc(-1), nullptr);
  // With room for the terminator this length would pass the int64_t range; one less still fits, so
  // there the allocation itself has to fail.
  EXPECT_EQ(gen_str_alloc(INT64_MAX), nullptr);
  EXPECT_EQ(gen_str_alloc(INT64_MAX - 1), nullptr) << "no heap holds it";
  EXPECT_EQ(take(gen_str_alloc(0)), "");
  EXPECT_EQ(gen_free(nullptr), 0);
  char out[4] = "abc";
  EXPECT_EQ(gen_str_copy_n(out, "xy", 0), 0);
  EXPECT_EQ(gen_str_copy_n(nullptr, "xy", 2), 0);
  EXPECT_EQ(gen_str_copy_n(out, nullptr, 2), 0);
  EXPECT_STREQ(out, "abc");
  // Returns the bytes copied and adds no terminator: two bytes over "abc" leave the c in place.
  EXPECT_EQ(gen_str_copy_n(out, "xy", 2), 2);
  EXPECT_STREQ(out, "xyc");
}

TEST(Support, MovesKeepTheSourceBytesOfOverlappingBlocks) {
  struct Case {
    int destination, source, count;
    const char* result;
  } cases[] = {
      {2, 0, 6, "ababcdefijkl"},  // destination above: back to front
      {0, 2, 6, "cdefghghijkl"},  // destination below: front to back
      {3, 3, 6, "abcdefghijkl"},
      {0, 5, 0, "abcdefghijkl"},
  };
  // In the first case "abcdef" lands on offsets 2 to 7. Copied front to back, the a written at 2
  // would replace the c before it was read, and "ab" would repeat.
  for (const Case& c : cases) {
    char block[] = "abcdefghijkl";
    EXPECT_EQ(gen_mem_move(block + c.destination, block + c.source, c.count), block + c.destination);
    EXPECT_STREQ(block, c.result) << c.destination << " <- " << c.source;
  }
  char copy[4] = {};
  EXPECT_EQ(gen_mem_copy(copy, "xyz", 3), copy);
  EXPECT_STREQ(copy, "xyz");
}

TEST(Support, ComparisonsReadUnsignedBytes) {
  EXPECT_EQ(gen_mem_compare("abc", "abc", 3), 0);
  EXPECT_EQ(gen_mem_compare("abd", "abc", 3), 1);
  // The result is the difference of the first unequal bytes: 1 - 128 = -127. Signed chars would
  // give 1 + 128 = 129, with the opposite sign.
  EXPECT_EQ(gen_mem_compare("\x01", "\x80", 1), 1 - 0x80);
  EXPECT_EQ(gen_mem_compare("\xff", "\x00", 1), 255);
  EXPECT_EQ(gen_mem_compare("ab", "xy", 0), 0);
}

TEST(Support, ModuleInitialisationHappensOnce) {
  EXPECT_EQ(gen_module_init(), 0);
  EXPECT_EQ(gen_module_init(), 0);
}

TEST(Support, WallClockIsAFileTimeReading) {
  timespec before{}, after{};
  clock_gettime(CLOCK_REALTIME, &before);
  const int64_t ns = gen_time_now_ns(), ms = gen_time_now_ms(), s = gen_time_now();
  clock_gettime(CLOCK_REALTIME, &after);
  const int64_t lo = before.tv_sec * 1000000000LL + before.tv_nsec, hi = after.tv_sec * 1000000000LL + after.tv_nsec;
  EXPECT_EQ(ns % 100, 0) << "file times count 100 ns";
  // The reading is cut to whole 100 ns, so it may lie just below the first clock value: 1250 may
  // read as 1200. The lower bound is cut the same way.
  EXPECT_GE(ns, lo / 100 * 100);
  EXPECT_LE(ns, hi);
  EXPECT_GE(ms, lo / 1000000);
  EXPECT_LE(ms, hi / 1000000);
  EXPECT_GE(s, before.tv_sec);
  EXPECT_LE(s, after.tv_sec);
}

// ---- Programs: what their entry and print builtins write ------------------

namespace {

GEN_CALL int64_t prints_values() {
  // Each slot is 64 bits wide: a text travels as its pointer and a double as its bits, and the tag
  // at the same index tells how to read it.
  const int64_t values[] = {5, 0, reinterpret_cast<int64_t>("x"), gen_bits(0.25), 1, -3};
  const int64_t tags[] = {GEN_TAG_INT, GEN_TAG_BOOL, GEN_TAG_TEXT, GEN_TAG_DOUBLE, GEN_TAG_BOOL, 9};
  gen_print_values(values, tags, 3);
  gen_print_values(values + 3, tags + 3, 3);
  // A count of 0 still ends the line, which gives the last, empty line of the expected output.
  gen_print_values(values, tags, 0);
  return 0;
}

GEN_CALL int64_t prints_integers() {
  gen_print_int(INT64_MIN);
  gen_print_str(" ");
  gen_print_int(0);
  // Null prints nothing, so the 0 before it and the number after it run together as
  // "09223372036854775807".
  gen_print_str(nullptr);
  gen_print_int_line(INT64_MAX);
  gen_print_int_line(-42);
  return 3;
}

GEN_CALL int64_t prints_floats() {
  gen_print_float(gen_bits(1e20));
  gen_print_str_line("|");
  gen_print_float_line(gen_bits(0.5));
  gen_print_float_line(gen_bits(-2.0 / 3.0));
  gen_print_float_line(gen_bits(NAN));
  return 0;
}

GEN_CALL int64_t quits_with_41() {
  // No newline follows, so the text must reach the pipe without one before the process ends.
  gen_print_str("before");
  return 41;
}

// Half a megabyte under a timer that keeps interrupting the writes.
GEN_CALL int64_t prints_under_interruptions() {
  struct sigaction sa {};
  // An empty handler is needed: SIGALRM's default action would end the process, and an ignored
  // signal would interrupt nothing.
  sa.sa_handler = [](int) {};
  sigaction(SIGALRM, &sa, nullptr);  // no SA_RESTART: writes end early
  itimerval every{{0, 200}, {0, 200}};
  setitimer(ITIMER_REAL, &every, nullptr);
  char* block = gen_str_alloc(512 * 1024);
  // Fills exactly the allocated length and relies on gen_str_alloc for the terminator behind it.
  for (int64_t i = 0; i < 512 * 1024; i++) block[i] = static_cast<char>('a' + i % 26);
  gen_print_str_line(block);
  gen_free(block);
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  return 0;
}

}  // namespace

TEST(Support, ProgramsPrintThroughTheirBuiltinsAndEndWithMainsResult) {
  struct Case {
    const char* name;
    gen_main_fn main;
    const char* out;
    int exit_code;
  } cases[] = {
      {"values", prints_values, "5 false x\n0.25 true -3\n\n", 0},
      {"integers", prints_integers, "-9223372036854775808 09223372036854775807\n-42\n", 3},
      {"floats", prints_floats, "1e+20|\n0.5\n-0.666667\nnan\n", 0},
      {"exit code", quits_with_41, "before", 41},
  };
  for (const Case& c : cases) {
    const ProgramRun r = run_program(c.main);
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name;
  }
}

TEST(Support, WritesNobodyReadsAreIgnoredAsFailedWrites) {
  // An exit code of 0 also shows that SIGPIPE did not end the child, as that would leave -1.
  const ProgramRun r = run_program(prints_values, false);
  EXPECT_EQ(r.exit_code, 0) << "the program ran to its end";
}

TEST(Support, InterruptedWritesLoseNothing) {
  const ProgramRun r = run_program(prints_under_interruptions);
  EXPECT_EQ(r.exit_code, 0);
  // The extra byte is the newline. Asserting the size first keeps the indexing below within the
  // output.
  ASSERT_EQ(r.out.size(), 512u * 1024 + 1);
  for (size_t i = 0; i < 512 * 1024; i++) ASSERT_EQ(r.out[i], static_cast<char>('a' + i % 26)) << i;
  EXPECT_EQ(r.out.back(), '\n');
}
