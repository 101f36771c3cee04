# The two commands: `make run` and `make test`. Both do all set-up on a fresh machine.
BUILD ?= build
JOBS ?= $(shell nproc)
# Many tests spend their time waiting on sound, a page or a timer: two more tests at once than
# there are build jobs keep the processors busy (a 2-core test run took 14:10 at 2, 11:34 at 3;
# on a fresh clone 19:34 at 3 and about 13 minutes at 4).
TEST_JOBS ?= $(shell echo $$(($(JOBS) + 2)))
CMAKE_ARGS ?=
CTEST_ARGS ?=

.PHONY: all setup configure build test-data test run test-asan test-tsan bench bench-reference clean

all: build

setup:
	@scripts/setup.sh $(BUILD)

# A configured folder reconfigures itself when a CMake file changes (Ninja sees to that), so
# cmake runs here only for a new folder, a new native prefix or explicit CMAKE_ARGS.
configure: setup
	@prefix=$$(cat $(BUILD)/.native-prefix); \
	if [ -n "$(CMAKE_ARGS)" ] || [ ! -f $(BUILD)/build.ninja ] || \
	   ! grep -qxF "QV_NATIVE_PREFIX:PATH=$$prefix" $(BUILD)/CMakeCache.txt; then \
	  cmake -S . -B $(BUILD) -G Ninja -DQV_NATIVE_PREFIX=$$prefix $(CMAKE_ARGS) >/dev/null; \
	fi

build: configure
	@cmake --build $(BUILD) -j$(JOBS)

# Generated models and audio for the tests (into the build folder, never the tree).
test-data: build
	@scripts/make-test-data.sh $(BUILD)/test-data $$(cat $(BUILD)/.native-prefix)

test: test-data
	@scripts/run-tests.sh $(BUILD) $(TEST_JOBS) $(CTEST_ARGS)

# Only the program and what it runs: the tests and benchmarks wait for `make test`/`make bench`.
run: configure
	@cmake --build $(BUILD) -j$(JOBS) --target quorvane-listener
	@$(BUILD)/main/quorvane-listener $(ARGS)

# The same tests under address and undefined-behaviour sanitizers (the "asan" preset);
# scripts/run-tests.sh collects every process's reports and fails on any. Tests labelled
# asan-off, which would measure the sanitizer's own allocator, are left out.
test-asan: export LSAN_OPTIONS = suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0
test-asan:
	@$(MAKE) test BUILD=build-asan CMAKE_ARGS="-DQV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DQV_BUILD_BENCH=OFF" \
	  CTEST_ARGS="-LE asan-off"

# The same tests under the thread sanitizer (the "tsan" preset); scripts/run-tests.sh gives the
# options and tests/tsan.supp, and fails on any report. Tests labelled tsan-slow, which would
# spend minutes in uninstrumented libraries checking nothing of ours, are left out.
test-tsan:
	@$(MAKE) test BUILD=build-tsan CMAKE_ARGS="-DQV_TSAN=ON -DCMAKE_BUILD_TYPE=Debug -DQV_BUILD_BENCH=OFF" \
	  CTEST_ARGS="-LE tsan-slow"

# Release build of the benchmarks; figures are taken pinned to two cores, with the speech
# engine's threads waiting as the program runs them.
bench:
	@$(MAKE) build BUILD=build-release CMAKE_ARGS="-DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF"
	@scripts/make-test-data.sh build-release/test-data $$(cat build-release/.native-prefix)
	@for b in build-release/bench/bench_*; do OMP_WAIT_POLICY=$${OMP_WAIT_POLICY:-PASSIVE} taskset -c 0,1 $$b; done
	@cd ui && taskset -c 0,1 npm run --silent bench
	@cd ui && taskset -c 0,1 npm run --silent bench:browser

# Side by side with whisper-cli, whisper-stream, curl and bare SQLite in one run (about 12
# minutes); builds those tools once into the native cache. BENCH_CPUS pins the run to two cores.
BENCH_CPUS ?= 0,1
bench-reference:
	@$(MAKE) build BUILD=build-release CMAKE_ARGS="-DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF"
	@cmake --build build-release -j$(JOBS) --target reference_bench
	@scripts/make-test-data.sh build-release/test-data $$(cat build-release/.native-prefix)
	@QV_JOBS=$(JOBS) scripts/bench-reference.sh build-release $(BENCH_CPUS) $(ARGS)

clean:
	rm -rf build build-asan build-tsan build-release
