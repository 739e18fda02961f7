// Runs console builtins named on its command line, in order, so that tests can
// watch the exact bytes a fresh process writes.
//   say:N  sayf:X  str:TEXT  null  multi  multinull  i64  line  tty  exit
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vnrt.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    std::string op = argv[i];
    std::string val;
    auto colon = op.find(':');
    if (colon != std::string::npos) {
      val = op.substr(colon + 1);
      op = op.substr(0, colon);
    }
    if (op == "say") {
      say(std::strtoll(val.c_str(), nullptr, 10));
    } else if (op == "sayf") {
      say_f(std::strtod(val.c_str(), nullptr));
    } else if (op == "str") {
      say_str(val.c_str());
    } else if (op == "null") {
      say_str(nullptr);
    } else if (op == "multi") {
      double d = 2.5;
      int64_t dbits;
      std::memcpy(&dbits, &d, sizeof d);
      const int64_t values[] = {-7, dbits, reinterpret_cast<int64_t>("hi"), 0, 1, 0};
      const int64_t kinds[] = {0, 1, 2, 3, 3, 2};
      say_multi(values, kinds, 6);
    } else if (op == "multinull") {
      const int64_t kinds[] = {0};
      say_multi(nullptr, kinds, 1);
    } else if (op == "i64") {
      say(input_i64());
    } else if (op == "line") {
      char* line = input_line();
      say_str(line ? line : "<null>");
      vn_native_free(line);
    } else if (op == "tty") {
      say(vn_color_is_tty_stdout());
    } else if (op == "exit") {
      _exit(0);  // skips the stdio flush at exit
    }
  }
  return 0;
}
