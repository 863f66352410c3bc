# Quick start: `make demo` runs the host simulator on the bundled scenario,
# `make test` builds and runs every test. Both install what they need first.
#   make test PRESET=clang      the same with clang++
#   make test-asan / test-tsan  the whole suite under ASan+UBSan / TSan (clang)
#   make fuzz                   each libFuzzer target for a bounded time (ASan build)
#   make memcheck               the unit tests under valgrind memcheck
#   make bench                  the benchmarks against their raw baselines
#   make bench-instr            instructions per path and object under callgrind
#   make test-armhf             cross-build for the device, run the suite under qemu-arm
PRESET ?= default
WERROR ?= OFF
BUILD = build/$(PRESET)
CONFIGURE = cmake --preset $(PRESET) -DZEL_WERROR=$(WERROR) $(CMAKE_ARGS)
SCENARIO ?= examples/demo.jsonl
JOBS ?= $(shell nproc)
# Package groups for scripts/install-deps.sh, set by the targets below.
DEPS ?=

.PHONY: all deps configure build demo test bench bench-instr test-asan test-tsan test-armhf fuzz \
	memcheck clean

all: build

deps:
	@scripts/install-deps.sh $(DEPS)

configure: deps
	@$(CONFIGURE) >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	$(BUILD)/bin/zelhost --scenario $(SCENARIO) --summary

test: build
	ctest --preset $(PRESET) -j $(JOBS)

# The benchmarks with their raw baselines, then the memory probe and the idle test.
bench: build
	$(BUILD)/bin/zch_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
	    --benchmark_report_aggregates_only=true
	$(BUILD)/bin/zch_rss_probe
	ctest --test-dir $(BUILD) -R IdleTest --output-on-failure

# Instructions of each path and its raw baseline under callgrind, by object;
# builds only the driver and the plug-in. INSTR_ITERATIONS counted per path.
INSTR_ITERATIONS ?= 20
bench-instr: DEPS = memcheck
bench-instr: configure
	cmake --build $(BUILD) -j $(JOBS) --target zch_instr zelcommandshandler
	scripts/bench-instr.sh $(BUILD) $(INSTR_ITERATIONS)

test-asan:
	$(MAKE) test PRESET=asan DEPS=sanitizers

test-tsan:
	$(MAKE) test PRESET=tsan DEPS=sanitizers

test-armhf:
	$(MAKE) test PRESET=armhf DEPS=armhf

# The libFuzzer targets, 60 s each, built in the ASan tree (test-asan leaves them out).
fuzz:
	$(MAKE) build PRESET=asan DEPS=sanitizers
	ctest --preset fuzz -j $(JOBS)

# Valgrind needs no instrumented build: it reuses the default one.
memcheck:
	$(MAKE) build PRESET=default DEPS=memcheck
	scripts/memcheck.sh build/default -j $(JOBS)

clean:
	rm -rf build
