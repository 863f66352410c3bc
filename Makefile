# Quick start: `make demo` builds the plug-in, the stand-ins and the host
# simulator and runs it on the bundled scenario; `make test` builds everything
# and runs every test. Both install the packages they need first (no clang).
#   make test PRESET=clang      the same with clang++
#   make test-asan / test-tsan  the whole suite under ASan+UBSan / TSan (clang)
#   make fuzz                   each libFuzzer target for a bounded time (ASan build)
#   make memcheck               the unit tests under valgrind memcheck
#   make bench                  the benchmarks against their raw baselines
#   make soak                   the full soak run: table, ASCII plot and its bounds
#   make sim                    the seeded simulation for SIM_SECONDS (60) on JOBS cores;
#                               SEEDS=N runs N lives instead, SEED=K replays one seed
#   make sim-check              each kept seeded fault of tests/sim/faults/ against the simulation
#   make bench-instr            instructions per path and object under callgrind
#   make test-armhf             cross-build for the device, run the suite under qemu-arm
#   make test-armhf-time64      the armhf unit tests with a 64-bit time_t, under qemu-arm
#   make check-fmt6             the plug-in and its unit tests against fmt 6.0, 6.1, 6.2
#                               (FMT6_DIR=... where the copies are; docs/BUILDING.md)
#   make check-sdk              the integrator's sdk build against a mock sysroot (host, armhf)
#   make check-sdk HOST_ONLY=1  the same for the host alone: no armhf packages, no cross build
#   make check-reproducible     two builds in two directories (sdk build: two SDK locations too)
#                               give the same stripped plug-in
#   make sizes                  stripped plug-in for host, armhf, fmt 6 header-only; armhf <= 58 KiB
#   make check-runpath          no ELF file below build/ has an empty or cwd-relative RUNPATH
#   make check-packaging        the BitBake and OpenWrt examples install the file they package,
#                               depend on every library it needs, are of the release
#   make format / format-check  clang-format the C++ sources / check that they are formatted
PRESET ?= default
WERROR ?= OFF
BUILD = build/$(PRESET)
CONFIGURE = cmake --preset $(PRESET) -DZEL_WERROR=$(WERROR) $(CMAKE_ARGS)
SCENARIO ?= examples/demo.jsonl
JOBS ?= $(shell nproc)
# Package groups for scripts/install-deps.sh, set by the targets below; the
# presets that build with clang ask for it themselves.
DEPS ?=
PRESET_DEPS_clang = clang
PRESET_DEPS_asan = sanitizers
PRESET_DEPS_tsan = sanitizers
PRESET_DEPS_armhf = armhf
PRESET_DEPS_armhf-time64 = armhf
# What the demo runs: zelhost and what it loads and links.
DEMO_TARGETS = zelhost zelcommandshandler zelcommands zelutils

.PHONY: all deps configure build demo test bench bench-instr test-asan test-tsan test-armhf \
        test-armhf-time64 fuzz memcheck soak clean check-fmt6 check-sdk check-reproducible \
        check-runpath check-packaging sizes format format-check sim sim-check

all: build

deps:
	@scripts/install-deps.sh $(DEPS) $(PRESET_DEPS_$(PRESET))

configure: deps
	@$(CONFIGURE) >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)
	$(BUILD)/bin/zelhost --scenario $(SCENARIO) --summary

test: build
	ctest --preset $(PRESET) -j $(JOBS)

# The benchmarks with their raw baselines, then the memory probe and the idle test.
# BENCH_ARGS go to the benchmark binary after the defaults (CI's short run).
bench: build
	$(BUILD)/bin/zch_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
	    $(BENCH_ARGS)
	$(BUILD)/bin/zch_rss_probe
	ctest --test-dir $(BUILD) -R IdleTest --output-on-failure

# 100,000 direct commands and 10,000 task courses through one loaded plug-in.
soak: build
	$(BUILD)/bin/soak_test --plot

# The seeded simulation; builds only what it runs. FIRST_SEED moves the seeds
# (a campaign that goes on where the last one stopped).
SIM_SECONDS ?= 60
FIRST_SEED ?= 1
SIM_ARGS = $(if $(SEED),--seed $(SEED),$(if $(SEEDS),--seeds $(SEEDS),--seconds $(SIM_SECONDS)) \
           --first $(FIRST_SEED) --jobs $(JOBS)) --out $(BUILD)/sim-failures
# The sanitizers' options of the test presets: a report ends the host, and
# the oracle reads it from the host's stderr.
SIM_ENV_asan = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
SIM_ENV_tsan = TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
sim: DEPS = $(PRESET_DEPS_$(PRESET))
sim: configure
	cmake --build $(BUILD) -j $(JOBS) --target sim_targets
	$(SIM_ENV_$(PRESET)) $(BUILD)/bin/zch_sim $(SIM_ARGS)

# The simulation's reach (not in CI): each kept seeded fault of tests/sim/faults/
# applied to a scratch copy, built, and run with --stop for SIM_CHECK_SECONDS.
SIM_CHECK_SECONDS ?= 60
sim-check:
	scripts/sim-check.sh $(BUILD)/sim-check $(SIM_CHECK_SECONDS) $(JOBS)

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

# Newer armhf distributions build with _TIME_BITS=64. Only the unit label: its
# build preset makes the target unit_tests, not the whole tree.
test-armhf-time64:
	$(MAKE) configure PRESET=armhf-time64
	cmake --build --preset armhf-time64 -j $(JOBS)
	ctest --preset armhf-time64 -j $(JOBS)

# The libFuzzer targets, 60 s or 30 s each side by side, built in the ASan tree (test-asan leaves them out).
fuzz:
	$(MAKE) build PRESET=asan DEPS=fuzz
	ctest --preset fuzz -j $(JOBS)

# Valgrind needs no instrumented build: it reuses the default one.
memcheck:
	$(MAKE) build PRESET=default DEPS=memcheck
	scripts/memcheck.sh build/default -j $(JOBS)

# Header-only copies of fmt 6 sit beside the project (../shared/third_party);
# without them the check says so and passes.
# FMT6_DIR: the folder holding fmt-6.0.0/, fmt-6.1.2/, fmt-6.2.1/ (default
# ../shared/third_party); without it both say "warning: ... skipped".
FMT6_DIR ?=
export FMT6_DIR
check-fmt6: deps
	scripts/check-fmt6.sh

# The mock SDK is made of the stand-ins of the default and the armhf builds;
# the script builds only them and zelhost. HOST_ONLY=1 leaves armhf out.
SDK_TARGETS = host $(if $(HOST_ONLY),,armhf)
check-sdk:
	$(MAKE) configure PRESET=default
	$(if $(HOST_ONLY),,$(MAKE) configure PRESET=armhf DEPS=armhf)
	scripts/check-sdk.sh $(SDK_TARGETS)

# Against check-sdk's host mock SDK, made first if missing.
check-packaging:
	[ -f build/mock-sdk/host/toolchain.cmake ] || $(MAKE) check-sdk HOST_ONLY=1
	JOBS=$(JOBS) scripts/check-packaging.sh

# The sdk half builds against copies of check-sdk's mock SDKs, made first if missing.
check-reproducible:
	$(MAKE) deps DEPS=armhf
	[ -f build/mock-sdk/host/toolchain.cmake ] && [ -f build/mock-sdk/armhf/toolchain.cmake ] || \
	    $(MAKE) check-sdk
	scripts/check-reproducible.sh host armhf

# Builds only the plug-in in each tree; fails over ARMHF_LIMIT bytes stripped:
# today's armhf file (55,240 at 0.5.1) rounded up to its 4 KiB step, plus one step.
ARMHF_LIMIT ?= 59392
sizes:
	$(MAKE) configure PRESET=default
	$(MAKE) configure PRESET=armhf DEPS=armhf
	scripts/sizes.sh $(ARMHF_LIMIT)

# Builds nothing: it reads the ELF files earlier targets left below build/.
check-runpath:
	scripts/check-runpath.sh build

# Every C++ file git tracks, as .clang-format says.
FORMAT_FILES = $(shell git ls-files '*.cpp' '*.h')

format:
	@scripts/install-deps.sh format
	clang-format -i $(FORMAT_FILES)

format-check:
	@scripts/install-deps.sh format
	clang-format --dry-run -Werror $(FORMAT_FILES)

clean:
	rm -rf build
