// One password hash (PBKDF2-HMAC-SHA256, 600,000 iterations) beside the
// openssl command deriving the same key in the same run, and one-time-code
// matching with the widest window.
//
// The command's figure holds the start of a process; BM_OpensslKdf/1 (one
// iteration) shows that share, to be taken off before comparing.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <string>
#include <vector>

#include "vnrt.h"

extern char** environ;

namespace {

constexpr char kOpenssl[] = "/usr/bin/openssl";

void BM_PasswordHash(benchmark::State& state) {
  for (auto _ : state) {
    char* h = vn_security_password_hash("password");
    if (!h) state.SkipWithError("hash failed");
    vn_native_free(h);
  }
}
BENCHMARK(BM_PasswordHash)->Unit(benchmark::kMillisecond)->UseRealTime();

// openssl kdf with the same parameters, its output thrown away.
void BM_OpensslKdf(benchmark::State& state) {
  if (access(kOpenssl, X_OK) != 0) {
    state.SkipWithError("openssl is not installed");
    return;
  }
  const std::string iter = "iter:" + std::to_string(state.range(0));
  std::vector<std::string> args = {
      kOpenssl,        "kdf",     "-keylen",       "32",      "-kdfopt",
      "digest:SHA256", "-kdfopt", "pass:password", "-kdfopt", "hexsalt:000102030405060708090a0b0c0d0e0f",
      "-kdfopt",       iter,      "PBKDF2"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid;
    int status = 0;
    if (posix_spawn(&pid, kOpenssl, &actions, nullptr, argv.data(), environ) != 0 || waitpid(pid, &status, 0) < 0 ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      state.SkipWithError("openssl kdf failed");
  }
  posix_spawn_file_actions_destroy(&actions);
}
BENCHMARK(BM_OpensslKdf)->Arg(600000)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 21 candidate codes per call, whatever matches.
void BM_OtpMatchWindow10(benchmark::State& state) {
  const char* secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  for (auto _ : state) benchmark::DoNotOptimize(vn_security_otp_match(secret, "755224", 5, 10, 6));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OtpMatchWindow10)->Unit(benchmark::kMicrosecond);

}  // namespace
