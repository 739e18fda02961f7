/* Defaults for the sanitizer builds, so that a test program behaves the same
 * when run directly as under `make test`: the runtime reports an impossible
 * allocation as a null result, which is what the tests check. */
const char *__asan_default_options(void);
__attribute__((visibility("default"), used)) const char *__asan_default_options(void) { return "allocator_may_return_null=1:detect_leaks=1"; }
