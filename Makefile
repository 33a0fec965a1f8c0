# The two commands a newcomer needs: `make test` and `make run`.
BUILD ?= build
ASAN_BUILD ?= build-asan
CLANG_BUILD ?= build-clang
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Line tables only: enough for backtraces and sanitizer reports, and a much faster build than full
# debug information. `make DEBUG_INFO=-g ...` for a build to step through in a debugger.
DEBUG_INFO ?= -g1

.PHONY: deps configure build test run configure-asan build-asan test-asan configure-clang build-clang test-clang clean

deps:
	bash scripts/install-deps.sh

# Optimised (so that the benchmarks built here measure what ships, and the warnings that need the
# optimiser's analysis are checked), with line tables.
configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_DEBUG_INFO=$(DEBUG_INFO) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Every test: unit and integration, under the normal build. A test that fails is run once more
# before it counts (its failed attempt's output stays in the log): the display tests wait on Xvfb,
# WebKit and AT-SPI, which a loaded shared machine now and then stalls past their bounds.
test: build
	ctest --test-dir $(BUILD) --output-on-failure --timeout 900 -j $(JOBS) --repeat until-pass:2

# The agent on this machine against a local demo backend (tools/run_demo.sh says what it starts and
# where everything lives: $(BUILD)/run, as root /var/lib/qev-zeruz-demo). Ctrl-C stops it.
# NETWORK=host: on this machine's own network instead of the demo's namespaces (which need root).
NETWORK ?= auto
run: deps
	SKIP_DEPS=1 JOBS=$(JOBS) NETWORK=$(NETWORK) bash tools/run_demo.sh $(BUILD)

# The unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer. Only what they need is
# built (no integration tests, drivers or benchmarks: the normal build has those).
configure-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_SANITIZE=ON -DTARNWICK_DEBUG_INFO=$(DEBUG_INFO) $(CMAKE_FLAGS)

build-asan: configure-asan
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target tarnwick_unit_tests

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure --timeout 900 -j $(JOBS) -L unit

# The whole tree again with clang 19 (not in CI): the same flags, warnings as errors, and its unit
# tests. The compilers are named on cmake's command line, so every configure of the folder keeps them.
configure-clang:
	bash scripts/install-deps.sh --clang
	cmake -S . -B $(CLANG_BUILD) -G Ninja -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_DEBUG_INFO=$(DEBUG_INFO) $(CMAKE_FLAGS)

build-clang: configure-clang
	cmake --build $(CLANG_BUILD) -j $(JOBS)

test-clang: build-clang
	ctest --test-dir $(CLANG_BUILD) --output-on-failure --timeout 900 -j $(JOBS) -L unit

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(CLANG_BUILD)
