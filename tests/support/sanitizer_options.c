/* Defaults for the sanitizer builds, so that a test program behaves the same
 * when run directly as under `make test`: the runtime reports an impossible
 * allocation as a null result, which is what the tests check, and a report
 * ends the process with SIGABRT, as a fault without the sanitizer would end
 * it with a signal (a runaway recursion is reported as a stack overflow, and
 * would otherwise exit with the sanitizer's exit code 1). */
const char *__asan_default_options(void);
__attribute__((visibility("default"), used)) const char *__asan_default_options(void) { return "allocator_may_return_null=1:detect_leaks=1:abort_on_error=1"; }
