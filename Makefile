# The two commands: `make run` and `make test`. Both do all set-up on a fresh machine.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all setup configure build test-data test run test-asan bench clean

all: build

setup:
	@scripts/setup.sh $(BUILD)

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DQV_NATIVE_PREFIX=$$(cat $(BUILD)/.native-prefix) $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j$(JOBS)

# Generated models and audio for the tests (into the build folder, never the tree).
test-data: build
	@scripts/make-test-data.sh $(BUILD)/test-data $$(cat $(BUILD)/.native-prefix)

test: test-data
	@scripts/run-tests.sh $(BUILD) $(JOBS)

run: build
	@$(BUILD)/main/quorvane-listener $(ARGS)

# The same tests under address and undefined-behaviour sanitizers (the "asan" preset).
test-asan: export LSAN_OPTIONS = suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0
test-asan:
	@$(MAKE) test BUILD=build-asan CMAKE_ARGS="-DQV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DQV_BUILD_BENCH=OFF"

# Release build of the benchmarks; figures are taken pinned to two cores.
bench:
	@$(MAKE) build BUILD=build-release CMAKE_ARGS="-DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF"
	@scripts/make-test-data.sh build-release/test-data $$(cat build-release/.native-prefix)
	@for b in build-release/bench/bench_*; do taskset -c 0,1 $$b; done

clean:
	rm -rf build build-asan build-release
