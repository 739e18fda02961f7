# The commands a newcomer needs; CMake does the rest.
#   make          install what is missing, configure and build everything
#   make test     the same, then run every test suite (plain and sanitizer builds)
#   make bench    build and run the benchmarks (not part of CI)
#   make run      build, then start the link gauge on this desktop ($DISPLAY)
#   make fuzz     build the libFuzzer targets with clang (run one: make fuzz-run FUZZ=name SECONDS=60)
#   make clean    remove the build trees

BUILD   ?= build
JOBS    ?= $(shell nproc)
CMAKE   ?= cmake
CTEST   ?= ctest
GEN     := -G Ninja
CTEST_ARGS ?= --output-on-failure -j $(JOBS) --timeout 900

.PHONY: all build deps test test-plain test-asan test-tsan bench fuzz fuzz-run run clean

all: build

deps:
	@tools/install-deps

$(BUILD)/build.ninja: | deps
	$(CMAKE) -S . -B $(BUILD) $(GEN)

build: deps $(BUILD)/build.ninja
	$(CMAKE) --build $(BUILD) -j $(JOBS)

test: test-plain test-asan test-tsan

test-plain: build
	cd $(BUILD) && $(CTEST) $(CTEST_ARGS)

# Sanitizer builds carry only the suites marked "// vn-sanitize: ...".
test-asan: deps
	$(CMAKE) -S . -B $(BUILD)-asan $(GEN) -DVN_SANITIZE=address
	$(CMAKE) --build $(BUILD)-asan -j $(JOBS) --target vn_tests
	cd $(BUILD)-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(CTEST) $(CTEST_ARGS)

test-tsan: deps
	$(CMAKE) -S . -B $(BUILD)-tsan $(GEN) -DVN_SANITIZE=thread
	$(CMAKE) --build $(BUILD)-tsan -j $(JOBS) --target vn_tests
	cd $(BUILD)-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(CTEST) $(CTEST_ARGS)

# The network benchmarks borrow the tests' PKI, serving program and peers,
# so the test support is configured too (only what they use is built).
bench: deps
	$(CMAKE) -S . -B $(BUILD)-bench $(GEN) -DVN_BENCH=ON -DCMAKE_BUILD_TYPE=Release
	$(CMAKE) --build $(BUILD)-bench -j $(JOBS) --target vn_benches
	@set -e; for b in $(BUILD)-bench/bench/*_bench; do [ -x "$$b" ] || continue; echo "== $$b"; "$$b"; done

fuzz: deps
	CC=clang CXX=clang++ $(CMAKE) -S . -B $(BUILD)-fuzz $(GEN) -DVN_FUZZ=ON -DVN_TESTS=OFF
	$(CMAKE) --build $(BUILD)-fuzz -j $(JOBS)

SECONDS ?= 60
fuzz-run: fuzz
	@test -n "$(FUZZ)" || { echo "name a target: make fuzz-run FUZZ=<name>_fuzz"; exit 2; }
	mkdir -p $(BUILD)-fuzz/corpus/$(FUZZ)
	$(BUILD)-fuzz/fuzz/$(FUZZ) -max_total_time=$(SECONDS) $(BUILD)-fuzz/corpus/$(FUZZ) $(wildcard tests/fuzz/corpus/$(FUZZ))

# The link gauge on the desktop of $DISPLAY; without one it says so and
# ends with 1.
run: build
	$(BUILD)/bin/linkgauge

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan $(BUILD)-bench $(BUILD)-fuzz
