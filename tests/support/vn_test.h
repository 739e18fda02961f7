// Shared test support: child processes, pseudo-terminals, output capture and
// the dynamic symbol table of a built library.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace vn_test {

struct ChildResult {
  bool started = false;
  bool timed_out = false;
  int exit_code = -1;  // exit status, or -1 when the child died by a signal
  int signal = 0;      // the signal that ended it, or 0
  std::string out;     // everything written to standard output
  std::string err;     // everything written to standard error (empty for a pty)
};

struct ChildOptions {
  std::string input;              // written to standard input, then closed
  std::vector<std::string> env;   // "NAME=VALUE" sets, "NAME" removes
  // The child is killed after this: a bound on a hang, long enough for a
  // peer moving 64 MiB on a machine at load 50 under a sanitizer.
  int timeout_ms = 600000;
};

// A program to start, with its arguments and environment made ready for
// the exec before the fork: in the child of a process with other threads
// nothing may allocate between the fork and the exec, since another thread
// may have held the allocator's lock at the fork (the sanitizers' allocators
// then stay locked in the child for good).
class ExecArgs {
 public:
  // env: "NAME=VALUE" sets, "NAME" removes, over this process's environment.
  explicit ExecArgs(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ExecArgs(const ExecArgs&) = delete;  // the pointers point into its own strings
  ExecArgs& operator=(const ExecArgs&) = delete;
  // In the child: execs argv[0], looked up on PATH when it has no slash;
  // exit status 127 when that fails.
  [[noreturn]] void exec() const;

 private:
  std::vector<std::string> strings_;
  std::vector<char*> argv_, envp_;
};

// Full path of a helper program built from tests/helpers/NAME.cpp.
std::string helper_path(const std::string& name);
// Full path of a file in the build's bin directory (libvnrt.so ...).
std::string bin_path(const std::string& name);

// Runs argv[0] (a path) with argv, standard streams on pipes.
ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& opts = {});
// Runs it on a pseudo-terminal: standard input, output and error are the
// terminal, so the child sees a console.  Output is read until it exits.
ChildResult run_in_pty(const std::vector<std::string>& argv, const ChildOptions& opts = {});

// Runs fn with file descriptor 1 redirected to a temporary file and returns
// what was written (standard output's stdio buffer is flushed around it).
std::string capture_stdout(const std::function<void()>& fn);

// The defined, global or weak, function and object symbols in the dynamic
// symbol table of an ELF shared library; empty when it cannot be read.
std::set<std::string> dynamic_symbols(const std::string& path);
// The symbols an ELF shared library imports (undefined in its dynamic table).
std::set<std::string> imported_symbols(const std::string& path);
// Every function and object a library defines, local ones included (its full
// symbol table; empty for a stripped library).
std::set<std::string> defined_symbols(const std::string& path);

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string& path);

// The number of memory mappings of this process (lines of /proc/self/maps).
int64_t mapping_count();
// Raises this process's descriptor limit as far as it may go; the new limit.
int64_t raise_descriptor_limit();

}  // namespace vn_test

// Calls fn the way the language's code generator does: each of the four
// arguments is placed in both the integer and the floating-point register of
// its position (RCX/XMM0, RDX/XMM1, R8/XMM2, R9/XMM3), with the 32-byte shadow
// area and a 16-byte aligned stack.  Returns RAX.
extern "C" int64_t vn_test_dual_call(const void* fn, uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3);
